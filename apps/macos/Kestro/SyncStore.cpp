#include "Kestro/SyncStore.h"

#include "Kestro/Endpoints.h"
#include "Platform/Foundation/Paths.h"

namespace kestro {

const std::filesystem::path& SyncStore::databasePath() {
  static const std::filesystem::path path = [] {
    auto folder = Paths::appSupport();
    (void)Paths::createDirectories(folder, std::filesystem::perms::owner_all);
    return folder / ("sync-" + serverName(apiBaseURL()) + ".sqlite");
  }();
  return path;
}

}  // namespace kestro
