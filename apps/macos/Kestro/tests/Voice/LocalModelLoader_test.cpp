#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Kestro/Voice/LocalModelLoader.h"
#include "Kestro/Voice/ModelMirror.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

// A loader on a virtual clock whose loads end when the test says, recording what it published.
// (The retry schedule is pinned by the capture's and the narrator's tests.)
struct Loads {
  std::unique_ptr<VirtualScheduler> main = std::make_unique<VirtualScheduler>();
  Duration retryDelay = seconds(30);
  std::vector<Promise<void>> pending;
  std::vector<std::string> events;
  std::unique_ptr<LocalModelLoader> loader;

  Loads() {
    LocalModelLoader::Steps steps;
    steps.load = [this] {
      pending.emplace_back();
      return pending.back().future();
    };
    steps.started = [this] { events.push_back("downloading"); };
    steps.succeeded = [this] { events.push_back("ready"); };
    steps.failed = [this](const std::string& why, bool report) {
      events.push_back((report ? "failed: " : "failed quietly: ") + why);
    };
    loader = std::make_unique<LocalModelLoader>(*main, retryDelay, std::move(steps));
  }
};

// The owner and then its main queue go while a load still runs elsewhere: the load's end must
// reach neither (the sanitizer sees any use of the freed queue).
TEST(LocalModelLoaderTest, ALoadEndingAfterItsOwnerAndQueueAreGoneResumesNothing) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    Loads l;
    l.loader->load();
    l.main->runUntilIdle();
    ASSERT_EQ(l.pending.size(), 1u);
    l.loader.reset();
    l.main.reset();
    Promise<void> late = l.pending.back();
    std::thread([late, succeeds] {
      if (succeeds)
        late.setValue();
      else
        late.setError(std::runtime_error("no files"));
    }).join();
    EXPECT_EQ(l.events, std::vector<std::string>{"downloading"});
  }
}

TEST(LocalModelLoaderTest, AfterShutdownNothingLoadsOrRetries) {
  Loads l;
  l.loader->load();
  l.main->runUntilIdle();
  l.loader->shutdown();
  l.pending.back().setError(std::runtime_error("no files"));  // the cancelled load's late end
  l.main->runUntilIdle();
  l.loader->load();
  l.main->advance(seconds(3600));
  EXPECT_EQ(l.pending.size(), 1u);
  EXPECT_EQ(l.events, std::vector<std::string>{"downloading"});
}

// No source configured is a failure only a new setting or a restart changes: reported once
// however often the retry meets it. Failures that can pass are reported every time, and a new
// lasting failure (or the same one after a success) is reported again.
TEST(LocalModelLoaderTest, ALastingFailureIsReportedOnceWhileOthersAreReportedEachTime) {
  Loads l;
  std::exception_ptr noSource, offline = std::make_exception_ptr(
      ModelMirrorError(ModelMirrorError::Code::notConnected, "offline"));
  try {
    modelSource("KESTRO_SPEECH_MODELS", std::nullopt, "", "/speech/");
  } catch (...) {
    noSource = std::current_exception();
  }
  ASSERT_TRUE(noSource);
  const std::string none = "No source for the on-device speech models is configured (set KESTRO_SPEECH_MODELS)";
  // Each load ends with the given outcome; the next starts with the retry (or a press).
  auto end = [&](std::exception_ptr error) {
    l.main->runUntilIdle();
    if (error)
      l.pending.back().setError(error);
    else
      l.pending.back().setValue();
    l.main->runUntilIdle();
    l.loader->load();
  };
  l.loader->load();
  for (auto e : {noSource, noSource, noSource, offline, offline, noSource, noSource, std::exception_ptr{}, noSource})
    end(e);
  l.main->runUntilIdle();
  std::vector<std::string> failures;
  for (const auto& e : l.events)
    if (e != "downloading") failures.push_back(e);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "failed: " + none, "failed quietly: " + none, "failed quietly: " + none,
                          "failed: offline", "failed: offline", "failed: " + none,
                          "failed quietly: " + none, "ready", "failed: " + none}));
  EXPECT_EQ(l.pending.size(), 10u) << "every failure still retries";
}

}  // namespace
}  // namespace kestro
