#include <gtest/gtest.h>

#include "HarnessTestSupport.h"
#include "Kestro/CourseStore.h"
#include "Kestro/ProfileStore.h"
#include "Kestro/StreakStore.h"
#include "Kestro/SyncStore.h"

namespace kestro {
namespace {

using V = SyncDatabase::Value;

void seedStudyData(SyncDatabase& db) {
  // Two courses inserted out of name order; units and skills out of position order.
  ASSERT_TRUE(db.execute("INSERT INTO course (id, name, category) VALUES ('c2', 'Physics', 'science'), "
                         "('c1', 'Algebra', 'math'), ('c3', 'Empty', 'misc')"));
  ASSERT_TRUE(db.execute("INSERT INTO course_unit (id, course_id, name, position) VALUES "
                         "('u2', 'c1', 'Quadratics', 2), ('u1', 'c1', 'Linear', 1), ('u3', 'c2', NULL, 1)"));
  ASSERT_TRUE(db.execute("INSERT INTO course_unit_skill (id, unit_id, name, position) VALUES "
                         "('s2', 'u1', 'Slopes', 2), ('s1', 'u1', 'Lines', 1), ('s3', 'u2', 'Roots', 1)"));
  ASSERT_TRUE(db.execute("INSERT INTO skill_mastery (id, unit_skill_id, level, percent_to_next) VALUES "
                         "('m1', 's1', 5, 0.0), ('m2', 's2', 2, 0.5)"));
  ASSERT_TRUE(db.execute("INSERT INTO streak (id, current_streak, longest_streak, last_check_in) VALUES "
                         "('k1', 3, 9, '2026-12-14')"));
  ASSERT_TRUE(db.execute("INSERT INTO profile (id, name, onboarding_completed) VALUES ('u', 'Ada', 1)"));
}

TEST(SyncStore, StoresFollowTheDatabaseAndClearingEmptiesThem) {
  testing::TempDir dir;
  SyncStore sync([] { return std::optional<std::string>("tok"); }, dir.path / "sync.sqlite");
  CourseStore courses;
  StreakStore streak;
  ProfileStore profile;
  courses.attach(sync.db());
  streak.attach(sync.db());
  profile.attach(sync.db());
  EXPECT_EQ(courses.state.get(), CourseStore::State::loaded({}));  // attached, nothing synced yet

  seedStudyData(*sync.db());
  const auto& list = courses.courses();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Algebra");
  ASSERT_EQ(list[0].outline.size(), 2u);
  EXPECT_EQ(list[0].outline[0].name, "Linear");
  ASSERT_EQ(list[0].outline[0].skills.size(), 2u);
  EXPECT_EQ(list[0].outline[0].skills[0], (Course::Skill{"s1", "Lines", 5, 0.0}));
  EXPECT_EQ(list[0].outline[0].skills[1], (Course::Skill{"s2", "Slopes", 2, 0.5}));
  EXPECT_EQ(list[0].outline[1].skills[0], (Course::Skill{"s3", "Roots", 0, 0.0}));  // no mastery row
  EXPECT_TRUE(list[1].outline.empty());                                               // "Empty"
  EXPECT_EQ(list[2].outline[0].name, "");                                             // NULL unit name
  EXPECT_TRUE(list[2].outline[0].skills.empty());
  ASSERT_TRUE(streak.streak->has_value());
  EXPECT_EQ(streak.streak.get()->current, 3);
  EXPECT_EQ(profile.profile.get()->name, "Ada");

  sync.connect().get();
  EXPECT_TRUE(sync.isConnected());
  sync.disconnect(false).get();
  EXPECT_EQ(courses.courses().size(), 3u);  // an unreachable server keeps the data
  sync.disconnect(true).get();
  EXPECT_TRUE(courses.courses().empty());
  EXPECT_FALSE(streak.streak->has_value());
  EXPECT_FALSE(profile.profile->has_value());
}

TEST(SyncStore, DataPersistsAcrossOpeningsAndParametersStayValues) {
  testing::TempDir dir;
  auto path = dir.path / "sync.sqlite";
  {
    SyncStore sync([] { return std::nullopt; }, path);
    ASSERT_TRUE(sync.db()->execute("INSERT INTO course (id, name) VALUES (?1, ?2)",
                                   {V(std::string("c1")), V(std::string("x'); DROP TABLE course; --"))}));
  }
  SyncStore again([] { return std::nullopt; }, path);
  auto rows = again.db()->query("SELECT name FROM course WHERE id = ?1", {V(std::string("c1"))});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(textValue(rows->front()[0]), "x'); DROP TABLE course; --");
  again.connect().get();
  EXPECT_FALSE(again.isConnected());  // no token, no connection
}

TEST(CourseStore, SelectionRules) {
  testing::TempDir dir;
  SyncStore sync([] { return std::nullopt; }, dir.path / "sync.sqlite");
  CourseStore courses;
  courses.select(0);  // idle: nothing to select
  EXPECT_EQ(courses.selectedIndex(), 0);
  EXPECT_FALSE(courses.selectedCourse());
  courses.attach(sync.db());
  seedStudyData(*sync.db());

  struct Step {
    int select;
    int index;
    int lastStep;
  };
  const Step steps[] = {{0, 0, 1}, {2, 2, 1}, {5, 2, 1}, {-1, 2, 1}, {1, 1, -1}, {1, 1, -1}};
  for (const auto& s : steps) {
    courses.select(s.select);
    EXPECT_EQ(courses.selectedIndex(), s.index) << s.select;
    EXPECT_EQ(courses.lastStep(), s.lastStep) << s.select;
  }
  EXPECT_EQ(courses.selectedCourse()->id, "c3");  // name order: Algebra, Empty, Physics
  // The selected course disappears: back to the first; it comes back: selected again.
  ASSERT_TRUE(sync.db()->execute("UPDATE course SET id = 'gone' WHERE id = 'c3'"));
  EXPECT_EQ(courses.selectedIndex(), 0);
  ASSERT_TRUE(sync.db()->execute("UPDATE course SET id = 'c3' WHERE id = 'gone'"));
  EXPECT_EQ(courses.selectedIndex(), 1);
}

}  // namespace
}  // namespace kestro
