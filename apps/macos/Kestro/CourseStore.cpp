#include "Kestro/CourseStore.h"

#include <unordered_set>

#include "Kestro/SyncStore.h"
#include "Platform/Foundation/Log.h"

namespace kestro {
namespace {

// One row per skill (or per unit without skills, or course without units), kept together by
// course and unit so that one pass groups them.
constexpr const char* kOutlineQuery =
    "SELECT c.id, c.name, c.category, u.id, u.name, s.id, s.name, m.level, m.percent_to_next "
    "FROM course c "
    "LEFT JOIN course_unit u ON u.course_id = c.id "
    "LEFT JOIN course_unit_skill s ON s.unit_id = u.id "
    "LEFT JOIN skill_mastery m ON m.unit_skill_id = s.id "
    "ORDER BY c.name, c.id, u.position, u.id, s.position, s.id";

}  // namespace

void CourseStore::attach(std::shared_ptr<SyncDatabase> db) {
  db_ = std::move(db);
  watch_.cancel();
  if (!db_) return;
  watch_ = db_->changes().sink([this](const Unit&) { reload(); });
  reload();
}

void CourseStore::reload() {
  auto rows = db_->query(kOutlineQuery);
  if (!rows) {
    Logger("courses").error("Couldn't watch courses: %{public}s", rows.error().message());
    return;
  }
  std::vector<Course> courses;
  std::unordered_set<std::string> seenSkills;
  for (const auto& r : rows.value()) {
    std::string courseID = textValue(r[0]);
    if (courses.empty() || courses.back().id != courseID)
      courses.push_back(Course{courseID, textValue(r[1]), textValue(r[2]), {}});
    if (std::holds_alternative<std::monostate>(r[3])) continue;
    auto& outline = courses.back().outline;
    std::string unitID = textValue(r[3]);
    if (outline.empty() || outline.back().id != unitID) outline.push_back(Course::Unit{unitID, textValue(r[4]), {}});
    if (std::holds_alternative<std::monostate>(r[5])) continue;
    std::string skillID = textValue(r[5]);
    // Several mastery rows for one skill: the first wins.
    if (!seenSkills.insert(skillID).second) continue;
    outline.back().skills.push_back(Course::Skill{skillID, textValue(r[6]), integerValue(r[7]), realValue(r[8])});
  }
  state = State::loaded(std::move(courses));
}

int CourseStore::selectedIndex() const {
  if (!selectedID_) return 0;
  const auto& list = courses();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == *selectedID_) return static_cast<int>(i);
  return 0;
}

std::optional<Course> CourseStore::selectedCourse() const {
  const auto& list = courses();
  if (list.empty()) return std::nullopt;
  return list[static_cast<std::size_t>(selectedIndex())];
}

void CourseStore::select(int index) {
  const auto& list = courses();
  int current = selectedIndex();
  if (index < 0 || index >= static_cast<int>(list.size()) || index == current) return;
  lastStep_ = index > current ? 1 : -1;
  sendObjectWillChange();
  selectedID_ = list[static_cast<std::size_t>(index)].id;
}

}  // namespace kestro
