#include <gtest/gtest.h>

#include <regex>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "CorvaneTTS/Chatterbox/T3GPT2Model.h"
#include "CorvaneTTS/Chatterbox/T3Sampling.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/ChatterboxTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/ScopedEnvironment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

// A scratch copy of a generated folder: the large files linked, the rest copied, so the loader
// can write its tokenizer files without touching the shared fixture.
fs::path chatterboxScratch(const std::string& name, const std::string& tag) {
  const fs::path from = testing::chatterboxFixtures() / name;
  const fs::path to = fs::path(KESTRO_TEST_BINARY_DIR) /
                      ("chatterbox_scratch_" + std::to_string(::getpid()) + "_" + tag);
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".safetensors")
      fs::create_symlink(p, to / p.filename());
    else
      fs::copy_file(p, to / p.filename());
  }
  return to;
}

// A Hub with no S3 tokenizer repository: the fetch fails quickly and offline.
struct ChatterboxNoHub {
  kestro::testing::LoopbackServer server;
  HubCache cache;
  ChatterboxNoHub() {
    cache.directory = fs::temp_directory_path() / ("chatterbox-hub-" + std::to_string(::getpid()));
    cache.endpoint = server.url();
  }
  ~ChatterboxNoHub() { fs::remove_all(cache.directory); }
};

std::vector<std::string> chatterboxLines(const std::string& out) {
  std::vector<std::string> lines;
  std::string line;
  const std::regex seconds(R"(\d+\.\d\ds)");
  for (char c : out) {
    if (c == '\n') {
      lines.push_back(std::regex_replace(line, seconds, "#s"));
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The Llama voice, loaded once per process from a scratch copy.
std::shared_ptr<ChatterboxModel> chatterboxLlamaVoice() {
  static std::shared_ptr<ChatterboxModel> model = [] {
    ChatterboxNoHub hub;
    ::testing::internal::CaptureStdout();
    auto m = ChatterboxModel::loadModelDirectory(chatterboxScratch("chatterbox", "voice"), std::nullopt,
                                                 testing::chatterboxTinySizes(), hub.cache);
    ::testing::internal::GetCapturedStdout();
    return m;
  }();
  return model;
}

// A speech head that draws the stop token first, so that a run is one S3Gen pass over the
// silence tokens.
struct ChatterboxStopAtOnce {
  explicit ChatterboxStopAtOnce(ChatterboxModel& m) : t3(dynamic_cast<T3Model&>(*m.t3)), saved(t3.speechHead.shared()) {
    auto head = std::make_shared<nn::Linear>(t3.dim, static_cast<int>(t3.hp.speechTokensDictSize));
    std::vector<float> bias(t3.hp.speechTokensDictSize, 0.0f);
    bias[t3.hp.stopSpeechToken] = 50.0f;
    head->weight = tensor::zeros(head->weight.shape());
    head->bias = Array(bias, {static_cast<int>(bias.size())});
    t3.speechHead = head;
  }
  ~ChatterboxStopAtOnce() { t3.speechHead = saved; }
  T3Model& t3;
  std::shared_ptr<nn::Linear> saved;
};

TEST(ChatterboxLoading, LoadsTheVoiceFolderWithItsTokenizerAndConditioning) {
  ChatterboxNoHub hub;
  const fs::path folder = chatterboxScratch("chatterbox", "load");
  ::testing::internal::CaptureStdout();
  auto m = ChatterboxModel::loadModelDirectory(folder, std::nullopt, testing::chatterboxTinySizes(), hub.cache);
  const auto lines = chatterboxLines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Warning: Could not load S3TokenizerV2: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "  Voice cloning will fall back to default conditioning tokens.");
  EXPECT_FALSE(m->s3Tokenizer);
  ASSERT_TRUE(m->tokenizer);
  ASSERT_TRUE(m->defaultConditioning);
  EXPECT_EQ(m->defaultConditioning->promptFeat.shape(), (tensor::Shape{1, 8, 80}));
  EXPECT_EQ(m->defaultConditioning->promptFeatLen.to_vector<int>(), std::vector<int>{0});
  EXPECT_EQ(m->modelDir(), folder);
  EXPECT_NE(dynamic_cast<T3Model*>(m->t3.get()), nullptr);
  // The tokenizer was written from vocab.json and merges.txt; a second load writes nothing.
  const auto written = fs::last_write_time(folder / "tokenizer.json");
  EXPECT_EQ(testing::readFile(folder / "tokenizer_config.json"), R"({"tokenizer_class":"GPT2Tokenizer"})");
  EXPECT_FALSE(m->tokenizer->encode("the quick fox 123").empty());
  ::testing::internal::CaptureStdout();
  ChatterboxModel::loadModelDirectory(folder, std::nullopt, testing::chatterboxTinySizes(), hub.cache);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs::last_write_time(folder / "tokenizer.json"), written);
  fs::remove_all(folder);
}

TEST(ChatterboxLoading, LoadsTheTurboShardsAndAPartialConditioning) {
  ChatterboxNoHub hub;
  const fs::path folder = chatterboxScratch("chatterbox_turbo", "turbo");
  ::testing::internal::CaptureStdout();
  auto m = ChatterboxModel::loadModelDirectory(folder, std::nullopt, testing::chatterboxTinySizes(), hub.cache);
  const auto lines = chatterboxLines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(m->config.isTurbo());
  EXPECT_NE(dynamic_cast<T3GPT2Model*>(m->t3.get()), nullptr);
  ASSERT_TRUE(m->defaultConditioning);
  const auto& d = *m->defaultConditioning;
  EXPECT_EQ(d.speakerEmb.shape(), (tensor::Shape{1, 256}));
  EXPECT_NE(tensor::max(tensor::abs(d.speakerEmb)).item<float>(), 0.0f);
  EXPECT_EQ(d.condPromptSpeechTokens.shape(), (tensor::Shape{1, 0}));
  EXPECT_EQ(d.emotionAdv.to_vector<float>(), std::vector<float>{0.5f});
  EXPECT_EQ(d.xVector.shape(), (tensor::Shape{1, 192}));
  EXPECT_EQ(d.promptFeat.shape(), (tensor::Shape{1, 0, 80}));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane
