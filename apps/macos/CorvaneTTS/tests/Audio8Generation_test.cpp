#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Audio8/Audio8Generation.h"
#include "CorvaneTTS/tests/Audio8TestSupport.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::audio8Expected;
using testing::audio8LoadedBackbone;
using testing::values;

Array audio8Prompt(const std::string& variant) {
  const Array grid = audio8Expected(variant, "grid");
  return tensor::slice(grid, {0, 0, 0}, {1, grid.shape(1), 12});
}

GenerateParameters audio8Parameters(std::optional<int> maxTokens, std::uint64_t seed = 7) {
  GenerateParameters p;
  p.maxTokens = maxTokens;
  p.temperature = 0.7f;
  p.topP = 0.9f;
  p.topK = 50;
  p.seed = seed;
  return p;
}

std::vector<float> audio8Log(std::initializer_list<float> probabilities) {
  std::vector<float> out;
  for (float p : probabilities) out.push_back(std::log(p));
  return out;
}

TEST(Audio8Sampling, FilterLogits) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float l0 = std::log(0.5f), l1 = std::log(0.3f), l2 = std::log(0.2f);
  struct Case {
    const char* name;
    int topK;
    float topP;
    float temperature;
    std::vector<float> want;
  } cases[] = {
      // The running sum includes the token itself: 0.8 passes 0.7, so only the first stays.
      {"top-p 0.7", 50, 0.7f, 1.0f, {l0, -inf, -inf}},
      {"top-p 0.85", 50, 0.85f, 1.0f, {l0, l1, -inf}},
      {"top-p 1", 50, 1.0f, 1.0f, {l0, l1, l2}},
      {"top-k 2", 2, 1.0f, 1.0f, {l0, l1, -inf}},
      {"top-k 0 keeps one", 0, 1.0f, 1.0f, {l0, -inf, -inf}},
      {"tiny top-p never drops the first", 50, 1e-6f, 1.0f, {l0, -inf, -inf}},
      {"temperature 2", 50, 1.0f, 2.0f, {l0 / 2, l1 / 2, l2 / 2}},
      {"temperature 0 divides by 1e-5", 1, 1.0f, 0.0f, {l0 / 1e-5f, -inf, -inf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vocabulary order differs from sorted order, so the mask must be scattered back.
    const Array logits = Array(std::vector<float>{l1, l0, l2}, {1, 3});
    const auto got = values(filterLogits(logits, c.topK, c.topP, c.temperature));
    const std::vector<float> want{c.want[1], c.want[0], c.want[2]};
    for (int i = 0; i < 3; ++i) {
      if (std::isinf(want[i]))
        EXPECT_TRUE(std::isinf(got[i]) && got[i] < 0) << i;
      else
        EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0f, std::abs(want[i]))) << i;
    }
  }
}

TEST(Audio8Sampling, DrawSampleIsAnExponentialRace) {
  const Array filtered = Array(audio8Log({0.5f, 0.3f, 0.2f}), {1, 3});
  // p / −ln u: 0.5/0.693, 0.3/0.105, 0.2/2.303 -> index 1.
  EXPECT_EQ(values(drawSample(filtered, Array(std::vector<float>{0.5f, 0.9f, 0.1f}, {1, 3}))),
            std::vector<float>{1});
  EXPECT_EQ(values(drawSample(filtered, Array(std::vector<float>{0.9f, 0.5f, 0.5f}, {1, 3}))),
            std::vector<float>{0});
  const Array drawn = drawSample(filtered, Array(std::vector<float>{0.5f, 0.9f, 0.1f}, {1, 3}));
  EXPECT_EQ(drawn.dtype(), tensor::int32);
  EXPECT_EQ(drawn.shape(), (tensor::Shape{1}));
}

TEST(Audio8Sampling, MaskSlowLogits) {
  Audio8Config c;
  c.vocabSize = 4400;
  c.semanticBeginID = 300;
  c.semanticEndID = 4395;
  c.eosTokenID = 290;
  const auto got = values(maskSlowLogits(tensor::zeros({1, 4400}), c));
  for (int i : {0, 289, 291, 299, 4396, 4399}) EXPECT_TRUE(std::isinf(got[i])) << i;
  for (int i : {290, 300, 4395}) EXPECT_EQ(got[i], 0.0f) << i;
  c.slowBackbone = "falcon_h1";
  EXPECT_EQ(values(maskSlowLogits(tensor::zeros({1, 4097}), c)), std::vector<float>(4097, 0.0f));
}

TEST(Audio8Generation, GreedyFramesMatchTheReference) {
  for (const std::string variant : {"arktts", "falcon"}) {
    SCOPED_TRACE(variant);
    auto backbone = audio8LoadedBackbone(variant);
    const Array want = audio8Expected(variant, "greedy_frames");
    for (std::uint64_t seed : {1u, 99u}) {
      const Array got =
          generateAudio8Frames(*backbone, audio8Prompt(variant), audio8Parameters(4, seed), false);
      EXPECT_EQ(got.dtype(), tensor::int32);
      EXPECT_EQ(got.shape(), want.shape());
      EXPECT_EQ(values(got), values(want));
    }
    // With top-k 1 every draw has one candidate, so sampling gives the greedy frames.
    GenerateParameters one = audio8Parameters(4);
    one.topK = 1;
    EXPECT_EQ(values(generateAudio8Frames(*backbone, audio8Prompt(variant), one, true)),
              values(want));
  }
}

TEST(Audio8Generation, SampledRunsRepeatWithTheirSeed) {
  auto backbone = audio8LoadedBackbone("falcon");
  int draws = 0;
  const Array a = generateAudio8Frames(*backbone, audio8Prompt("falcon"), audio8Parameters(3), true,
                                       [&](const Array&) { ++draws; });
  // Per frame: the main and the RAS draw, then one per further codebook.
  EXPECT_EQ(draws, 3 * (2 + 9));
  const Array b = generateAudio8Frames(*backbone, audio8Prompt("falcon"), audio8Parameters(3), true);
  EXPECT_EQ(values(a), values(b));
  EXPECT_EQ(a.shape(), (tensor::Shape{1, 10, 3}));
}

TEST(Audio8Generation, SampledFramesMatchTheReferenceOnOurNoise) {
  // Top-k 3 keeps few candidates, so the transformer stack's semantic tokens repeat and its
  // repetition-aware draw is taken.
  for (const std::string variant : {"arktts", "falcon"}) {
    SCOPED_TRACE(variant);
    auto backbone = audio8LoadedBackbone(variant);
    GenerateParameters p = audio8Parameters(6, 5);
    p.topK = 3;
    p.topP = 0.95f;
    p.temperature = 1.0f;
    std::map<std::string, Array> inputs{{"grid", audio8Prompt(variant)}};
    std::string list;
    const Array got = generateAudio8Frames(*backbone, inputs.at("grid"), p, true, [&](const Array& u) {
      const std::string name = "u" + std::to_string(inputs.size());
      inputs.emplace(name, u);
      list += "torch.from_numpy(" + name + ").double(), ";
    });
    const std::string folder = (testing::audio8Reference() / variant).string();
    const std::string script =
        "import sys, json, torch\nsys.path.insert(0, '" + std::string(KESTRO_TEST_DATA_DIR) +
        "')\nimport audio8_reference as r\n"
        "cfg = json.load(open('" + folder + "/config.json'))\n"
        "frames, replaced = r.sampled_frames(r.load_weights('" + folder + "'), cfg, "
        "torch.from_numpy(grid).long(), " + std::to_string(*p.maxTokens) + ", [" + list + "], " + std::to_string(p.topK) + ", 0.95, 1.0)\n"
        "frames = frames.numpy()\nreplaced = np.array([replaced], dtype=np.int32)\n";
    const auto want = tensor::testing::run_oracle(inputs, script, {"frames", "replaced"});
    EXPECT_EQ(got.shape(), want.at("frames").shape());
    EXPECT_EQ(values(got), values(want.at("frames")));
    if (variant == "arktts") {
      EXPECT_GT(values(want.at("replaced"))[0], 0) << "the run never took the repetition-aware draw";
    }
  }
}

TEST(Audio8Generation, FrameCounts) {
  auto backbone = audio8LoadedBackbone("falcon");
  EXPECT_EQ(generateAudio8Frames(*backbone, audio8Prompt("falcon"), audio8Parameters(1), false)
                .shape(),
            (tensor::Shape{1, 10, 1}));
  // A prompt one short of the context leaves room for exactly one frame.
  const Array prompt = audio8Prompt("falcon");
  const int context = static_cast<int>(backbone->config.maxSeqLen);
  const std::vector<Array> columns(context / 12 + 1, prompt);
  const Array oneShort =
      tensor::slice(tensor::concatenate(columns, 2), {0, 0, 0}, {1, 11, context - 1});
  EXPECT_EQ(generateAudio8Frames(*backbone, oneShort, audio8Parameters(std::nullopt), false).shape(),
            (tensor::Shape{1, 10, 1}));
}

TEST(Audio8Generation, Errors) {
  auto backbone = audio8LoadedBackbone("arktts");
  const Array prompt = audio8Prompt("arktts");
  const int context = static_cast<int>(backbone->config.maxSeqLen);
  const std::vector<Array> columns(context / 12 + 1, prompt);
  const Array full = tensor::slice(tensor::concatenate(columns, 2), {0, 0, 0}, {1, 11, context});
  const std::string sampling = "Invalid Audio8 sampling parameters; topK must be positive";
  const auto with = [](auto change) {
    GenerateParameters p = audio8Parameters(2);
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    Array grid;
    GenerateParameters parameters;
    std::string message;
  } cases[] = {
      {"prompt fills the context", full, with([](auto& p) { p.topK = 0; }),
       "Audio8 prompt exceeds its context window"},
      {"top-k 0", prompt, with([](auto& p) { p.topK = 0; }), sampling},
      {"top-p 0", prompt, with([](auto& p) { p.topP = 0; }), sampling},
      {"top-p 1.5", prompt, with([](auto& p) { p.topP = 1.5f; }), sampling},
      {"negative temperature", prompt, with([](auto& p) { p.temperature = -0.5f; }), sampling},
      {"NaN temperature", prompt, with([](auto& p) { p.temperature = std::nanf(""); }), sampling},
      {"infinite temperature", prompt,
       with([](auto& p) { p.temperature = std::numeric_limits<float>::infinity(); }), sampling},
      {"no tokens", prompt, with([](auto& p) { p.maxTokens = 0; }), sampling},
  };
  for (const auto& c : cases) {
    try {
      generateAudio8Frames(*backbone, c.grid, c.parameters, true);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
  for (float t : {0.0f, -0.0f})
    EXPECT_NO_THROW(generateAudio8Frames(*backbone, prompt, with([&](auto& p) {
                                           p.temperature = t;
                                           p.maxTokens = 1;
                                         }),
                                         true));
}

TEST(Audio8Generation, FirstTokenAtTheStopIsNoAudio) {
  auto backbone = audio8LoadedBackbone("falcon");
  // Only the stop logit survives a bias that swamps every code.
  auto& head = *backbone->semanticOutput;
  std::vector<float> bias(4097, 0.0f);
  bias[4096] = 1e4f;
  head.bias = Array(bias, {4097});
  try {
    generateAudio8Frames(*backbone, audio8Prompt("falcon"), audio8Parameters(2), true);
    ADD_FAILURE() << "no error";
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::generationFailed);
    EXPECT_EQ(e.message(), "Audio8 generated no audio frames");
  }
  head.bias.reset();
}

}  // namespace
}  // namespace corvane
