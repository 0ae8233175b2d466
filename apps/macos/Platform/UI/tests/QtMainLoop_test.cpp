#include "Platform/UI/QtMainLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Publisher.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// One application object for the whole binary (other tests here may need one too); it is never
// destroyed, since Qt allows only one per process.
void ensureApplication() {
  if (QCoreApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "PlatformUI_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

class QtMainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    loop_ = std::make_unique<QtMainLoop>();
    loop_->install();
  }
  void TearDown() override { loop_.reset(); }

  // Spins the Qt event loop until `done` or a generous timeout.
  template <class F>
  bool spinUntil(F done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
  }

  std::unique_ptr<QtMainLoop> loop_;
};

TEST_F(QtMainLoopTest, PostsFromAnyThreadRunOnTheMainThreadInOrder) {
  EXPECT_EQ(&mainQueue(), loop_.get());
  EXPECT_TRUE(isMainThread());
  std::vector<int> order;
  bool allOnMain = true;
  std::thread poster([&] {
    EXPECT_FALSE(isMainThread());
    for (int i = 0; i < 50; ++i)
      mainQueue().async([&, i] {
        allOnMain = allOnMain && isMainThread();
        order.push_back(i);
      });
  });
  poster.join();
  mainQueue().async([&] { order.push_back(50); });
  EXPECT_TRUE(order.empty());  // never inside the call that posts
  ASSERT_TRUE(spinUntil([&] { return order.size() == 51; }));
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);
}

TEST_F(QtMainLoopTest, DelayedWorkTimersAndCancelledItems) {
  auto start = std::chrono::steady_clock::now();
  bool delayed = false;
  std::chrono::steady_clock::duration waited{};
  loop_->asyncAfter(milliseconds(30), [&] {
    delayed = true;
    waited = std::chrono::steady_clock::now() - start;
  });
  auto item = WorkItem::make([&] { ADD_FAILURE() << "cancelled item ran"; });
  loop_->asyncAfter(milliseconds(10), item);
  item->cancel();
  int ticks = 0;
  Timer timer = loop_->scheduleTimer(milliseconds(5), [&] { ++ticks; });
  ASSERT_TRUE(spinUntil([&] { return delayed && ticks >= 3; }));
  EXPECT_GE(waited, 29ms);
  timer.invalidate();
  int after = ticks;
  bool settled = false;
  loop_->asyncAfter(milliseconds(30), [&] { settled = true; });
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  EXPECT_EQ(ticks, after);
}

TEST_F(QtMainLoopTest, ReadSourceFiresOnTheMainThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  ReadSource source = loop_->addReadSource(fds[0], [&] {
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  std::thread([&] { ASSERT_EQ(::write(fds[1], "ok", 2), 2); }).join();
  ASSERT_TRUE(spinUntil([&] { return got == "ok"; }));
  source.cancel();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(QtMainLoopTest, ReceiveOnMainAndCoroutineHopRunThroughQt) {
  PassthroughSubject<int> subject;
  std::vector<int> seen;
  auto s = subject.publisher().receiveOn(mainQueue()).sink([&](int v) { seen.push_back(v); });
  subject.send(1);
  EXPECT_TRUE(seen.empty());
  SerialQueue bg("com.kestro.mac.test.qt");
  auto t = runTask(bg, [&]() -> Async<bool> {
    co_await resumeOnMain();
    co_return isMainThread();
  });
  ASSERT_TRUE(spinUntil([&] { return !seen.empty() && t.result().isReady(); }));
  EXPECT_EQ(seen, (std::vector<int>{1}));
  EXPECT_TRUE(t.value());
}

}  // namespace
}  // namespace kestro
