#pragma once

// The software-update integration: mirrors the update framework's flags for the views and
// decides the update toast ("ready" to install, or just "installed").

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kestro/Shell/AppSettings.h"
#include "Platform/Foundation/SoftwareUpdate.h"

namespace kestro {

class Scheduler;
class UserDefaults;
struct Bundle;

struct UpdateNotice {
  enum class Kind { ready, installed };
  Kind kind = Kind::installed;
  std::string version;

  static UpdateNotice ready(std::string version) { return {Kind::ready, std::move(version)}; }
  static UpdateNotice installed(std::string version) {
    return {Kind::installed, std::move(version)};
  }
  bool operator==(const UpdateNotice&) const = default;
};

class Updater final : public ObservableObject, public UpdaterDelegate, public UserDriverDelegate {
 public:
  struct Services {
    std::unique_ptr<SoftwareUpdater> framework;  // the build's updater when null
    UserDefaults* defaults = nullptr;            // the standard defaults when null
    const Bundle* bundle = nullptr;              // the main bundle when null
    Scheduler* main = nullptr;                   // the main queue when null
    // Whether a variable is in the process environment; getenv when empty.
    std::function<bool(const char*)> hasEnvironment;
  };

  Updater();
  explicit Updater(Services services);
  ~Updater() override;

  // Mirrors the framework's can-check flag; false until its first value arrives.
  Published<bool> canCheckForUpdates;
  // The version to announce as installed.
  Published<std::optional<std::string>> announcedVersion;
  // The version downloaded and waiting to install.
  Published<std::optional<std::string>> readyVersion;
  // Assigning also sets the framework's automatic-check flag.
  Preference<bool> automaticallyChecks;
  std::unique_ptr<StandardUpdaterController> controller;
  // Installs the waiting update now; set once the framework reported one.
  std::function<void()> installNow;

  // The menu action: the framework checks now and drives its own windows.
  void checkForUpdates();
  // The ready notice wins over the installed one.
  std::optional<UpdateNotice> notice() const;
  // Clears the notice shown: the ready version if set, else the announced one.
  void dismissNotice();

  // Records the running version under "lastLaunchedVersion" and returns it when it is newer
  // than the one that ran last time (or always when `forceToast`).
  static std::optional<std::string> versionToAnnounce(UserDefaults& defaults, const Bundle& bundle,
                                                      bool forceToast);
  // Strings compared with runs of digits by value: "1.9" < "1.10". Negative, zero or positive.
  static int compareVersions(std::string_view a, std::string_view b);

  bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow) override;
  bool supportsGentleScheduledUpdateReminders() const override { return true; }

 private:
  Scheduler& main_;
  std::vector<AnyCancellable> cancellables_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kestro
