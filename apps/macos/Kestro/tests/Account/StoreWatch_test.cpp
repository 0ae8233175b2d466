#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Account/SyncStore.h"
#include "Kestro/tests/HarnessTestSupport.h"

namespace kestro {
namespace {

// A main queue whose next post, once armed, lingers in async() for a while: long enough to end
// the store while a watch is handing over a result.
struct LingeringMain : VirtualScheduler {
  std::atomic<bool> armed{false}, entered{false};
  std::atomic<int> posts{0};
  void async(Task task) override {
    if (armed.exchange(false)) {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    VirtualScheduler::async(std::move(task));
    ++posts;
  }
  using VirtualScheduler::async;
};

struct Case {
  const char* name;
  // Makes the store on `main`, attached to `db`; returns whether it has published the first rows.
  std::function<std::pair<std::shared_ptr<void>, std::function<bool()>>(Scheduler&, std::shared_ptr<SyncDatabase>)>
      make;
  const char* change;  // a write that makes its watch emit again
};

template <class Store>
std::pair<std::shared_ptr<void>, std::function<bool()>> attached(std::shared_ptr<Store> store,
                                                                std::shared_ptr<SyncDatabase> db,
                                                                std::function<bool(Store&)> ready) {
  store->attach(std::move(db));
  return {store, [store, ready] { return ready(*store); }};
}

TEST(StoreWatch, AStoreEndsItsWatchesWithItNothingReachesTheMainQueueAfterwards) {
  const Case cases[] = {
      {"profile",
       [](Scheduler& main, std::shared_ptr<SyncDatabase> db) {
         return attached<ProfileStore>(std::make_shared<ProfileStore>(ProfileStore::Options{&main, {}}), db,
                                       [](ProfileStore& s) { return s.profile.get().has_value(); });
       },
       "UPDATE profile SET name = 'B'"},
      {"courses",
       [](Scheduler& main, std::shared_ptr<SyncDatabase> db) {
         return attached<CourseStore>(std::make_shared<CourseStore>(&main), db, [](CourseStore& s) {
           return s.courses().size() == 1;
         });
       },
       "UPDATE course SET name = 'B'"},
      {"streak",
       [](Scheduler& main, std::shared_ptr<SyncDatabase> db) {
         return attached<StreakStore>(std::make_shared<StreakStore>(StreakStore::Options{&main, {}, {}}), db,
                                      [](StreakStore& s) { return s.current.get() == 3; });
       },
       "UPDATE streak SET current_streak = 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LingeringMain main;
    testing::TempDir dir;
    SyncStore sync([] { return std::optional<std::string>(); }, dir.path / "sync.sqlite",
                   [] { return std::string("http://127.0.0.1:1/"); });
    auto db = sync.db();
    db->execute("INSERT INTO profile (id, name) VALUES ('u1', 'A')").get();
    db->execute("INSERT INTO course (id, name) VALUES ('c1', 'A')").get();
    db->execute("INSERT INTO streak (id, current_streak, longest_streak) VALUES ('k1', 3, 5)").get();
    auto [store, ready] = c.make(main, db);
    ASSERT_TRUE(testing::pumpUntil(main, ready));

    main.armed = true;
    db->execute(c.change).get();
    for (int i = 0; i < 500 && !main.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(main.entered) << "the watch never handed the change over";
    ready = nullptr;
    store.reset();  // while the watch is inside the main queue's async()
    int posted = main.posts;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(main.posts.load(), posted) << "a watch posted after its store was gone";
    // What was queued before the end runs without its store.
    main.runUntilIdle();
  }
}

}  // namespace
}  // namespace kestro
