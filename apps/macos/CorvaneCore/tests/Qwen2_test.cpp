#include "CorvaneCore/LanguageModel/Qwen2.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/LMTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::testing::max_abs_diff;
using testing::randomizeParameters;
using testing::referenceOutput;

Qwen2Configuration tiny(bool tied = false) {
  return Qwen2Configuration::decode(
      nlohmann::json{{"hidden_size", 16},
                     {"num_hidden_layers", 2},
                     {"intermediate_size", 24},
                     {"num_attention_heads", 4},
                     {"rms_norm_eps", 1e-5},
                     {"vocab_size", 32},
                     {"num_key_value_heads", 2},
                     {"rope_theta", 10000.0},
                     {"rope_scaling", {{"type", "linear"}, {"factor", 2}}},
                     {"tie_word_embeddings", tied}});
}

std::string pyConfig(const Qwen2Configuration& c) {
  return "dict(heads=" + std::to_string(c.attentionHeads) +
         ", kv_heads=" + std::to_string(c.kvHeads) + ", layers=" + std::to_string(c.hiddenLayers) +
         ", eps=1e-5, theta=" + std::to_string(c.ropeTheta) +
         ", rope_scale=" + std::to_string(c.ropeScale()) + ")";
}

const Array kTokens = Array({3, 17, 5, 0, 31, 8, 8, 12, 2}, {1, 9});

TEST(Qwen2Configuration, DefaultsRopeScalingAndErrors) {
  auto c = Qwen2Configuration::decode(nlohmann::json{{"hidden_size", 8},
                                                     {"num_hidden_layers", 1},
                                                     {"intermediate_size", 8},
                                                     {"num_attention_heads", 2},
                                                     {"rms_norm_eps", 1e-6},
                                                     {"vocab_size", 10},
                                                     {"num_key_value_heads", 1},
                                                     {"unknown_key", 3}});
  EXPECT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.encode().contains("rope_scaling"));
  EXPECT_EQ(Qwen2Configuration::decode(c.encode()).hiddenSize, 8);

  struct Case {
    nlohmann::json scaling;
    std::optional<float> scale;
  };
  for (const Case& k :
       std::vector<Case>{{{{"type", "linear"}, {"factor", 4}}, 0.25f},
                         {{{"type", "dynamic"}, {"factor", 4}}, 1.0f},
                         {{{"type", "linear"}}, 1.0f},
                         {{{"type", 3}, {"factor", 4}}, 1.0f},
                         {{{"type", "linear"}, {"factor", "fast"}}, std::nullopt}}) {
    auto j = c.encode();
    j["rope_scaling"] = k.scaling;
    auto scaled = Qwen2Configuration::decode(j);
    if (k.scale) {
      EXPECT_EQ(scaled.ropeScale(), *k.scale) << k.scaling.dump();
    } else {
      EXPECT_THROW(Qwen2Model{scaled}, std::invalid_argument);
    }
  }
  auto missing = c.encode();
  missing.erase("num_key_value_heads");
  EXPECT_THROW(Qwen2Configuration::decode(missing), DecodingError);
  auto wrong = c.encode();
  wrong["hidden_size"] = "8";
  EXPECT_THROW(Qwen2Configuration::decode(wrong), DecodingError);
  auto bad = c;
  bad.vocabularySize = 0;
  EXPECT_THROW(Qwen2Model{bad}, std::invalid_argument);
  bad = c;
  bad.attentionHeads = 0;
  EXPECT_THROW(Qwen2ModelInner(bad, Qwen2ModelInner::Embedding::omit), std::invalid_argument);
}

TEST(Qwen2Model, SanitizeKeysAndCacheDimensions) {
  Qwen2Model tied(tiny(true)), untied(tiny(false));
  EXPECT_FALSE(tied.lm_head);
  WeightMap w{{"lm_head.weight", Array(1.0f)},
              {"lm_head.scales", Array(1.0f)},
              {"model.my_lm_header.weight", Array(1.0f)},
              {"model.layers.3.self_attn.rotary_emb.inv_freq", Array(1.0f)},
              {"model.norm.weight", Array(1.0f)}};
  auto keys = [](const WeightMap& m) {
    std::vector<std::string> out;
    for (auto& [k, v] : m) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(tied.sanitize(w)),
            (std::vector<std::string>{"model.my_lm_header.weight", "model.norm.weight"}));
  EXPECT_EQ(keys(untied.sanitize(w)),
            (std::vector<std::string>{"lm_head.scales", "lm_head.weight",
                                      "model.my_lm_header.weight", "model.norm.weight"}));
  auto c = tiny();
  c.hiddenLayers = 24;
  EXPECT_EQ(Qwen2Model(c).kvHeads(), std::vector<int>(24, 2));
  EXPECT_EQ(untied.newCache(std::nullopt).size(), 2u);
  EXPECT_EQ(untied.loraMetadata(),
            (LoRAModelMetadata{2,
                               {"mlp.down_proj", "mlp.gate_proj", "mlp.up_proj", "self_attn.k_proj",
                                "self_attn.o_proj", "self_attn.q_proj", "self_attn.v_proj"}}));
  // Weight keys follow the checkpoint layout.
  std::set<std::string> names;
  for (auto& [k, v] : untied.parameters()) names.insert(k);
  for (const char* key :
       {"model.layers.0.self_attn.q_proj.bias", "model.layers.1.mlp.down_proj.weight",
        "model.norm.weight", "lm_head.weight", "model.embed_tokens.weight"})
    EXPECT_TRUE(names.count(key)) << key;
  EXPECT_FALSE(names.count("model.layers.0.self_attn.o_proj.bias"));
}

TEST(Qwen2Model, ForwardMatchesTorchAndCachedDecodingAgrees) {
  for (bool tied : {false, true}) {
    Qwen2Model model(tiny(tied));
    auto weights = randomizeParameters(model, tied ? 11 : 12);
    Array expected = referenceOutput(weights, {{"tokens", kTokens}},
                                     "qwen2(W, " + pyConfig(model.configuration) + ", tokens)");
    Array logits = model(kTokens, nullptr);
    EXPECT_EQ(logits.shape(), (tensor::Shape{1, 9, 32}));
    EXPECT_LT(max_abs_diff(logits, expected), 2e-4) << tied;

    // A prompt through the cache, then single tokens, gives the same last-position logits.
    KVCacheList cache = model.newCache(std::nullopt);
    Array first = model(tensor::slice(kTokens, {0, 0}, {1, 6}), &cache);
    EXPECT_LT(max_abs_diff(first, tensor::slice(expected, {0, 0, 0}, {1, 6, 32})), 2e-4);
    for (int t = 6; t < 9; ++t) {
      Array step = model(tensor::slice(kTokens, {0, t}, {1, t + 1}), &cache);
      EXPECT_LT(max_abs_diff(step, tensor::slice(expected, {0, t, 0}, {1, t + 1, 32})), 2e-4) << t;
    }
    EXPECT_EQ(cache[0]->offset(), 9);
  }
}

TEST(Qwen2ModelInner, SlidingWindowFromAGivenLayer) {
  auto c = tiny();
  Qwen2Model full(c);
  auto weights = randomizeParameters(full, 5);
  Qwen2ModelInner inner(c, Qwen2ModelInner::Embedding::include, Qwen2ModelInner::Norm::include, 3,
                        1);
  std::map<std::string, Array> innerWeights;
  for (auto& [k, v] : weights)
    if (k.rfind("model.", 0) == 0) innerWeights.emplace(k.substr(6), v);
  inner.update(innerWeights);
  Array expected =
      referenceOutput(weights, {{"tokens", kTokens}},
                      "qwen2(W, " + pyConfig(c) + ", tokens, window=3, window_start=1)");
  Array logits = full.lm_head(inner(kTokens, nullptr));
  EXPECT_LT(max_abs_diff(logits, expected), 2e-4);

  // Window masks follow each layer's own cache offset during cached decoding.
  KVCacheList cache{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  inner(tensor::slice(kTokens, {0, 0}, {1, 5}), &cache);
  Array step = full.lm_head(inner(tensor::slice(kTokens, {0, 5}, {1, 7}), &cache));
  EXPECT_LT(max_abs_diff(step, tensor::slice(expected, {0, 5, 0}, {1, 7, 32})), 2e-4);
}

// Windowed layers skip the keys outside their window instead of reading an [L, offset + L]
// mask array: the same numbers as the explicit mask, and a long pass whose memory does not grow
// with the square of its length (the mask alone would be L² bytes here).
TEST(Qwen2ModelInner, WindowedLayersFormNoMaskArray) {
  auto c = tiny();
  Qwen2ModelInner inner(c, Qwen2ModelInner::Embedding::omit, Qwen2ModelInner::Norm::include, 3, 1);
  randomizeParameters(inner, 6);
  Array h = tensor::testing::test_array({1, 64, 16}, 9);
  Array explicitMask = createCausalMask(64, 0, 3, std::nullopt);
  Array expected = inner.layers[0](h, AttentionMaskMode::causal(), nullptr);
  expected = inner.layers[1](expected, AttentionMaskMode::ofArray(explicitMask), nullptr);
  expected = (*inner.norm)(expected);
  EXPECT_LT(max_abs_diff(inner.forwardEmbeddings(h, nullptr), expected), 1e-5);

  const int L = 2048;
  Array longInput = tensor::testing::test_array({1, L, 16}, 10);
  tensor::reset_peak_memory();
  const size_t base = tensor::get_active_memory();
  Array out = inner.forwardEmbeddings(longInput, nullptr);
  EXPECT_EQ(out.shape(), (tensor::Shape{1, L, 16}));
  EXPECT_LT(tensor::get_peak_memory() - base, static_cast<size_t>(L) * L / 2);
}

}  // namespace
}  // namespace corvane
