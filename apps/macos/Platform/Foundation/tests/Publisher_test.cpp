#include "Platform/Foundation/Publisher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

class Counter : public ObservableObject {
 public:
  Published<int> count{this, 0};
  Published<std::string> name{this, "a"};
};

TEST(PublishedTest, DeliversCurrentValueThenEveryAssignmentWithNewValueStored) {
  Counter c;
  std::vector<int> seen;
  std::vector<int> storedDuringSink;
  int willChange = 0;
  auto w = c.objectWillChange().sink([&](Unit) { ++willChange; });
  auto s = c.count.publisher().sink([&](int v) {
    seen.push_back(v);
    storedDuringSink.push_back(c.count.get());
  });
  c.count = 1;
  c.count = 1;  // equal values are published too
  c.count = 2;
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 2}));
  EXPECT_EQ(storedDuringSink, seen);  // did-set: the property already holds the delivered value
  EXPECT_EQ(willChange, 3);
  s.cancel();
  c.count = 3;
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(c.count.subscriberCount(), 0u);
}

TEST(PublishedTest, WillChangeFiresBeforeTheValueIsStored) {
  Counter c;
  int valueAtWillChange = -1;
  auto w = c.objectWillChange().sink([&](Unit) { valueAtWillChange = c.count.get(); });
  c.count = 5;
  EXPECT_EQ(valueAtWillChange, 0);
}

TEST(PublisherTest, CancellableSetReleasesSubscriptions) {
  PassthroughSubject<int> subject;
  std::vector<int> seen;
  {
    CancellableSet set;
    subject.sink([&](int v) { seen.push_back(v); }).store(set);
    subject.send(1);
    EXPECT_EQ(subject.subscriberCount(), 1u);
  }
  subject.send(2);
  EXPECT_EQ(seen, (std::vector<int>{1}));
  EXPECT_EQ(subject.subscriberCount(), 0u);
}

TEST(PublisherTest, ReceiveOnIsNeverSynchronous) {
  VirtualScheduler main;
  Counter c;
  std::vector<int> seen;
  auto s = c.count.publisher().receiveOn(main).sink([&](int v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty());  // even the current value waits for the queue
  c.count = 1;
  EXPECT_TRUE(seen.empty());
  main.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

TEST(PublisherTest, MapFilterCompactMapChain) {
  PassthroughSubject<int> subject;
  std::vector<std::string> seen;
  auto s = subject.publisher()
               .filter([](int v) { return v != 3; })
               .compactMap([](int v) -> std::optional<int> {
                 if (v % 2 == 0) return v * 10;
                 return std::nullopt;
               })
               .map([](int v) { return std::to_string(v); })
               .sink([&](const std::string& v) { seen.push_back(v); });
  for (int v : {1, 2, 3, 4, 5, 6}) subject.send(v);
  EXPECT_EQ(seen, (std::vector<std::string>{"20", "40", "60"}));
}

TEST(PublisherTest, RemoveDuplicatesPassesTheFirstValueAndKeepsStatePerSubscriber) {
  Counter c;
  std::vector<int> a, b;
  auto deduped = c.count.publisher().removeDuplicates();
  auto sa = deduped.sink([&](int v) { a.push_back(v); });
  for (int v : {0, 0, 1, 1, 2, 1}) c.count = v;
  // A later subscriber starts fresh: its first value passes even if equal to what `a` saw last.
  auto sb = deduped.sink([&](int v) { b.push_back(v); });
  c.count = 1;
  EXPECT_EQ(a, (std::vector<int>{0, 1, 2, 1}));
  EXPECT_EQ(b, (std::vector<int>{1}));
}

TEST(PublisherTest, DropFirstSkipsTheCurrentValueOfAPublishedProperty) {
  Counter c;
  std::vector<int> one, three;
  auto s1 = c.count.publisher().dropFirst().sink([&](int v) { one.push_back(v); });
  auto s3 = c.count.publisher().dropFirst(3).sink([&](int v) { three.push_back(v); });
  for (int v : {1, 2, 3, 4}) c.count = v;
  EXPECT_EQ(one, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(three, (std::vector<int>{3, 4}));
}

TEST(PublisherTest, FirstDeliversOnceAndReleasesUpstream) {
  Counter c;
  std::vector<int> seen;
  auto s = c.count.publisher().first().sink([&](int v) { seen.push_back(v); });
  c.count = 1;
  EXPECT_EQ(seen, (std::vector<int>{0}));
  EXPECT_EQ(c.count.subscriberCount(), 0u);

  PassthroughSubject<int> subject;
  auto p = subject.publisher().filter([](int v) { return v > 1; }).first().sink([&](int v) {
    seen.push_back(v);
  });
  EXPECT_EQ(subject.subscriberCount(), 1u);
  subject.send(1);
  subject.send(2);
  subject.send(3);
  EXPECT_EQ(seen, (std::vector<int>{0, 2}));
  EXPECT_EQ(subject.subscriberCount(), 0u);
}

TEST(PublisherTest, CombineLatestWaitsForEveryInputThenEmitsOnEachChange) {
  PassthroughSubject<int> a;
  PassthroughSubject<std::string> b;
  Counter c;
  std::vector<std::tuple<int, std::string>> two;
  std::vector<std::tuple<int, std::string, int>> three;
  auto s2 =
      a.publisher().combineLatest(b.publisher()).sink([&](const auto& t) { two.push_back(t); });
  auto s3 =
      combineLatest(a.publisher(), b.publisher(), c.count.publisher()).sink([&](const auto& t) {
        three.push_back(t);
      });
  a.send(1);
  a.send(2);
  EXPECT_TRUE(two.empty());
  EXPECT_TRUE(three.empty());
  b.send("x");
  c.count = 7;
  a.send(3);
  using T2 = std::tuple<int, std::string>;
  using T3 = std::tuple<int, std::string, int>;
  EXPECT_EQ(two, (std::vector<T2>{{2, "x"}, {3, "x"}}));
  // The property gave its current value 0 at once, so the triple started with b's first value.
  EXPECT_EQ(three, (std::vector<T3>{{2, "x", 0}, {2, "x", 7}, {3, "x", 7}}));
  s2.cancel();
  s3.cancel();
  EXPECT_EQ(a.subscriberCount(), 0u);
  EXPECT_EQ(b.subscriberCount(), 0u);
  EXPECT_EQ(c.count.subscriberCount(), 0u);
}

TEST(PublisherTest, DebounceDeliversTheLastValueAfterQuietAndEachValueRestartsTheWait) {
  VirtualScheduler main;
  PassthroughSubject<std::string> query;
  std::vector<std::pair<std::string, Duration>> seen;
  TimePoint start = main.now();
  auto s = query.publisher().debounce(milliseconds(300), main).sink([&](const std::string& v) {
    seen.emplace_back(v, main.now() - start);
  });
  query.send("a");
  main.advance(milliseconds(200));
  query.send("ab");  // restarts: nothing at 300 ms
  main.advance(milliseconds(200));
  EXPECT_TRUE(seen.empty());
  main.advance(milliseconds(100));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("ab"), Duration(milliseconds(500))));
  // Quiet after a delivery: nothing more until a new value.
  main.advance(seconds(5));
  EXPECT_EQ(seen.size(), 1u);
  // A value pending at cancellation is never delivered.
  query.send("abc");
  s.cancel();
  main.advance(seconds(1));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(PublisherTest, ReceiveOnDropsValuesQueuedBeforeCancel) {
  VirtualScheduler main;
  PassthroughSubject<int> subject;
  std::vector<int> seen;
  auto s = subject.publisher().receiveOn(main).sink([&](int v) { seen.push_back(v); });
  subject.send(1);
  subject.send(2);
  main.runUntilIdle();
  subject.send(3);
  s.cancel();
  main.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(PublisherTest, HandlerCancellingAnotherSubscriptionStopsItsDeliveryAtOnce) {
  PassthroughSubject<int> subject;
  AnyCancellable second;
  std::vector<std::string> log;
  auto first = subject.sink([&](int v) {
    log.push_back("first " + std::to_string(v));
    second.cancel();
  });
  second = subject.sink([&](int v) { log.push_back("second " + std::to_string(v)); });
  subject.send(1);
  EXPECT_EQ(log, (std::vector<std::string>{"first 1"}));
}

TEST(PublisherTest, SubscriptionNeverKeepsAStoreAliveAndOutlivingTheSubjectIsHarmless) {
  AnyCancellable survivor;
  {
    Counter c;
    survivor = c.count.publisher().map([](int v) { return v + 1; }).sink([](int) {});
  }
  survivor.cancel();  // the property is gone; cancelling is still safe
  EXPECT_FALSE(survivor.isActive());
}

TEST(PublisherTest, CurrentValueSubjectGivesTheCurrentValueToEachNewSubscriber) {
  CurrentValueSubject<std::string> status("stopped");
  std::vector<std::string> a, b;
  auto sa = status.sink([&](const std::string& v) { a.push_back(v); });
  status.send("starting");
  auto sb = status.sink([&](const std::string& v) { b.push_back(v); });
  status.send("running");
  EXPECT_EQ(a, (std::vector<std::string>{"stopped", "starting", "running"}));
  EXPECT_EQ(b, (std::vector<std::string>{"starting", "running"}));
  EXPECT_EQ(status.value(), "running");
}

TEST(PublishedTest, AssignmentInsideAHandlerReachesEveryoneInOrderForEachValue) {
  Counter c;
  std::vector<std::string> log;
  auto a = c.count.publisher().dropFirst().sink([&](int v) {
    log.push_back("a" + std::to_string(v));
    if (v == 1) c.count = 2;
  });
  auto b =
      c.count.publisher().dropFirst().sink([&](int v) { log.push_back("b" + std::to_string(v)); });
  c.count = 1;
  // b still receives 1 (a copy), after the nested delivery of 2.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "a2", "b2", "b1"}));
  EXPECT_EQ(c.count.get(), 2);
}

}  // namespace
}  // namespace kestro
