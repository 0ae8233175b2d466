#include "Platform/Foundation/Async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

struct AsyncTest : ::testing::Test {
  VirtualScheduler main;
  ScopedMainQueue scope{main};
};

// --- Futures and plain tasks ------------------------------------------------------------------

TEST_F(AsyncTest, PlainTaskCompletesWithValueOrError) {
  auto ok = runTask(main, [] { return 42; });
  auto bad = runTask(main, []() -> int { throw std::runtime_error("nope"); });
  EXPECT_FALSE(ok.result().isReady());  // runs on the executor, never inside runTask
  main.runUntilIdle();
  EXPECT_EQ(ok.value(), 42);
  EXPECT_THROW(bad.value(), std::runtime_error);
}

TEST_F(AsyncTest, TaskCancelledBeforeItStartsNeverRunsItsBody) {
  bool ran = false;
  auto t = runTask(main, [&] { ran = true; });
  t.cancel();
  main.runUntilIdle();
  EXPECT_FALSE(ran);
  EXPECT_THROW(t.value(), CancellationError);
  EXPECT_TRUE(t.isCancelled());
}

TEST_F(AsyncTest, CancellationFlagIsReadableInsideTheRunningTask) {
  SerialQueue worker("com.kestro.mac.test.worker");
  std::atomic<bool> started{false};
  auto t = runTask(worker, [&] {
    started = true;
    while (!currentTaskIsCancelled()) std::this_thread::sleep_for(1ms);
    checkCancellation();
    return 1;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(currentTaskIsCancelled());  // the test thread runs no task
  t.cancel();
  EXPECT_THROW(t.value(), CancellationError);
}

TEST_F(AsyncTest, OnCompleteIsAlwaysAsynchronousOnItsExecutor) {
  Future<int> ready = makeReadyFuture(5);
  int got = 0;
  ready.onComplete(main, [&](const Future<int>& f) { got = f.get(); });
  EXPECT_EQ(got, 0);
  main.runUntilIdle();
  EXPECT_EQ(got, 5);
}

TEST_F(AsyncTest, DroppedPromiseBreaksTheFuture) {
  Future<std::string> f;
  {
    Promise<std::string> p;
    f = p.future();
  }
  EXPECT_THROW(f.get(), BrokenPromise);
  // The first result wins.
  Promise<int> p;
  EXPECT_TRUE(p.setValue(1));
  EXPECT_FALSE(p.setError(std::runtime_error("late")));
  EXPECT_EQ(p.future().get(), 1);
}

// --- Coroutines -------------------------------------------------------------------------------

Async<int> addLater(Future<int> a, int b) {
  int x = co_await a;
  co_return x + b;
}

TEST_F(AsyncTest, CoroutineAwaitsFuturesAndNestedAsyncAndResumesOnItsExecutor) {
  Promise<int> reply;
  std::vector<std::string> log;
  auto t = runTask(main, [&, reply]() -> Async<std::string> {
    log.push_back("start");
    int v = co_await addLater(reply.future(), 1);
    log.push_back(std::string("resumed on main: ") + (main.isCurrent() ? "yes" : "no"));
    co_return "got " + std::to_string(v);
  });
  main.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"start"}));
  std::thread([reply] { reply.setValue(41); }).join();  // completed on another thread
  EXPECT_FALSE(t.result().isReady());                   // continuation waits for the executor
  main.runUntilIdle();
  EXPECT_EQ(t.value(), "got 42");
  EXPECT_EQ(log.back(), "resumed on main: yes");
}

TEST_F(AsyncTest, ErrorsPropagateThroughCoAwaitAndCanBeCaught) {
  Promise<int> reply;
  std::string problem;
  auto t = runTask(main, [&, reply]() -> Async<void> {
    try {
      co_await reply.future();
    } catch (const std::runtime_error& e) {
      problem = e.what();
    }
  });
  main.runUntilIdle();
  reply.setError(std::runtime_error("Couldn't reach the tutor."));
  main.runUntilIdle();
  EXPECT_EQ(problem, "Couldn't reach the tutor.");
  EXPECT_NO_THROW(t.value());
}

TEST_F(AsyncTest, CancellingWakesAnAwaitWithCancellationError) {
  Promise<int> never;
  bool cleanedUp = false;
  auto t = runTask(main, [&, never]() -> Async<int> {
    try {
      co_return co_await never.future();
    } catch (const CancellationError&) {
      cleanedUp = true;
      throw;
    }
  });
  main.runUntilIdle();
  t.cancel();
  main.runUntilIdle();
  EXPECT_TRUE(cleanedUp);
  EXPECT_THROW(t.value(), CancellationError);
}

// The executor holds the resumption, so cancel() and the result both land before the coroutine
// goes on, in either order. A cancelled task must not carry on with the result.
TEST_F(AsyncTest, CancelBeforeTheResumptionWinsOverAResultThatArrivedMeanwhile) {
  enum class Step { cancel, succeed, fail };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // between the suspension and the resumption
    bool cancelled;
  };
  const Case cases[] = {
      {"cancel, then the value", {Step::cancel, Step::succeed}, true},
      {"the value, then cancel", {Step::succeed, Step::cancel}, true},
      {"cancel, then an error", {Step::cancel, Step::fail}, true},
      {"the value alone", {Step::succeed}, false},
      {"an error alone", {Step::fail}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Promise<int> reply;
    bool carriedOn = false;
    auto t = runTask(main, [&, reply]() -> Async<int> {
      int v = co_await reply.future();
      carriedOn = true;
      co_return v;
    });
    main.runUntilIdle();  // suspended on the reply
    for (Step step : c.steps) {
      if (step == Step::cancel) t.cancel();
      if (step == Step::succeed) reply.setValue(7);
      if (step == Step::fail) reply.setError(std::runtime_error("no tutor"));
    }
    EXPECT_FALSE(t.result().isReady());  // nothing resumed inside cancel() or setValue()
    main.runUntilIdle();
    EXPECT_FALSE(carriedOn && c.cancelled);
    if (c.cancelled)
      EXPECT_THROW(t.value(), CancellationError);
    else if (c.steps.back() == Step::fail)
      EXPECT_THROW(t.value(), std::runtime_error);
    else
      EXPECT_EQ(t.value(), 7);
  }
}

TEST_F(AsyncTest, CancelledTaskStillReadsAFutureThatWasReadyWhenAwaited) {
  auto t = runTask(main, []() -> Async<int> {
    currentTask()->cancel();
    co_return co_await makeReadyFuture(3);
  });
  main.runUntilIdle();
  EXPECT_EQ(t.value(), 3);
}

TEST_F(AsyncTest, SleepIsCancellableAndRunsOnTheVirtualClock) {
  TimePoint start = main.now();
  Duration woke{};
  auto t = runTask(main, [&]() -> Async<void> {
    co_await sleepFor(main, seconds(45));
    woke = main.now() - start;
  });
  main.advance(seconds(44));
  EXPECT_FALSE(t.result().isReady());
  main.advance(seconds(1));
  EXPECT_EQ(woke, seconds(45));

  auto t2 = runTask(main, [&]() -> Async<void> { co_await sleepFor(main, seconds(45)); });
  main.advance(seconds(1));
  t2.cancel();
  main.runUntilIdle();
  EXPECT_THROW(t2.value(), CancellationError);
}

TEST_F(AsyncTest, ResumeOnHopsBetweenExecutorsAndAlwaysSuspends) {
  SerialQueue background("com.kestro.mac.test.bg");
  std::vector<std::string> where;
  auto t = runTask(background, [&]() -> Async<int> {
    where.push_back(currentQueueLabel());
    co_await resumeOnMain();
    where.push_back(isMainThread() ? "main" : "?");
    Promise<int> p;
    background.asyncAfter(milliseconds(1), [p] { p.setValue(7); });
    int v = co_await p.future();  // continues on main, the executor hopped to
    where.push_back(isMainThread() ? "main" : "?");
    co_return v;
  });
  while (!t.result().isReady()) {
    main.runUntilIdle();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(t.value(), 7);
  EXPECT_EQ(where, (std::vector<std::string>{"com.kestro.mac.test.bg", "main", "main"}));
}

TEST_F(AsyncTest, CoroutineLambdaCapturesLiveUntilTheTaskEnds) {
  Promise<int> reply;
  auto t = runTask(main, [text = std::string(1000, 'x'), reply]() -> Async<std::size_t> {
    co_await reply.future();
    co_return text.size();  // touches the capture after a suspension
  });
  main.runUntilIdle();
  reply.setValue(0);
  main.runUntilIdle();
  EXPECT_EQ(t.value(), 1000u);
}

TEST(AsyncLifetimeTest, SuspendedCoroutineOfADestroyedExecutorIsFreedAndTheTaskBreaks) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  TaskHandle<void> t;
  Promise<int> reply;
  {
    VirtualScheduler s;
    t = runTask(s, [token, reply]() -> Async<void> { co_await reply.future(); });
    token.reset();
    s.runUntilIdle();
    reply.setValue(1);  // the resumption is queued on `s`, which dies unrun
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_THROW(t.value(), BrokenPromise);
}

// --- Streams ----------------------------------------------------------------------------------

TEST_F(AsyncTest, StreamDeliversBufferedValuesThenEnds) {
  auto [stream, cont] = AsyncStream<int>::make();
  cont.yield(1);
  cont.yield(2);
  std::vector<int> seen;
  auto t = runTask(main, [&, s = std::move(stream)]() mutable -> Async<void> {
    while (auto v = co_await s.next()) seen.push_back(*v);
  });
  main.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  cont.yield(3);
  cont.finish();
  EXPECT_FALSE(cont.yield(4));
  main.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_NO_THROW(t.value());
}

TEST_F(AsyncTest, StreamFinishedWithErrorThrowsItAfterTheBufferedValuesOnce) {
  auto [stream, cont] = AsyncStream<std::string>::make();
  AsyncStreamTermination why{};
  int terminations = 0;
  cont.onTermination([&](AsyncStreamTermination t) {
    why = t;
    ++terminations;
  });
  cont.yield("a");
  cont.finish(std::make_exception_ptr(std::runtime_error("connection lost")));
  EXPECT_EQ(stream.next().get(), std::optional<std::string>("a"));
  EXPECT_THROW(stream.next().get(), std::runtime_error);
  EXPECT_EQ(stream.next().get(), std::nullopt);
  EXPECT_EQ(why, AsyncStreamTermination::finished);
  stream.cancel();  // after the end: no second termination
  EXPECT_EQ(terminations, 1);
}

TEST_F(AsyncTest, ConsumerGoingAwayCancelsTheProducer) {
  AsyncStreamTermination why{};
  int terminations = 0;
  std::optional<AsyncStream<int>::Continuation> keep;
  {
    auto [stream, cont] = AsyncStream<int>::make();
    cont.onTermination([&](AsyncStreamTermination t) {
      why = t;
      ++terminations;
    });
    keep = cont;
    cont.yield(1);
  }
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(why, AsyncStreamTermination::cancelled);
  EXPECT_TRUE(keep->isTerminated());
  EXPECT_FALSE(keep->yield(2));
}

TEST_F(AsyncTest, CancellingATaskWaitingOnAStreamEndsTheWait) {
  auto [stream, cont] = AsyncStream<int>::make();
  bool terminated = false;
  cont.onTermination(
      [&](AsyncStreamTermination t) { terminated = t == AsyncStreamTermination::cancelled; });
  auto t = runTask(main, [s = std::move(stream)]() mutable -> Async<int> {
    int sum = 0;
    while (auto v = co_await s.next()) sum += *v;
    co_return sum;
  });
  main.runUntilIdle();
  t.cancel();
  main.runUntilIdle();
  EXPECT_THROW(t.value(), CancellationError);
  // The task's frame (and with it the stream) is gone, so the producer hears of it.
  EXPECT_TRUE(terminated);
}

TEST_F(AsyncTest, DroppingTheLastContinuationFinishesTheStream) {
  auto [stream, cont] = AsyncStream<int>::make();
  auto next = stream.next();
  { auto moved = std::move(cont); }
  EXPECT_EQ(next.get(), std::nullopt);
}

TEST_F(AsyncTest, ForEachDeliversOnTheExecutorAndReportsTheEnd) {
  auto [stream, cont] = AsyncStream<int>::make();
  std::vector<int> seen;
  bool ended = false;
  std::exception_ptr error;
  AnyCancellable sub = stream.forEach(
      main, [&](int v) { seen.push_back(v); },
      [&](std::exception_ptr e) {
        ended = true;
        error = e;
      });
  std::thread producer([c = cont] {
    for (int i = 0; i < 20; ++i) c.yield(i);
    c.finish(std::make_exception_ptr(std::runtime_error("closed")));
  });
  producer.join();
  EXPECT_TRUE(seen.empty());
  main.runUntilIdle();
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(error);
}

TEST_F(AsyncTest, StreamWithABufferLimitKeepsTheNewest) {
  auto [stream, cont] = AsyncStream<int>::make(2);
  for (int i = 1; i <= 5; ++i) cont.yield(i);
  EXPECT_EQ(stream.next().get(), 4);
  EXPECT_EQ(stream.next().get(), 5);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

Async<int> waitFor(Future<int> f, std::vector<std::string>* log) {
  try {
    co_return co_await f;
  } catch (const CancellationError&) {
    log->push_back("child saw cancel");
    throw;
  }
}

TEST(AsyncNestingTest, CancellationReachesTheInnermostAwaitAndUnwindsOutward) {
  VirtualScheduler s;
  Promise<int> never;
  std::vector<std::string> log;
  auto t = runTask(s, [&, never]() -> Async<int> {
    try {
      co_return co_await waitFor(never.future(), &log);
    } catch (const CancellationError&) {
      log.push_back("parent saw cancel");
      co_return -1;  // a task may recover from its own cancellation
    }
  });
  s.runUntilIdle();
  t.cancel();
  s.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"child saw cancel", "parent saw cancel"}));
  EXPECT_EQ(t.value(), -1);
}

TEST(AsyncNestingTest, AnAsyncThatIsNeverAwaitedNeverRuns) {
  bool ran = false;
  auto body = [&]() -> Async<void> {
    ran = true;
    co_return;
  };
  { Async<void> unused = body(); }
  EXPECT_FALSE(ran);
}

TEST(AsyncNestingTest, TaskHandleCancellableCancelsOnDestruction) {
  VirtualScheduler s;
  Promise<int> never;
  TaskHandle<int> t = runTask(s, [never]() -> Async<int> { co_return co_await never.future(); });
  s.runUntilIdle();
  {
    CancellableSet set;
    t.cancellable().store(set);
  }
  s.runUntilIdle();
  EXPECT_THROW(t.value(), CancellationError);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(AsyncThreadsTest, ProducerThreadFeedsACoroutineOnASerialQueue) {
  SerialQueue consumer("com.kestro.mac.test.consumer");
  auto [stream, cont] = AsyncStream<int>::make();
  auto t = runTask(consumer, [s = std::move(stream)]() mutable -> Async<long> {
    long sum = 0;
    while (auto v = co_await s.next()) sum += *v;
    co_return sum;
  });
  std::thread producer([c = cont] {
    for (int i = 1; i <= 2000; ++i) c.yield(i);
    c.finish();
  });
  producer.join();
  { auto drop = std::move(cont); }
  EXPECT_EQ(t.value(), 2000L * 2001 / 2);
}

TEST(AsyncThreadsTest, SubjectSendAndCancelRaceSafely) {
  PassthroughSubject<int> subject;
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::thread sender([&] {
    while (!stop) subject.send(1);
  });
  for (int i = 0; i < 300; ++i) {
    AnyCancellable c = subject.sink([&](int v) { received += v; });
    std::this_thread::yield();
  }
  stop = true;
  sender.join();
  EXPECT_EQ(subject.subscriberCount(), 0u);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(AsyncSettleTest, SettleGivesValueOrErrorWithoutThrowing) {
  VirtualScheduler s;
  Promise<int> ok;
  Promise<void> bad;
  std::vector<std::string> log;
  auto t = runTask(s, [&, ok, bad]() -> Async<void> {
    auto a = co_await settle(ok.future());
    log.push_back(a ? "value " + std::to_string(*a.value) : "error");
    auto b = co_await settle(bad.future());
    try {
      if (b.error) std::rethrow_exception(b.error);
    } catch (const std::runtime_error& e) {
      log.push_back(std::string("error ") + e.what());
    }
  });
  s.runUntilIdle();
  ok.setValue(3);
  s.runUntilIdle();
  bad.setError(std::runtime_error("unreachable"));
  s.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"value 3", "error unreachable"}));
  EXPECT_NO_THROW(t.value());
}

}  // namespace
}  // namespace kestro
