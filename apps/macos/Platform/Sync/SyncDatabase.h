#pragma once

// Our sync client: a local SQLite database kept in step with the sync service. Local writes made
// through the handle are queued as upload transactions; the service's checkpoints arrive as
// server-sent events and replace the synced tables whole. Watched queries rerun after every
// commit that touches the tables they read, whoever made it (the tutor agent opens the file too).
//
// All SQLite work runs on the database's own serial queue; the calls below may come from any
// thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Result.h"

namespace kestro::sync {

enum class ColumnType { text, integer, real };

struct Column {
  std::string name;
  ColumnType type;
};
struct Index {
  std::string name;
  std::vector<std::string> columns;  // ascending
};
// An ordinary synced table: `id TEXT PRIMARY KEY` plus its columns.
struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
};
struct Schema {
  std::vector<Table> tables;
  const Table* table(const std::string& name) const;
};

// The client's log: lines at or above `minimum` go to the system log under "sync". Row values
// only ever appear as redacted arguments.
struct SyncLogger {
  LogLevel minimum = LogLevel::debug;
};

// A bound parameter or a column value.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

struct SqlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One result row, read by column name. A failed read throws SqlError (and fails the watch).
class SqlCursor {
 public:
  SqlCursor(const std::vector<std::string>& names, const std::vector<Value>& values) : names_(names), values_(values) {}
  std::string text(const std::string& column) const;  // required: fails on NULL
  std::optional<std::string> optionalText(const std::string& column) const;
  std::optional<std::int64_t> optionalInt(const std::string& column) const;
  std::optional<double> optionalReal(const std::string& column) const;

 private:
  const Value& at(const std::string& column) const;
  const std::vector<std::string>& names_;
  const std::vector<Value>& values_;
};

struct CrudEntry {
  enum class Op { put, patch, remove };
  std::string id;
  Op op;
  std::string table;
  std::optional<nlohmann::json> opData;  // column values by name
};
struct CrudTransaction {
  std::int64_t id = 0;
  std::vector<CrudEntry> crud;
};

// Where the upload pass takes its work from.
class CrudQueue {
 public:
  virtual ~CrudQueue() = default;
  virtual Future<std::optional<CrudTransaction>> nextCrudTransaction() = 0;
  // Removes the transaction from the queue (no write checkpoint).
  virtual Future<void> complete(const CrudTransaction& transaction) = 0;
};

struct Credentials {
  std::string endpoint;
  std::string token;
  std::optional<std::string> userID;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Nothing when signed out.
  virtual Future<std::optional<Credentials>> fetchCredentials() = 0;
  // Uploads every pending transaction; a failure means try again later.
  virtual Future<void> uploadData(CrudQueue& queue) = 0;
};

struct ConnectOptions {
  double crudThrottle = 1.0;  // seconds after the last local write before an upload pass
  double retryDelay = 5.0;    // seconds before a failed step is tried again
  nlohmann::json params = nlohmann::json::object();
};

class Database : public CrudQueue, public std::enable_shared_from_this<Database> {
 public:
  // Creates the file with mode 0600 when missing, opens it in WAL mode and declares the schema.
  static Result<std::shared_ptr<Database>> open(Schema schema, const std::filesystem::path& path,
                                                SyncLogger logger = {},
                                                std::vector<std::string> initialStatements = {});
  ~Database() override;

  const Schema& schema() const { return schema_; }
  const std::filesystem::path& path() const { return path_; }

  // One statement in one transaction; the number of changed rows. Writes to synced tables are
  // queued for upload in the same transaction.
  Future<std::int64_t> execute(std::string sql, std::vector<Value> params = {});

  // The query's whole result now and after every commit that touches a table it reads. Fails at
  // once when the query does not prepare; a failing row reader ends the stream with its error.
  template <class T>
  Result<AsyncStream<std::vector<T>>> watch(std::string sql, std::vector<Value> params,
                                            std::function<T(const SqlCursor&)> reader);

  Future<std::optional<CrudTransaction>> nextCrudTransaction() override;
  Future<void> complete(const CrudTransaction& transaction) override;

  // Starts syncing in the background; the client retries by itself.
  Future<void> connect(std::shared_ptr<Connector> connector, ConnectOptions options = {});
  Future<void> disconnect();
  // Disconnects and deletes every synced row, the upload queue and the last checkpoint.
  Future<void> disconnectAndClear();

  // The id of the last applied checkpoint, if any.
  std::optional<std::string> lastCheckpoint();

  // How many watches are registered, once the work queued before the call has run.
  std::size_t watchCount();

  struct Impl;

 private:
  using RowsSink = std::function<bool(const std::vector<std::string>& names,
                                      const std::vector<std::vector<Value>>& rows)>;
  using FailSink = std::function<void(std::exception_ptr)>;
  // Registers a watch; the sinks run on the database queue. Returns its id.
  Result<std::uint64_t> addWatch(std::string sql, std::vector<Value> params, RowsSink rows, FailSink fail);
  void removeWatch(std::uint64_t id);

  Database(Schema schema, std::filesystem::path path);
  Schema schema_;
  std::filesystem::path path_;
  std::shared_ptr<Impl> impl_;
};

template <class T>
Result<AsyncStream<std::vector<T>>> Database::watch(std::string sql, std::vector<Value> params,
                                                    std::function<T(const SqlCursor&)> reader) {
  auto [stream, continuation] = AsyncStream<std::vector<T>>::make();
  auto sink = [continuation, reader](const std::vector<std::string>& names,
                                     const std::vector<std::vector<Value>>& rows) {
    std::vector<T> mapped;
    mapped.reserve(rows.size());
    try {
      for (const auto& r : rows) mapped.push_back(reader(SqlCursor(names, r)));
    } catch (...) {
      continuation.finish(std::current_exception());
      return false;
    }
    return continuation.yield(std::move(mapped));
  };
  auto fail = [continuation](std::exception_ptr e) { continuation.finish(e); };
  // The stream may end before the watch is registered: the sink then sees yield() fail.
  auto watchID = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::weak_ptr<Database> weak = weak_from_this();
  continuation.onTermination([weak, watchID](AsyncStreamTermination) {
    if (auto db = weak.lock(); db && watchID->load()) db->removeWatch(watchID->load());
  });
  auto id = addWatch(std::move(sql), std::move(params), sink, fail);
  if (!id) return id.error();
  watchID->store(id.value());
  return std::move(stream);
}

}  // namespace kestro::sync
