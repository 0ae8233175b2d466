#include "Kestro/Account/ProfileStore.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Kestro/Account/StoreWatch.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Thread.h"

namespace kestro {
namespace {

const Logger& profileStoreLog() {
  static const Logger log("profile");
  return log;
}

sync::Value orNull(const std::optional<std::string>& v) {
  return v ? sync::Value(*v) : sync::Value(std::monostate{});
}

// Unicode White_Space, so a pasted name loses its no-break spaces and line separators too. Bytes
// that are not UTF-8 are kept.
std::string trimmedOfWhiteSpace(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

const char* const ProfileStore::kWatchQuery =
    "SELECT name, country, study_level, study_class, study_cursus, study_domain FROM profile LIMIT 1";

const char* const ProfileStore::kInsert =
    "INSERT INTO profile (id, name, country, study_level, study_class, study_cursus, study_domain,\n"
    "    gender, onboarding_completed, study_time, created_at, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, '', 0, ?, ?, ?)";

void ProfileStore::Profile::setName(const std::string& text) {
  name = trimmedOfWhiteSpace(text);
}

void ProfileStore::Profile::setStudyLevel(StudyLevel level) {
  if (studylevel::parse(studyLevel) != level) {
    studyClass.reset();
    studyCursus.reset();
  }
  studyLevel = rawValue(level);
  if (level == StudyLevel::secondary1 || level == StudyLevel::secondary2) studyDomain.reset();
}

void ProfileStore::Profile::setStudyClass(StudyClass c) {
  studyClass = rawValue(c);
  auto level = studylevel::parse(studyLevel);
  if (!level || studylevel::cursusOptions(*level).empty()) studyCursus.reset();
}

void ProfileStore::Profile::setStudyCursus(StudyCursus c) {
  studyCursus = rawValue(c);
}

void ProfileStore::Profile::setStudyDomain(StudyField f) {
  studyDomain = rawValue(f);
}

ProfileStore::ProfileStore() : ProfileStore(Options{}) {}

ProfileStore::ProfileStore(Options options) : options_(std::move(options)) {
  if (!options_.main) options_.main = &mainQueue();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

ProfileStore::~ProfileStore() = default;

void ProfileStore::attach(std::shared_ptr<SyncDatabase> db) {
  db_ = std::move(db);
  watch_.stop();
  if (!db_) return;
  watch_ = StoreWatch::start<Profile>(
      db_, kWatchQuery, {},
      [](const sync::SqlCursor& c) {
        return Profile{c.optionalText("name").value_or(""), c.optionalText("country"), c.optionalText("study_level"),
                       c.optionalText("study_class"),      c.optionalText("study_cursus"),
                       c.optionalText("study_domain")};
      },
      profileStoreLog(), "Couldn't watch the profile: ", *options_.main, [this](std::vector<Profile> rows) {
        auto first = rows.empty() ? std::nullopt : std::optional<Profile>(std::move(rows.front()));
        if (profile.get() != first) profile = first;
      });
}

ProfileStore::Statement ProfileStore::saveStatement(const std::optional<Profile>& previous, const Profile& next,
                                                    const std::string& timestamp, const std::string& userID) {
  if (!previous)
    return Statement{kInsert,
                     {userID, next.name, orNull(next.country), next.studyLevel.value_or("high_school"),
                      orNull(next.studyClass), orNull(next.studyCursus), orNull(next.studyDomain), timestamp,
                      timestamp, timestamp}};
  // The column names come from this fixed list only; every value is bound.
  std::string assignments;
  std::vector<sync::Value> params;
  auto add = [&](const char* column, sync::Value value) {
    assignments += (assignments.empty() ? "" : ", ") + std::string(column) + " = ?";
    params.push_back(std::move(value));
  };
  if (next.name != previous->name) add("name", next.name);
  const std::pair<const char*, std::optional<std::string> Profile::*> columns[] = {
      {"country", &Profile::country},          {"study_level", &Profile::studyLevel},
      {"study_class", &Profile::studyClass},   {"study_cursus", &Profile::studyCursus},
      {"study_domain", &Profile::studyDomain},
  };
  for (const auto& [column, field] : columns)
    if (next.*field != (*previous).*field) add(column, orNull(next.*field));
  params.push_back(timestamp);
  params.push_back(userID);
  return Statement{"UPDATE profile SET " + assignments + ", updated_at = ? WHERE id = ?", std::move(params)};
}

void ProfileStore::update(const std::string& userID, const std::function<void(Profile&)>& change) {
  if (!db_) return;
  std::optional<Profile> previous = profile.get();
  Profile working = previous.value_or(Profile{});
  change(working);
  if (previous && working == *previous) return;
  profile = working;
  auto statement = saveStatement(previous, working, internetDateTimeUTC(options_.now()), userID);
  // The database runs its writes one at a time in the order given, so an insert lands before
  // the updates that follow it.
  db_->execute(statement.sql, statement.params).whenDone([](const Future<std::int64_t>& f) {
    if (auto e = f.error()) {
      profileStoreLog().error("Couldn't save the profile: {}", Public(describeError(e)));
    } else if (f.get() == 0) {
      // No row has this id (the row shown belongs to someone else): the edit was not saved.
      profileStoreLog().error("Couldn't save the profile: {}", Public(std::string("no profile row has the user's id")));
    }
  });
}

}  // namespace kestro
