#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Account/SyncStore.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

using nlohmann::json;
using testing::LoopbackServer;
using testing::Reply;

std::string event(const std::string& type, const json& data, const std::string& id = "") {
  std::string e = "event: " + type + "\n";
  if (!id.empty()) e += "id: " + id + "\n";
  return e + "data: " + data.dump() + "\n\n";
}

std::string checkpoint(const std::string& id, const std::vector<json>& rows) {
  std::string all = event("checkpoint", {{"id", id}});
  for (const auto& r : rows) all += event("row", r);
  return all + event("checkpoint_complete", {{"id", id}}, id);
}

std::vector<json> sampleRows(const std::string& name) {
  return {
      {{"table", "profile"}, {"id", "u1"}, {"data", {{"name", name}, {"country", "FR"}}}},
      {{"table", "course"}, {"id", "c1"}, {"data", {{"name", "Algebra"}, {"category", "math"}}}},
      {{"table", "course_unit"}, {"id", "n1"}, {"data", {{"course_id", "c1"}, {"name", "Lines"}, {"position", 1}}}},
      {{"table", "course_unit_skill"}, {"id", "s1"}, {"data", {{"unit_id", "n1"}, {"name", "Slope"}, {"position", 1}}}},
      // A level sent as text does not fit its column: stored as NULL, the watch goes on.
      {{"table", "skill_mastery"}, {"id", "m1"}, {"data", {{"unit_skill_id", "s1"}, {"level", "3"}, {"percent_to_next", 0.5}}}},
      {{"table", "streak"}, {"id", "k1"}, {"data", {{"current_streak", 4}, {"longest_streak", 2}, {"colour", "red"}}}},
      {{"table", "mystery"}, {"id", "x"}, {"data", json::object()}},
  };
}

struct SyncFixture {
  VirtualScheduler main;
  testing::TempDir dir;
  LoopbackServer server;
  std::shared_ptr<testing::StreamedReply> feed = server.stream("GET", "/sync/stream");
  std::vector<json> uploads;
  std::mutex mutex;
  std::optional<std::string> token = "session-1";
  std::unique_ptr<SyncStore> sync;

  SyncFixture() {
    server.on("GET", "/api/powersync/token",
              Reply(200, {{"Content-Type", "application/json"}},
                    json{{"token", "sync-1"}, {"powersync_url", server.url("/")}}.dump()));
    server.on("POST", "/api/powersync/upload", [this](const testing::RecordedRequest& r) {
      std::lock_guard lock(mutex);
      uploads.push_back(json::parse(r.body));
      return Reply(200, {}, R"({"success":true})");
    });
    sync = std::make_unique<SyncStore>([this] { return token; }, dir.path / "sync.sqlite",
                                       [this] { return server.url("/"); });
  }
  std::size_t uploadCount() {
    std::lock_guard lock(mutex);
    return uploads.size();
  }
};

TEST(SyncStore, CheckpointFillsTheStoresAndEditsUploadThenComeBack) {
  SyncFixture f;
  CourseStore courses(&f.main);
  StreakStore streak(StreakStore::Options{&f.main, {}, {}});
  ProfileStore profile(ProfileStore::Options{&f.main, {}});
  courses.attach(f.sync->db());
  streak.attach(f.sync->db());
  profile.attach(f.sync->db());
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return courses.state->kind == CourseStore::State::Kind::loaded; }));
  EXPECT_TRUE(courses.courses().empty());

  f.sync->connect().get();
  ASSERT_TRUE(f.feed->waitUntilOpened(std::chrono::seconds(10)));
  auto first = f.server.requests();
  auto streamRequest = std::find_if(first.begin(), first.end(), [](auto& r) { return r.path == "/sync/stream"; });
  ASSERT_NE(streamRequest, first.end());
  EXPECT_EQ(streamRequest->header("Authorization"), "Bearer sync-1");
  EXPECT_EQ(streamRequest->header("Last-Event-ID"), std::nullopt);

  f.feed->send(checkpoint("1", sampleRows("Sample Student")));
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return !courses.courses().empty() && profile.profile.get() && streak.current.get() == 4; }))
      << courses.courses().size() << " " << profile.profile.get().has_value() << " " << streak.current.get() << " "
      << f.sync->db()->lastCheckpoint().value_or("none");
  const Course& c = courses.courses()[0];
  ASSERT_EQ(c.outline.size(), 1u);
  ASSERT_EQ(c.outline[0].skills.size(), 1u);
  EXPECT_EQ(c.outline[0].skills[0].level, 0);  // "3" was not an integer
  EXPECT_EQ(streak.longest.get(), 4);          // never below the current streak
  EXPECT_EQ(profile.profile.get()->name, "Sample Student");
  EXPECT_EQ(f.sync->db()->lastCheckpoint(), "1");

  profile.update("u1", [](ProfileStore::Profile& p) { p.setName("  Ada "); });
  EXPECT_EQ(profile.profile.get()->name, "Ada");  // published before the write
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return f.uploadCount() == 1; }));
  {
    std::lock_guard lock(f.mutex);
    const json& ops = f.uploads[0]["operations"];
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["op"], "PATCH");
    EXPECT_EQ(ops[0]["table"], "profile");
    EXPECT_EQ(ops[0]["id"], "u1");
    EXPECT_EQ(ops[0]["opData"]["name"], "Ada");
    EXPECT_FALSE(ops[0]["opData"].contains("country"));  // unchanged columns are not sent
  }
  // After the upload the stream is reopened from the last checkpoint; the service's next one
  // carries the confirmed row.
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return f.feed->openCount() >= 2; }));
  auto requests = f.server.requests();
  auto last = std::find_if(requests.rbegin(), requests.rend(), [](auto& r) { return r.path == "/sync/stream"; });
  EXPECT_EQ(last->header("Last-Event-ID"), "1");
  // Let the server notice that the first connection is gone, so the next event goes to the new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.feed->send(checkpoint("2", sampleRows("Ada")));
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return f.sync->db()->lastCheckpoint() == "2"; }));
  f.main.runUntilIdle();
  EXPECT_EQ(profile.profile.get()->name, "Ada");

  f.sync->disconnect(false).get();
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return true; }));
  EXPECT_FALSE(courses.courses().empty()) << "a disconnect that keeps the data";
  f.sync->disconnect(true).get();
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return courses.courses().empty() && !profile.profile.get(); }));
  EXPECT_EQ(streak.current.get(), 0);
  EXPECT_EQ(f.sync->db()->lastCheckpoint(), std::nullopt);
}

TEST(SyncStore, CheckpointDuringPendingUploadIsNotApplied) {
  SyncFixture f;
  ProfileStore profile(ProfileStore::Options{&f.main, {}});
  profile.attach(f.sync->db());
  // A local row waits in the queue: the service cannot take it (500) so it stays pending.
  f.server.on("POST", "/api/powersync/upload", Reply(500, {}, "{}"));
  f.sync->db()->execute("INSERT INTO profile (id, name) VALUES ('u1', 'Local')").get();
  f.sync->connect().get();
  ASSERT_TRUE(f.feed->waitUntilOpened(std::chrono::seconds(10)));
  f.feed->send(checkpoint("1", sampleRows("Remote")));
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] {
    auto reqs = f.server.requests();
    return std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return r.path == "/api/powersync/upload"; });
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.main.runUntilIdle();
  EXPECT_EQ(f.sync->db()->lastCheckpoint(), std::nullopt);
  ASSERT_TRUE(profile.profile.get());
  EXPECT_EQ(profile.profile.get()->name, "Local") << "local edits are never overwritten";
  f.sync->disconnect(false).get();
}

TEST(SyncStore, ProfileSaveOfAMissingRowIsAFailure) {
  SyncFixture f;
  ProfileStore profile(ProfileStore::Options{&f.main, {}});
  // The row is there before the watch starts, so no result of the watch from before the edit
  // can arrive after it.
  f.sync->db()->execute("INSERT INTO profile (id, name) VALUES ('someone-else', 'B')").get();
  profile.attach(f.sync->db());
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return profile.profile.get().has_value(); }));
  LogCapture log;
  profile.update("u1", [](ProfileStore::Profile& p) { p.country = "BE"; });
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return log.text().find("Couldn't save the profile") != std::string::npos; }));
  EXPECT_EQ(profile.profile.get()->country, "BE") << "the published value stays";
}

TEST(SyncStore, AgentWritesReachTheWatchesUnqueued) {
  SyncFixture f;
  CourseStore courses(&f.main);
  courses.attach(f.sync->db());
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return courses.state->kind == CourseStore::State::Kind::loaded; }));
  sqlite3* agent = nullptr;
  ASSERT_EQ(sqlite3_open((f.dir.path / "sync.sqlite").c_str(), &agent), SQLITE_OK);
  sqlite3_busy_timeout(agent, 5000);
  ASSERT_EQ(sqlite3_exec(agent, "INSERT INTO course (id, name) VALUES ('c9', 'From the agent')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(agent);
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return courses.courses().size() == 1; }));
  EXPECT_EQ(courses.courses()[0].name, "From the agent");
  EXPECT_EQ(f.sync->db()->nextCrudTransaction().get(), std::nullopt);
  struct stat st;
  ASSERT_EQ(::stat((f.dir.path / "sync.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SyncStore, AnUnreadableDatabaseIsReportedLeftAloneAndOpenedNextLaunch) {
  const std::string junk(4096, 'x');
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> obstruct;
    const char* cause;
  } cases[] = {
      {"not a database", [&](const auto& file) { std::ofstream(file) << junk; }, "file is not a database"},
      {"a folder", [](const auto& file) { std::filesystem::create_directory(file); }, "couldn't create sync.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    LoopbackServer server;
    const auto file = dir.path / "sync.sqlite";
    c.obstruct(file);
    auto launch = [&] {
      return std::make_unique<SyncStore>([] { return std::optional<std::string>("session-1"); }, file,
                                         [&] { return server.url("/"); });
    };
    LogCapture log;
    auto sync = launch();
    EXPECT_FALSE(sync->db()) << "no stand-in database";
    ASSERT_TRUE(sync->openError());
    EXPECT_NE(sync->openError()->find(c.cause), std::string::npos) << *sync->openError();
    EXPECT_NE(log.text().find(std::string("Couldn't open the synced database: ") + c.cause), std::string::npos)
        << log.text();

    // The stores stay detached: an edit is neither published nor written anywhere.
    VirtualScheduler main;
    ProfileStore profile(ProfileStore::Options{&main, {}});
    profile.attach(sync->db());
    profile.update("u1", [](ProfileStore::Profile& p) { p.setName("Ada"); });
    EXPECT_EQ(profile.profile.get(), std::nullopt);
    sync->connect().get();
    sync->disconnect(false).get();
    EXPECT_NE(log.text().find("PowerSync couldn't connect: the synced database is not open"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
    sync.reset();
    if (std::filesystem::is_regular_file(file)) {
      std::ifstream in(file);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk) << "the file is left as it was";
    }

    // Once the file can be opened, the next launch uses it.
    std::filesystem::remove_all(file);
    sync = launch();
    ASSERT_TRUE(sync->db());
    EXPECT_EQ(sync->db()->path(), file);
    EXPECT_EQ(sync->openError(), std::nullopt);
  }
}

TEST(StreakStore, CheckInDatesReachTheMainQueueParsed) {
  SyncFixture f;
  f.sync->db()
      ->execute("INSERT INTO check_in (id, check_in_date) VALUES ('a', '2026-12-14'), ('b', '2026-12-15 08:00:00'), "
                "('c', 'nonsense'), ('d', NULL)")
      .get();
  const auto mainThread = std::this_thread::get_id();
  auto calendarsOffMain = std::make_shared<std::atomic<int>>(0);
  auto paris = Calendar::create("Europe/Paris").value();
  const auto now = paris.date(2026, 12, 16).value() + std::chrono::hours(12);  // a Wednesday
  StreakStore streak(StreakStore::Options{&f.main, [now] { return now; }, [mainThread, calendarsOffMain] {
                                            if (std::this_thread::get_id() != mainThread) ++*calendarsOffMain;
                                            return Calendar::create("Europe/Paris").value();
                                          }});
  streak.attach(f.sync->db());
  auto studied = [&] {
    std::vector<bool> days;
    for (const auto& d : streak.week.get()) days.push_back(d.studied);
    return days;
  };
  const std::vector<bool> mondayAndTuesday = {true, true, false, false, false, false, false};
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return studied() == mondayAndTuesday; }));
  EXPECT_GT(calendarsOffMain->load(), 0) << "the dates were parsed on the main queue";
  EXPECT_FALSE(streak.studiedToday.get());
}

TEST(CourseStore, SelectionRules) {
  VirtualScheduler main;
  CourseStore courses(&main);
  courses.select(0);
  EXPECT_EQ(courses.selectedID.get(), std::nullopt);
  EXPECT_EQ(courses.selectedCourse(), std::nullopt);
  courses.state = CourseStore::State::loaded({Course{"a", "A", "", {}}, Course{"b", "B", "", {}}, Course{"c", "C", "", {}}});
  courses.select(2);
  EXPECT_EQ(courses.selectedIndex(), 2);
  EXPECT_EQ(courses.lastStep.get(), 1);
  courses.select(1);
  EXPECT_EQ(courses.lastStep.get(), -1);
  courses.select(1);
  EXPECT_EQ(courses.lastStep.get(), -1);
  courses.select(3);
  EXPECT_EQ(courses.selectedIndex(), 1);
  courses.state = CourseStore::State::loaded({Course{"a", "A", "", {}}});
  EXPECT_EQ(courses.selectedIndex(), 0);
  EXPECT_EQ(courses.selectedID.get(), "b") << "the selection survives its course going away";
}

}  // namespace
}  // namespace kestro
