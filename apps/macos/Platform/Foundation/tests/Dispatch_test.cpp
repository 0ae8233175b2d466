#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/PollRunLoop.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// --- Virtual scheduler -------------------------------------------------------------------------

TEST(VirtualSchedulerTest, RunsImmediateWorkInOrderAndNothingBeforeAsked) {
  VirtualScheduler s;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) s.async([&, i] { order.push_back(i); });
  EXPECT_TRUE(order.empty());
  // Work posted by running work runs in the same drain, after what was already queued.
  s.async([&] { s.async([&] { order.push_back(99); }); });
  EXPECT_EQ(s.runUntilIdle(), 7u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

TEST(VirtualSchedulerTest, DelayedWorkRunsAtItsDueTimeWithTheClockSetToIt) {
  VirtualScheduler s;
  TimePoint start = s.now();
  std::vector<std::pair<int, Duration>> fired;
  auto note = [&](int id) { fired.emplace_back(id, s.now() - start); };
  s.asyncAfter(seconds(45), [&] { note(45); });
  s.asyncAfter(milliseconds(300), [&] { note(300); });
  s.asyncAfter(milliseconds(300), [&] { note(301); });  // same due time: scheduling order
  s.asyncAfter(milliseconds(100), [&] { s.asyncAfter(milliseconds(100), [&] { note(200); }); });

  s.advance(milliseconds(299));
  ASSERT_EQ(fired.size(), 1u);  // the chained 100 + 100 ms task
  s.advance(milliseconds(1));
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(200, Duration(milliseconds(200))));
  EXPECT_EQ(fired[1].first, 300);
  EXPECT_EQ(fired[2].first, 301);
  EXPECT_EQ(s.now() - start, milliseconds(300));
  s.advance(seconds(60));
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[3], std::make_pair(45, Duration(seconds(45))));
  EXPECT_EQ(s.now() - start, seconds(60.3));
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(VirtualSchedulerTest, RunNextJumpsToTheNextDueTask) {
  VirtualScheduler s;
  int ran = 0;
  s.asyncAfter(seconds(5), [&] { ++ran; });
  EXPECT_TRUE(s.runNext());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(s.now() - TimePoint{}, seconds(5));
  EXPECT_FALSE(s.runNext());
}

TEST(WorkItemTest, CancelledItemNeverRunsAndStaysCancelled) {
  VirtualScheduler s;
  int ran = 0;
  auto item = WorkItem::make([&] { ++ran; });
  s.asyncAfter(seconds(0.15), item);
  item->cancel();
  s.advance(seconds(1));
  EXPECT_EQ(ran, 0);
  // Scheduling a cancelled item again does not revive it.
  s.async(item);
  s.runUntilIdle();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(item->isCancelled());

  // Cancelling from inside the running task does not stop it; a second schedule is skipped.
  WorkItemRef self;
  self = WorkItem::make([&] {
    self->cancel();
    ++ran;
  });
  s.async(self);
  s.async(self);
  s.runUntilIdle();
  EXPECT_EQ(ran, 1);
  self.reset();
}

TEST(TimerTest, RepeatsOnPlannedTimesSkipsMissedTicksAndStopsWhenInvalidated) {
  VirtualScheduler s;
  std::vector<Duration> ticks;
  TimePoint start = s.now();
  Timer timer = s.scheduleTimer(milliseconds(30), [&] { ticks.push_back(s.now() - start); });
  s.advance(milliseconds(100));
  EXPECT_EQ(ticks, (std::vector<Duration>{milliseconds(30), milliseconds(60), milliseconds(90)}));

  ticks.clear();
  timer.invalidate();
  EXPECT_FALSE(timer.isValid());
  s.advance(milliseconds(100));
  EXPECT_TRUE(ticks.empty());

  int count = 0;
  {
    Timer scoped = s.scheduleTimer(seconds(1), [&] { ++count; });
    s.advance(seconds(2.5));
  }
  s.advance(seconds(10));
  EXPECT_EQ(count, 2);
}

TEST(TimerTest, HandlerMayInvalidateItsOwnTimer) {
  VirtualScheduler s;
  int count = 0;
  Timer timer;
  timer = s.scheduleTimer(milliseconds(10), [&] {
    if (++count == 3) timer.invalidate();
  });
  s.advance(seconds(1));
  EXPECT_EQ(count, 3);
}

TEST(VirtualSchedulerTest, ReadSourcesFireWhileReadableAndStopWhenCancelled) {
  VirtualScheduler s;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  ReadSource source = s.addReadSource(fds[0], [&] {
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_EQ(::write(fds[1], "hi", 2), 2);
  s.runUntilIdle();
  EXPECT_EQ(got, "hi");
  source.cancel();
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  s.runUntilIdle();
  EXPECT_EQ(got, "hi");
  ::close(fds[0]);
  ::close(fds[1]);
}

// --- Poll run loop ----------------------------------------------------------------------------

TEST(PollRunLoopTest, RunsPostsFromOtherThreadsInOrderThenDelayedWorkAndStops) {
  PollRunLoop loop;
  std::vector<int> order;
  auto started = std::chrono::steady_clock::now();
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.async([&, i] { order.push_back(i); });
    loop.asyncAfter(milliseconds(20), [&] {
      order.push_back(1000);
      loop.stop();
    });
  });
  poster.join();
  loop.run();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order.back(), 1000);
  EXPECT_GE(took, 20ms);  // the delayed task waited its delay (a lower bound only)
  EXPECT_TRUE(loop.isCurrent());
}

TEST(PollRunLoopTest, ReadSourceAndWakeFromAnotherThread) {
  PollRunLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  ReadSource source = loop.addReadSource(fds[0], [&] {
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (got == "ping") loop.stop();
  });
  std::thread writer([&] {
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::write(fds[1], "ping", 4), 4);
  });
  loop.runUntil(std::chrono::steady_clock::now() + 10s);
  writer.join();
  EXPECT_EQ(got, "ping");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PollRunLoopTest, TimerTicksOnTheRealClock) {
  PollRunLoop loop;
  int ticks = 0;
  Timer t = loop.scheduleTimer(milliseconds(5), [&] {
    if (++ticks == 3) loop.stop();
  });
  loop.runUntil(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(ticks, 3);
}

// --- Main queue -------------------------------------------------------------------------------

TEST(MainQueueTest, ScopedInstallAndMainThreadCheck) {
  VirtualScheduler virtualMain;
  RunLoop* before = &mainQueue();
  {
    ScopedMainQueue scope(virtualMain);
    EXPECT_EQ(&mainQueue(), &virtualMain);
    EXPECT_TRUE(isMainThread());
    bool onOther = true;
    std::thread([&] { onOther = isMainThread(); }).join();
    EXPECT_FALSE(onOther);
    int ran = 0;
    mainQueue().async([&] { ++ran; });
    EXPECT_EQ(ran, 0);
    virtualMain.runUntilIdle();
    EXPECT_EQ(ran, 1);
  }
  EXPECT_EQ(&mainQueue(), before);
}

// --- Threads and serial queues ----------------------------------------------------------------

TEST(ThreadExecutorTest, RunsJobsSeriallyInOrderOnOneNamedThreadWithTheStackAsked) {
  ThreadExecutor model(
      ThreadOptions{"com.kestro.mac.model", 16u << 20, ThreadPriority::userInitiated});
  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> concurrent{0}, maxConcurrent{0};
  for (int i = 0; i < 50; ++i) {
    model.async([&, i] {
      int now = ++concurrent;
      maxConcurrent = std::max(maxConcurrent.load(), now);
      std::lock_guard lock(m);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      --concurrent;
    });
  }
  std::string label, osName;
  std::size_t stack = 0;
  model.sync([&] {
    label = currentQueueLabel();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    osName = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(maxConcurrent.load(), 1);
  EXPECT_EQ(label, "com.kestro.mac.model");
  EXPECT_EQ(osName, "estro.mac.model");  // the kernel keeps 15 bytes: the tail
  EXPECT_GE(stack, 16u << 20);
  EXPECT_EQ(currentQueueLabel(), "");
}

TEST(ThreadExecutorTest, DelayedJobsRunWhenDueAndSyncPropagatesErrors) {
  SerialQueue audio("com.kestro.mac.audio");
  std::atomic<bool> early{false}, late{false};
  auto start = std::chrono::steady_clock::now();
  audio.asyncAfter(milliseconds(30), [&] { late = true; });
  audio.async([&] { early = true; });
  audio.sync([] {});
  EXPECT_TRUE(early);
  while (!late && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(late);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_THROW(audio.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // sync from the queue's own thread runs inline rather than deadlocking.
  bool inner = false;
  audio.sync([&] { audio.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(ThreadExecutorTest, DestructionDropsQueuedWorkAndReleasesIt) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  {
    SerialQueue q("com.kestro.mac.test");
    q.asyncAfter(seconds(3600), [token] {});
    token.reset();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(MainQueueTest, DefaultLoopBelongsToTheProcessMainThread) {
  // gtest runs tests on the main thread; a background thread asking first must not take over.
  bool fromWorker = true;
  std::thread([&] { fromWorker = isMainThread(); }).join();
  EXPECT_FALSE(fromWorker);
  EXPECT_TRUE(isMainThread());
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(ConcurrentQueueTest, RunsTasksAtTheSameTimeAndEveryOneOfThem) {
  ConcurrentQueue pool("com.kestro.mac.test.pool", 2);
  EXPECT_EQ(pool.threadCount(), 2u);
  // Two tasks that each wait for the other can only finish when they run concurrently.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  std::string label;
  for (int i = 0; i < 2; ++i) {
    pool.async([&] {
      std::unique_lock lock(m);
      ++arrived;
      label = currentQueueLabel();
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
      if (arrived == 2) ++finished;
    });
  }
  std::atomic<int> count{0};
  for (int i = 0; i < 200; ++i) pool.async([&] { ++count; });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((finished < 2 || count < 200) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(count.load(), 200);
  std::lock_guard lock(m);
  EXPECT_EQ(label, "com.kestro.mac.test.pool");
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(ReadSourceTest, OutlivingItsLoopIsHarmless) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ReadSource a, b;
  {
    PollRunLoop poll;
    VirtualScheduler virtualLoop;
    a = poll.addReadSource(fds[0], [] {});
    b = virtualLoop.addReadSource(fds[0], [] {});
  }
  a.cancel();
  b.cancel();
  EXPECT_FALSE(a.isActive());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestro
