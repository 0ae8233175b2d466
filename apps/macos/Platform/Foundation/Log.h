#pragma once

// Logging in place of the unified system log. Every argument is private by default and shows as
// "<private>"; wrap it in Public(...) to show it:
//
//   Logger log{"voice"};
//   log.error("On-device speech recognition failed: {}", Public(error.what()));
//
// Placeholders are "{}"; "{{" and "}}" are literal braces. Lines go to the systemd journal when
// its socket exists, else to standard error; tests can capture them with LogCapture.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestro {

enum class LogLevel { debug, info, notice, error, fault };
const char* logLevelName(LogLevel level);

inline constexpr const char* kLogSubsystem = "com.kestro.mac";

// One formatted line, already redacted.
struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string message;
};

// An argument shown in clear text.
template <class T>
struct PublicArg {
  const T& value;
};
template <class T>
PublicArg<T> Public(const T& value) {
  return PublicArg<T>{value};
}

namespace detail {

struct LogArg {
  std::string text;
  bool isPublic;
};

std::string logText(std::string_view s);
inline std::string logText(const std::string& s) {
  return s;
}
inline std::string logText(const char* s) {
  return s ? std::string(s) : std::string("(null)");
}
std::string logText(bool b);
std::string logText(long long v);
std::string logText(unsigned long long v);
std::string logText(double v);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) std::string logText(T v) {
  if constexpr (std::is_signed_v<T>)
    return logText(static_cast<long long>(v));
  else
    return logText(static_cast<unsigned long long>(v));
}
inline std::string logText(float v) {
  return logText(static_cast<double>(v));
}

template <class T>
LogArg logArg(const PublicArg<T>& a) {
  return LogArg{logText(a.value), true};
}
template <class T>
LogArg logArg(const T& a) {
  return LogArg{logText(a), false};
}

// Formats and redacts: private arguments become "<private>".
std::string formatLog(std::string_view format, const std::vector<LogArg>& args);

// The datagram sent to the systemd journal for `record` (its native protocol).
std::string journalPacket(const LogRecord& record);

}  // namespace detail

class Logger {
 public:
  explicit Logger(std::string category, std::string subsystem = kLogSubsystem)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  template <class... A>
  void log(LogLevel level, std::string_view format, const A&... args) const {
    if (!isEnabled(level)) return;
    write(level, detail::formatLog(format, std::vector<detail::LogArg>{detail::logArg(args)...}));
  }
  template <class... A>
  void debug(std::string_view f, const A&... a) const {
    log(LogLevel::debug, f, a...);
  }
  template <class... A>
  void info(std::string_view f, const A&... a) const {
    log(LogLevel::info, f, a...);
  }
  template <class... A>
  void notice(std::string_view f, const A&... a) const {
    log(LogLevel::notice, f, a...);
  }
  template <class... A>
  void error(std::string_view f, const A&... a) const {
    log(LogLevel::error, f, a...);
  }
  template <class... A>
  void fault(std::string_view f, const A&... a) const {
    log(LogLevel::fault, f, a...);
  }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Debug lines are dropped unless KESTRO_LOG_DEBUG is set or a capture is active.
  static bool isEnabled(LogLevel level);

 private:
  void write(LogLevel level, std::string message) const;

  std::string subsystem_;
  std::string category_;
};

// While alive, every log line (all levels) goes to this capture instead of the journal or
// standard error. Captures nest; the newest receives. For tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // All messages joined by newlines, for substring checks.
  std::string text() const;
  void clear();

 private:
  friend class Logger;
  void append(LogRecord record);
  struct Impl;
  Impl* impl_;
};

}  // namespace kestro
