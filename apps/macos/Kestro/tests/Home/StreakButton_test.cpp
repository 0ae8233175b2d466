// The streak chip and its popover from streak and check-in rows, the weekday labels, and the hold
// that keeps the notch open while the popover shows.

#include <gtest/gtest.h>

#include "Kestro/Account/SyncStore.h"
#include "Kestro/Home/StreakButton.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Kestro/tests/HomeTestSupport.h"

namespace kestro {
namespace {

using Clock = std::chrono::system_clock;

class Streak : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    auto opened = sync::Database::open(SyncStore::schema(), dir.path / "sync.sqlite");
    ASSERT_TRUE(opened);
    db = opened.value();
    auto utc = Calendar::create("UTC").value();
    // Wednesday 16 December 2026, noon UTC.
    const auto now = utc.date(2026, 12, 16).value() + std::chrono::hours(12);
    env.streaks = std::make_shared<StreakStore>(
        StreakStore::Options{&main, [now] { return now; }, [] { return Calendar::create("UTC").value(); }});
    env.streaks->attach(db);
  }
  void TearDown() override {
    hosts.clear();
    HomeFixture::TearDown();
    db.reset();
  }
  void rows(int current, int longest, bool today) {
    db->execute("DELETE FROM check_in").get();
    db->execute("DELETE FROM streak").get();
    db->execute("INSERT INTO streak (id, current_streak, longest_streak) VALUES ('s', ?, ?)",
                {std::int64_t(current), std::int64_t(longest)})
        .get();
    db->execute("INSERT INTO check_in (id, streak_id, check_in_date) VALUES ('a', 's', '2026-12-14')").get();
    if (today)
      db->execute("INSERT INTO check_in (id, streak_id, check_in_date) VALUES ('b', 's', '2026-12-16')").get();
    ASSERT_TRUE(testing::pumpUntil(main, [&] {
      const auto& week = env.streaks->week.get();
      return env.streaks->current.get() == current && env.streaks->studiedToday.get() == today &&
             week.size() == 7 && week[0].studied;
    }));
  }
  testing::TempDir dir;
  std::shared_ptr<SyncDatabase> db;
};

TEST_F(Streak, ChipAndPopoverForEachStreak) {
  struct Case {
    int current, longest;
    bool today;
    const char* unit;
    const char* goal;
    const char* longestLine;  // null: no line
  } cases[] = {
      {0, 0, false, "Days streak", "Study today to keep it going. Next goal is 3 days in a row.", nullptr},
      {1, 1, true, "Day streak", "Good job! Next goal is 3 days in a row.", "Longest streak: 1 days"},
      {7, 12, true, "Days streak", "Good job! Next goal is 14 days in a row.", "Longest streak: 12 days"},
      {98, 98, false, "Days streak", "Study today to keep it going. Next goal is 100 days in a row.",
       "Longest streak: 98 days"},
      {100, 100, true, "Days streak", "Good job! Next goal is 107 days in a row.", "Longest streak: 100 days"},
      {130, 90, false, "Days streak", "Study today to keep it going. Next goal is 137 days in a row.",
       "Longest streak: 130 days"},
  };
  auto& h = hostFor([] { return StreakButton(); }, {420, 420});
  auto chip = named(h, "StreakButton", "button");
  ASSERT_TRUE(chip) << h.dump();
  h.click(*chip);
  h.update();
  for (const auto& c : cases) {
    rows(c.current, c.longest, c.today);
    h.update();
    EXPECT_EQ(textOf(h, "streakCount"), std::to_string(c.current));
    EXPECT_EQ(h.tooltipAt(chip->center()), std::to_string(c.current) + " days streak");
    EXPECT_EQ(textOf(h, "streakNumber"), std::to_string(c.current));
    EXPECT_EQ(textOf(h, "streakUnit"), c.unit) << c.current;
    EXPECT_EQ(textOf(h, "streakGoal"), c.goal) << c.current;
    EXPECT_EQ(named(h, "longestStreak").has_value(), c.longestLine != nullptr) << c.current;
    if (c.longestLine) {
      EXPECT_EQ(textOf(h, "longestStreak"), c.longestLine);
    }
    testing::savePNG(h, "streak-" + std::to_string(c.current), ui::Color::black());
  }
  // Monday was studied; today (Wednesday) is bright and bold when not yet studied.
  const auto& week = env.streaks->week.get();
  ASSERT_EQ(week.size(), 7u);
  EXPECT_TRUE(week[0].studied);
  EXPECT_TRUE(week[2].isToday);
  EXPECT_EQ(StreakDetails::weekdayLabels().size(), 7u);
}

TEST_F(Streak, WeekdayLabelsRunFromMonday) {
  EXPECT_EQ((StreakDetails::labelsFrom({"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"})),
            (std::vector<std::string>{"MO", "TU", "WE", "TH", "FR", "SA", "SU"}));
  EXPECT_EQ((StreakDetails::labelsFrom({"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."})),
            (std::vector<std::string>{"LU", "MA", "ME", "JE", "VE", "SA", "DI"}));
  EXPECT_EQ((StreakDetails::labelsFrom({"S", "é", "ñu", "W", "T", "F", "S"})),
            (std::vector<std::string>{"É", "ÑU", "W", "T", "F", "S", "S"}))
      << "short names stay short, letters beyond ASCII upper-case too";
}

TEST_F(Streak, GoalSaturatesAtTheLargestStreak) {
  const std::pair<int, int> goals[] = {{0, 3},     {7, 14},    {98, 100},
                                       {100, 107}, {130, 137}, {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()},
                                       {std::numeric_limits<int>::max() - 7, std::numeric_limits<int>::max()}};
  for (auto [current, goal] : goals) {
    env.streaks->current = current;
    EXPECT_EQ(env.streaks->nextGoal(), goal) << current;
  }
}

TEST_F(Streak, PopoverHoldsTheNotchOpenUntilItOrTheFooterGoes) {
  bool shown = true;
  auto& h = hostFor([&] { return shown ? StreakButton().frame(200, 40) : ui::empty(); }, {420, 420});
  auto chip = named(h, "StreakButton", "button");
  ASSERT_TRUE(chip);
  EXPECT_FALSE(vm->holdOpenForPopover);
  h.click(*chip);
  h.update();
  EXPECT_TRUE(vm->holdOpenForPopover);
  EXPECT_TRUE(h.findByIdentifier("streakDetails"));
  h.click(*chip);  // the chip closes it again
  h.update();
  EXPECT_FALSE(vm->holdOpenForPopover);
  EXPECT_FALSE(h.findByIdentifier("streakDetails"));
  h.click(*chip);
  h.update();
  h.mouseDown({410, 410});  // a click outside dismisses it
  h.mouseUp({410, 410});
  h.update();
  EXPECT_FALSE(vm->holdOpenForPopover);
  settle(h, 0.5);
  h.click(*chip);
  h.update();
  ASSERT_TRUE(vm->holdOpenForPopover);
  shown = false;  // the footer goes with the popover open
  h.invalidate();
  h.update();
  EXPECT_FALSE(vm->holdOpenForPopover);
}

}  // namespace
}  // namespace kestro
