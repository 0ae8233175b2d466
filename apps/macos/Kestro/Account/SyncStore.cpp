#include "Kestro/Account/SyncStore.h"

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Account/StoreWatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"

namespace kestro {
namespace {

const Logger& syncStoreLog() {
  static const Logger log("sync");
  return log;
}

using sync::ColumnType;

}  // namespace

const sync::Schema& SyncStore::schema() {
  static const sync::Schema s{{
      {"profile",
       {{"country", ColumnType::text}, {"created_at", ColumnType::text}, {"gender", ColumnType::text},
        {"name", ColumnType::text}, {"onboarding_completed", ColumnType::integer}, {"study_class", ColumnType::text},
        {"study_cursus", ColumnType::text}, {"study_domain", ColumnType::text}, {"study_level", ColumnType::text},
        {"study_time", ColumnType::text}, {"updated_at", ColumnType::text}},
       {}},
      {"course",
       {{"category", ColumnType::text}, {"name", ColumnType::text}, {"study_guide", ColumnType::text},
        {"study_guide_status", ColumnType::text}, {"updated_at", ColumnType::text}, {"user_id", ColumnType::text}},
       {}},
      {"course_unit",
       {{"course_id", ColumnType::text}, {"name", ColumnType::text}, {"position", ColumnType::integer},
        {"user_id", ColumnType::text}},
       {{"course", {"course_id"}}}},
      {"course_unit_skill",
       {{"name", ColumnType::text}, {"position", ColumnType::integer}, {"unit_id", ColumnType::text},
        {"user_id", ColumnType::text}},
       {{"unit", {"unit_id"}}}},
      {"skill_mastery",
       {{"level", ColumnType::integer}, {"percent_to_next", ColumnType::real}, {"unit_skill_id", ColumnType::text},
        {"user_id", ColumnType::text}},
       {{"unit_skill", {"unit_skill_id"}}}},
      {"streak",
       {{"current_streak", ColumnType::integer}, {"last_check_in", ColumnType::text},
        {"longest_streak", ColumnType::integer}, {"start_date", ColumnType::text}, {"user_id", ColumnType::text}},
       {}},
      {"check_in",
       {{"check_in_date", ColumnType::text}, {"streak_id", ColumnType::text},
        {"time_spent_minutes", ColumnType::integer}, {"user_id", ColumnType::text}},
       {{"streak", {"streak_id"}}}},
  }};
  return s;
}

SyncStore::SyncStore(TokenProvider sessionToken, std::filesystem::path path, std::function<std::string()> apiBase)
    : connector_(std::make_shared<SessionConnector>(std::move(sessionToken), std::move(apiBase))) {
  auto db = SyncDatabase::open(schema(), path.empty() ? databasePath() : path, sync::SyncLogger{LogLevel::debug});
  if (db) {
    db_ = db.value();
    return;
  }
  // No stand-in database: edits made into one would be thrown away at the end of the launch. The
  // stores stay detached, and the next launch opens the file again.
  openError_ = db.error().message();
  syncStoreLog().error("Couldn't open the synced database: {}", Public(*openError_));
}

Future<void> SyncStore::connect() {
  Promise<void> done;
  if (!db_) {
    syncStoreLog().error("PowerSync couldn't connect: {}", Public("the synced database is not open: " + *openError_));
    done.setValue();
    return done.future();
  }
  sync::ConnectOptions options{1.0, 5.0, nlohmann::json::object()};
  db_->connect(connector_, options).whenDone([done](const Future<void>& f) {
    if (auto e = f.error()) syncStoreLog().error("PowerSync couldn't connect: {}", Public(describeError(e)));
    done.setValue();
  });
  return done.future();
}

Future<void> SyncStore::disconnect(bool clear) {
  Promise<void> done;
  if (!db_) {
    syncStoreLog().error("PowerSync couldn't disconnect: {}", Public("the synced database is not open: " + *openError_));
    done.setValue();
    return done.future();
  }
  (clear ? db_->disconnectAndClear() : db_->disconnect()).whenDone([done](const Future<void>& f) {
    if (auto e = f.error()) syncStoreLog().error("PowerSync couldn't disconnect: {}", Public(describeError(e)));
    done.setValue();
  });
  return done.future();
}

std::string SyncStore::databaseFileName(const Url& api) {
  return "sync-" + serverName(api) + ".sqlite";
}

const std::filesystem::path& SyncStore::databasePath() {
  static const std::filesystem::path path = [] {
    auto folder = Paths::appSupport();
    (void)Paths::createDirectories(folder, std::filesystem::perms::owner_all);
    return folder / databaseFileName(apiBaseURL());
  }();
  return path;
}

}  // namespace kestro
