#pragma once

// The student's courses as they stand in the synced database, with their outline of units and
// skills, and which course is selected.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Publisher.h"

namespace kestro {

class SyncDatabase;

struct Course {
  struct Skill {
    std::string id, name;
    std::int64_t level = 0;    // 0 without a mastery row; 5 and above is mastered
    double percentToNext = 0;  // fraction of one level
    bool operator==(const Skill&) const = default;
  };
  struct Unit {
    std::string id, name;
    std::vector<Skill> skills;
    bool operator==(const Unit&) const = default;
  };

  std::string id, name, category;
  std::vector<Unit> outline;
  bool operator==(const Course&) const = default;
};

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

  CourseStore() = default;

  Published<State> state{this, State::idle()};

  // Binds to the database and reloads the outline after every change of it.
  void attach(std::shared_ptr<SyncDatabase> db);

  // The loaded list (empty when idle).
  const std::vector<Course>& courses() const { return state->courses; }
  // Position of the selected course; 0 when none is selected, it is gone, or nothing is loaded.
  int selectedIndex() const;
  std::optional<Course> selectedCourse() const;
  // Selects the course at `index` when it is in range and not already selected.
  void select(int index);
  // +1 when the selection last moved to a higher index, -1 otherwise.
  int lastStep() const { return lastStep_; }

 private:
  void reload();

  std::shared_ptr<SyncDatabase> db_;
  AnyCancellable watch_;
  std::optional<std::string> selectedID_;
  int lastStep_ = 1;
};

}  // namespace kestro
