#include "Kestro/Account/CourseStore.h"

#include "Kestro/Account/StoreWatch.h"

#include <cmath>
#include <unordered_set>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/UI/Animation.h"

namespace kestro {
namespace {

const Logger& courseStoreLog() {
  static const Logger log("courses");
  return log;
}

OutlineRow readOutlineRow(const sync::SqlCursor& c) {
  return OutlineRow{c.text("course_id"),         c.optionalText("course_name").value_or(""),
                    c.optionalText("category").value_or(""), c.optionalText("unit_id"),
                    c.optionalText("unit_name"),  c.optionalText("skill_id"),
                    c.optionalText("skill_name"), c.optionalInt("level"),
                    c.optionalReal("percent_to_next")};
}

StudyGuide readStudyGuide(const sync::SqlCursor& c) {
  return StudyGuide{c.text("id"), c.optionalText("name").value_or(""), c.optionalText("study_guide"),
                    StudyGuide::parseStatus(c.optionalText("study_guide_status")),
                    parseTimestamp(c.optionalText("updated_at"))};
}

}  // namespace

const char* const CourseStore::kOutlineQuery =
    "SELECT c.id AS course_id, c.name AS course_name, c.category,\n"
    "       u.id AS unit_id, u.name AS unit_name,\n"
    "       s.id AS skill_id, s.name AS skill_name,\n"
    "       m.level, m.percent_to_next\n"
    "FROM course c\n"
    "LEFT JOIN course_unit u ON u.course_id = c.id\n"
    "LEFT JOIN course_unit_skill s ON s.unit_id = u.id\n"
    "LEFT JOIN skill_mastery m ON m.unit_skill_id = s.id\n"
    "ORDER BY c.updated_at DESC, c.id, u.position, u.id, s.position, s.id";

const char* const CourseStore::kStudyGuideQuery =
    "SELECT id, name, study_guide, study_guide_status, updated_at FROM course WHERE id = ?";

std::vector<Course::Skill> Course::skills() const {
  std::vector<Skill> all;
  for (const auto& u : outline) all.insert(all.end(), u.skills.begin(), u.skills.end());
  return all;
}

int Course::learningCount() const {
  int n = 0;
  for (const auto& s : skills()) n += s.level >= 1 && s.level <= 4;
  return n;
}

std::optional<Course::Skill> Course::nextSkill() const {
  for (const auto& s : skills())
    if (s.level < 5) return s;
  return std::nullopt;
}

Course::Progress Course::progress() const {
  auto all = skills();
  Progress p;
  p.total = static_cast<int>(all.size());
  if (all.empty()) return p;
  double sum = 0;
  for (const auto& s : all) {
    if (s.level >= 5) {
      ++p.mastered;
      sum += 1;
      continue;
    }
    // A value from the service that is not a number counts as no progress; each skill gives
    // at most one whole share.
    double toNext = std::isfinite(s.percentToNext) ? s.percentToNext : 0;
    sum += std::clamp((static_cast<double>(s.level) + toNext) / 5, 0.0, 1.0);
  }
  p.percent = static_cast<int>(std::round(sum / static_cast<double>(all.size()) * 100));
  return p;
}

std::vector<Course> courses(const std::vector<OutlineRow>& rows) {
  std::vector<Course> list;
  std::unordered_set<std::string> seenSkills;
  for (const auto& r : rows) {
    if (list.empty() || list.back().id != r.courseId) list.push_back(Course{r.courseId, r.courseName, r.category, {}});
    if (!r.unitId) continue;
    auto& outline = list.back().outline;
    if (outline.empty() || outline.back().id != *r.unitId)
      outline.push_back(Course::Unit{*r.unitId, r.unitName.value_or(""), {}});
    // Several mastery rows for one skill: the first wins.
    if (r.skillId && seenSkills.insert(*r.skillId).second)
      outline.back().skills.push_back(
          Course::Skill{*r.skillId, r.skillName.value_or(""), r.level.value_or(0), r.percentToNext.value_or(0)});
  }
  return list;
}

StudyGuide::Status StudyGuide::parseStatus(const std::optional<std::string>& text) {
  if (text == "running") return Status::running;
  if (text == "ready") return Status::ready;
  if (text == "failed") return Status::failed;
  return Status::idle;
}

std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = *text;
  std::replace(t.begin(), t.end(), ' ', 'T');
  if (auto d = parseInternetDateTime(t, true)) return d;
  return parseInternetDateTime(t, false);
}

CourseStore::CourseStore(Scheduler* main) : main_(main ? main : &mainQueue()) {}

CourseStore::~CourseStore() = default;

void CourseStore::attach(std::shared_ptr<SyncDatabase> db) {
  db_ = std::move(db);
  watch_.stop();
  if (!db_) return;
  // Grouping runs off the main thread; only the finished list is handed over.
  watch_ = StoreWatch::start<OutlineRow, std::vector<Course>>(
      db_, kOutlineQuery, {}, readOutlineRow, courseStoreLog(), "Couldn't watch courses: ", *main_,
      [this](std::vector<Course> list) { state = State::loaded(std::move(list)); },
      [](std::vector<OutlineRow> rows) { return kestro::courses(rows); });
}

int CourseStore::selectedIndex() const {
  if (!selectedID.get()) return 0;
  const auto& list = courses();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == *selectedID.get()) return static_cast<int>(i);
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
  lastStep = index > current ? 1 : -1;
  std::string id = list[static_cast<std::size_t>(index)].id;
  ui::withAnimation(ui::Animation::spring(0.45, 0.82, 0), [&] { selectedID = id; });
}

AsyncStream<std::optional<StudyGuide>> CourseStore::watchStudyGuide(const std::string& courseID) {
  auto [out, continuation] = AsyncStream<std::optional<StudyGuide>>::make();
  if (!db_) {
    continuation.finish();
    return std::move(out);
  }
  auto watch = db_->watch<StudyGuide>(kStudyGuideQuery, {courseID}, readStudyGuide);
  if (!watch) {
    continuation.finish(std::make_exception_ptr(sync::SqlError(watch.error().message())));
    return std::move(out);
  }
  auto feeder = runTask(ConcurrentQueue::global(),
                        [continuation, source = std::make_shared<AsyncStream<std::vector<StudyGuide>>>(
                                           std::move(watch.value()))]() -> Async<void> {
                          try {
                            while (auto rows = co_await source->next()) {
                              if (!continuation.yield(rows->empty() ? std::nullopt
                                                                    : std::optional<StudyGuide>(rows->front())))
                                break;
                            }
                            continuation.finish();
                          } catch (...) {
                            continuation.finish(std::current_exception());
                          }
                        });
  continuation.onTermination([feeder](AsyncStreamTermination) { feeder.cancel(); });
  return std::move(out);
}

}  // namespace kestro
