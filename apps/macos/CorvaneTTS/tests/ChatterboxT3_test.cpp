#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneTTS/Chatterbox/T3GPT2Model.h"
#include "CorvaneTTS/Chatterbox/T3Model.h"
#include "CorvaneTTS/Chatterbox/T3Sampling.h"
#include "CorvaneTTS/tests/ChatterboxTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;
using testing::chatterboxError;
using testing::chatterboxExpected;

constexpr double kChatterboxT3Tolerance = 2e-4;

std::shared_ptr<T3Model> chatterboxLlama() {
  auto m = std::make_shared<T3Model>(T3Configuration::englishOnly(), testing::chatterboxTinySizes());
  applyWeightsStrictly(*m, T3Model::sanitize(testing::chatterboxCheckpoint("t3_llama.safetensors")));
  return m;
}

std::shared_ptr<T3GPT2Model> chatterboxGPT2() {
  auto m = std::make_shared<T3GPT2Model>(T3Configuration::turbo(), testing::chatterboxTinyGPT2(),
                                         testing::chatterboxTinySizes());
  applyWeightsStrictly(*m, T3GPT2Model::sanitize(testing::chatterboxCheckpoint("t3_gpt2.safetensors")));
  return m;
}

// Draws become arg-max picks for the length of a test.
struct ChatterboxArgMax {
  ChatterboxArgMax() { setT3ArgMaxDraws(true); }
  ~ChatterboxArgMax() { setT3ArgMaxDraws(false); }
};

TEST(ChatterboxT3, LlamaPrefixLogitsAndTokensMatchTheReference) {
  auto m = chatterboxLlama();
  const Array speaker = chatterboxExpected("t3_speaker");
  const Array prompt = chatterboxExpected("t3_prompt");
  T3Cond withPrompt(speaker, std::nullopt, prompt);
  const Array prefix = m->prepareConditioning(withPrompt);
  EXPECT_EQ(prefix.shape(), (tensor::Shape{1, 10, 64}));  // speaker, 8 queries, emotion
  EXPECT_LT(chatterboxError(prefix, chatterboxExpected("llama_prefix_prompt")), kChatterboxT3Tolerance);
  ASSERT_TRUE(withPrompt.condPromptSpeechEmb);  // stored for later preparations
  T3Cond plain(speaker, std::nullopt, std::nullopt, std::nullopt, Array({0.3f}, {1, 1}));
  EXPECT_LT(chatterboxError(m->prepareConditioning(plain), chatterboxExpected("llama_prefix_plain")),
            kChatterboxT3Tolerance);

  ChatterboxArgMax greedy;
  for (const auto& [name, cfg] : std::vector<std::pair<std::string, float>>{{"cfg05", 0.5f}, {"cfg0", 0.0f}}) {
    SCOPED_TRACE(name);
    std::vector<Array> seen;
    m->onStepLogits = [&](const Array& l) { seen.push_back(l); };
    T3Cond cond(speaker, std::nullopt, prompt);
    const Array tokens = m->inference(cond, chatterboxExpected("t3_text"), 5, 0.8f, 1.0f, 0.05f, 1.2f, cfg);
    const Array expected = chatterboxExpected("llama_tokens_" + name);
    EXPECT_EQ(tokens.to_vector<int>(), expected.to_vector<int>());
    EXPECT_LT(chatterboxError(tensor::concatenate(seen, 0), chatterboxExpected("llama_logits_" + name)),
              kChatterboxT3Tolerance);
  }
  m->onStepLogits = nullptr;
  // No steps: the start token alone.
  T3Cond cond(speaker);
  EXPECT_EQ(m->inference(cond, chatterboxExpected("t3_text"), 0, 0.8f, 1.0f, 0.05f, 1.2f, 0.5f).to_vector<int>(),
            std::vector<int>{6561});
}

TEST(ChatterboxT3, GPT2PrefixLogitsAndTokensMatchTheReference) {
  auto m = chatterboxGPT2();
  const Array speaker = chatterboxExpected("t3_speaker");
  T3Cond cond(speaker, std::nullopt, chatterboxExpected("gpt2_prompt"));
  const Array prefix = m->prepareConditioning(cond);
  EXPECT_EQ(prefix.shape(), (tensor::Shape{1, 7, 64}));  // speaker and six prompt rows
  EXPECT_LT(chatterboxError(prefix, chatterboxExpected("gpt2_prefix")), kChatterboxT3Tolerance);

  ChatterboxArgMax greedy;
  std::vector<Array> seen;
  m->onStepLogits = [&](const Array& l) { seen.push_back(l); };
  T3Cond fresh(speaker, std::nullopt, chatterboxExpected("gpt2_prompt"));
  const Array tokens = m->inference(fresh, chatterboxExpected("gpt2_text"), 5, 0.8f, 1000, 1.0f, 1.2f);
  EXPECT_EQ(tokens.to_vector<int>(), chatterboxExpected("gpt2_tokens").to_vector<int>());
  EXPECT_LT(chatterboxError(tensor::concatenate(seen, 0), chatterboxExpected("gpt2_logits")), kChatterboxT3Tolerance);
  m->onStepLogits = nullptr;
  EXPECT_EQ(m->inference(fresh, chatterboxExpected("gpt2_text"), 0, 0.8f, 1000, 1.0f, 1.2f).shape(),
            (tensor::Shape{1, 0}));

  // A prompt past the position table is refused; the limit stops at the table's end.
  const Array longText = tensor::zeros({1, 600}, Dtype::Int32);
  T3Cond again(speaker);
  EXPECT_THROW(m->inference(again, longText, 5, 0.8f, 1000, 1.0f, 1.2f), AudioGenerationError);
  const Array nearEnd = tensor::zeros({1, 505}, Dtype::Int32);  // prefix 1 + 505 + start = 507
  T3Cond last(speaker);
  EXPECT_LE(m->inference(last, nearEnd, 100, 0.8f, 1000, 1.0f, 1.2f).shape(1), 6);
}

TEST(ChatterboxT3, LlamaRefusesTextBeyondItsPositionTable) {
  auto m = std::make_shared<T3Model>(T3Configuration::englishOnly(), testing::chatterboxTinySizes());
  T3Cond cond(tensor::zeros({1, 256}));
  try {
    m->inference(cond, tensor::zeros({2051}, Dtype::Int32), 1, 0.8f, 1.0f, 0.05f, 1.2f, 0.5f);
    ADD_FAILURE() << "no refusal";
  } catch (const AudioGenerationError& e) {
    EXPECT_NE(std::string(e.what()).find("2051"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("2050"), std::string::npos) << e.what();
  }
}

TEST(ChatterboxT3, ConditioningEdgeCases) {
  T3Configuration hp = T3Configuration::englishOnly();
  const auto sizes = testing::chatterboxTinySizes();
  T3CondEnc enc(hp, sizes);
  const Array speaker = tensor::random::normal({1, 256});
  std::vector<Array> emotions;
  for (const Array& e : {Array(0.5f), Array({0.5f}, {1}), Array({0.5f}, {1, 1}), Array({0.5f}, {1, 1, 1})})
    emotions.push_back(enc(T3Cond(speaker, std::nullopt, std::nullopt, std::nullopt, e)));
  for (const auto& e : emotions) {
    EXPECT_EQ(e.shape(), (tensor::Shape{1, 2, 64}));
    EXPECT_TRUE(tensor::array_equal(e, emotions[0]));
  }
  // A one-token prompt still gives all the queries.
  T3Cond one(speaker, std::nullopt, std::nullopt, tensor::random::normal({1, 1, 64}));
  EXPECT_EQ(enc(one).shape(), (tensor::Shape{1, 10, 64}));
  hp.usePerceiverResampler = false;
  hp.emotionAdv = false;
  T3CondEnc bare(hp, sizes);
  EXPECT_FALSE(bare.emotionAdvFc);
  EXPECT_EQ(bare(T3Cond(speaker)).shape(), (tensor::Shape{1, 1, 64}));
  EXPECT_EQ(bare(T3Cond(speaker, std::nullopt, std::nullopt, tensor::random::normal({1, 5, 64}))).shape(),
            (tensor::Shape{1, 6, 64}));
  for (const auto& [key, value] : bare.parameters()) EXPECT_EQ(key.find("emotion_adv_fc"), std::string::npos);
}

TEST(ChatterboxT3, LlamaWeightRenaming) {
  const Array a = Array(1.0f);
  const auto out = T3Model::sanitize(
      {{"tfmr.model.layers.0.mlp.up_proj.weight", a}, {"tfmr.lm_head.weight", a}, {"speech_head.weight", a}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"speech_head.weight", "tfmr.layers.0.mlp.up_proj.weight"}));
}

TEST(ChatterboxSampling, FiltersMatchTheReference) {
  const Array logits = chatterboxExpected("filter_logits");
  for (int i = 0; i < 10; ++i) {
    const auto c = chatterboxExpected("filter_case" + std::to_string(i)).to_vector<float>();
    SCOPED_TRACE("topK " + std::to_string(c[0]) + " temperature " + std::to_string(c[1]) + " topP " +
                 std::to_string(c[2]) + " minP " + std::to_string(c[3]));
    const Array out = filterT3Logits(logits, static_cast<int>(c[0]), c[1], c[2], c[3]);
    EXPECT_LT(chatterboxError(out, chatterboxExpected("filter_out" + std::to_string(i))), 1e-5);
  }
  EXPECT_LT(chatterboxError(applyRepetitionPenalty(logits, {3, 3, 3, 3, 3, 7, 60, -1}, 50, 1.3f),
                            chatterboxExpected("penalty_out")),
            1e-6);
  // The hand-computed values: -2 becomes -2.6 and 2.6 becomes 2; ids outside leave it unchanged.
  const Array two = Array({-2.0f, 2.6f}, {1, 2});
  EXPECT_TRUE(tensor::allclose(applyRepetitionPenalty(two, {0, 1, 1}, 2, 1.3f), Array({-2.6f, 2.0f}, {1, 2})));
  EXPECT_TRUE(tensor::array_equal(applyRepetitionPenalty(two, {5, -3}, 2, 1.3f), two));
  // topP 0 keeps the most likely token alone, so every draw is it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sampleFromLogits(logits, 0, 1.0f, 0.0f, 0.0f).item<int>(),
                                        tensor::argmax(logits, -1).item<int>());
}

}  // namespace
}  // namespace corvane
