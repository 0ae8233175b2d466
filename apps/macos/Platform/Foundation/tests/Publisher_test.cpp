#include "Platform/Foundation/Publisher.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace kestro
