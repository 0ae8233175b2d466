#pragma once

#include <filesystem>

namespace kestro {

// The synced study database. Only its location is needed by the tutor link so far.
class SyncStore {
 public:
  // Application data folder / "sync-<host>[-<port>].sqlite", computed once per process; creates
  // the application data folder when missing (a failure is ignored).
  static const std::filesystem::path& databasePath();
};

}  // namespace kestro
