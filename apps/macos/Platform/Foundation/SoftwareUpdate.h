#pragma once

// The software-update framework as the application uses it: a standard controller that starts
// an updater with a delegate, an automatic-check flag, an observable can-check flag, a
// check-for-updates action and the will-install-on-quit report. This build has no update feed,
// so the system updater never checks and never reaches the network; a feed-backed updater can
// replace it behind the same interface.

#include <functional>
#include <memory>
#include <string>

#include "Platform/Foundation/Publisher.h"

namespace kestro {

class UserDefaults;

struct UpdateItem {
  std::string displayVersionString;
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // A downloaded update will install when the application quits; `installNow` installs it at
  // once. Returns whether the delegate handles the report. Called on any thread.
  virtual bool willInstallUpdateOnQuit(const UpdateItem& item,
                                       std::function<void()> installNow) = 0;
};

class UserDriverDelegate {
 public:
  virtual ~UserDriverDelegate() = default;
  virtual bool supportsGentleScheduledUpdateReminders() const = 0;
};

class SoftwareUpdater {
 public:
  virtual ~SoftwareUpdater() = default;
  // Starts the updater; it reports to the delegates from then on.
  virtual void start(UpdaterDelegate* updaterDelegate, UserDriverDelegate* userDriverDelegate) = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  // The current value, then each change, on any thread.
  virtual Publisher<bool> canCheckForUpdates() const = 0;
  virtual void checkForUpdates() = 0;

  // The updater of this build: no feed, so it can never check. Its automatic-check flag is
  // kept in `defaults` (the standard defaults when null) under "SUEnableAutomaticChecks".
  static std::unique_ptr<SoftwareUpdater> withoutFeed(UserDefaults* defaults = nullptr);
};

// The framework's entry point: owns the updater and starts it at creation when asked.
class StandardUpdaterController {
 public:
  StandardUpdaterController(std::unique_ptr<SoftwareUpdater> updater, bool startingUpdater,
                            UpdaterDelegate* updaterDelegate,
                            UserDriverDelegate* userDriverDelegate);
  SoftwareUpdater& updater() { return *updater_; }
  void checkForUpdates() { updater_->checkForUpdates(); }

 private:
  std::unique_ptr<SoftwareUpdater> updater_;
};

}  // namespace kestro
