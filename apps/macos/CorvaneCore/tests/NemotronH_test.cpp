#include "CorvaneCore/LanguageModel/NemotronH.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/LMTestSupport.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;
using testing::randomizeParameters;
using testing::referenceOutput;
using tensor::testing::max_abs_diff;

TEST(NemotronHConfiguration, LenientDecoding) {
  auto empty = NemotronHConfiguration::decode(json::object());
  EXPECT_EQ(empty.hiddenSize, 2688);
  EXPECT_EQ(empty.expertIntermediateSize, 1856);
  EXPECT_TRUE(std::isinf(empty.maximumTimeStep));
  EXPECT_TRUE(empty.blockTypes.empty());
  EXPECT_THROW(empty.validate(), NemotronHError);

  auto aliases = NemotronHConfiguration::decode(
      json{{"hybrid_override_pattern", {"mamba", "moe", "attention", "mlp", "X"}}});
  EXPECT_EQ(aliases.blockTypes, (std::vector<std::string>{"M", "E", "*", "-", "X"}));
  auto fallback = NemotronHConfiguration::decode(
      json{{"hybrid_override_pattern", json::array()}, {"layers_block_type", {"M", "*"}}});
  EXPECT_EQ(fallback.blockTypes, (std::vector<std::string>{"M", "*"}));
  EXPECT_EQ(NemotronHConfiguration::decode(json{{"intermediate_size", 3000}}).expertIntermediateSize, 3000);
  EXPECT_EQ(NemotronHConfiguration::decode(json{{"hidden_size", nullptr}}).hiddenSize, 2688);

  auto limits = NemotronHConfiguration::decode(json{{"time_step_limit", {0.001, {{"__float__", "inf"}}}}});
  EXPECT_FLOAT_EQ(limits.minimumTimeStep, 0.001f);
  EXPECT_TRUE(std::isinf(limits.maximumTimeStep));
  EXPECT_EQ(NemotronHConfiguration::decode(json{{"time_step_limit", nullptr}}).minimumTimeStep, 0.0f);
  for (const json& bad : {json{{"time_step_limit", {0.1}}},
                          json{{"time_step_limit", {0.1, {{"__float__", "many"}}}}},
                          json{{"time_step_limit", "0.1"}},
                          json{{"hybrid_override_pattern", "M*"}},
                          json{{"hidden_size", "big"}}})
    EXPECT_THROW(NemotronHConfiguration::decode(bad), DecodingError) << bad.dump();
}

TEST(NemotronHConfiguration, Validation) {
  auto valid = [] {
    NemotronHConfiguration c;
    c.blockTypes = {"M", "*", "E"};
    return c;
  };
  EXPECT_NO_THROW(valid().validate());
  struct Case { const char* what; std::function<void(NemotronHConfiguration&)> change; bool ok; };
  for (const Case& k : std::vector<Case>{
           {"kv heads not dividing", [](auto& c) { c.kvHeads = 3; }, false},
           {"groups of experts", [](auto& c) { c.expertGroups = 8; c.selectedGroups = 1; }, true},
           {"one expert per group", [](auto& c) { c.experts = 8; c.expertGroups = 8; c.selectedGroups = 8; }, false},
           {"too few selectable", [](auto& c) { c.expertGroups = 64; c.selectedGroups = 2; c.selectedExperts = 6; }, false},
           {"equal time steps", [](auto& c) { c.minimumTimeStep = c.maximumTimeStep = 0.5f; }, false},
           {"nan epsilon", [](auto& c) { c.epsilon = NAN; }, false},
           {"infinite scale", [](auto& c) { c.routedScale = INFINITY; }, false},
           {"zero latent", [](auto& c) { c.latentSize = 0; }, false},
           {"no shared experts", [](auto& c) { c.sharedExperts = 0; }, true},
           {"unknown block", [](auto& c) { c.blockTypes.push_back("X"); }, false},
           {"heads not in groups", [](auto& c) { c.mambaHeads = 60; }, false}}) {
    auto c = valid();
    k.change(c);
    if (k.ok)
      EXPECT_NO_THROW(c.validate()) << k.what;
    else
      EXPECT_THROW(c.validate(), NemotronHError) << k.what;
  }
  EXPECT_STREQ(NemotronHError().what(), "Invalid Nemotron-H configuration");
}

NemotronHConfiguration tiny(std::vector<std::string> pattern) {
  auto c = NemotronHConfiguration::decode(json{
      {"hidden_size", 16}, {"vocab_size", 24}, {"intermediate_size", 20},
      {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 4},
      {"mamba_num_heads", 4}, {"mamba_head_dim", 4}, {"ssm_state_size", 8}, {"conv_kernel", 3},
      {"n_groups", 2}, {"n_routed_experts", 8}, {"num_experts_per_tok", 2}, {"n_group", 4},
      {"topk_group", 2}, {"moe_intermediate_size", 6}, {"moe_shared_expert_intermediate_size", 10},
      {"routed_scaling_factor", 1.5}, {"time_step_limit", {0.001, 0.5}},
      {"hybrid_override_pattern", pattern}});
  c.validate();
  return c;
}

std::string pyConfig(const NemotronHConfiguration& c) {
  std::string pattern;
  for (auto& t : c.blockTypes) pattern += "'" + t + "',";
  return "dict(eps=1e-5, pattern=[" + pattern + "], mamba_heads=4, mamba_head_dim=4, groups=2, "
         "state=8, conv=3, tmin=0.001, tmax=0.5, heads=4, kv_heads=2, head_dim=4, experts=8, "
         "expert_groups=4, selected_groups=2, k=2, normalize=True, routed_scale=1.5)";
}

TEST(NemotronHLanguageModel, BlocksByPatternAndCache) {
  auto c = tiny({"M", "-", "*", "E"});
  NemotronHLanguageModel model(c);
  EXPECT_TRUE(dynamic_cast<NemotronHMambaMixer*>(model.backbone->layers[0].mixer.get()));
  auto* mlp = dynamic_cast<NemotronHMLP*>(model.backbone->layers[1].mixer.get());
  ASSERT_TRUE(mlp);
  EXPECT_EQ(mlp->up_proj->weight.shape(0), 20);
  EXPECT_TRUE(dynamic_cast<NemotronHAttention*>(model.backbone->layers[2].mixer.get()));
  EXPECT_TRUE(dynamic_cast<NemotronHMoE*>(model.backbone->layers[3].mixer.get()));
  EXPECT_TRUE(dynamic_cast<NemotronHMLP*>(NemotronHBlock(c, "Q").mixer.get()));

  std::set<std::string> names;
  for (auto& [k, v] : model.parameters()) names.insert(k);
  for (const char* key : {"backbone.embeddings.weight", "backbone.norm_f.weight", "lm_head.weight",
                          "backbone.layers.0.mixer.A_log", "backbone.layers.0.mixer.conv1d.bias",
                          "backbone.layers.0.mixer.norm.weight", "backbone.layers.3.mixer.gate.e_score_correction_bias",
                          "backbone.layers.3.mixer.switch_mlp.fc1.weight",
                          "backbone.layers.3.mixer.shared_experts.down_proj.weight"})
    EXPECT_TRUE(names.count(key)) << key;
  EXPECT_FALSE(names.count("backbone.layers.3.mixer.fc1_latent_proj.weight"));
  auto noShared = c;
  noShared.sharedExperts = 0;
  EXPECT_FALSE(NemotronHMoE(noShared).shared_experts);

  auto cache = NemotronHLanguageModel(tiny({"M", "*", "E"})).makeCache();
  ASSERT_EQ(cache.attention.size(), 3u);
  EXPECT_FALSE(cache.attention[0] || cache.attention[2]);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache.attention[1]));
  EXPECT_TRUE(cache.state().empty());
}

TEST(NemotronHLanguageModel, ForwardMatchesTorchAndCachedStepsAgree) {
  for (bool latent : {false, true}) {
    auto c = tiny({"M", "*", "E", "-", "M"});
    if (latent) c.latentSize = 12;
    NemotronHLanguageModel model(c);
    auto weights = randomizeParameters(model, latent ? 21 : 22);
    // Long enough for the sorted expert path (36 tokens x 2 experts >= 64).
    Array tokens = tensor::remainder(tensor::reshape(tensor::arange(0, 36 * 7, 7), {1, 36}), Array(24));
    Array expected = referenceOutput(weights, {{"tokens", tokens}}, "nemotron_h(W, " + pyConfig(c) + ", tokens)");
    Array logits = model(tokens);
    EXPECT_EQ(logits.shape(), (tensor::Shape{1, 36, 24}));
    EXPECT_LT(max_abs_diff(logits, expected), 2e-4) << latent;

    auto cache = model.makeCache();
    Array first = model(tensor::slice(tokens, {0, 0}, {1, 5}), std::nullopt, &cache);
    EXPECT_LT(max_abs_diff(first, tensor::slice(expected, {0, 0, 0}, {1, 5, 24})), 2e-4);
    EXPECT_EQ(cache.state().size(), 2u + 2u + 2u);
    for (int t = 5; t < 8; ++t) {
      Array step = model(tensor::slice(tokens, {0, t}, {1, t + 1}), std::nullopt, &cache);
      EXPECT_LT(max_abs_diff(step, tensor::slice(expected, {0, t, 0}, {1, t + 1, 24})), 2e-4) << t;
    }
    // Input embeddings stand in for token ids.
    Array embedded = (*model.backbone->embeddings)(tensor::slice(tokens, {0, 0}, {1, 4}));
    EXPECT_LT(max_abs_diff(model(std::nullopt, embedded), tensor::slice(expected, {0, 0, 0}, {1, 4, 24})), 2e-4);
  }
  NemotronHLanguageModel model(tiny({"-"}));
  EXPECT_THROW(model(std::nullopt), std::logic_error);
}

TEST(NemotronHRouter, GroupMaskingAndWeights) {
  auto c = tiny({"E"});
  c.selectedExperts = 2;
  c.expertGroups = 4;
  c.selectedGroups = 1;
  NemotronHRouter router(c);
  // Expert e scores sigmoid(x_e); groups {0,1} {2,3} {4,5} {6,7}.
  router.weight = tensor::concatenate({tensor::eye(8), tensor::zeros({8, 8})}, 1);
  Array x = tensor::concatenate({Array({3.0f, 2.9f, 2.95f, -5.0f, -1.0f, -1.0f, -4.0f, -4.0f}, {1, 8}),
                                 tensor::zeros({1, 8})}, 1);
  auto sigmoid = [](float v) { return 1 / (1 + std::exp(-v)); };
  struct Case { int groups; std::vector<int> experts; };
  // Group 0 has the best pair, so with one kept group expert 2 (the second best score) is out.
  for (const Case& k : std::vector<Case>{{4, {0, 1}}, {1, {0, 2}}}) {
    auto cc = c;
    cc.expertGroups = k.groups;
    NemotronHRouter r(cc);
    r.weight = router.weight;
    auto [indices, weights] = r(x);
    auto order = tensor::argsort(indices, -1);
    EXPECT_EQ(tensor::take_along_axis(indices, order, -1).to_vector<int>(), k.experts);
    const float a = sigmoid(3.0f), b = k.experts[1] == 1 ? sigmoid(2.9f) : sigmoid(2.95f);
    auto w = tensor::take_along_axis(weights, order, -1).to_vector<float>();
    EXPECT_NEAR(w[0], 1.5f * a / (a + b), 1e-5);
    EXPECT_NEAR(w[1], 1.5f * b / (a + b), 1e-5);
  }
  auto single = c;
  single.selectedExperts = 1;
  single.expertGroups = 1;
  NemotronHRouter one(single);
  one.weight = router.weight;
  auto [i1, w1] = one(x);
  EXPECT_EQ(i1.to_vector<int>(), std::vector<int>{0});
  EXPECT_NEAR(w1.item<float>(), sigmoid(3.0f) * 1.5f, 1e-6);
}

}  // namespace
}  // namespace corvane
