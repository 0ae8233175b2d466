#include "Kestro/SyncStore.h"

#include <sqlite3.h>

#include "Kestro/Endpoints.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"

namespace kestro {
namespace {

const Logger& logger() {
  static const Logger log("sync");
  return log;
}

struct Table {
  const char* name;
  const char* columns;
  const char* index;  // "name:column" or null
};

const Table kTables[] = {
    {"profile",
     "country TEXT, created_at TEXT, gender TEXT, name TEXT, onboarding_completed INTEGER, study_class TEXT, "
     "study_cursus TEXT, study_domain TEXT, study_level TEXT, study_time TEXT, updated_at TEXT",
     nullptr},
    {"course", "category TEXT, name TEXT, study_guide TEXT, study_guide_status TEXT, updated_at TEXT, user_id TEXT",
     nullptr},
    {"course_unit", "course_id TEXT, name TEXT, position INTEGER, user_id TEXT", "course:course_id"},
    {"course_unit_skill", "name TEXT, position INTEGER, unit_id TEXT, user_id TEXT", "unit:unit_id"},
    {"skill_mastery", "level INTEGER, percent_to_next REAL, unit_skill_id TEXT, user_id TEXT",
     "unit_skill:unit_skill_id"},
    {"streak", "current_streak INTEGER, last_check_in TEXT, longest_streak INTEGER, start_date TEXT, user_id TEXT",
     nullptr},
    {"check_in", "check_in_date TEXT, streak_id TEXT, time_spent_minutes INTEGER, user_id TEXT", "streak:streak_id"},
};

std::string sqliteError(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

Result<void> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqliteError(db);
    sqlite3_free(message);
    return Error(text);
  }
  return {};
}

Result<void> declareSchema(sqlite3* db) {
  for (const auto& t : kTables) {
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " (id TEXT PRIMARY KEY NOT NULL, " +
                      t.columns + ");";
    if (t.index) {
      std::string index = t.index;
      auto colon = index.find(':');
      sql += "CREATE INDEX IF NOT EXISTS " + std::string(t.name) + "_" + index.substr(0, colon) + " ON " + t.name +
             " (" + index.substr(colon + 1) + ");";
    }
    if (auto r = exec(db, sql); !r) return r;
  }
  return {};
}

}  // namespace

std::string textValue(const SyncDatabase::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  return {};
}
std::int64_t integerValue(const SyncDatabase::Value& v, std::int64_t fallback) {
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return fallback;
}
double realValue(const SyncDatabase::Value& v, double fallback) {
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return fallback;
}

const std::vector<std::string>& SyncDatabase::tableNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& t : kTables) n.emplace_back(t.name);
    return n;
  }();
  return names;
}

SyncDatabase::SyncDatabase(sqlite3* handle, std::filesystem::path path) : db_(handle), path_(std::move(path)) {}

SyncDatabase::~SyncDatabase() {
  sqlite3_close_v2(db_);
}

std::shared_ptr<SyncDatabase> SyncDatabase::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK || !declareSchema(db)) {
    logger().error("Couldn't open the synced database: %{public}s", sqliteError(db));
    sqlite3_close_v2(db);
    db = nullptr;
    sqlite3_open_v2(":memory:", &db, flags, nullptr);
    (void)declareSchema(db);
  }
  sqlite3_busy_timeout(db, 2000);  // the tutor agent opens the same file
  return std::shared_ptr<SyncDatabase>(new SyncDatabase(db, path));
}

namespace {

Result<sqlite3_stmt*> prepare(sqlite3* db, const std::string& sql, const std::vector<SyncDatabase::Value>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return Error(sqliteError(db));
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    const auto& p = params[i];
    if (auto s = std::get_if<std::string>(&p)) {
      sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (auto n = std::get_if<std::int64_t>(&p)) {
      sqlite3_bind_int64(stmt, index, *n);
    } else if (auto d = std::get_if<double>(&p)) {
      sqlite3_bind_double(stmt, index, *d);
    } else {
      sqlite3_bind_null(stmt, index);
    }
  }
  return stmt;
}

}  // namespace

Result<std::vector<SyncDatabase::Row>> SyncDatabase::query(const std::string& sql,
                                                           const std::vector<Value>& params) const {
  auto prepared = prepare(db_, sql, params);
  if (!prepared) return prepared.error();
  sqlite3_stmt* stmt = prepared.value();
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        default: {
          auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  Result<std::vector<Row>> result = rc == SQLITE_DONE ? Result<std::vector<Row>>(std::move(rows))
                                                      : Result<std::vector<Row>>(Error(sqliteError(db_)));
  sqlite3_finalize(stmt);
  return result;
}

Result<void> SyncDatabase::execute(const std::string& sql, const std::vector<Value>& params) {
  auto prepared = prepare(db_, sql, params);
  if (!prepared) return prepared.error();
  sqlite3_stmt* stmt = prepared.value();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return Error(sqliteError(db_));
  changes_.send(Unit{});
  return {};
}

Result<void> SyncDatabase::clear() {
  std::string sql = "BEGIN;";
  for (const auto& name : tableNames()) sql += "DELETE FROM " + name + ";";
  sql += "COMMIT;";
  auto r = exec(db_, sql);
  if (!r) {
    (void)exec(db_, "ROLLBACK;");
    return r;
  }
  changes_.send(Unit{});
  return {};
}

SyncStore::SyncStore(TokenProvider sessionToken, std::filesystem::path path)
    : sessionToken_(std::move(sessionToken)), db_(SyncDatabase::open(path.empty() ? databasePath() : path)) {}

Future<void> SyncStore::connect() {
  // The sync service has no client in this build: the local file is the whole database.
  if (!sessionToken_ || !sessionToken_()) {
    logger().error("PowerSync couldn't connect: %{public}s", "no session token is stored");
    return makeReadyFuture();
  }
  connected_ = true;
  return makeReadyFuture();
}

Future<void> SyncStore::disconnect(bool clear) {
  connected_ = false;
  if (clear) {
    if (auto r = db_->clear(); !r) logger().error("PowerSync couldn't disconnect: %{public}s", r.error().message());
  }
  return makeReadyFuture();
}

const std::filesystem::path& SyncStore::databasePath() {
  static const std::filesystem::path path = [] {
    auto folder = Paths::appSupport();
    (void)Paths::createDirectories(folder, std::filesystem::perms::owner_all);
    return folder / ("sync-" + serverName(apiBaseURL()) + ".sqlite");
  }();
  return path;
}

}  // namespace kestro
