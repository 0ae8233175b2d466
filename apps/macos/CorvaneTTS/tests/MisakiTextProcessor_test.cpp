#include "CorvaneTTS/TextProcessing/MisakiTextProcessor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/tests/EngineTestSupport.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MisakiTextProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvane-misaki-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    cache_.directory = root_ / "hub";
    cache_.endpoint = server_.url();
    const fs::path resources = testing::resourceFolder();
    for (const char* f : {"us_gold.json", "us_silver.json", "gb_gold.json", "us_bart_config.json", "us_bart.safetensors"})
      hub_.addFile(f, readBytes(resources / f));
    hub_.publish();
  }
  void TearDown() override { fs::remove_all(root_); }

  static void prepare(MisakiTextProcessor& p) {
    kestro::runTask(kestro::ConcurrentQueue::global(), [&p] { return p.prepare(); }).value();
  }
  MisakiTextProcessor processor() { return MisakiTextProcessor(cache_, RepoID{"acme", "kitten-tts-g2p"}); }

  fs::path root_;
  kestro::testing::LoopbackServer server_;
  testing::FakeHub hub_{server_, "acme/kitten-tts-g2p"};
  HubCache cache_;
};

TEST_F(MisakiTextProcessorTest, NeedsPrepareFirst) {
  MisakiTextProcessor p = processor();
  for (const std::optional<std::string>& language : {std::optional<std::string>(), std::optional<std::string>("en-GB"),
                                                     std::optional<std::string>("gb")}) {
    try {
      p.process("cat", language);
      ADD_FAILURE() << "processed before prepare";
    } catch (const MisakiTextProcessor::MisakiError& e) {
      EXPECT_EQ(e.kind(), MisakiTextProcessor::MisakiError::Kind::resourcesNotDownloaded);
      EXPECT_STREQ(e.what(), "G2P resources not downloaded. Call prepare() first.");
    }
  }
  // A failed download leaves it unprepared.
  MisakiTextProcessor missing(cache_, RepoID{"acme", "nothing-here"});
  EXPECT_ANY_THROW(prepare(missing));
  EXPECT_FALSE(missing.resourceDirectory());
}

TEST_F(MisakiTextProcessorTest, BuildsEachVariantOnceOnFirstUse) {
  MisakiTextProcessor p = processor();
  prepare(p);
  ASSERT_TRUE(p.resourceDirectory());
  EXPECT_EQ(p.process("The cat.", "en-GB"), "ðə kˈat.");
  EXPECT_TRUE(p.hasEngine(true));
  EXPECT_FALSE(p.hasEngine(false));
  EXPECT_EQ(p.process("The cat.", std::nullopt), "ðə kˈæt.");
  EXPECT_TRUE(p.hasEngine(false));
  const auto british = p.g2p(true);
  EXPECT_EQ(p.process("The cat.", "gb"), "ðə kˈat.");
  EXPECT_EQ(p.g2p(true), british);
  EXPECT_EQ(p.process("cat", "en_us"), "kˈæt");
  prepare(p);  // again: the engines stay
  EXPECT_EQ(p.g2p(true), british);
}

TEST_F(MisakiTextProcessorTest, FailedBuildRetries) {
  MisakiTextProcessor p = processor();
  prepare(p);
  const fs::path weights = *p.resourceDirectory() / "us_bart.safetensors";
  const std::string bytes = readBytes(weights);
  fs::remove(weights);
  EXPECT_THROW(p.process("cat", std::nullopt), BARTLoadError);
  EXPECT_FALSE(p.hasEngine(false));
  std::ofstream(weights, std::ios::binary) << bytes;
  EXPECT_EQ(p.process("cat", std::nullopt), "kˈæt");
}

TEST_F(MisakiTextProcessorTest, ThreadsShareAnEngineSafely) {
  MisakiTextProcessor p = processor();
  prepare(p);
  const std::string text = "The cat visited the box, to run in it. Qzx!";
  const std::string expected = p.process(text, std::nullopt);
  std::vector<std::string> results(4 * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2; ++k) results[static_cast<std::size_t>(t * 2 + k)] = p.process(text, std::nullopt);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace corvane
