#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/Generation/TTSGenerationCache.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace corvane {
namespace {

using kestro::Async;
using kestro::VirtualScheduler;

// Tasks on a virtual executor that take the gate and note when they hold it.
struct GateFixture : ::testing::Test {
  VirtualScheduler executor;
  std::shared_ptr<GenerationGate> gate = GenerationGate::create();
  std::vector<std::string> served;

  kestro::TaskHandle<void> take(const std::string& name) {
    return kestro::runTask(executor, [this, name]() -> Async<void> {
      co_await gate->acquire();
      served.push_back(name);
    });
  }
  // Runs the executor until `task` ends: its cancellation goes through a task on the shared pool.
  bool runUntilDone(const kestro::TaskHandle<void>& task) {
    for (int i = 0; i < 1000 && !task.result().isReady(); ++i) {
      executor.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return task.result().isReady();
  }
};

TEST_F(GateFixture, ServesWaitersFirstInFirstOut) {
  take("holder");
  executor.runUntilIdle();
  for (const char* name : {"A", "B", "C"}) take(name);
  executor.runUntilIdle();
  EXPECT_EQ(served, std::vector<std::string>{"holder"});
  EXPECT_EQ(gate->waiterCount(), 3u);
  for (const char* expected : {"A", "B", "C"}) {
    gate->release();
    executor.runUntilIdle();
    EXPECT_EQ(served.back(), expected);
    EXPECT_TRUE(gate->isLocked());
  }
  gate->release();
  EXPECT_FALSE(gate->isLocked());
  gate->release();  // a free gate stays free
  EXPECT_FALSE(gate->isLocked());
  take("D");
  executor.runUntilIdle();
  EXPECT_EQ(served.back(), "D");
}

TEST_F(GateFixture, ACancelledWaiterLeavesTheQueueAlone) {
  take("holder");
  executor.runUntilIdle();
  auto b = take("B");
  auto c = take("C");
  executor.runUntilIdle();
  b.cancel();
  ASSERT_TRUE(runUntilDone(b));
  EXPECT_EQ(gate->waiterCount(), 1u);
  EXPECT_THROW(b.result().get(), kestro::CancellationError);
  EXPECT_TRUE(gate->isLocked());  // the holder still holds it
  gate->release();
  executor.runUntilIdle();
  EXPECT_EQ(served, (std::vector<std::string>{"holder", "C"}));
}

TEST_F(GateFixture, AnAlreadyCancelledTaskFailsAtOnce) {
  auto task = kestro::runTask(executor, [this]() -> Async<void> {
    kestro::currentTask()->cancel();
    co_await gate->acquire();
    served.push_back("never");
  });
  executor.runUntilIdle();
  EXPECT_THROW(task.result().get(), kestro::CancellationError);
  EXPECT_FALSE(gate->isLocked());
  EXPECT_TRUE(served.empty());
}

// The caches a generation saw, or its error.
template <class F>
auto runOn(VirtualScheduler& executor, F body) {
  auto task = kestro::runTask(executor, std::move(body));
  executor.runUntilIdle();
  return task.result();
}

TEST(TTSGenerationCache, BindsOneModelAndKeepsItsCaches) {
  VirtualScheduler executor;
  TTSGenerationCache cache;
  int built = 0;
  auto builder = [&] {
    ++built;
    return KVCacheList{std::make_shared<KVCacheSimple>()};
  };
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  auto generation = [&](std::shared_ptr<const void> model) {
    return runOn(executor, [&, model]() -> Async<KVCache*> {
      co_return co_await cache.withExclusiveCache(model, builder,
                                                  [](KVCacheList& c) { return c[0].get(); });
    });
  };
  KVCache* first = generation(a).get();
  EXPECT_EQ(built, 1);
  EXPECT_THROW(generation(b).get(), TTSGenerationCache::DifferentModel);
  EXPECT_FALSE(cache.gate()->isLocked());
  EXPECT_EQ(generation(a).get(), first);  // A's caches survived B's attempt
  EXPECT_EQ(built, 1);

  runOn(executor, [&]() -> Async<void> { co_await cache.reset(); }).get();
  EXPECT_NE(generation(a).get(), nullptr);
  EXPECT_EQ(built, 2);
  EXPECT_THROW(generation(b).get(), TTSGenerationCache::DifferentModel);

  // A body's failure comes out after the gate is released.
  auto failed = runOn(executor, [&]() -> Async<int> {
    co_return co_await cache.withExclusiveCache(
        a, builder, [](KVCacheList&) -> int { throw std::runtime_error("body failed"); });
  });
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_FALSE(cache.gate()->isLocked());
}

TEST(TTSGenerationCache, GivenCachesAreNeverRebuilt) {
  VirtualScheduler executor;
  TTSGenerationCache cache(KVCacheList{});
  bool built = false;
  auto size = runOn(executor, [&]() -> Async<std::size_t> {
    co_return co_await cache.withExclusiveCache(
        std::make_shared<int>(0),
        [&] {
          built = true;
          return KVCacheList{};
        },
        [](KVCacheList& c) { return c.size(); });
  });
  EXPECT_EQ(size.get(), 0u);
  EXPECT_FALSE(built);
}

TEST(TTSGenerationCache, RunsOneBodyAtATime) {
  TTSGenerationCache cache;
  auto model = std::make_shared<int>(0);
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<kestro::TaskHandle<void>> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(kestro::runTask(kestro::ConcurrentQueue::global(), [&]() -> Async<void> {
      co_await cache.withExclusiveCache(
          model, [] { return KVCacheList{std::make_shared<KVCacheSimple>()}; },
          [&](KVCacheList&) {
            const int now = ++inside;
            most = std::max(most.load(), now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --inside;
          });
      ++done;
    }));
  }
  for (auto& t : tasks) t.value();
  EXPECT_EQ(done, 12);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(cache.gate()->isLocked());
}

}  // namespace
}  // namespace corvane
