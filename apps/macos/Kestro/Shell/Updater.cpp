#include "Kestro/Shell/Updater.h"

#include <cctype>
#include <cstdlib>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"

namespace kestro {

Updater::Updater() : Updater(Services{}) {}

Updater::Updater(Services s)
    : canCheckForUpdates(this, false),
      announcedVersion(this, std::nullopt),
      readyVersion(this, std::nullopt),
      automaticallyChecks(this, false,
                          [this](bool on) {
                            if (controller)
                              controller->updater().setAutomaticallyChecksForUpdates(on);
                          }),
      main_(s.main ? *s.main : mainQueue()),
      alive_(std::make_shared<bool>(true)) {
  UserDefaults& defaults = s.defaults ? *s.defaults : UserDefaults::standard();
  const Bundle& bundle = s.bundle ? *s.bundle : Bundle::main();
  auto hasEnvironment = s.hasEnvironment ? std::move(s.hasEnvironment) : [](const char* name) {
    return std::getenv(name) != nullptr;
  };
  auto framework = s.framework ? std::move(s.framework) : SoftwareUpdater::withoutFeed(&defaults);

  controller = std::make_unique<StandardUpdaterController>(std::move(framework), true, this, this);
  automaticallyChecks = controller->updater().automaticallyChecksForUpdates();
  cancellables_.push_back(controller->updater().canCheckForUpdates().receiveOn(main_).sink(
      [this, alive = alive_](bool can) {
        if (*alive) canCheckForUpdates = can;
      }));
  announcedVersion = versionToAnnounce(defaults, bundle, hasEnvironment("KESTRO_UPDATE_TOAST"));
  if (hasEnvironment("KESTRO_UPDATE_READY")) readyVersion = std::string("9.9.9");
}

Updater::~Updater() {
  *alive_ = false;
}

void Updater::checkForUpdates() {
  if (controller) controller->checkForUpdates();
}

std::optional<UpdateNotice> Updater::notice() const {
  if (readyVersion.get()) return UpdateNotice::ready(*readyVersion.get());
  if (announcedVersion.get()) return UpdateNotice::installed(*announcedVersion.get());
  return std::nullopt;
}

void Updater::dismissNotice() {
  // GCC 12 warns that the empty optional moved into the property may be uninitialized; an empty
  // optional's payload is never read (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  if (readyVersion.get())
    readyVersion = std::nullopt;
  else
    announcedVersion = std::nullopt;
#pragma GCC diagnostic pop
}

bool Updater::willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> install) {
  main_.async(
      [this, alive = alive_, version = item.displayVersionString, install = std::move(install)] {
        if (!*alive) return;
        installNow = install;
        readyVersion = version;
      });
  return true;
}

std::optional<std::string> Updater::versionToAnnounce(UserDefaults& defaults, const Bundle& bundle,
                                                      bool forceToast) {
  auto current = bundle.infoString("CFBundleShortVersionString");
  if (!current) return std::nullopt;
  auto previous = defaults.string("lastLaunchedVersion");
  defaults.setString("lastLaunchedVersion", *current);
  if (forceToast) return current;
  if (!previous) return std::nullopt;
  if (compareVersions(*previous, *current) < 0) return current;
  return std::nullopt;
}

int Updater::compareVersions(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Compare the runs by value: strip leading zeros, then longer is larger.
      std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
      while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb)) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace kestro
