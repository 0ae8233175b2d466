#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kestro/MLXThread.h"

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

}  // namespace
}  // namespace kestro
