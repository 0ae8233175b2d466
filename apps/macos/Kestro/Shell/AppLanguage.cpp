#include "Kestro/Shell/AppLanguage.h"

#include <QCoreApplication>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/UI/Localization.h"

namespace kestro {

namespace {
constexpr const char* kOverrideKey = "AppleLanguages";
}

std::string_view AppLanguage::rawValue() const {
  switch (value_) {
    case system:
      return "system";
    case english:
      return "en";
    case french:
      return "fr";
  }
  return "system";
}

std::string AppLanguage::title() const {
  switch (value_) {
    case system:
      return ui::localized("Same as my Mac");
    case english:
      return "English";
    case french:
      return "Français";
  }
  return {};
}

AppLanguage AppLanguage::current(const UserDefaults* defaults) {
  const UserDefaults& d = defaults ? *defaults : UserDefaults::standard();
  auto list = d.stringList(kOverrideKey);
  if (!list || list->empty()) return system;
  const std::string& first = list->front();
  if (first.rfind("fr", 0) == 0) return french;
  if (first.rfind("en", 0) == 0) return english;
  return system;
}

void AppLanguage::apply(UserDefaults* defaults) const {
  UserDefaults& d = defaults ? *defaults : UserDefaults::standard();
  if (value_ == system)
    d.remove(kOverrideKey);
  else
    d.setStringList(kOverrideKey, {std::string(rawValue())});
}

RelaunchCommand relaunchCommand(const Bundle& bundle) {
  // The path is the shell's $0, a separate argument, so spaces in it survive. The pause lets
  // this instance end first.
  return {"/bin/sh", {"-c", "sleep 0.8; exec \"$0\"", bundle.bundlePath.string()}};
}

bool relaunch(ProcessLauncher* launcher, std::function<void()> terminate) {
  RelaunchCommand command = relaunchCommand(Bundle::main());
  ProcessOptions options;
  options.executable = command.executable;
  options.arguments = command.arguments;
  options.standardInput = StdioMode::null;
  options.standardOutput = StdioMode::null;
  auto started = (launcher ? *launcher : ProcessLauncher::system()).launch(options, {});
  if (!started) {
    // Quitting now would leave the student with no Kestro at all; the chosen language still
    // applies at the next start.
    static Logger log{"app"};
    log.error("Relaunch failed to start: {}", Public(started.error().message()));
    return false;
  }
  if (terminate)
    terminate();
  else if (QCoreApplication::instance())
    QCoreApplication::quit();
  return true;
}

}  // namespace kestro
