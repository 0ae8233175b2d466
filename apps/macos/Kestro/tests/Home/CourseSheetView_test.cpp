// The course sheet against a real synced database in a temporary folder: loading, the notices by
// status, the cheat sheet arriving without reopening, the subtitle, closing, and the watch
// following the course shown.

#include <gtest/gtest.h>

#include "Kestro/Account/SyncStore.h"
#include "Kestro/Home/CourseSheetView.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Kestro/tests/HomeTestSupport.h"
#include "Platform/Foundation/Text.h"
#include "Platform/UI/Scope.h"

namespace kestro {
namespace {

using Clock = std::chrono::system_clock;
using testing::courseWith;

class CourseSheet : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    auto opened = sync::Database::open(SyncStore::schema(), dir.path / "sync.sqlite");
    ASSERT_TRUE(opened);
    db = opened.value();
    env.courses->attach(db);
  }
  void TearDown() override {
    hosts.clear();
    HomeFixture::TearDown();
    db.reset();
  }
  void sql(const std::string& statement, std::vector<sync::Value> params = {}) {
    db->execute(statement, std::move(params)).get();
  }
  // Moves the clock on frame by frame, also taking work from the database threads, until `done`.
  bool waitFor(ui::ViewHost& h, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      main.advance(kestro::seconds(1.0 / 30));
      h.update();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool showsSoon(ui::ViewHost& h, const std::string& text) {
    return waitFor(h, [&] { return h.findByText(text).has_value(); });
  }
  ui::ViewHost& sheet(const Course& c) {
    return hostFor([c] { return CourseSheetView(c); }, {620, 470});
  }

  testing::TempDir dir;
  std::shared_ptr<SyncDatabase> db;
  Course bio = courseWith("bio", "biology", {});
};

TEST_F(CourseSheet, FollowsTheRowFromMissingToTheCheatSheetWithoutReopening) {
  auto& h = sheet(bio);
  EXPECT_TRUE(h.findByText("Loading the cheat sheet…"));
  EXPECT_EQ(textOf(h, "sheetSubtitle"), "Cheat sheet");
  EXPECT_EQ(textOf(h, "sheetTitle"), "🌿 Course bio");
  EXPECT_EQ(textOf(h, "sheetHint"), "Hold Control + Option to ask about this course");
  testing::savePNG(h, "sheet-loading", ui::Color::black());
  ASSERT_TRUE(showsSoon(h, "This course isn't on this Mac yet"));
  EXPECT_TRUE(h.findByIdentifier("notice-arrow.triangle.2.circlepath"));
  EXPECT_EQ(textOf(h, "sheetSubtitle"), "Cheat sheet");
  testing::savePNG(h, "sheet-missing", ui::Color::black());

  struct Case {
    const char* status;
    const char* guide;
    const char* shown;
    const char* icon;
  } cases[] = {
      {"running", "", "Your cheat sheet is being written", "pencil.and.scribble"},
      {"Ready", "", "No cheat sheet yet", "doc.text"},  // an unknown status reads as idle
      {"failed", "", "The cheat sheet couldn't be written", "exclamationmark.triangle"},
      {"idle", "", "No cheat sheet yet", "doc.text"},
      {"running", "", "Your cheat sheet is being written", "pencil.and.scribble"},
      {"ready", "", "No cheat sheet yet", "doc.text"},
      {"failed", "## Cells\n\nThe cell is the unit of life.", "The cell is the unit of life.", nullptr},
  };
  sql("INSERT INTO course (id, name, category, study_guide, study_guide_status) VALUES ('bio', 'Biology', "
      "'biology', '', 'running')");
  for (const auto& c : cases) {
    sql("UPDATE course SET study_guide = ?, study_guide_status = ? WHERE id = 'bio'", {std::string(c.guide), std::string(c.status)});
    ASSERT_TRUE(showsSoon(h, c.shown)) << c.status << "\n" << h.dump();
    if (c.icon) {
      EXPECT_TRUE(h.findByIdentifier(std::string("notice-") + c.icon)) << c.status;
    }
    EXPECT_EQ(textOf(h, "sheetSubtitle"), "Cheat sheet") << "no update time stored";
    testing::savePNG(h, std::string("sheet-") + c.status + (c.icon ? "" : "-written"), ui::Color::black());
  }
  auto yesterday = internetDateTimeUTC(Clock::now() - std::chrono::hours(25));
  sql("UPDATE course SET updated_at = ? WHERE id = 'bio'", {yesterday});
  ASSERT_TRUE(showsSoon(h, "Cheat sheet · updated yesterday")) << h.dump();
}

TEST_F(CourseSheet, AStoreWithoutADatabaseAndAFailingWatchShowTheMissingNotice) {
  env.courses = std::make_shared<CourseStore>();  // never attached
  auto& h = sheet(bio);
  ASSERT_TRUE(showsSoon(h, "This course isn't on this Mac yet")) << "no spinner that never ends";
  env.courses->attach(db);
  sql("DROP TABLE course");  // what the watch reads is gone
  auto& broken = sheet(bio);
  ASSERT_TRUE(showsSoon(broken, "This course isn't on this Mac yet"));
}

TEST_F(CourseSheet, AnotherCourseRestartsTheWatchAndClosingLeavesNone) {
  sql("INSERT INTO course (id, name, category, study_guide, study_guide_status) VALUES "
      "('bio', 'Biology', 'biology', 'Bio notes', 'ready'), ('law', 'Law', 'law', 'Law notes', 'ready')");
  // The course store's own outline watch is registered from a worker thread.
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return db->watchCount() == 1; }));
  const std::size_t baseline = db->watchCount();
  vm->open(bio);
  // As the notch hosts it: rebuilt for the course the view model holds.
  auto& h = hostFor(
      [] {
        return ui::component("Host", [](ui::Scope& s) {
          auto m = s.observedObject<NotchViewModel>();
          return m->openCourse.get() ? CourseSheetView(*m->openCourse.get()) : ui::empty();
        });
      },
      {620, 470});
  ASSERT_TRUE(showsSoon(h, "Bio notes"));
  EXPECT_EQ(db->watchCount(), baseline + 1);
  vm->openCourse = courseWith("law", "law", {});
  h.update();
  h.update();
  EXPECT_TRUE(h.findByText("Loading the cheat sheet…")) << "each run starts over\n" << h.dump();
  ASSERT_TRUE(showsSoon(h, "Law notes"));
  EXPECT_FALSE(h.findByText("Bio notes"));
  EXPECT_TRUE(h.findByIdentifier("sheetScroll-law")) << "a fresh scroll view, at the top";
  EXPECT_TRUE(waitFor(h, [&] { return db->watchCount() == baseline + 1; }))
      << "the first course's watch is gone";

  h.click(*named(h, "closeSheet", "button"));
  EXPECT_FALSE(vm->openCourse.get().has_value());
  h.update();
  EXPECT_TRUE(waitFor(h, [&] { return db->watchCount() == baseline; })) << "no watch outlives its sheet";

  vm->openCourse = bio;
  h.update();
  EXPECT_TRUE(h.keyDown({"escape"}));
  EXPECT_FALSE(vm->openCourse.get().has_value()) << "Escape closes the sheet";
}

TEST_F(CourseSheet, HeaderBandIsAtLeastThirtyPointsAndTheNotchHigh) {
  for (auto [notch, band] : {std::pair{24.0, 30.0}, std::pair{37.0, 37.0}}) {
    vm->notchSize = ui::Size{190, notch};
    auto& h = sheet(bio);
    auto header = h.findByIdentifier("sheetHeader");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->frame.height(), band) << notch;
    EXPECT_EQ(header->frame.minY(), 0);
  }
  EXPECT_EQ(courseSheetSubtitle(std::nullopt, Clock::now()), "Cheat sheet");
  auto now = Clock::now();
  EXPECT_EQ(courseSheetSubtitle(now - std::chrono::hours(3), now), "Cheat sheet · updated 3 hours ago");
}

}  // namespace
}  // namespace kestro
