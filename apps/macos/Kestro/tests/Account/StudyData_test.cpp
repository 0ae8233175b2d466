#include <gtest/gtest.h>

#include <cmath>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/Endpoints.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Account/StudyDomain.h"
#include "Kestro/Account/StudyLevel.h"
#include "Kestro/Account/SyncStore.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point utc(const std::string& text) {
  auto t = parseInternetDateTime(text, text.find('.') != std::string::npos);
  EXPECT_TRUE(t) << text;
  return t.value_or(Clock::time_point{});
}

TEST(StudyData, DatabaseFileNamePerHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:3000", "sync-127.0.0.1-3000.sqlite"},
      {"https://api.example.com", "sync-api.example.com.sqlite"},
      {"localhost", "sync-api.sqlite"},
      {"file:///x", "sync-api.sqlite"},
      {"http://:8080", "sync-api-8080.sqlite"},
  };
  for (auto [base, name] : cases) EXPECT_EQ(SyncStore::databaseFileName(*Url::parse(base)), name) << base;
}

TEST(StudyData, UserFirstNameAndAdminFlag) {
  auto user = [](std::string name, std::optional<std::string> role) {
    return AuthStore::User{"u", std::move(name), "e@example.com", std::nullopt, std::move(role)};
  };
  EXPECT_EQ(user("  Ada  Lovelace", {}).firstName(), "Ada");
  EXPECT_EQ(user("", {}).firstName(), "");
  EXPECT_EQ(user("   ", {}).firstName(), "   ");
  const std::pair<std::optional<std::string>, bool> roles[] = {
      {"student,admin", true}, {" admin ", true}, {"admin\t, student", true}, {"x, admin,y", true},
      {"Admin", false},        {"administrator", false}, {"", false},        {std::nullopt, false},
  };
  for (const auto& [role, admin] : roles) EXPECT_EQ(user("A", role).isAdmin(), admin) << role.value_or("(none)");
}

TEST(StudyData, SessionCookieCases) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"kestro://mac-auth?cookie=a%3D1%3B%20__Secure-kestro.session_token%3Dabc%253Ddef%3B%20Path%3D%2F", "abc=def"},
      {"kestro://mac-auth?cookie=kestro.session_token%3Dxyz%2Cother%3D1", "xyz"},
      {"kestro://mac-auth?cookie=other%3D1&cookie=kestro.session_token%3Dlate", std::nullopt},
      {"kestro://mac-auth?cookie=nothing%3Dhere", std::nullopt},
      {"kestro://mac-auth?error=access_denied", std::nullopt},
      {"kestro://mac-auth", std::nullopt},
  };
  for (const auto& [url, token] : cases) EXPECT_EQ(AuthStore::tokenFromCallback(url), token) << url;
}

TEST(StudyData, VocabularyParsersAndClassOptions) {
  EXPECT_EQ(studylevel::parse("High_School"), std::nullopt);
  EXPECT_EQ(studylevel::parse("high_school"), StudyLevel::secondary2);
  EXPECT_EQ(studylevel::parse("university"), StudyLevel::student);
  EXPECT_EQ(studylevel::parse(std::nullopt), std::nullopt);
  const std::pair<const char*, std::optional<StudyField>> fields[] = {
      {"sciences", StudyField::science},   {"veterinary_medicine", StudyField::veterinary},
      {"veterinary", StudyField::veterinary}, {"cinema", StudyField::cinema}, {"Science", std::nullopt},
  };
  for (const auto& [text, field] : fields) EXPECT_EQ(studyfield::parse(std::string(text)), field) << text;
  EXPECT_EQ(title(StudyField::cinema), "Film Studies");
  EXPECT_EQ(fromRawValue<StudyClass>("licence"), std::nullopt);
  EXPECT_EQ(fromRawValue<StudyClass>("licenceAndLicencePro"), StudyClass::licence);
  EXPECT_EQ(allCases<StudyField>().size(), 44u);
  EXPECT_EQ(allCases<StudyClass>().size(), 18u);

  using C = StudyClass;
  EXPECT_EQ(studyclass::options(StudyLevel::secondary1, "be").size(), 9u);
  EXPECT_EQ(studyclass::options(StudyLevel::secondary1, "Be").size(), 9u);
  const std::vector<C> french = {C::sixth, C::fifth, C::fourth, C::third};
  EXPECT_EQ(studyclass::options(StudyLevel::secondary1, "FR"), french);
  EXPECT_EQ(studyclass::options(StudyLevel::secondary1, std::nullopt), french);
  EXPECT_EQ(studyclass::options(StudyLevel::student, "FR"),
            (std::vector<C>{C::licence, C::master, C::doctorate, C::deugBtsDutDeust, C::others}));
  EXPECT_EQ(studyclass::options(StudyLevel::other, "BE"), std::vector<C>{C::others});
  EXPECT_EQ(studyclass::options(StudyLevel::other, std::nullopt), std::vector<C>{C::others});
  // The settings' argument order gives the same lists.
  EXPECT_EQ(studyclass::options(std::optional<std::string>("be"), StudyLevel::secondary1).size(), 9u);
  EXPECT_EQ(studyclass::options(std::nullopt, StudyLevel::secondary1), french);
}

TEST(StudyData, ProfileEditRules) {
  using P = ProfileStore::Profile;
  P base{"Ada", "FR", "high_school", "first", "general", "physics"};
  P p = base;
  p.setStudyLevel(StudyLevel::secondary2);  // "high_school" is that level: class and cursus stay
  EXPECT_EQ(p.studyClass, "first");
  EXPECT_EQ(p.studyCursus, "general");
  EXPECT_EQ(p.studyDomain, std::nullopt);  // secondary levels have no field
  EXPECT_EQ(p.studyLevel, "secondary2");
  p = base;
  p.setStudyLevel(StudyLevel::student);
  EXPECT_EQ(p.studyClass, std::nullopt);
  EXPECT_EQ(p.studyCursus, std::nullopt);
  EXPECT_EQ(p.studyDomain, "physics");
  p = base;
  p.setStudyClass(StudyClass::terminale);  // stored level parses to secondary2: cursus stays
  EXPECT_EQ(p.studyCursus, "general");
  p = base;
  p.studyLevel = "college";
  p.setStudyClass(StudyClass::master);
  EXPECT_EQ(p.studyCursus, std::nullopt);
  p = base;
  p.studyLevel = "nonsense";
  p.setStudyClass(StudyClass::master);
  EXPECT_EQ(p.studyCursus, std::nullopt);
}

TEST(StudyData, NamesLoseUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  \n Grace Hopper \t\n", "Grace Hopper"},
      {"\u00A0Ada\u00A0", "Ada"},                                // no-break space
      {"Ada\u2028", "Ada"},                                       // line separator
      {"\u2029\u3000\u2003Ada Lovelace\u200A\u0085", "Ada Lovelace"},  // paragraph, ideographic, em, hair, NEL
      {"\u1680\u202F\u205FAda\u2007", "Ada"},                     // ogham, narrow no-break, math, figure
      {"Ada\u00A0Lovelace", "Ada\u00A0Lovelace"},                  // inside the name it stays
      {"\u200BAda\u200B", "\u200BAda\u200B"},                     // zero width space is not white space
      {"\u00A0\u2028 \n", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // bytes that are not UTF-8 stay
  };
  for (const auto& [text, name] : cases) {
    ProfileStore::Profile p;
    p.setName(text);
    EXPECT_EQ(p.name, name) << text;
  }
}

TEST(StudyData, ProfileSaveStatements) {
  using P = ProfileStore::Profile;
  using V = sync::Value;
  const std::string ts = "2025-01-31T09:05:07.250Z";
  auto insert = ProfileStore::saveStatement(std::nullopt, P{"Ada", {}, {}, {}, {}, {}}, ts, "u1");
  EXPECT_EQ(insert.sql,
            "INSERT INTO profile (id, name, country, study_level, study_class, study_cursus, study_domain,\n"
            "    gender, onboarding_completed, study_time, created_at, updated_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, '', 0, ?, ?, ?)");
  EXPECT_EQ(insert.params, (std::vector<V>{"u1", "Ada", std::monostate{}, "high_school", std::monostate{},
                                           std::monostate{}, std::monostate{}, ts, ts, ts}));
  P before{"Ada", "FR", "secondary2", "first", "general", std::nullopt};
  P after = before;
  after.country = "BE";
  auto country = ProfileStore::saveStatement(before, after, ts, "u1");
  EXPECT_EQ(country.sql, "UPDATE profile SET country = ?, updated_at = ? WHERE id = ?");
  EXPECT_EQ(country.params, (std::vector<V>{"BE", ts, "u1"}));
  after = before;
  after.name = "Grace";
  after.studyClass.reset();
  after.studyDomain = "law";
  auto several = ProfileStore::saveStatement(before, after, ts, "u1");
  EXPECT_EQ(several.sql, "UPDATE profile SET name = ?, study_class = ?, study_domain = ?, updated_at = ? WHERE id = ?");
  EXPECT_EQ(several.params, (std::vector<V>{"Grace", std::monostate{}, "law", ts, "u1"}));
}

TEST(StudyData, CourseGroupingAndFigures) {
  auto row = [](std::string c, std::optional<std::string> u, std::optional<std::string> s,
                std::optional<std::int64_t> level = {}, std::optional<double> p = {}) {
    return OutlineRow{c, "name " + c, "math", u, u ? std::optional<std::string>("unit") : std::nullopt, s,
                      s ? std::optional<std::string>("skill") : std::nullopt, level, p};
  };
  auto list = courses({row("c1", "u1", "s1", 5, 0), row("c1", "u1", "s1", 1, 0.9),  // repeated mastery: first wins
                       row("c1", "u1", "s2", 5, 0), row("c1", "u2", "s3", 2, 0.5), row("c1", "u2", "s4"),
                       row("c1", "u1", "s5", 3, 0),  // the same unit id apart: a second unit
                       row("c2", std::nullopt, std::nullopt), row("c2", std::nullopt, std::nullopt)});
  ASSERT_EQ(list.size(), 2u);
  const Course& c1 = list[0];
  ASSERT_EQ(c1.outline.size(), 3u);
  EXPECT_EQ(c1.outline[0].skills.size(), 2u);
  EXPECT_EQ(c1.outline[0].skills[0].level, 5);
  EXPECT_EQ(c1.outline[2].id, "u1");
  EXPECT_EQ(c1.outline[1].skills[1].level, 0);  // no mastery row
  EXPECT_EQ(list[1].outline.size(), 0u);
  EXPECT_EQ(list[1].progress(), (Course::Progress{0, 0, 0}));
  EXPECT_EQ(list[1].nextSkill(), std::nullopt);

  Course figures{"c", "n", "math",
                 {{"u", "", {{"a", "", 5, 0}, {"b", "", 5, 0}, {"c", "", 2, 0.5}, {"d", "", 0, 0}}}}};
  EXPECT_EQ(figures.progress(), (Course::Progress{2, 4, 63}));  // 62.5 rounds away from zero
  EXPECT_EQ(figures.learningCount(), 1);
  EXPECT_EQ(figures.nextSkill()->id, "c");
  Course odd{"c", "n", "", {{"u", "", {{"a", "", 0, std::nan("")}, {"b", "", 4, 1e300}}}}};
  EXPECT_EQ(odd.progress().percent, 50);  // NaN counts as 0, a huge value as one whole share
}

TEST(StudyData, Timestamps) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"2025-01-31 09:05:07.250+02:00", "2025-01-31T07:05:07.250Z"},
      {"2025-01-31T09:05:07Z", "2025-01-31T09:05:07.000Z"},
      {"2025-01-31 09:05:07.250", std::nullopt},
      {"2025-02-30T09:05:07Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto t = parseTimestamp(std::string(text));
    ASSERT_EQ(t.has_value(), expected.has_value()) << text;
    if (t) {
      EXPECT_EQ(internetDateTimeUTC(*t), *expected) << text;
    }
  }
  EXPECT_EQ(parseTimestamp(std::nullopt), std::nullopt);
  EXPECT_EQ(StudyGuide::parseStatus("Ready"), StudyGuide::Status::idle);
  EXPECT_EQ(StudyGuide::parseStatus("ready"), StudyGuide::Status::ready);
}

TEST(StudyData, StreakGoalsAndCheckInDates) {
  StreakStore store;
  const std::pair<int, int> goals[] = {{0, 3}, {3, 5}, {29, 30}, {99, 100}, {100, 107}, {130, 137}};
  for (auto [current, goal] : goals) {
    store.current = current;
    EXPECT_EQ(store.nextGoal(), goal) << current;
  }
  auto paris = Calendar::create("Europe/Paris").value();
  EXPECT_EQ(StreakStore::parseCheckInDate("2026-12-14", paris), utc("2026-12-13T23:00:00Z"));
  EXPECT_EQ(StreakStore::parseCheckInDate("2026-12-14 10:30:00", paris), utc("2026-12-14T10:30:00Z"));
  EXPECT_EQ(StreakStore::parseCheckInDate("2026-12-14T10:30:00.5+01:00", paris), utc("2026-12-14T09:30:00.500Z"));
  EXPECT_EQ(StreakStore::parseCheckInDate("", paris), std::nullopt);
  EXPECT_EQ(StreakStore::parseCheckInDate("yesterday!", paris), std::nullopt);
}

TEST(StudyData, WeekStripOnEachWeekdayInTwoZones) {
  for (const char* zone : {"America/Los_Angeles", "Asia/Tokyo"}) {
    auto cal = Calendar::create(zone).value();
    // 2026-12-14 is a Monday; walk the days to the following Sunday at 09:00 local time.
    auto monday = cal.date(2026, 12, 14).value();
    for (int offset = 0; offset < 7; ++offset) {
      auto today = cal.startOfDay(cal.addingDays(monday, offset));
      auto now = today + std::chrono::hours(9);
      auto week = StreakStore::buildWeek({now, cal.addingDays(today, -9)}, now, cal);
      ASSERT_EQ(week.size(), 7u);
      // Monday first, then the Sunday before it last; on a Sunday the strip is the coming week.
      auto expectedMonday = offset == 6 ? cal.addingDays(monday, 7) : monday;
      EXPECT_EQ(week[0].date, expectedMonday) << zone << " " << offset;
      EXPECT_EQ(week[6].date, cal.startOfDay(cal.addingDays(expectedMonday, -1))) << zone << " " << offset;
      EXPECT_EQ(cal.weekday(week[0].date), 2);
      for (int i = 0; i < 7; ++i) {
        bool isToday = week[static_cast<std::size_t>(i)].date == today;
        EXPECT_EQ(week[static_cast<std::size_t>(i)].isToday, isToday);
        EXPECT_EQ(week[static_cast<std::size_t>(i)].studied, isToday) << "only today has a check-in in the strip";
      }
    }
  }
}

TEST(StudyData, DomainLooksAliasesAndTints) {
  EXPECT_EQ(StudyDomain::forCategory("anatomy"), StudyDomain::forCategory("medicine"));
  EXPECT_EQ(StudyDomain::forCategory("anatomy").color, 0xD13939u);
  EXPECT_EQ(StudyDomain::forCategory("math").emoji, "\xE2\x9E\x97");
  EXPECT_EQ(StudyDomain::forCategory("computer"), StudyDomain::forCategory("computer_science"));
  for (const char* odd : {"Mathematics", " law", ""}) {
    EXPECT_EQ(StudyDomain::forCategory(odd).emoji, "\xE2\x9C\xA8") << odd;
    EXPECT_EQ(StudyDomain::forCategory(odd).color, 0x547D96u) << odd;
  }
  // Every field of study has its own entry: none falls back to the default look.
  int defaults = 0;
  for (StudyField f : allCases<StudyField>()) defaults += StudyDomain::forCategory(rawValue(f)).emoji == "\xE2\x9C\xA8";
  EXPECT_EQ(defaults, 0);
  auto medicine = StudyDomain::forCategory("medicine");
  auto pale = medicine.paleTint(), light = medicine.lightTint();
  EXPECT_NEAR(pale.red, 0.9495, 1e-4);
  EXPECT_NEAR(pale.green, 0.7826, 1e-4);
  EXPECT_NEAR(light.red, 0.9134, 1e-4);
  EXPECT_NEAR(light.blue, 0.6273, 1e-4);
  EXPECT_EQ(pale.alpha, 1);
}

TEST(StudyData, StreakStripFollowsMidnightAndTimeZoneChanges) {
  VirtualScheduler main;
  auto zone = std::make_shared<std::string>("Europe/Paris");
  auto paris = Calendar::create("Europe/Paris").value();
  auto now = std::make_shared<Clock::time_point>(paris.date(2026, 12, 14).value() + std::chrono::hours(23) +
                                                 std::chrono::minutes(59) + std::chrono::seconds(50));
  StreakStore store(StreakStore::Options{&main, [now] { return *now; },
                                         [zone] { return Calendar::create(*zone).value(); }});
  store.attach(nullptr);
  auto todayIndex = [&] {
    for (std::size_t i = 0; i < store.week->size(); ++i)
      if (store.week.get()[i].isToday) return static_cast<int>(i);
    return -1;
  };
  EXPECT_EQ(todayIndex(), 0);  // Monday
  *now += std::chrono::seconds(30);  // past midnight, with no new rows
  main.advance(seconds(31));
  EXPECT_EQ(todayIndex(), 1) << "the strip moves on at midnight";
  // Travelling west puts the clock back on Monday.
  *zone = "America/New_York";
  main.advance(seconds(31));
  EXPECT_EQ(todayIndex(), 0);
}

}  // namespace
}  // namespace kestro
