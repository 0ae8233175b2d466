#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/ScopedEnvironment.h"

namespace kestro::testing {

// A child process that the test drives: output and termination are delivered when the test says.
struct FakeProcessState {
  bool running = true;
  bool inputClosed = false;
  bool terminated = false;
};

class FakeProcess : public Process {
 public:
  explicit FakeProcess(std::shared_ptr<FakeProcessState> s) : state(std::move(s)) {}
  int pid() const override { return 4242; }
  bool isRunning() const override { return state->running; }
  std::optional<ExitStatus> exitStatus() const override {
    if (state->running) return std::nullopt;
    return ExitStatus{};
  }
  Result<void> writeInput(std::string_view) override { return Error("not read"); }
  void closeInput() override { state->inputClosed = true; }
  void terminate() override { state->terminated = true; }
  std::optional<ExitStatus> waitUntilExit(std::chrono::milliseconds) override { return exitStatus(); }

  std::shared_ptr<FakeProcessState> state;
};

class FakeLauncher : public ProcessLauncher {
 public:
  struct Launched {
    ProcessOptions options;
    ProcessHandlers handlers;
    std::shared_ptr<FakeProcessState> process;
  };

  Result<std::unique_ptr<Process>> launch(const ProcessOptions& options, ProcessHandlers handlers) override {
    if (fail) return Error("spawn failed", kProcessLaunchFailed);
    auto state = std::make_shared<FakeProcessState>();
    launches.push_back({options, std::move(handlers), state});
    return std::unique_ptr<Process>(std::make_unique<FakeProcess>(state));
  }

  void output(std::string_view bytes, std::size_t index = SIZE_MAX) { at(index).handlers.onStandardOutput(bytes); }
  void exit(std::size_t index = SIZE_MAX) {
    auto& l = at(index);
    l.process->running = false;
    l.handlers.onTermination(ExitStatus{});
  }
  Launched& at(std::size_t index) { return index == SIZE_MAX ? launches.back() : launches[index]; }

  bool fail = false;
  std::vector<Launched> launches;
};

// Runs the virtual main queue, also picking up work posted from other threads, until `done`.
inline bool pumpUntil(VirtualScheduler& main, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    main.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A scratch folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/kestro-harness-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// What a finished future failed with, or "" when it succeeded.
inline std::string failureOf(Future<void> f) {
  try {
    f.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace kestro::testing
