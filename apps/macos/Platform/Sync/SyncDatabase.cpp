#include "Platform/Sync/SyncDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/EventStream.h"
#include "Platform/Foundation/Http.h"

namespace kestro::sync {

namespace {

const Logger& logger() {
  static const Logger log("sync");
  return log;
}

// Internal tables carry a prefix no synced table has.
constexpr const char* kInternalDDL =
    "CREATE TABLE IF NOT EXISTS ps_crud (seq INTEGER PRIMARY KEY AUTOINCREMENT, tx_id INTEGER NOT NULL, "
    "op TEXT NOT NULL, tbl TEXT NOT NULL, row_id TEXT NOT NULL, data TEXT);"
    "CREATE TABLE IF NOT EXISTS ps_kv (key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS ps_stage (seq INTEGER PRIMARY KEY AUTOINCREMENT, data TEXT NOT NULL);";

constexpr std::size_t kMaxEventLine = 4u << 20;
constexpr std::size_t kMaxStagedBytes = 256u << 20;
constexpr std::chrono::milliseconds kStreamIdleLimit{45000};
constexpr Duration kPollInterval = seconds(0.5);

std::string quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

const char* typeName(ColumnType t) {
  return t == ColumnType::text ? "TEXT" : t == ColumnType::integer ? "INTEGER" : "REAL";
}

std::string errorOf(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

Result<void> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : errorOf(db);
    sqlite3_free(message);
    return Error(text);
  }
  return {};
}

void bindParameters(sqlite3_stmt* stmt, const std::vector<Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    const Value& p = params[i];
    if (auto s = std::get_if<std::string>(&p))
      sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else if (auto n = std::get_if<std::int64_t>(&p))
      sqlite3_bind_int64(stmt, index, *n);
    else if (auto d = std::get_if<double>(&p))
      sqlite3_bind_double(stmt, index, *d);
    else
      sqlite3_bind_null(stmt, index);
  }
}

Value columnValue(sqlite3_stmt* stmt, int c) {
  switch (sqlite3_column_type(stmt, c)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, c));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, c);
    case SQLITE_NULL: return std::monostate{};
    default: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
    }
  }
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// The rows of a prepared statement with its column names.
Result<void> fetch(sqlite3* db, sqlite3_stmt* stmt, std::vector<std::string>& names,
                   std::vector<std::vector<Value>>& rows) {
  sqlite3_reset(stmt);
  int n = sqlite3_column_count(stmt);
  names.clear();
  for (int c = 0; c < n; ++c) names.emplace_back(sqlite3_column_name(stmt, c));
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Value> row;
    row.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) row.push_back(columnValue(stmt, c));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return Error(errorOf(db));
  return {};
}

// Forwards tasks to the database queue until the database goes; handed to the HTTP client and
// futures, which may call back after that.
struct Relay : Executor {
  std::mutex mutex;
  Executor* target = nullptr;
  void async(Task task) override {
    std::lock_guard lock(mutex);
    if (target) target->async(std::move(task));
  }
  void close() {
    std::lock_guard lock(mutex);
    target = nullptr;
  }
};

// Runs `handler` on the relay once `future` completes; the relay is kept alive for it.
template <class T>
void onQueue(const Future<T>& future, const std::shared_ptr<Relay>& relay, std::function<void(const Future<T>&)> handler) {
  future.whenDone([relay, handler = std::move(handler)](const Future<T>& done) {
    relay->async([done, handler] { handler(done); });
  });
}

}  // namespace

const Table* Schema::table(const std::string& name) const {
  for (const auto& t : tables)
    if (t.name == name) return &t;
  return nullptr;
}

const Value& SqlCursor::at(const std::string& column) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == column) return values_[i];
  throw SqlError("no column named " + column);
}
std::string SqlCursor::text(const std::string& column) const {
  auto v = optionalText(column);
  if (!v) throw SqlError("column " + column + " is NULL");
  return *v;
}
std::optional<std::string> SqlCursor::optionalText(const std::string& column) const {
  const Value& v = at(column);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  throw SqlError("column " + column + " is not text");
}
std::optional<std::int64_t> SqlCursor::optionalInt(const std::string& column) const {
  const Value& v = at(column);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  throw SqlError("column " + column + " is not an integer");
}
std::optional<double> SqlCursor::optionalReal(const std::string& column) const {
  const Value& v = at(column);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  throw SqlError("column " + column + " is not a number");
}

struct Database::Impl {
  struct Watch {
    Statement statement;
    std::set<std::string> tables;
    RowsSink rows;
    FailSink fail;
  };

  Database* owner = nullptr;
  Schema schema;
  SyncLogger logLevel;
  sqlite3* db = nullptr;
  std::unique_ptr<SerialQueue> queue;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();

  std::map<std::uint64_t, std::unique_ptr<Watch>> watches;
  std::uint64_t nextWatch = 1;
  std::set<std::string> touched;  // tables changed by the transaction in progress
  std::set<std::string> synced;
  bool queueWrites = true;
  std::int64_t currentTx = 0, nextTx = 1;
  std::int64_t lastDataVersion = -1;
  Timer poll;

  // The connection to the service.
  bool connected = false;
  std::uint64_t generation = 0;
  std::shared_ptr<Connector> connector;
  ConnectOptions options;
  std::optional<Credentials> credentials;
  std::shared_ptr<HttpTask> stream;
  std::unique_ptr<EventStreamParser> parser;
  WorkItemRef retry, uploadItem, idleCheck;
  bool uploading = false, uploadAgain = false;
  std::uint64_t completedCount = 0;
  std::optional<std::string> staging;  // id of the checkpoint being received
  std::size_t stagedBytes = 0;

  template <class... A>
  void log(LogLevel level, std::string_view format, const A&... args) const {
    if (level >= logLevel.minimum) logger().log(level, format, args...);
  }

  // Installed on our own connection only, so that only writes through the handle are queued.
  Result<void> installTriggers() {
    auto enabled = [](sqlite3_context* ctx, int, sqlite3_value**) {
      auto self = static_cast<Impl*>(sqlite3_user_data(ctx));
      sqlite3_result_int(ctx, self->queueWrites ? 1 : 0);
    };
    auto txID = [](sqlite3_context* ctx, int, sqlite3_value**) {
      auto self = static_cast<Impl*>(sqlite3_user_data(ctx));
      sqlite3_result_int64(ctx, self->currentTx);
    };
    sqlite3_create_function(db, "ps_queue_enabled", 0, SQLITE_UTF8, this, enabled, nullptr, nullptr);
    sqlite3_create_function(db, "ps_tx_id", 0, SQLITE_UTF8, this, txID, nullptr, nullptr);
    std::string sql;
    for (const auto& t : schema.tables) {
      std::string name = quoted(t.name), literal = "'" + t.name + "'";
      std::string put = "json_object(", changed;
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const std::string& c = t.columns[i].name;
        put += (i ? ", '" : "'") + c + "', NEW." + quoted(c);
        changed += (i ? " UNION ALL " : "") + std::string("SELECT '") + c + "' AS k, NEW." + quoted(c) +
                   " AS v WHERE NEW." + quoted(c) + " IS NOT OLD." + quoted(c);
      }
      put += ")";
      std::string patch = t.columns.empty() ? std::string("'{}'")
                                            : "(SELECT json_group_object(k, v) FROM (" + changed + "))";
      std::string prefix = "CREATE TEMP TRIGGER IF NOT EXISTS " + quoted("ps_crud_");
      sql += "CREATE TEMP TRIGGER IF NOT EXISTS " + quoted("ps_put_" + t.name) + " AFTER INSERT ON main." + name +
             " WHEN ps_queue_enabled() BEGIN INSERT INTO ps_crud (tx_id, op, tbl, row_id, data) VALUES "
             "(ps_tx_id(), 'PUT', " + literal + ", NEW.id, " + put + "); END;";
      sql += "CREATE TEMP TRIGGER IF NOT EXISTS " + quoted("ps_patch_" + t.name) + " AFTER UPDATE ON main." + name +
             " WHEN ps_queue_enabled() BEGIN INSERT INTO ps_crud (tx_id, op, tbl, row_id, data) VALUES "
             "(ps_tx_id(), 'PATCH', " + literal + ", NEW.id, " + patch + "); END;";
      sql += "CREATE TEMP TRIGGER IF NOT EXISTS " + quoted("ps_delete_" + t.name) + " AFTER DELETE ON main." +
             name + " WHEN ps_queue_enabled() BEGIN INSERT INTO ps_crud (tx_id, op, tbl, row_id, data) VALUES "
             "(ps_tx_id(), 'DELETE', " + literal + ", OLD.id, NULL); END;";
    }
    return exec(db, sql);
  }

  Result<void> declare() {
    std::string sql = kInternalDDL;
    for (const auto& t : schema.tables) {
      sql += "CREATE TABLE IF NOT EXISTS " + quoted(t.name) + " (id TEXT PRIMARY KEY NOT NULL";
      for (const auto& c : t.columns) sql += ", " + quoted(c.name) + " " + typeName(c.type);
      sql += ");";
      for (const auto& ix : t.indexes) {
        sql += "CREATE INDEX IF NOT EXISTS " + quoted(t.name + "_" + ix.name) + " ON " + quoted(t.name) + " (";
        for (std::size_t i = 0; i < ix.columns.size(); ++i) sql += (i ? ", " : "") + quoted(ix.columns[i]) + " ASC";
        sql += ");";
      }
      synced.insert(t.name);
    }
    return exec(db, sql);
  }

  std::int64_t dataVersion() {
    Statement s;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &s.stmt, nullptr) != SQLITE_OK) return -1;
    return sqlite3_step(s.stmt) == SQLITE_ROW ? sqlite3_column_int64(s.stmt, 0) : -1;
  }

  // Reruns the watches that read any of `tables` (all of them for null).
  void notify(const std::set<std::string>* tables) {
    std::vector<std::uint64_t> ended;
    for (auto& [id, w] : watches) {
      if (tables) {
        bool hit = false;
        for (const auto& t : w->tables) hit = hit || tables->count(t) > 0;
        if (!hit) continue;
      }
      if (!run(*w)) ended.push_back(id);
    }
    for (auto id : ended) watches.erase(id);
  }

  bool run(Watch& w) {
    std::vector<std::string> names;
    std::vector<std::vector<Value>> rows;
    if (auto r = fetch(db, w.statement.stmt, names, rows); !r) {
      w.fail(std::make_exception_ptr(SqlError(r.error().message())));
      return false;
    }
    sqlite3_reset(w.statement.stmt);
    return w.rows(names, rows);
  }

  void commitDone() {
    std::set<std::string> tables;
    tables.swap(touched);
    lastDataVersion = dataVersion();
    if (!tables.empty()) notify(&tables);
  }

  // Another connection (the tutor agent) committed: rerun everything.
  void pollOtherWriters() {
    std::int64_t v = dataVersion();
    if (v != lastDataVersion) {
      lastDataVersion = v;
      notify(nullptr);
    }
  }

  Result<std::int64_t> execute(const std::string& sql, const std::vector<Value>& params) {
    Statement s;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s.stmt, &tail) != SQLITE_OK)
      return Error(errorOf(db));
    if (!s.stmt) return Error("no statement");
    for (const char* p = tail; p && *p; ++p)
      if (*p != ' ' && *p != '\n' && *p != '\t' && *p != ';') return Error("more than one statement");
    bindParameters(s.stmt, params);
    KESTRO_TRY(exec(db, "BEGIN IMMEDIATE"));
    currentTx = nextTx++;
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string message = errorOf(db);
      (void)exec(db, "ROLLBACK");
      touched.clear();
      return Error(message);
    }
    std::int64_t changes = sqlite3_changes64(db);
    if (auto r = exec(db, "COMMIT"); !r) {
      (void)exec(db, "ROLLBACK");
      touched.clear();
      return r.error();
    }
    bool local = false;
    for (const auto& t : touched) local = local || synced.count(t) > 0;
    commitDone();
    if (local && connected) scheduleUpload(seconds(options.crudThrottle));
    return changes;
  }

  bool hasQueuedWrites() {
    Statement s;
    sqlite3_prepare_v2(db, "SELECT 1 FROM ps_crud LIMIT 1", -1, &s.stmt, nullptr);
    return s.stmt && sqlite3_step(s.stmt) == SQLITE_ROW;
  }

  std::optional<CrudTransaction> nextTransaction() {
    Statement s;
    if (sqlite3_prepare_v2(db,
                           "SELECT tx_id, op, tbl, row_id, data FROM ps_crud WHERE tx_id = "
                           "(SELECT tx_id FROM ps_crud ORDER BY seq LIMIT 1) ORDER BY seq",
                           -1, &s.stmt, nullptr) != SQLITE_OK)
      throw SqlError(errorOf(db));
    std::optional<CrudTransaction> tx;
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
      if (!tx) tx = CrudTransaction{sqlite3_column_int64(s.stmt, 0), {}};
      std::string op = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
      CrudEntry e;
      e.op = op == "PUT" ? CrudEntry::Op::put : op == "PATCH" ? CrudEntry::Op::patch : CrudEntry::Op::remove;
      e.table = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 2));
      e.id = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 3));
      if (sqlite3_column_type(s.stmt, 4) != SQLITE_NULL) {
        auto data = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 4)), nullptr, false);
        if (!data.is_discarded()) e.opData = std::move(data);
      }
      tx->crud.push_back(std::move(e));
    }
    return tx;
  }

  Result<void> completeTransaction(std::int64_t id) {
    Statement s;
    if (sqlite3_prepare_v2(db, "DELETE FROM ps_crud WHERE tx_id = ?", -1, &s.stmt, nullptr) != SQLITE_OK)
      return Error(errorOf(db));
    sqlite3_bind_int64(s.stmt, 1, id);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return Error(errorOf(db));
    touched.clear();
    ++completedCount;
    return {};
  }

  Result<void> clearAll() {
    queueWrites = false;
    std::string sql = "BEGIN IMMEDIATE;";
    for (const auto& t : schema.tables) sql += "DELETE FROM " + quoted(t.name) + ";";
    sql += "DELETE FROM ps_crud; DELETE FROM ps_kv; DELETE FROM ps_stage; COMMIT;";
    auto r = exec(db, sql);
    queueWrites = true;
    if (!r) {
      (void)exec(db, "ROLLBACK");
      touched.clear();
      return r;
    }
    touched.clear();
    lastDataVersion = dataVersion();
    notify(&synced);
    return {};
  }

  // --- The connection to the service, all on the queue.

  void stop() {
    ++generation;
    connected = false;
    if (stream) stream->cancel();
    stream.reset();
    for (auto* item : {&retry, &uploadItem, &idleCheck})
      if (*item) (*item)->cancel();
    parser.reset();
    staging.reset();
    (void)exec(db, "DELETE FROM ps_stage");
  }

  void after(Duration delay, WorkItemRef& slot, std::function<void(Impl&)> body) {
    if (slot) slot->cancel();
    std::uint64_t gen = generation;
    slot = WorkItem::make([this, gen, body] {
      if (gen == generation && connected) body(*this);
    });
    queue->asyncAfter(delay, slot);
  }

  void requestCredentials() {
    std::uint64_t gen = generation;
    credentials.reset();
    onQueue<std::optional<Credentials>>(connector->fetchCredentials(), relay, [this, gen](const Future<std::optional<Credentials>>& f) {
      if (gen != generation || !connected) return;
      std::optional<Credentials> c;
      if (auto e = f.error()) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log(LogLevel::error, "Couldn't get sync credentials: {}", Public(ex.what()));
        }
      } else {
        c = f.get();
      }
      if (c && !mayCarryCredentials(c->endpoint)) {
        log(LogLevel::error, "The sync service is neither https nor a loopback address");
        c.reset();
      }
      if (!c) {
        after(seconds(options.retryDelay), retry, [](Impl& s) { s.requestCredentials(); });
        return;
      }
      credentials = std::move(c);
      openStream();
    });
  }

  void reconnectLater() {
    if (stream) stream->cancel();
    stream.reset();
    after(seconds(options.retryDelay), retry, [](Impl& s) { s.openStream(); });
  }

  void openStream() {
    if (stream) stream->cancel();
    stream.reset();
    if (!credentials) {
      requestCredentials();
      return;
    }
    ++generation;
    std::uint64_t gen = generation;
    parser = std::make_unique<EventStreamParser>(kMaxEventLine);
    staging.reset();
    HttpRequest request;
    request.url = credentials->endpoint + "/sync/stream";
    request.headers = {{"Accept", "text/event-stream"}, {"Authorization", "Bearer " + credentials->token}};
    if (auto last = lastCheckpointValue()) request.headers.emplace_back("Last-Event-ID", *last);
    request.timeout = kStreamIdleLimit;
    HttpStreamHandlers handlers;
    auto keep = relay;
    handlers.onResponse = [this, gen, keep](const HttpResponse& r) {
      if (gen != generation) return;
      if (r.status == 401) {
        log(LogLevel::notice, "The sync service refused the token; asking for a new one");
        if (stream) stream->cancel();
        stream.reset();
        requestCredentials();
        return;
      }
      if (r.status != 200) {
        log(LogLevel::error, "The sync service answered {}", Public(r.status));
        reconnectLater();
        return;
      }
      log(LogLevel::debug, "Sync stream open");
      scheduleUpload(Duration::zero());
    };
    handlers.onData = [this, gen, keep](std::string bytes) {
      if (gen != generation) return;
      auto r = parser->push(bytes, [this, gen](const ServerSentEvent& e) {
        if (gen == generation) handle(e);
      });
      if (!r && gen == generation) log(LogLevel::error, "Dropped an oversized sync event");
    };
    handlers.onComplete = [this, gen, keep](Result<void> r) {
      if (gen != generation) return;
      if (!r) log(LogLevel::notice, "Sync stream ended: {}", Public(r.error().message()));
      stream.reset();
      reconnectLater();
    };
    stream = HttpClient::shared().stream(std::move(request), *relay, std::move(handlers));
  }

  std::optional<std::string> lastCheckpointValue() {
    Statement s;
    sqlite3_prepare_v2(db, "SELECT value FROM ps_kv WHERE key = 'last_checkpoint'", -1, &s.stmt, nullptr);
    if (s.stmt && sqlite3_step(s.stmt) == SQLITE_ROW && sqlite3_column_type(s.stmt, 0) == SQLITE_TEXT)
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)));
    return std::nullopt;
  }

  void handle(const ServerSentEvent& e) {
    if (e.type == "checkpoint") {
      auto data = nlohmann::json::parse(e.data, nullptr, false);
      if (!data.is_object() || !data.contains("id") || !data["id"].is_string()) return;
      (void)exec(db, "DELETE FROM ps_stage");
      staging = data["id"].get<std::string>();
      stagedBytes = 0;
    } else if (e.type == "row") {
      if (!staging) return;
      stagedBytes += e.data.size();
      if (stagedBytes > kMaxStagedBytes) {
        log(LogLevel::error, "Abandoned a sync checkpoint larger than 256 MiB");
        staging.reset();
        (void)exec(db, "DELETE FROM ps_stage");
        reconnectLater();
        return;
      }
      Statement s;
      sqlite3_prepare_v2(db, "INSERT INTO ps_stage (data) VALUES (?)", -1, &s.stmt, nullptr);
      sqlite3_bind_text(s.stmt, 1, e.data.data(), static_cast<int>(e.data.size()), SQLITE_TRANSIENT);
      sqlite3_step(s.stmt);
    } else if (e.type == "checkpoint_complete") {
      if (!staging || e.lastEventID != *staging) return;
      std::string id = *staging;
      staging.reset();
      if (hasQueuedWrites()) {
        // Local edits wait for their upload; the next checkpoint will include its answer.
        log(LogLevel::debug, "Dropped a checkpoint while uploads are pending");
        (void)exec(db, "DELETE FROM ps_stage");
        return;
      }
      apply(id);
    }
  }

  // Replaces the synced tables with the staged checkpoint, in one transaction, unqueued.
  void apply(const std::string& checkpoint) {
    std::map<std::string, int> skipped;
    auto result = [&]() -> Result<void> {
      KESTRO_TRY(exec(db, "BEGIN IMMEDIATE"));
      std::string clear;
      for (const auto& t : schema.tables) clear += "DELETE FROM " + quoted(t.name) + ";";
      KESTRO_TRY(exec(db, clear));
      Statement rows;
      sqlite3_prepare_v2(db, "SELECT data FROM ps_stage ORDER BY seq", -1, &rows.stmt, nullptr);
      while (rows.stmt && sqlite3_step(rows.stmt) == SQLITE_ROW) {
        auto row = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(rows.stmt, 0)), nullptr, false);
        const Table* table = row.is_object() && row.contains("table") && row["table"].is_string()
                                 ? schema.table(row["table"].get<std::string>())
                                 : nullptr;
        if (!table) {
          ++skipped[row.is_object() && row.contains("table") && row["table"].is_string() ? row["table"].get<std::string>()
                                                                                        : "(no table)"];
          continue;
        }
        if (!row.contains("id") || !row["id"].is_string()) {
          ++skipped[table->name + ".id"];
          continue;
        }
        std::string sql = "INSERT OR REPLACE INTO " + quoted(table->name) + " (id", values = "?";
        std::vector<Value> params{row["id"].get<std::string>()};
        const nlohmann::json empty = nlohmann::json::object();
        const nlohmann::json& data = row.contains("data") && row["data"].is_object() ? row["data"] : empty;
        for (const auto& [key, value] : data.items()) {
          const Column* column = nullptr;
          for (const auto& c : table->columns)
            if (c.name == key) column = &c;
          if (!column) {
            ++skipped[table->name + "." + key];
            continue;
          }
          Value v;
          if (column->type == ColumnType::text && value.is_string())
            v = value.get<std::string>();
          else if (column->type == ColumnType::integer && value.is_number_integer())
            v = value.get<std::int64_t>();
          else if (column->type == ColumnType::real && value.is_number())
            v = value.get<double>();
          sql += ", " + quoted(key);
          values += ", ?";
          params.push_back(std::move(v));
        }
        sql += ") VALUES (" + values + ")";
        Statement insert;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert.stmt, nullptr) != SQLITE_OK) return Error(errorOf(db));
        bindParameters(insert.stmt, params);
        if (sqlite3_step(insert.stmt) != SQLITE_DONE) return Error(errorOf(db));
      }
      Statement kv;
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO ps_kv (key, value) VALUES ('last_checkpoint', ?)", -1,
                         &kv.stmt, nullptr);
      sqlite3_bind_text(kv.stmt, 1, checkpoint.data(), static_cast<int>(checkpoint.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(kv.stmt) != SQLITE_DONE) return Error(errorOf(db));
      KESTRO_TRY(exec(db, "DELETE FROM ps_stage"));
      return exec(db, "COMMIT");
    };
    queueWrites = false;
    auto r = result();
    queueWrites = true;
    if (!r) {
      (void)exec(db, "ROLLBACK");
      touched.clear();
      log(LogLevel::error, "Couldn't apply a sync checkpoint: {}", Public(r.error().message()));
      return;
    }
    if (!skipped.empty()) {
      std::string counts;
      for (const auto& [what, n] : skipped) counts += (counts.empty() ? "" : ", ") + what + " " + std::to_string(n);
      log(LogLevel::notice, "Skipped unknown sync data: {}", Public(counts));
    }
    touched.clear();
    lastDataVersion = dataVersion();
    log(LogLevel::debug, "Applied a sync checkpoint");
    notify(&synced);
  }

  void scheduleUpload(Duration delay) {
    after(delay, uploadItem, [](Impl& s) { s.upload(); });
  }

  void upload() {
    if (uploading) {
      uploadAgain = true;
      return;
    }
    uploading = true;
    uploadAgain = false;
    std::uint64_t before = completedCount, gen = generation;
    // The database outlives its connection: disconnect comes before it goes.
    onQueue<void>(connector->uploadData(*owner), relay, [this, before, gen](const Future<void>& f) {
      uploading = false;
      if (gen != generation || !connected) return;
      if (auto e = f.error()) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log(LogLevel::error, "Sync upload failed: {}", Public(ex.what()));
        }
        scheduleUpload(seconds(options.retryDelay));
        return;
      }
      // Reopen so that the next applied checkpoint postdates the service's answer.
      if (completedCount > before) openStream();
      if (uploadAgain) scheduleUpload(Duration::zero());
    });
  }
};

namespace {

int authorizeRead(void* tables, int action, const char* a, const char*, const char*, const char*) {
  if (action == SQLITE_READ && a) static_cast<std::set<std::string>*>(tables)->insert(a);
  return SQLITE_OK;
}

void updateHook(void* impl, int, const char*, const char* table, sqlite3_int64) {
  static_cast<Database::Impl*>(impl)->touched.insert(table);
}

void rollbackHook(void* impl) {
  static_cast<Database::Impl*>(impl)->touched.clear();
}

}  // namespace

Database::Database(Schema schema, std::filesystem::path path)
    : schema_(std::move(schema)), path_(std::move(path)), impl_(std::make_shared<Impl>()) {}

Database::~Database() {
  Impl* s = impl_.get();
  // A database whose open failed has no queue yet, and its connection is already closed.
  if (s->queue) {
    s->queue->sync([s] {
      s->stop();
      s->poll.invalidate();
      s->watches.clear();
    });
  }
  s->relay->close();
  s->queue.reset();
  sqlite3_close_v2(s->db);
}

Result<std::shared_ptr<Database>> Database::open(Schema schema, const std::filesystem::path& path, SyncLogger logger,
                                                 std::vector<std::string> initialStatements) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("couldn't create " + path.filename().string());
  ::fchmod(fd, 0600);
  ::close(fd);
  std::shared_ptr<Database> db(new Database(schema, path));
  Impl& s = *db->impl_;
  s.owner = db.get();
  s.schema = std::move(schema);
  s.logLevel = logger;
  if (sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string message = errorOf(s.db);
    sqlite3_close_v2(s.db);
    s.db = nullptr;
    return Error(message);
  }
  sqlite3_busy_timeout(s.db, 5000);  // the tutor agent opens the same file
  auto setUp = [&]() -> Result<void> {
    KESTRO_TRY(exec(s.db, "PRAGMA journal_mode=WAL"));
    KESTRO_TRY(s.declare());
    KESTRO_TRY(s.installTriggers());
    for (const auto& sql : initialStatements) KESTRO_TRY(exec(s.db, sql));
    return {};
  };
  if (auto r = setUp(); !r) {
    sqlite3_close_v2(s.db);
    s.db = nullptr;
    return r.error();
  }
  {
    Statement m;
    sqlite3_prepare_v2(s.db, "SELECT COALESCE(MAX(tx_id), 0) + 1 FROM ps_crud", -1, &m.stmt, nullptr);
    if (m.stmt && sqlite3_step(m.stmt) == SQLITE_ROW) s.nextTx = sqlite3_column_int64(m.stmt, 0);
  }
  sqlite3_update_hook(s.db, updateHook, &s);
  sqlite3_rollback_hook(s.db, rollbackHook, &s);
  s.lastDataVersion = s.dataVersion();
  s.queue = std::make_unique<SerialQueue>("com.kestro.mac.sync");
  s.relay->target = s.queue.get();
  Impl* raw = &s;
  s.queue->sync([raw] { raw->poll = raw->queue->scheduleTimer(kPollInterval, [raw] { raw->pollOtherWriters(); }); });
  return db;
}

Future<std::int64_t> Database::execute(std::string sql, std::vector<Value> params) {
  Promise<std::int64_t> p;
  Impl* s = impl_.get();
  s->queue->async([s, p, sql = std::move(sql), params = std::move(params)] {
    auto r = s->execute(sql, params);
    if (r)
      p.setValue(r.value());
    else
      p.setError(SqlError(r.error().message()));
  });
  return p.future();
}

Result<std::uint64_t> Database::addWatch(std::string sql, std::vector<Value> params, RowsSink rows, FailSink fail) {
  Impl* s = impl_.get();
  Result<std::uint64_t> result = Error("not run");
  s->queue->sync([&] {
    auto w = std::make_unique<Impl::Watch>();
    sqlite3_set_authorizer(s->db, authorizeRead, &w->tables);
    int rc = sqlite3_prepare_v2(s->db, sql.c_str(), -1, &w->statement.stmt, nullptr);
    sqlite3_set_authorizer(s->db, nullptr, nullptr);
    if (rc != SQLITE_OK || !w->statement.stmt) {
      result = Error(errorOf(s->db));
      return;
    }
    bindParameters(w->statement.stmt, params);
    w->rows = std::move(rows);
    w->fail = std::move(fail);
    std::uint64_t id = s->nextWatch++;
    result = id;
    s->watches[id] = std::move(w);
    // The first result comes after the caller has its stream.
    s->queue->async([s, id] {
      auto it = s->watches.find(id);
      if (it != s->watches.end() && !s->run(*it->second)) s->watches.erase(id);
    });
  });
  return result;
}

std::size_t Database::watchCount() {
  Impl* s = impl_.get();
  std::size_t n = 0;
  s->queue->sync([&] { n = s->watches.size(); });
  return n;
}

void Database::removeWatch(std::uint64_t id) {
  Impl* s = impl_.get();
  s->queue->async([s, id] { s->watches.erase(id); });
}

Future<std::optional<CrudTransaction>> Database::nextCrudTransaction() {
  Promise<std::optional<CrudTransaction>> p;
  Impl* s = impl_.get();
  s->queue->async([s, p] {
    try {
      p.setValue(s->nextTransaction());
    } catch (...) {
      p.setError(std::current_exception());
    }
  });
  return p.future();
}

Future<void> Database::complete(const CrudTransaction& transaction) {
  Promise<void> p;
  Impl* s = impl_.get();
  s->queue->async([s, p, id = transaction.id] {
    if (auto r = s->completeTransaction(id))
      p.setValue();
    else
      p.setError(SqlError(r.error().message()));
  });
  return p.future();
}

Future<void> Database::connect(std::shared_ptr<Connector> connector, ConnectOptions options) {
  Promise<void> p;
  Impl* s = impl_.get();
  s->queue->async([s, p, connector = std::move(connector), options = std::move(options)] {
    s->stop();
    s->connector = connector;
    s->options = options;
    s->connected = true;
    s->requestCredentials();
    p.setValue();
  });
  return p.future();
}

Future<void> Database::disconnect() {
  Promise<void> p;
  Impl* s = impl_.get();
  s->queue->async([s, p] {
    s->stop();
    p.setValue();
  });
  return p.future();
}

Future<void> Database::disconnectAndClear() {
  Promise<void> p;
  Impl* s = impl_.get();
  s->queue->async([s, p] {
    s->stop();
    if (auto r = s->clearAll())
      p.setValue();
    else
      p.setError(SqlError(r.error().message()));
  });
  return p.future();
}

std::optional<std::string> Database::lastCheckpoint() {
  std::optional<std::string> value;
  Impl* s = impl_.get();
  s->queue->sync([&] { value = s->lastCheckpointValue(); });
  return value;
}

}  // namespace kestro::sync
