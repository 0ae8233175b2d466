#include <QDateTime>

#include "Platform/UI/Localization.h"

#include <fstream>

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

TEST(Localization, PlaceholdersInOrderByPositionAndEscaped) {
  struct Row {
    std::string format;
    std::vector<std::string> args;
    std::string expected;
  } rows[] = {
      {"Kestro v%@ is downloaded", {"1.4"}, "Kestro v1.4 is downloaded"},
      {"%lld%%", {"42"}, "42%"},
      {"%2$@ then %1$@", {"a", "b"}, "b then a"},
      {"Hold %@ and %@", {"fn"}, "Hold fn and "},
      {"100% sure", {}, "100% sure"},
  };
  for (const auto& r : rows) EXPECT_EQ(formatString(r.format, r.args), r.expected) << r.format;
}

TEST(Localization, TablesTranslateAndFallBackToTheKey) {
  std::string path = outputPath("fr.json");
  std::ofstream(path)
      << R"({"Listening": "Écoute", "Kestro v%@ is downloaded": "Kestro v%@ est téléchargé"})";
  StringTable& t = StringTable::shared();
  ASSERT_TRUE(t.load("fr", path));
  EXPECT_FALSE(t.load("de", outputPath("missing.json")));
  t.setLanguage("fr");
  EXPECT_EQ(localized("Listening"), "Écoute");
  EXPECT_EQ(localized("Kestro v%@ is downloaded", {"2.0"}), "Kestro v2.0 est téléchargé");
  EXPECT_EQ(localized("Thinking"), "Thinking");
  t.setLanguage("en");
  EXPECT_EQ(localized("Listening"), "Listening");
}

TEST(Localization, DatesFollowTheLocale) {
  // 2026-12-15 14:05 in local time.
  QDateTime local(QDate(2026, 12, 15), QTime(14, 5));
  double ref = double(local.toSecsSinceEpoch()) - 978307200.0;
  EXPECT_EQ(formatShortTime(ref, "fr_FR"), "14:05");
  EXPECT_NE(formatShortTime(ref, "en_US").find("2:05"), std::string::npos);
  EXPECT_EQ(formatWeekdayDayMonth(ref, "en_US"), "Tuesday, Dec 15");
  EXPECT_EQ(formatWeekdayDayMonth(ref, "fr_FR").rfind("mardi 15 d", 0), 0u);
  EXPECT_EQ(calendarDaysBetween(ref, ref + 10 * 3600), 1);
  EXPECT_EQ(calendarDaysBetween(ref, ref + 3600), 0);
}

TEST(Localization, RelativeDatesNameTheLargestUnitAndWeekdaysRunFromSunday) {
  const double now = 800000000;
  struct Case {
    double gap;
    const char* locale;
    const char* expected;
  } cases[] = {
      {-86400 - 5, "en_US", "yesterday"},
      {-86400 - 5, "fr_FR", "hier"},
      {-3 * 86400, "en_US", "3 days ago"},
      {-2 * 3600 - 30, "en_US", "2 hours ago"},
      {-45, "en_US", "45 seconds ago"},
      {0, "en_US", "now"},
      {-8 * 86400, "en_US", "last week"},
      {-40 * 86400, "en_US", "last month"},
      {-800 * 86400, "en_US", "2 years ago"},
      {3 * 3600, "en_US", "in 3 hours"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatRelativeDate(now + c.gap, now, c.locale), c.expected) << c.gap << " " << c.locale;
  EXPECT_EQ(shortWeekdaySymbols("en_US"),
            (std::vector<std::string>{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
  auto french = shortWeekdaySymbols("fr_FR");
  ASSERT_EQ(french.size(), 7u);
  EXPECT_EQ(french[1], "lun.");
}

}  // namespace
}  // namespace kestro::ui::testing
