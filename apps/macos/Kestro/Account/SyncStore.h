#pragma once

// The synced study database: one SQLite file per API server holding the seven study tables,
// kept in step with the makers' sync service while a student is signed in.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kestro/Account/SessionConnector.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Sync/SyncDatabase.h"

namespace kestro {

struct Url;

// The handle the stores watch and write.
using SyncDatabase = sync::Database;

class SyncStore {
 public:
  using TokenProvider = std::function<std::optional<std::string>()>;

  // Opens the database at `path` (databasePath() when empty) and builds the connector. A file
  // that cannot be opened is logged with its cause and left as it is; the store then has no
  // database for this launch.
  explicit SyncStore(TokenProvider sessionToken, std::filesystem::path path = {},
                     std::function<std::string()> apiBase = {});

  // Never replaced; null when the database could not be opened.
  const std::shared_ptr<SyncDatabase>& db() const { return db_; }
  // Why the database could not be opened, or nothing when it is open.
  const std::optional<std::string>& openError() const { return openError_; }
  const std::shared_ptr<SessionConnector>& connector() const { return connector_; }

  // Failures are logged, never thrown; without a database both only log.
  Future<void> connect();
  // With `clear` the local study rows, the upload queue and the last checkpoint go too.
  Future<void> disconnect(bool clear);

  // Application data folder / "sync-<host>[-<port>].sqlite", computed once per process; creates
  // the folder when missing (a failure is ignored).
  static const std::filesystem::path& databasePath();
  // The file name for an API base URL.
  static std::string databaseFileName(const Url& api);
  // The seven study tables.
  static const sync::Schema& schema();

 private:
  std::shared_ptr<SessionConnector> connector_;
  std::shared_ptr<SyncDatabase> db_;
  std::optional<std::string> openError_;
};

}  // namespace kestro
