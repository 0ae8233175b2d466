#pragma once

// The interface language: following the system, or pinned to English or French. The choice is
// the application's own "AppleLanguages" override, read only at start-up, so a change shows
// after the application reopens.

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

class UserDefaults;
class ProcessLauncher;
struct Bundle;

class AppLanguage {
 public:
  enum Value { system, english, french };
  static constexpr std::array<Value, 3> allCases = {system, english, french};

  constexpr AppLanguage(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // "system", "en", "fr".
  std::string_view rawValue() const;
  // The picker title: "Same as my Mac" (localized), "English", "Français".
  std::string title() const;

  // What the override selects: its first element beginning with "fr" or "en", else system.
  // Reads the application's own defaults (`defaults`, the standard ones when null) only.
  static AppLanguage current(const UserDefaults* defaults = nullptr);
  // Writes the override: ["en"], ["fr"], or removes it for system.
  void apply(UserDefaults* defaults = nullptr) const;

 private:
  Value value_;
};

// The child that reopens the application once this instance has gone.
struct RelaunchCommand {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};
RelaunchCommand relaunchCommand(const Bundle& bundle);

// Starts the relaunch command and then asks the application to terminate: `terminate`, or the
// Qt application's quit when empty. When the command cannot be started it logs the error, keeps
// the application running and returns false.
bool relaunch(ProcessLauncher* launcher = nullptr, std::function<void()> terminate = {});

}  // namespace kestro
