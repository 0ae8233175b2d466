#pragma once

// The synced study database: one SQLite file per API server holding the seven study tables.
// The hosted sync service is not reachable from this build, so connecting only marks the
// database as connected; the tables, reads, change notices and clearing are real.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Result.h"

struct sqlite3;

namespace kestro {

// The database handle the stores watch. Main thread only.
class SyncDatabase {
 public:
  using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
  using Row = std::vector<Value>;

  // Opens (or creates) the file and declares the study tables. An unopenable file gives an
  // in-memory database so that the stores still work for this launch.
  static std::shared_ptr<SyncDatabase> open(const std::filesystem::path& path);
  ~SyncDatabase();
  SyncDatabase(const SyncDatabase&) = delete;
  SyncDatabase& operator=(const SyncDatabase&) = delete;

  // Rows of a read; `params` bind to ?1, ?2, ... as values, never as SQL.
  Result<std::vector<Row>> query(const std::string& sql, const std::vector<Value>& params = {}) const;
  // A write; watchers hear of it once it is done.
  Result<void> execute(const std::string& sql, const std::vector<Value>& params = {});
  // Deletes every row of the study tables.
  Result<void> clear();

  // Sent after each write that went through this handle.
  Publisher<Unit> changes() const { return changes_.publisher(); }

  const std::filesystem::path& path() const { return path_; }

  // The seven study tables, in schema order.
  static const std::vector<std::string>& tableNames();

 private:
  SyncDatabase(sqlite3* handle, std::filesystem::path path);
  sqlite3* db_;
  std::filesystem::path path_;
  PassthroughSubject<Unit> changes_;
};

// Text of a column value, empty for null and numbers.
std::string textValue(const SyncDatabase::Value& v);
// Integer of a column value (a real is truncated), `fallback` for null and text.
std::int64_t integerValue(const SyncDatabase::Value& v, std::int64_t fallback = 0);
double realValue(const SyncDatabase::Value& v, double fallback = 0);

class SyncStore {
 public:
  using TokenProvider = std::function<std::optional<std::string>()>;

  // Opens the database at `path` (databasePath() when empty).
  explicit SyncStore(TokenProvider sessionToken, std::filesystem::path path = {});

  // The handle given to the stores' attach(); never replaced.
  const std::shared_ptr<SyncDatabase>& db() const { return db_; }

  // Failures stay inside the store (logged).
  Future<void> connect();
  // With `clear` the local study rows are deleted too.
  Future<void> disconnect(bool clear);
  bool isConnected() const { return connected_; }

  // Application data folder / "sync-<host>[-<port>].sqlite", computed once per process; creates
  // the application data folder when missing (a failure is ignored).
  static const std::filesystem::path& databasePath();

 private:
  TokenProvider sessionToken_;
  std::shared_ptr<SyncDatabase> db_;
  bool connected_ = false;
};

}  // namespace kestro
