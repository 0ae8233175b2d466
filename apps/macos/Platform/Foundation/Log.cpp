#include "Platform/Foundation/Log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kestro {

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "Debug";
    case LogLevel::info:
      return "Info";
    case LogLevel::notice:
      return "Notice";
    case LogLevel::error:
      return "Error";
    case LogLevel::fault:
      return "Fault";
  }
  return "?";
}

namespace detail {

std::string logText(std::string_view s) {
  return std::string(s);
}
std::string logText(bool b) {
  return b ? "true" : "false";
}
std::string logText(long long v) {
  return std::to_string(v);
}
std::string logText(unsigned long long v) {
  return std::to_string(v);
}
std::string logText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string formatLog(std::string_view format, const std::vector<LogArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '{' && i + 1 < format.size() && format[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < format.size() && format[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      if (next < args.size()) {
        out += args[next].isPublic ? args[next].text : "<private>";
        ++next;
      } else {
        out += "{}";  // a missing argument shows the placeholder, never garbage
      }
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace detail

namespace {
int syslogPriority(LogLevel level);
void appendField(std::string& packet, std::string_view name, std::string_view value);
}  // namespace

std::string detail::journalPacket(const LogRecord& r) {
  // Large messages would need a memfd; a log line never should be that long.
  constexpr std::size_t kMaxMessage = 48 * 1024;
  std::string packet;
  appendField(packet, "MESSAGE", std::string_view(r.message).substr(0, kMaxMessage));
  appendField(packet, "PRIORITY", std::to_string(syslogPriority(r.level)));
  appendField(packet, "SYSLOG_IDENTIFIER", "kestro");
  appendField(packet, "KESTRO_SUBSYSTEM", r.subsystem);
  appendField(packet, "KESTRO_CATEGORY", r.category);
  return packet;
}

struct LogCapture::Impl {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

namespace {

std::mutex& captureMutex() {
  static std::mutex m;
  return m;
}
std::vector<LogCapture*>& captures() {
  static std::vector<LogCapture*> v;
  return v;
}
std::atomic<int> activeCaptures{0};

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return 7;
    case LogLevel::info:
      return 6;
    case LogLevel::notice:
      return 5;
    case LogLevel::error:
      return 3;
    case LogLevel::fault:
      return 2;
  }
  return 6;
}

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// The journal's native protocol: one datagram of fields; a field whose value may hold a newline
// is written as NAME '\n' <64-bit little-endian length> value '\n'.
void appendField(std::string& packet, std::string_view name, std::string_view value) {
  packet.append(name);
  if (value.find('\n') == std::string_view::npos) {
    packet += '=';
    packet.append(value);
  } else {
    packet += '\n';
    std::uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) packet += static_cast<char>((n >> (8 * i)) & 0xff);
    packet.append(value);
  }
  packet += '\n';
}

bool sendToJournal(const LogRecord& r) {
  static int fd = [] {
    struct stat st;
    if (::stat(kJournalSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }();
  if (fd < 0) return false;
  std::string packet = detail::journalPacket(r);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kJournalSocket, sizeof addr.sun_path - 1);
  ssize_t n = ::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return n == static_cast<ssize_t>(packet.size());
}

void writeToStderr(const LogRecord& r) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(when) + "." +
                     std::to_string(ts.tv_nsec / 1000000 + 1000).substr(1) + " kestro[" +
                     std::to_string(::getpid()) + "] <" + logLevelName(r.level) + "> [" +
                     r.subsystem + ":" + r.category + "] " + r.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool Logger::isEnabled(LogLevel level) {
  if (level != LogLevel::debug) return true;
  static const bool debugOn = std::getenv("KESTRO_LOG_DEBUG") != nullptr;
  return debugOn || activeCaptures.load() > 0;
}

void Logger::write(LogLevel level, std::string message) const {
  LogRecord record{subsystem_, category_, level, std::move(message)};
  {
    std::lock_guard lock(captureMutex());
    if (!captures().empty()) {
      captures().back()->append(std::move(record));
      return;
    }
  }
  if (!sendToJournal(record)) writeToStderr(record);
}

LogCapture::LogCapture() : impl_(new Impl) {
  std::lock_guard lock(captureMutex());
  captures().push_back(this);
  activeCaptures.fetch_add(1);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard lock(captureMutex());
    auto& v = captures();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == this) {
        v.erase(it);
        break;
      }
    }
    activeCaptures.fetch_sub(1);
  }
  delete impl_;
}

void LogCapture::append(LogRecord record) {
  std::lock_guard lock(impl_->mutex);
  impl_->records.push_back(std::move(record));
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::string LogCapture::text() const {
  std::lock_guard lock(impl_->mutex);
  std::string out;
  for (auto& r : impl_->records) {
    if (!out.empty()) out += '\n';
    out += r.message;
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace kestro
