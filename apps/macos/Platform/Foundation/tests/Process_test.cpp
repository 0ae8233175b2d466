#include "Platform/Foundation/Process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <condition_variable>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <mutex>

namespace kestro {
namespace {

const std::filesystem::path kChild = std::filesystem::path(KESTRO_TEST_BINARY_DIR) / "kestro_test_child";

// Collects what a child writes and how it ends.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  std::string error;
  std::vector<std::size_t> chunkSizes;
  bool outputEnded = false;
  std::optional<ExitStatus> status;

  ProcessHandlers handlers() {
    ProcessHandlers h;
    h.onStandardOutput = [this](std::string_view bytes) {
      std::lock_guard lock(mutex);
      if (bytes.empty()) {
        outputEnded = true;
      } else {
        output.append(bytes);
        chunkSizes.push_back(bytes.size());
      }
      changed.notify_all();
    };
    h.onStandardError = [this](std::string_view bytes) {
      std::lock_guard lock(mutex);
      error.append(bytes);
    };
    h.onTermination = [this](ExitStatus s) {
      std::lock_guard lock(mutex);
      status = s;
      changed.notify_all();
    };
    return h;
  }

  // Waits for both the end of output and the termination.
  bool waitDone() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return outputEnded && status; });
  }
};

std::unique_ptr<Process> launch(Recorder& r, std::vector<std::string> args,
                                ProcessOptions base = {}) {
  base.executable = kChild;
  base.arguments = std::move(args);
  auto p = ProcessLauncher::system().launch(base, r.handlers());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(p).value() : nullptr;
}

TEST(ProcessTest, EchoesInputUntilEndOfInput) {
  Recorder r;
  auto p = launch(r, {"echo"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->writeInput("hello\n").ok());
  ASSERT_TRUE(p->writeInput("world\n").ok());
  p->closeInput();
  ASSERT_TRUE(r.waitDone());
  EXPECT_EQ(r.output, "hello\nworld\n");
  EXPECT_EQ(*r.status, (ExitStatus{ExitStatus::Reason::exit, 0}));
  EXPECT_FALSE(p->writeInput("late").ok());
}

TEST(ProcessTest, OutputArrivesAsItIsWritten) {
  Recorder r;
  auto p = launch(r, {"split", "abcde"});
  ASSERT_TRUE(r.waitDone());
  EXPECT_EQ(r.output, "abcde");
  // Separate writes with pauses between them come as separate chunks, not one at the end.
  EXPECT_GT(r.chunkSizes.size(), 1u);
}

TEST(ProcessTest, ExitCodesAndSignals) {
  for (int code : {0, 3, 255}) {
    Recorder r;
    auto p = launch(r, {"exit", std::to_string(code)});
    ASSERT_TRUE(r.waitDone());
    EXPECT_EQ(*r.status, (ExitStatus{ExitStatus::Reason::exit, code}));
    EXPECT_EQ(p->exitStatus(), r.status);
    EXPECT_FALSE(p->isRunning());
  }
}

TEST(ProcessTest, TerminateEndsAChildThatIgnoresEndOfInput) {
  Recorder r;
  auto p = launch(r, {"ignore-eof"});
  p->closeInput();
  {
    std::unique_lock lock(r.mutex);
    ASSERT_TRUE(
        r.changed.wait_for(lock, std::chrono::seconds(10), [&] { return r.output == "eof\n"; }));
  }
  EXPECT_FALSE(p->waitUntilExit(std::chrono::milliseconds(100)));
  EXPECT_TRUE(p->isRunning());
  p->terminate();
  ASSERT_TRUE(r.waitDone());
  EXPECT_EQ(*r.status, (ExitStatus{ExitStatus::Reason::uncaughtSignal, SIGTERM}));
  p->terminate();  // after reaping: harmless
}

TEST(ProcessTest, EnvironmentArgumentsAndWorkingDirectory) {
  auto env = currentEnvironment();
  setEnvironmentVariable(env, "KESTRO_HARNESS_TOKEN", "first");
  setEnvironmentVariable(env, "KESTRO_HARNESS_TOKEN", "second");
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](auto& e) { return e.rfind("KESTRO_HARNESS_TOKEN=", 0) == 0; }),
            1);
  {
    Recorder r;
    ProcessOptions o;
    o.environment = env;
    auto p = launch(r, {"env", "KESTRO_HARNESS_TOKEN"}, o);
    ASSERT_TRUE(r.waitDone());
    EXPECT_EQ(r.output, "=second");
  }
  {
    Recorder r;
    ProcessOptions o;
    o.environment = std::vector<std::string>{};
    auto p = launch(r, {"env", "HOME"}, o);
    ASSERT_TRUE(r.waitDone());
    EXPECT_EQ(r.output, "unset");
  }
  {
    // Arguments reach the child verbatim: no shell ever sees them.
    Recorder r;
    auto p = launch(r, {"args", "a b", "$(touch /tmp/kestro-pwned)", "'"});
    ASSERT_TRUE(r.waitDone());
    EXPECT_EQ(r.output, "a b\n$(touch /tmp/kestro-pwned)\n'\n");
  }
  {
    Recorder r;
    ProcessOptions o;
    o.workingDirectory = "/tmp";
    auto p = launch(r, {"pwd"}, o);
    ASSERT_TRUE(r.waitDone());
    EXPECT_EQ(r.output, "/tmp");
  }
}

TEST(ProcessTest, StandardErrorPipeAndNoLeakedDescriptors) {
  Recorder r;
  ProcessOptions o;
  o.standardError = StdioMode::pipe;
  // Another child's pipes are open in this process while the second one starts.
  Recorder other;
  auto first = launch(other, {"ignore-eof"});
  auto p = launch(r, {"fds"}, o);
  ASSERT_TRUE(r.waitDone());
  EXPECT_EQ(r.output, "0");
  first->terminate();
  ASSERT_TRUE(other.waitDone());

  Recorder e;
  auto third = launch(e, {"stderr", "oops"}, o);
  ASSERT_TRUE(e.waitDone());
  EXPECT_EQ(e.error, "oops");
}

TEST(ProcessTest, MissingOrNonExecutableFileIsAnError) {
  const auto plain = std::filesystem::temp_directory_path() / "kestro-not-executable";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (std::string path :
       {std::string("/nonexistent/kestro-harness"), plain.string(), std::string("/tmp")}) {
    ProcessOptions o;
    o.executable = path;
    auto p = ProcessLauncher::system().launch(o, {});
    ASSERT_FALSE(p.ok()) << path;
    EXPECT_EQ(p.error().code(), kProcessExecutableNotFound);
    EXPECT_NE(p.error().message().find(path), std::string::npos);
  }
}


std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Handlers that count their calls into a counter the test can outlive.
ProcessHandlers counting(std::shared_ptr<std::atomic<int>> calls) {
  ProcessHandlers h;
  h.onStandardOutput = [calls](std::string_view) { ++*calls; };
  h.onTermination = [calls](ExitStatus) { ++*calls; };
  return h;
}

TEST(ProcessLifetime, NothingRunsForAChildWhoseHandleIsGone) {
  const std::size_t before = threadCount();
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::vector<int> pids;
  {
    std::vector<std::unique_ptr<Process>> handles;
    for (int i = 0; i < 8; ++i) {
      ProcessOptions o;
      o.executable = kChild;
      o.arguments = {i % 2 ? "split" : "ignore-eof", "abcdef"};
      auto p = ProcessLauncher::system().launch(o, counting(calls));
      ASSERT_TRUE(p.ok());
      pids.push_back((*p)->pid());
      handles.push_back(std::move(p).value());
    }
    EXPECT_GE(threadCount(), before + 8) << "one watcher per child";
  }
  // Handles still alive while the others go may hear from their children; once all are gone,
  // nothing more is heard.
  const int heard = calls->load();
  EXPECT_EQ(threadCount(), before) << "the watchers end with their handles";
  // The "split" children keep writing and then end; nobody hears of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls->load(), heard);
  for (int pid : pids) ::kill(pid, SIGKILL);
}

// Many short children whose handles all go at once, and the process ends right after: no
// handler touches what the owner has freed, and the exit is clean.
[[noreturn]] void dropChildrenThenExit() {
  auto* owned = new std::string("owner's state");
  std::vector<std::unique_ptr<Process>> handles;
  for (int i = 0; i < 16; ++i) {
    ProcessOptions o;
    o.executable = kChild;
    o.arguments = {i % 3 ? "split" : "exit", i % 3 ? "xyz" : "0"};
    ProcessHandlers h;
    h.onStandardOutput = [owned](std::string_view b) { owned->append(b); };
    h.onTermination = [owned](ExitStatus) { owned->push_back('!'); };
    auto p = ProcessLauncher::system().launch(o, std::move(h));
    if (!p.ok()) std::_Exit(3);
    handles.push_back(std::move(p).value());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  handles.clear();
  delete owned;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::exit(0);
}

TEST(ProcessLifetime, DroppedChildrenThenExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dropChildrenThenExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestro
