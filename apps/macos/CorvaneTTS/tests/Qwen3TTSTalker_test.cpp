// The Qwen3-TTS talker, code predictor, rotary tables and codec sampler against the plain-torch
// reference, and their edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSSampler.h"
#include "CorvaneTTS/tests/Qwen3TTSModelTestSupport.h"
#include "Tensor/NN/Attention.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::qwen3TTSExpectNear;
using testing::qwen3TTSModelWant;
using testing::qwen3TTSTalker;

std::vector<float> qwen3TTSTalkerValues(const Array& a) {
  return tensor::astype(a, tensor::float32).to_vector<float>();
}

TEST(Qwen3TTSTalker, PromptAndCachedStepMatchTheReference) {
  auto talker = qwen3TTSTalker("model");
  auto& model = *talker->model;
  KVCacheList cache = model.makeCache();
  ASSERT_EQ(cache.size(), 2u);
  const Array prompt = model(qwen3TTSModelWant("prompt_embeds"), std::nullopt, std::nullopt, &cache);
  qwen3TTSExpectNear(prompt, qwen3TTSModelWant("prompt_hidden"), "prompt hidden");
  qwen3TTSExpectNear(talker->codecHead(prompt), qwen3TTSModelWant("prompt_logits"), "prompt logits");
  EXPECT_EQ(cache[0]->offset(), 6);
  const Array step = model(qwen3TTSModelWant("step_embeds"), std::nullopt, std::nullopt, &cache);
  qwen3TTSExpectNear(step, qwen3TTSModelWant("step_hidden"), "step hidden");
  qwen3TTSExpectNear(talker->codecHead(step), qwen3TTSModelWant("step_logits"), "step logits");

  // The checkpoint's additive causal mask and the causal kind agree.
  const Array embeds = qwen3TTSModelWant("prompt_embeds");
  const Array additive = tensor::nn::create_additive_causal_mask(6, 0, tensor::float32);
  qwen3TTSExpectNear(model(embeds, std::nullopt, additive), qwen3TTSModelWant("prompt_hidden"),
                     "additive mask");

  // The text side: projection of the text embedding.
  const Array text = talker->textProjection((*model.textEmbedding)(qwen3TTSModelWant("text_ids")));
  qwen3TTSExpectNear(text, qwen3TTSModelWant("text_projected"), "text projection");
}

TEST(Qwen3TTSTalker, InterleavedRotaryTakesEachRowWhereTheSectionsSay) {
  auto talker = qwen3TTSTalker("model");
  auto& model = *talker->model;
  const Array positions = qwen3TTSModelWant("mrope_positions");  // [3, 1, 4], distinct rows
  const Array embeds = tensor::slice(qwen3TTSModelWant("prompt_embeds"), {0, 0, 0}, {1, 4, 64});
  const auto [cos, sin] = model.rotaryEmb(embeds, positions);
  qwen3TTSExpectNear(cos, qwen3TTSModelWant("mrope_cos"), "cos");
  qwen3TTSExpectNear(sin, qwen3TTSModelWant("mrope_sin"), "sin");
  qwen3TTSExpectNear(model(embeds, positions), qwen3TTSModelWant("mrope_hidden"), "hidden");

  // By hand on [3, 1, 1, 8]: row r holds r + 1; sections [2, 3, 3] give indices 1, 4 and 7 to
  // height (below 9), 2 and 5 to width, the rest (0, 3, 6) to temporal.
  std::vector<float> rows;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 8; ++i) rows.push_back(static_cast<float>(r + 1));
  const Array picked = applyInterleavedMRoPE(Array(rows, {3, 1, 1, 8}), {2, 3, 3});
  EXPECT_EQ(qwen3TTSTalkerValues(picked), (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2}));
  const Array narrow = applyInterleavedMRoPE(Array(rows, {3, 1, 1, 8}), {9, 1, 0});
  EXPECT_EQ(qwen3TTSTalkerValues(narrow), (std::vector<float>{1, 2, 1, 1, 1, 1, 1, 1}));
  EXPECT_THROW(applyInterleavedMRoPE(Array(rows, {3, 1, 1, 8}), {2, 3}), std::invalid_argument);

  // Two-dimensional ids and the same ids on three rows give the same tables; without ids and
  // on a cache at offset 10 a three-position step uses 10, 11, 12.
  const Array flat = Array(std::vector<int>{10, 11, 12}, {1, 3});
  const Array x = tensor::zeros({1, 3, 64});
  const auto [c2, s2] = model.rotaryEmb(x, flat);
  const auto [c3, s3] = model.rotaryEmb(x, tensor::broadcast_to(tensor::expand_dims(flat, 0), {3, 1, 3}));
  EXPECT_EQ(qwen3TTSTalkerValues(c2), qwen3TTSTalkerValues(c3));
  EXPECT_EQ(qwen3TTSTalkerValues(s2), qwen3TTSTalkerValues(s3));
  KVCacheList cache = model.makeCache();
  for (auto& c : cache)
    c->update(tensor::zeros({1, 2, 10, 16}), tensor::zeros({1, 2, 10, 16}));
  const Array three = tensor::slice(qwen3TTSModelWant("prompt_embeds"), {0, 0, 0}, {1, 3, 64});
  KVCacheList fresh = model.makeCache();
  for (auto& c : fresh)
    c->update(tensor::zeros({1, 2, 10, 16}), tensor::zeros({1, 2, 10, 16}));
  qwen3TTSExpectNear(model(three, std::nullopt, std::nullopt, &cache),
                     model(three, tensor::broadcast_to(flat, {1, 3}), std::nullopt, &fresh),
                     "positions from the offset");
}

TEST(Qwen3TTSTalker, RotaryBuildingBlocks) {
  const auto inv = qwen3TTSTalkerValues(rotaryInverseFrequencies(128, 1000000.0f));
  ASSERT_EQ(inv.size(), 64u);
  EXPECT_EQ(inv[0], 1.0f);
  for (std::size_t i = 1; i < inv.size(); ++i) {
    EXPECT_LT(inv[i], inv[i - 1]);
    EXPECT_NEAR(inv[i], std::pow(1e6, -static_cast<double>(2 * i) / 128.0), 1e-6 * inv[i] + 1e-12);
  }
  EXPECT_EQ(rotaryInverseFrequencies(5, 10.0f).shape(0), 3);
  EXPECT_EQ(qwen3TTSTalkerValues(rotateHalf(Array(std::vector<float>{1, 2, 3, 4}, {4}))),
            (std::vector<float>{-3, -4, 1, 2}));
  EXPECT_THROW(rotateHalf(Array(std::vector<float>{1, 2, 3}, {3})), std::invalid_argument);

  // Position 0 leaves queries and keys as they are.
  Qwen3TTSRotaryEmbedding rope(8, 10000.0f);
  const Array q = tensor::random::normal({1, 2, 1, 8}), k = tensor::random::normal({1, 1, 1, 8});
  const auto [cos, sin] = rope(q, Array(std::vector<int>{0}, {1, 1}));
  const auto [q0, k0] = applyRotaryPosEmb(q, k, cos, sin);
  EXPECT_EQ(qwen3TTSTalkerValues(q0), qwen3TTSTalkerValues(q));
  EXPECT_EQ(qwen3TTSTalkerValues(k0), qwen3TTSTalkerValues(k));

  const Array a = Array(std::vector<float>{-1, 0, 2}, {3}), b = Array(std::vector<float>{2, 3, 4}, {3});
  const auto g = qwen3TTSTalkerValues(compiledSiLUGate()(a, b));
  EXPECT_NEAR(g[0], -1.0 / (1.0 + std::exp(1.0)) * 2, 1e-6);
  EXPECT_EQ(g[1], 0.0f);
  EXPECT_NEAR(g[2], 2.0 / (1.0 + std::exp(-2.0)) * 4, 1e-5);
}

TEST(Qwen3TTSTalker, CodePredictorFramesMatchAtTemperatureZero) {
  struct Case {
    std::string folder, prefix;
    int c0;
    bool projection;
  };
  for (const Case& c : {Case{"model", "", 5, true}, Case{"model_wide", "wide_", 9, false}}) {
    SCOPED_TRACE(c.folder);
    auto talker = qwen3TTSTalker(c.folder);
    EXPECT_EQ(static_cast<bool>(talker->codePredictor->projection), c.projection);
    KVCacheList caches = talker->codePredictor->model->makeCache();
    std::vector<Array> logits;
    qwen3tts::CodecSampling greedy;
    greedy.temperature = 0;
    const Array hidden = qwen3TTSModelWant("step_hidden");
    const Array codes = qwen3tts::predictFrameCodes(
        *talker, hidden, Array(std::vector<int>{c.c0}, {1, 1}), caches, greedy, &logits);
    EXPECT_EQ(tensor::astype(codes, tensor::int32).to_vector<int>(),
              qwen3TTSModelWant(c.prefix + "frame_codes").to_vector<int>());
    qwen3TTSExpectNear(tensor::concatenate(logits, 0), qwen3TTSModelWant(c.prefix + "frame_logits"),
                       "group logits");
    EXPECT_EQ(caches[0]->offset(), 4);  // 2 + 1 + 1 positions, emptied again by the next frame
    const Array again = qwen3tts::predictFrameCodes(
        *talker, hidden, Array(std::vector<int>{c.c0}, {1, 1}), caches, greedy);
    EXPECT_EQ(again.to_vector<int>(), codes.to_vector<int>());
  }
}

TEST(Qwen3TTSTalker, SanitizeKeepsOnlyTalkerEntries) {
  const Array one = tensor::ones({1});
  const std::map<std::string, Array> weights{{"talker.model.norm.weight", one},
                                             {"talker.code_predictor.lm_head.0.weight", one},
                                             {"speaker_encoder.fc.weight", one},
                                             {"talker", one},
                                             {"talkers.x", one},
                                             {"other.talker.model", one}};
  const auto out = Qwen3TTSTalkerForConditionalGeneration::sanitize(weights);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code_predictor.lm_head.0.weight", "model.norm.weight"}));
}

TEST(Qwen3TTSTalker, BuildsFromDefaultsAndRefusesBadSizes) {
  // No code-predictor section: the all-default predictor (16 groups, 15 heads).
  Qwen3TTSTalkerConfig small = Qwen3TTSTalkerConfig::decode(nlohmann::json::parse(
      R"({"vocab_size": 4096, "hidden_size": 16, "intermediate_size": 32, "num_hidden_layers": 1,
          "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 8,
          "text_hidden_size": 8, "text_vocab_size": 16})"));
  Qwen3TTSTalkerForConditionalGeneration built(small);
  EXPECT_EQ(built.codePredictor->lmHead.size(), 15u);
  EXPECT_EQ(built.codePredictor->model->codecEmbedding.size(), 15u);
  EXPECT_TRUE(static_cast<bool>(built.codePredictor->projection));  // 16 wide against 1024
  EXPECT_EQ(built.model->makeCache().size(), 1u);
  EXPECT_EQ(built.model->rotaryEmb.mropeSection, (std::vector<int>{24, 20, 20}));
}

TEST(Qwen3TTSSampler, ScoresBeforeTheDrawMatchTheReference) {
  const Array logits = qwen3TTSModelWant("sampler_logits");
  struct Case {
    std::string name;
    int topK;
    std::optional<std::vector<int>> history, suppress;
    std::optional<int> eos;
    float topP, penalty, minP;
  };
  const std::vector<Case> cases{
      {"plain", 0, {}, {}, {}, 1.0f, 1.0f, 0.0f},
      {"topk1", 1, {}, {}, {}, 1.0f, 1.0f, 0.0f},
      {"topkV", 16, {}, {}, {}, 1.0f, 1.0f, 0.0f},
      {"topk3", 3, {}, {}, {}, 1.0f, 1.0f, 0.0f},
      {"topp0", 0, {}, {}, {}, 0.0f, 1.0f, 0.0f},
      {"topp05", 0, {}, {}, {}, 0.5f, 1.0f, 0.0f},
      {"minp01", 0, {}, {}, {}, 1.0f, 1.0f, 0.1f},
      {"penalty", 0, std::vector<int>{3, 3, 3, 3, 3, 9}, {}, {}, 1.0f, 1.2f, 0.0f},
      {"eos_topk1", 1, {}, std::vector<int>{0, 15}, 7, 1.0f, 1.0f, 0.0f},
      {"all", 5, std::vector<int>{1, 2, 2}, std::vector<int>{4}, 7, 0.8f, 1.3f, 0.05f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = qwen3TTSTalkerValues(qwen3tts::filteredCodecScores(
        logits, c.topK, c.history, c.suppress, c.eos, c.topP, c.penalty, c.minP));
    const auto want = qwen3TTSTalkerValues(qwen3TTSModelWant("sampler_" + c.name));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isinf(want[i]))
        EXPECT_TRUE(std::isinf(got[i]) && got[i] < 0) << i;
      else
        EXPECT_NEAR(got[i], want[i], 1e-5) << i;
    }
  }
  // The penalty by hand: 2.0 / 1.2 and -2.0 * 1.2 (ids 3 and 9 of the last position).
  const auto pen = qwen3TTSTalkerValues(qwen3TTSModelWant("sampler_penalty"));
  EXPECT_NEAR(pen[3], 2.0 / 1.2, 1e-6);
  EXPECT_NEAR(pen[9], -2.4, 1e-6);
}

TEST(Qwen3TTSSampler, GreedyDrawAndEndCode) {
  const Array logits = qwen3TTSModelWant("sampler_logits");
  const auto last = qwen3TTSTalkerValues(tensor::slice(logits, {0, 1, 0}, {1, 2, 16}));
  const int best = static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin());
  // Greedy, whatever top-p says; never a suppressed id.
  EXPECT_EQ(sampleCodecToken(logits, 1, {}, {}, {}, 0.0f, 0.3f, 1.0f, 0.0f).to_vector<int>(),
            (std::vector<int>{best}));
  const Array greedySuppressed =
      sampleCodecToken(logits, 1, {}, std::vector<int>{best}, {}, 0.0f, 1.0f, 1.0f, 0.0f);
  EXPECT_NE(greedySuppressed.to_vector<int>()[0], best);
  EXPECT_EQ(greedySuppressed.shape(), (tensor::Shape{1, 1}));
  // Top-k 1 with the end code elsewhere: only the best id or the end code can come out.
  const int eos = best == 7 ? 8 : 7;
  for (int i = 0; i < 20; ++i) {
    const int drawn = sampleCodecToken(logits, 1, {}, {}, eos, 1.0f, 1.0f, 1.0f, 0.0f).to_vector<int>()[0];
    EXPECT_TRUE(drawn == best || drawn == eos) << drawn;
  }
  // An end id outside the table protects nothing; empty lists change nothing.
  const auto plain = qwen3TTSTalkerValues(qwen3TTSModelWant("sampler_plain"));
  for (const int outside : {-1, 16}) {
    const auto s = qwen3TTSTalkerValues(
        qwen3tts::filteredCodecScores(logits, 1, std::vector<int>{}, std::vector<int>{}, outside,
                                      1.0f, 1.2f, 0.0f));
    EXPECT_EQ(std::count_if(s.begin(), s.end(), [](float v) { return std::isfinite(v); }), 1);
  }
  EXPECT_EQ(qwen3TTSTalkerValues(qwen3tts::filteredCodecScores(
                logits, 0, std::vector<int>{}, std::vector<int>{}, {}, 1.0f, 1.2f, 0.0f)),
            plain);
  EXPECT_THROW(qwen3tts::filteredCodecScores(logits, 0, {}, std::vector<int>{16}, {}, 1.0f, 1.0f, 0.0f),
               std::invalid_argument);
}

}  // namespace
}  // namespace corvane
