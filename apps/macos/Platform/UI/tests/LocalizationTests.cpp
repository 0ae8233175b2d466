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

}  // namespace
}  // namespace kestro::ui::testing
