#pragma once

// The student's courses as they stand in the synced database, with their outline of units and
// skills and the mastery of each skill, which course is selected, and a live view of one
// course's cheat sheet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/Account/StoreWatch.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Sync/SyncDatabase.h"

namespace kestro {

using SyncDatabase = sync::Database;

struct Course {
  struct Skill {
    std::string id, name;
    std::int64_t level = 0;    // 0 without a mastery row; 5 and above is mastered
    double percentToNext = 0;  // progress toward the next level, as a fraction of one level
    bool operator==(const Skill&) const = default;
  };
  struct Unit {
    std::string id, name;
    std::vector<Skill> skills;
    bool operator==(const Unit&) const = default;
  };
  struct Progress {
    int mastered = 0, total = 0, percent = 0;
    bool operator==(const Progress&) const = default;
  };

  std::string id, name, category;
  std::vector<Unit> outline;
  bool operator==(const Course&) const = default;

  // Every skill in outline order.
  std::vector<Skill> skills() const;
  // Skills at levels 1 to 4.
  int learningCount() const;
  // The first skill below level 5.
  std::optional<Skill> nextSkill() const;
  // Mastered count, skill count and the rounded mean progress in percent.
  Progress progress() const;
};

// One row of the outline query.
struct OutlineRow {
  std::string courseId, courseName, category;
  std::optional<std::string> unitId, unitName, skillId, skillName;
  std::optional<std::int64_t> level;
  std::optional<double> percentToNext;
};

// Groups the outline rows (kept together by course and unit) into courses in one pass.
std::vector<Course> courses(const std::vector<OutlineRow>& rows);

struct StudyGuide {
  enum class Status { idle, running, ready, failed };
  std::string id, name;
  std::optional<std::string> studyGuide;
  Status studyGuideStatus = Status::idle;
  std::optional<std::chrono::system_clock::time_point> updatedAt;
  bool operator==(const StudyGuide&) const = default;

  // Exact raw text; anything else is idle.
  static Status parseStatus(const std::optional<std::string>& text);
};

// A stored timestamp: a space counts as "T"; with fractional seconds, then without; a zone
// designator is required.
std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::optional<std::string>& text);

class CourseStore : public ObservableObject {
 public:
  struct State {
    enum class Kind { loaded, idle };
    Kind kind = Kind::idle;
    std::vector<Course> courses;  // only when loaded

    static State idle() { return {}; }
    static State loaded(std::vector<Course> c) { return State{Kind::loaded, std::move(c)}; }
    bool operator==(const State&) const = default;
  };

  static const char* const kOutlineQuery;
  static const char* const kStudyGuideQuery;

  // Results are published through `main` (the main queue when null).
  explicit CourseStore(Scheduler* main = nullptr);
  ~CourseStore() override;

  Published<State> state{this, State::idle()};
  Published<std::optional<std::string>> selectedID{this, std::nullopt};
  // +1 when the selection last moved to a later course, -1 otherwise.
  Published<int> lastStep{this, 1};

  // Watches the outline for the life of the store (a second call replaces the watch).
  void attach(std::shared_ptr<SyncDatabase> db);

  // The loaded list (empty when idle).
  const std::vector<Course>& courses() const { return state->courses; }
  int selectedIndex() const;
  std::optional<Course> selectedCourse() const;
  // Selects the course at `index` when it is in range and not already selected, with a spring.
  void select(int index);

  // The course's cheat-sheet row now and after each change of the course table; nil while the
  // row is missing. Ends at once without a database; fails with the watch's error.
  AsyncStream<std::optional<StudyGuide>> watchStudyGuide(const std::string& courseID);

 private:
  Scheduler* main_;
  std::shared_ptr<SyncDatabase> db_;
  StoreWatch watch_;  // last: it ends before the rest of the store
};

}  // namespace kestro
