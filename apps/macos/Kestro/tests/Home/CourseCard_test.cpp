// The course card's figures, outline pile and summary, and opening the course sheet from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Kestro/Home/CourseCard.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/tests/HomeTestSupport.h"

namespace kestro {
namespace {

using testing::courseWith;
using testing::skill;

std::vector<std::string> unitIDs(const Course& c) {
  std::vector<std::string> ids;
  for (const auto& u : OutlinePile::units(c)) ids.push_back(u.id);
  return ids;
}

TEST(CourseCard, SummaryAndPileFollowTheNextSkill) {
  std::vector<Course::Skill> mastered5 = {skill("m1", 5), skill("m2", 6)};
  struct Case {
    const char* name;
    Course course;
    std::string summary;
    std::vector<std::string> units;
  };
  std::vector<Course::Skill> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(skill("n" + std::to_string(i), i == 8 ? 0 : 5));
  std::vector<Course::Skill> tenUnstarted;
  for (int i = 1; i <= 10; ++i) tenUnstarted.push_back(skill("t" + std::to_string(i)));
  const Case cases[] = {
      {"no units", courseWith("a", "math", {}),
       "Your course outline is still being prepared. Check back in a moment.", {}},
      {"units without skills", courseWith("b", "math", {{}, {}, {}, {}}),
       "Your course outline is still being prepared. Check back in a moment.", {"u1", "u2", "u3"}},
      {"next skill in the third of five units",
       courseWith("c", "math", {mastered5, {skill("a", 5)}, {skill("b", 2), skill("c")}, {skill("d")}, {skill("e")}}),
       "You've mastered 3 of 7 skills and are learning 1. Next up: Skill b.", {"u3", "u4", "u5"}},
      {"next skill in the last unit", courseWith("d", "math", {mastered5, {skill("a", 5)}, {skill("z", 4, 0.5)}}),
       "You've mastered 3 of 4 skills and are learning 1. Next up: Skill z.", {"u3"}},
      {"all mastered", courseWith("e", "math", {mastered5, {skill("a", 9)}}),
       "You've mastered all 3 skills. Review them anytime to keep them fresh.", {"u1", "u2"}},
      {"nine skills, the eighth next", courseWith("f", "math", {nine}),
       "You've mastered 8 of 9 skills. Next up: Skill n8.", {"u1"}},
      {"nothing started", courseWith("g", "math", {tenUnstarted}),
       "You've mastered 0 of 10 skills. Next up: Skill t1.", {"u1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CourseCard::summary(c.course), c.summary) << c.name;
    EXPECT_EQ(unitIDs(c.course), c.units) << c.name;
  }
}

TEST(CourseCard, FiguresStayInRangeWhateverTheDatabaseHolds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double toNext;
    std::int64_t level;
    int percent;
  } cases[] = {
      {nan, 2, 40},          // NaN counts as no progress toward the next level
      {-3, 2, 0},            // a negative share stops at 0
      {1e300, 1, 100},       // a huge one counts as one whole skill
      {std::numeric_limits<double>::infinity(), 0, 0},
      {0.5, 2, 50},
      {0, std::numeric_limits<std::int64_t>::max(), 100},
  };
  for (const auto& c : cases) {
    Course one = courseWith("x", "math", {{skill("s", c.level, c.toNext)}});
    EXPECT_EQ(one.progress().percent, c.percent) << c.toNext << " at level " << c.level;
  }
  // The pill keeps its text within 0...100 and scales its padding with the font.
  const std::pair<double, double> paddings[] = {{10.5, 6.825}, {7.5, 4.875}};
  for (auto [font, horizontal] : paddings) {
    const ui::EdgeInsets p = PercentPill{150, font}.padding();
    EXPECT_NEAR(p.leading, horizontal, 1e-12) << font;
    EXPECT_NEAR(p.trailing, horizontal, 1e-12) << font;
    EXPECT_NEAR(p.top, font * 0.2, 1e-12) << font;
    EXPECT_NEAR(p.bottom, font * 0.2, 1e-12) << font;
  }
  EXPECT_NEAR((PercentPill{0, 10.5}.padding().top), 2.1, 1e-12);
  EXPECT_NEAR((PercentPill{0, 7.5}.padding().top), 1.5, 1e-12);
}

TEST(CourseCard, CheckboxFillsByLevel) {
  const std::pair<std::int64_t, std::optional<ui::Color>> cases[] = {
      {-1, std::nullopt},
      {0, std::nullopt},
      {1, Palette::periwinkleDeep},
      {4, Palette::periwinkleDeep},
      {5, ui::Color::rgb8(34, 160, 107)},
      {12, ui::Color::rgb8(34, 160, 107)},
  };
  for (const auto& [level, fill] : cases) EXPECT_EQ(SkillCheckbox::fill(skill("s", level)), fill) << level;
}

TEST(CourseCard, HeadingCountsTheShownCourseAndNeverReadsPastTheList) {
  EXPECT_EQ(CourseCard::heading(1, 0), "Continue learning");
  EXPECT_EQ(CourseCard::heading(3, 1), "Continue learning · 2 of 3");
  EXPECT_EQ(CourseCard::heading(3, 7), "Continue learning · 3 of 3");
  EXPECT_EQ(CourseCard::shownIndex(3, 7), 2u);
  EXPECT_EQ(CourseCard::shownIndex(3, -2), 0u);
  EXPECT_EQ(CourseCard::shownIndex(0, 4), 0u);
}

TEST(CourseCard, PercentPillWidensWithItsText) {
  ui::ensureApplication();
  double widths[2];
  int k = 0;
  for (int percent : {0, 100}) {
    ui::ViewHost host([percent] { return ui::View(PercentPill{percent, 11}).id("pill"); }, ui::ViewHost::Options{});
    host.setSize({100, 30});
    host.update();
    std::string shown = std::to_string(percent) + "%";
    auto label = host.findByText(shown);
    ASSERT_TRUE(label) << shown;
    auto pill = *host.findByIdentifier("pill");
    EXPECT_NEAR(pill.frame.width(), label->frame.width() + 2 * 0.65 * 11, 0.01);
    EXPECT_NEAR(pill.frame.height(), label->frame.height() + 2 * 0.2 * 11, 0.01);
    EXPECT_EQ(host.tooltipAt(pill.center()), "Proficiency across the course's skills");
    widths[k++] = pill.frame.width();
  }
  EXPECT_GT(widths[1], widths[0]);
}

class CourseCardView : public testing::HomeFixture {};

TEST_F(CourseCardView, ShowsTheSelectedCourseAndOpensItsSheetFromBodyAndButton) {
  std::vector<Course> list = {
      courseWith("c1", "math", {{skill("a", 5), skill("b", 2)}}),
      courseWith("c2", "biology", {{skill("x", 5)}, {skill("y", 1), skill("z")}}),
      courseWith("c3", "law", {}),
  };
  load(list);
  env.courses->selectedID = std::string("c2");
  auto& h = hostFor([list] { return CourseCard{list}.body(); }, {312, 182});
  EXPECT_EQ(textOf(h, "courseHeading"), "Continue learning · 2 of 3");
  EXPECT_EQ(textOf(h, "courseTitle"), "🌿 Course c2");
  EXPECT_EQ(textOf(h, "courseSummary"),
            "You've mastered 1 of 3 skills and are learning 1. Next up: Skill y.");
  EXPECT_EQ(textOf(h, "percentPill"), "40%");
  EXPECT_EQ(textOf(h, "nextSkill"), "Skill y") << "the front sheet is the unit of the next skill";
  EXPECT_FALSE(h.findByIdentifier("sheet-u1")) << "units before it are left out";

  for (const char* control : {"courseBody", "cheatSheetButton"}) {
    vm->openCourse = std::nullopt;
    auto e = named(h, control, "button");
    ASSERT_TRUE(e) << control << h.dump();
    h.click(*e);
    ASSERT_TRUE(vm->openCourse.get()) << control;
    EXPECT_EQ(vm->openCourse.get()->id, "c2") << control;
  }
  env.courses->selectedID = std::string("gone");
  h.update();
  EXPECT_EQ(textOf(h, "courseHeading"), "Continue learning · 1 of 3") << "an unknown selection shows the first";
}

// A course title's emoji comes from the colour emoji font: drawn in colour, where a missing glyph
// is an empty box in the text's own white.
TEST_F(CourseCardView, TheTitlesEmojiIsDrawnInColour) {
  for (const char* category : {"biology", "chemistry", "literature", "science"}) {
    SCOPED_TRACE(category);
    Course course = courseWith("c1", category, {});
    auto& h = hostFor([course] {
      return ui::text(CourseCard::title(course))
          .font(ui::Font::system(14, ui::FontWeight::Bold))
          .foregroundStyle(ui::Color::white())
          .frame(240, 40);
    }, {240, 40});
    QImage image = testing::paintHost(h, 2, ui::Color::black());
    int coloured = testing::inkCount(image, [](QRgb p) {
      return std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)}) > 80;
    });
    EXPECT_GT(coloured, 40) << CourseCard::title(course);
  }
}

TEST_F(CourseCardView, EmptyOutlineShowsThePlaceholderSheet) {
  std::vector<Course> list = {courseWith("c1", "math", {})};
  load(list);
  auto& h = hostFor([list] { return CourseCard{list}.body(); }, {312, 182});
  EXPECT_EQ(textOf(h, "courseHeading"), "Continue learning");
  EXPECT_EQ(textOf(h, "percentPill"), "0%");
  EXPECT_TRUE(h.findByText("On its way…"));
  auto none = hostFor([] { return CourseCard{{}}.body(); }, {312, 182}).elements();
  EXPECT_TRUE(std::none_of(none.begin(), none.end(), [](const ui::Element& e) { return e.kind == "text"; }))
      << "an empty list draws nothing";
  for (auto [percent, shown] : {std::pair{150, "100%"}, std::pair{-5, "0%"}, std::pair{72, "72%"}}) {
    auto& pill = hostFor([p = percent] { return PercentPill{p, 10.5}.body(); }, ui::Size{80, 30});
    EXPECT_EQ(textOf(pill, "percentPill"), shown);
  }
}

}  // namespace
}  // namespace kestro
