#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kestro/Voice/LocalTranscriber.h"
#include "Kestro/Voice/MLXThread.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

// Runs `job` on the model thread and waits for it.
template <class F>
auto onModelThread(F job) {
  std::promise<decltype(job())> done;
  auto future = done.get_future();
  MLXThread::shared().enqueue([&] {
    if constexpr (std::is_void_v<decltype(job())>) {
      job();
      done.set_value();
    } else {
      done.set_value(job());
    }
  });
  return future.get();
}

TEST(MLXThreadTest, OneNamedThreadWithALargeStack) {
  auto [name, stack, current] = onModelThread([] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return std::tuple{std::string(buffer), size, MLXThread::shared().isCurrent()};
  });
  EXPECT_EQ(name, ".kestro.mac.mlx");  // the last 15 bytes of the label
  EXPECT_GE(stack, std::size_t{16} << 20);
  EXPECT_TRUE(current);
  EXPECT_FALSE(MLXThread::shared().isCurrent());
  EXPECT_EQ(&MLXThread::shared(), &MLXThread::shared());
}

TEST(MLXThreadTest, JobsFromManyThreadsRunOnceEachInQueueOrderWithoutOverlap) {
  std::mutex mutex;
  std::vector<int> queued, ran;
  std::atomic<int> running{0}, overlaps{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        int id = t * 100 + i;
        // The order of queueing is the order in which the producers took this lock.
        std::lock_guard lock(mutex);
        queued.push_back(id);
        MLXThread::shared().enqueue([&, id] {
          if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          {
            std::lock_guard inner(mutex);
            ran.push_back(id);
          }
          running.fetch_sub(1);
        });
      }
    });
  for (auto& p : producers) p.join();
  onModelThread([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, queued);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(MLXThreadTest, AJobQueuedByAJobRunsAfterIt) {
  std::vector<std::string> order;
  std::promise<void> done;
  MLXThread::shared().enqueue([&] {
    MLXThread::shared().enqueue([&] {
      order.push_back("inner");
      done.set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    order.push_back("outer");
  });
  done.get_future().get();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(MLXThreadTest, WakesForWorkAfterIdling) {
  onModelThread([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(onModelThread([] { return 7; }), 7);
}

// Counts its destruction: a coroutine's local that shows whether the coroutine was destroyed.
struct Witness {
  std::atomic<int>* destroyed;
  ~Witness() { destroyed->fetch_add(1); }
};

TEST(MLXThreadTest, ShutdownLetsTheRunningJobEndAndDropsWhatComesAfter) {
  MLXThread thread("com.kestro.mac.mlx-test");
  std::atomic<int> ran{0}, resumed{0}, destroyed{0};
  // A task suspended on work elsewhere, to resume on the model thread afterwards.
  Promise<int> elsewhere;
  Future<int> pending = elsewhere.future();
  Future<void> task = runTask(thread.executor(), [&, pending]() mutable -> Async<void> {
    Witness w{&destroyed};
    co_await pending;
    ++resumed;
  }).result();
  thread.executor().sync([] {});  // queued behind the task's start, so the task is suspended

  std::promise<void> release, started;
  thread.enqueue([&] {
    started.set_value();
    thread.shutdown();  // from the thread itself: it stops after this job, unjoined
    release.get_future().wait();
    ++ran;
  });
  thread.enqueue([&] { ++ran; });  // queued behind it: dropped
  started.get_future().wait();
  std::thread stopper([&] { thread.shutdown(); });  // joins once the running job is done
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);

  thread.enqueue([&] { ++ran; });  // after shutdown: dropped
  EXPECT_EQ(destroyed.load(), 0);
  elsewhere.setValue(1);  // its resumption is dropped: the coroutine is destroyed, never resumed
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(resumed.load(), 0);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_THROW(task.get(), BrokenPromise);
  thread.shutdown();  // again: nothing to do
}

// The process exits while a model load waits for its manifest on the shared pool. The manifest
// ends in an exit handler that runs after the model thread's (so after it is joined), and the
// load must not resume onto it.
TEST(MLXThreadDeathTest, ALoadStillRunningAtExitEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static testing::LoopbackServer* server = new testing::LoopbackServer;
        static std::shared_ptr<testing::StreamedReply> manifest =
            server->stream("GET", "/mac/speech/sonark-2.5/manifest.json", 200, {{"Content-Type", "application/json"}});
        std::atexit([] {
          manifest->finish();  // an empty body: the load fails now
          manifest->waitUntilClosed(std::chrono::seconds(20));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        static auto* http = new std::shared_ptr<HttpClient>(HttpClient::create());
        LocalTranscriber::Options o;
        o.source = std::nullopt;
        o.origin = server->url("");
        o.speechFolder = std::filesystem::temp_directory_path() / ("kestro-exit-" + std::to_string(::getpid()));
        o.http = http->get();
        o.familyBuilt = [] { return true; };
        static LocalTranscriber transcriber(std::move(o));
        static Future<void> loading = transcriber.load();
        if (!manifest->waitUntilOpened(std::chrono::seconds(20))) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestro
