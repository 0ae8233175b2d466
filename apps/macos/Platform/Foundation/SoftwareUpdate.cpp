#include "Platform/Foundation/SoftwareUpdate.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"

namespace kestro {

namespace {

class FeedlessUpdater final : public SoftwareUpdater {
 public:
  explicit FeedlessUpdater(UserDefaults& defaults) : defaults_(defaults) {}

  void start(UpdaterDelegate*, UserDriverDelegate*) override {}
  bool automaticallyChecksForUpdates() const override {
    return defaults_.boolValue("SUEnableAutomaticChecks", false);
  }
  void setAutomaticallyChecksForUpdates(bool on) override {
    defaults_.setBool("SUEnableAutomaticChecks", on);
  }
  Publisher<bool> canCheckForUpdates() const override { return canCheck_.publisher(); }
  void checkForUpdates() override {
    static Logger log{"updates"};
    log.notice("No update feed is configured; not checking for updates");
  }

 private:
  UserDefaults& defaults_;
  CurrentValueSubject<bool> canCheck_{false};
};

}  // namespace

std::unique_ptr<SoftwareUpdater> SoftwareUpdater::withoutFeed(UserDefaults* defaults) {
  return std::make_unique<FeedlessUpdater>(defaults ? *defaults : UserDefaults::standard());
}

StandardUpdaterController::StandardUpdaterController(std::unique_ptr<SoftwareUpdater> updater,
                                                     bool startingUpdater,
                                                     UpdaterDelegate* updaterDelegate,
                                                     UserDriverDelegate* userDriverDelegate)
    : updater_(std::move(updater)) {
  if (startingUpdater) updater_->start(updaterDelegate, userDriverDelegate);
}

}  // namespace kestro
