#pragma once

// The student's study profile row of the synced database, and the edits written back to it
// (which the sync client then uploads).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/Account/StoreWatch.h"
#include "Kestro/Account/StudyLevel.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Sync/SyncDatabase.h"

namespace kestro {

using SyncDatabase = sync::Database;

class ProfileStore : public ObservableObject {
 public:
  struct Profile {
    std::string name;
    std::optional<std::string> country, studyLevel, studyClass, studyCursus, studyDomain;
    bool operator==(const Profile&) const = default;

    // The edits the settings apply.
    // `name` = the text without white space or newlines at either end (every Unicode White_Space
    // character: U+00A0, U+2028, U+3000 and the like too).
    void setName(const std::string& text);
    void setStudyLevel(StudyLevel level);
    void setStudyClass(StudyClass c);
    void setStudyCursus(StudyCursus c);
    void setStudyDomain(StudyField f);
  };

  // One write: its SQL and bound parameters.
  struct Statement {
    std::string sql;
    std::vector<sync::Value> params;
  };

  struct Options {
    Scheduler* main = nullptr;                                   // the main queue
    std::function<std::chrono::system_clock::time_point()> now;  // the system clock
  };

  static const char* const kWatchQuery;
  static const char* const kInsert;

  ProfileStore();
  explicit ProfileStore(Options options);
  ~ProfileStore() override;

  Published<std::optional<Profile>> profile{this, std::nullopt};

  void attach(std::shared_ptr<SyncDatabase> db);
  bool isAttached() const { return static_cast<bool>(db_); }

  // Applies `change` to the profile and, when it changed anything, publishes it at once and
  // saves it for `userID` in the background.
  void update(const std::string& userID, const std::function<void(Profile&)>& change);

  // The insert of a first profile, or the update of the changed columns.
  static Statement saveStatement(const std::optional<Profile>& previous, const Profile& next,
                                 const std::string& timestamp, const std::string& userID);

 private:
  Options options_;
  std::shared_ptr<SyncDatabase> db_;
  StoreWatch watch_;  // last: it ends before the rest of the store
};

}  // namespace kestro
