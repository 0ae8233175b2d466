#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/tests/Qwen3TestSupport.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;

nlohmann::json requiredKeys() {
  return {{"hidden_size", 64},        {"num_hidden_layers", 2}, {"intermediate_size", 96},
          {"num_attention_heads", 4}, {"rms_norm_eps", 1e-6},   {"vocab_size", 300},
          {"num_key_value_heads", 2}, {"head_dim", 16}};
}

TEST(Qwen3Configuration, DecodesTheRequiredKeysWithTheirDefaults) {
  const auto c = Qwen3Configuration::decode(requiredKeys());
  EXPECT_EQ(c.hiddenSize, 64);
  EXPECT_EQ(c.headDim, 16);
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.eosTokenId, 151645);
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_FALSE(c.quantization);
  // Each required key, left out, fails naming it; a list where an int belongs is a type error.
  for (const std::string key :
       {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
        "rms_norm_eps", "vocab_size", "num_key_value_heads", "head_dim"}) {
    auto json = requiredKeys();
    json.erase(key);
    EXPECT_NE(thrown([&] { Qwen3Configuration::decode(json); }).find(key), std::string::npos)
        << key;
  }
  auto listed = requiredKeys();
  listed["eos_token_id"] = {1, 2};
  EXPECT_NE(thrown([&] { Qwen3Configuration::decode(listed); }).find("eos_token_id"),
            std::string::npos);
  // A quantization section that BaseConfiguration cannot read leaves the quantization absent.
  auto broken = requiredKeys();
  broken["quantization"] = "four bits";
  EXPECT_FALSE(Qwen3Configuration::decode(broken).perLayerQuantization);
}

TEST(Qwen3Configuration, EncodesTheFifteenKeysInOrder) {
  auto json = requiredKeys();
  json["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
  json["tokenizer_name"] = "x/y";
  const nlohmann::ordered_json encoded = Qwen3Configuration::decode(json).encode();
  std::vector<std::string> keys;
  for (const auto& [k, v] : encoded.items()) keys.push_back(k);
  const std::vector<std::string> inOrder = {
      "hidden_size",  "num_hidden_layers", "intermediate_size",   "num_attention_heads",
      "rms_norm_eps", "vocab_size",        "num_key_value_heads", "rope_theta",
      "head_dim",     "rope_scaling",      "tie_word_embeddings", "max_position_embeddings",
      "sample_rate",  "eos_token_id",      "tokenizer_name"};
  EXPECT_EQ(keys, inOrder);
  EXPECT_EQ(Qwen3Configuration::decode(nlohmann::json::parse(encoded.dump())).encode(), encoded);
  const auto plain = Qwen3Configuration::decode(requiredKeys()).encode();
  EXPECT_FALSE(plain.contains("rope_scaling"));
  EXPECT_FALSE(plain.contains("tokenizer_name"));
  EXPECT_FALSE(plain.contains("quantization"));
}

TEST(Qwen3Configuration, RopeScales) {
  struct Case {
    nlohmann::json scaling;
    float scale;
  } cases[] = {
      {{{"type", "linear"}, {"factor", 2.0}}, 0.5f},
      {{{"type", "linear"}, {"factor", 4}}, 0.25f},
      {{{"type", "linear"}, {"factor", {8}}}, 0.125f},
      {{{"type", "dynamic"}, {"factor", 2.0}}, 1.0f},
      {{{"rope_type", "linear"}, {"factor", 2.0}}, 1.0f},
      {{{"type", "linear"}}, 1.0f},
      {{{"type", 3}, {"factor", 2.0}}, 1.0f},
      {nlohmann::json::object(), 1.0f},
  };
  for (const auto& c : cases) {
    auto json = requiredKeys();
    json["rope_scaling"] = c.scaling;
    EXPECT_FLOAT_EQ(Qwen3Configuration::decode(json).ropeScale(), c.scale) << c.scaling.dump();
  }
  for (const nlohmann::json& factor : {nlohmann::json("two"), nlohmann::json({1, 2})}) {
    auto json = requiredKeys();
    json["rope_scaling"] = {{"type", "linear"}, {"factor", factor}};
    EXPECT_EQ(thrown([&] { Qwen3Attention(Qwen3Configuration::decode(json)); }),
              "ropeScaling.factor must be a float");
  }
}

TEST(Qwen3Configuration, RefusesSizesTheNetworkCannotHold) {
  struct Case {
    const char* key;
    nlohmann::json value;
  } cases[] = {{"num_attention_heads", 0},
               {"num_key_value_heads", 0},
               {"num_key_value_heads", 3},
               {"head_dim", 15},
               {"head_dim", 0},
               {"vocab_size", 0},
               {"num_hidden_layers", -1},
               {"hidden_size", 0},
               {"intermediate_size", 0},
               {"vocab_size", 2000000000},
               {"head_dim", 1 << 30},
               {"rope_theta", -1.0}};
  for (const auto& c : cases) {
    auto json = requiredKeys();
    json[c.key] = c.value;
    const auto config = Qwen3Configuration::decode(json);
    EXPECT_NE(thrown([&] { Qwen3Model m(config); }).find(c.key), std::string::npos)
        << c.key << " " << c.value;
  }
  for (const double factor : {0.0, -2.0, 1e-45}) {
    auto json = requiredKeys();
    json["rope_scaling"] = {{"type", "linear"}, {"factor", factor}};
    EXPECT_NE(thrown([&] { Qwen3Model m(Qwen3Configuration::decode(json)); }).find("rope_scaling"),
              std::string::npos)
        << factor;
  }
  auto none = requiredKeys();
  none["num_hidden_layers"] = 0;
  Qwen3Model empty(Qwen3Configuration::decode(none));
  EXPECT_TRUE(empty.makeCache().empty());
}

TEST(Qwen3Model, BuildsTheKeysOfTheCheckpointLayout) {
  auto json = requiredKeys();
  Qwen3Model untied(Qwen3Configuration::decode(json));
  json["tie_word_embeddings"] = true;
  Qwen3Model tied(Qwen3Configuration::decode(json));
  std::set<std::string> keys;
  for (const auto& [k, v] : untied.parameters()) keys.insert(k);
  for (const std::string k :
       {"model.embed_tokens.weight", "model.layers.0.self_attn.q_norm.weight",
        "model.layers.1.self_attn.k_norm.weight", "model.layers.1.mlp.up_proj.weight",
        "model.layers.0.post_attention_layernorm.weight", "model.norm.weight", "lm_head.weight"})
    EXPECT_TRUE(keys.count(k)) << k;
  EXPECT_EQ(keys.size(), 1u + 2u * 11u + 1u + 1u);
  EXPECT_TRUE(tied.lmHead.get() == nullptr);
  EXPECT_EQ(untied.kvHeads(), (std::vector<int>{2, 2}));
  const auto caches = untied.makeCache();
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(caches[0].get()));
  EXPECT_NE(caches[0], caches[1]);
  // Sanitizing drops the head only when tied, and renames nothing.
  std::map<std::string, Array> weights = {
      {"lm_head.weight", Array(1.0f)},
      {"model.norm.weight", Array(1.0f)},
      {"model.layers.0.self_attn.rotary_emb.inv_freq", Array(1.0f)}};
  EXPECT_EQ(untied.sanitize(weights).size(), 3u);
  const auto cleaned = tied.sanitize(weights);
  EXPECT_EQ(cleaned.size(), 2u);
  EXPECT_FALSE(cleaned.count("lm_head.weight"));
}

struct Variant {
  const char* name;
  double tolerance;
};

Array idsOf(const std::vector<int>& ids) {
  return Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, static_cast<int>(ids.size())},
               Dtype::Int32);
}

TEST(Qwen3Model, LogitsOfThePromptAndOfEveryCachedStepMatchTheReference) {
  struct Variant {
    const char* name;
    const char* prompt;
    bool columns;  // the voice's reference keeps a few hundred of its 180 352 columns
    double tolerance;
  } variants[] = {{"lm_untied", "lm_prompt", false, 1e-4},
                  {"lm_tied", "lm_prompt", false, 1e-4},
                  {"lm_bf16", "lm_prompt", false, 2e-2},
                  {"lm_quantized", "lm_prompt", false, 1e-4},
                  {"snac_voice", "snac_prompt", true, 1e-4}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string name = v.name;
    const auto m = Qwen3Model::loadNetwork(qwen3Fixtures() / v.name);
    const auto pick = [&](const Array& a) {
      return v.columns ? tensor::take(a, qwen3Expected("snac_columns"), 1) : a;
    };
    const auto prompt = qwen3Ints(v.prompt);
    const Array ids = idsOf(prompt);
    EXPECT_LT(qwen3RelativeDiff(pick((*m)(ids, nullptr)[0]), qwen3Expected(name + "_prompt_logits")),
              v.tolerance);
    // The greedy path fed step by step through the caches; the stop token is never fed.
    auto caches = m->makeCache();
    std::vector<Array> rows = {
        tensor::take((*m)(ids, &caches), static_cast<int>(prompt.size()) - 1, 1)};
    auto fed = qwen3Ints(name + "_greedy");
    if (!fed.empty() && fed.back() == 151671) fed.pop_back();
    for (const int token : fed) rows.push_back(tensor::take((*m)(idsOf({token}), &caches), 0, 1));
    EXPECT_LT(
        qwen3RelativeDiff(pick(tensor::concatenate(rows, 0)), qwen3Expected(name + "_step_logits")),
        v.tolerance);
    EXPECT_EQ(caches[0]->offset(), static_cast<std::int64_t>(prompt.size() + fed.size()));
  }
}

TEST(Qwen3Model, QuantizesExactlyTheLayersTheCheckpointStoresQuantized) {
  ::testing::internal::CaptureStdout();
  const auto m = Qwen3Model::loadNetwork(qwen3Fixtures() / "lm_quantized");
  // The two lines announce the table, the skipped layer included.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Applying quantizaiton from config...\n"
            " Per-layer: default {group_size: 32, bits: 4, mode: affine}, "
            "model.layers.1.self_attn.v_proj: skip\n");
  const auto quantized = [&](tensor::nn::Module& layer) {
    return dynamic_cast<tensor::nn::QuantizedLinear*>(&layer) ||
           dynamic_cast<tensor::nn::QuantizedEmbedding*>(&layer);
  };
  EXPECT_TRUE(quantized(*m->model->embedTokens));
  EXPECT_TRUE(quantized(*m->model->layers[0].attention->wq));
  EXPECT_TRUE(quantized(*m->model->layers[0].mlp->up_proj));
  EXPECT_FALSE(quantized(*m->model->layers[0].attention->wk));
  EXPECT_FALSE(quantized(*m->model->layers[1].attention->wv));
  // A layer whose entry says skip stays a float layer although its scales exist: the load fails
  // on the unknown keys.
  const fs::path skipped =
      copiedFolder(qwen3Fixtures() / "lm_quantized", "skip-stored", [](const fs::path& f) {
        editConfig(f, [](nlohmann::json& c) {
          c["quantization"]["model.layers.0.self_attn.q_proj"] = false;
        });
      });
  EXPECT_NE(thrown([&] {
              Qwen3Model::loadNetwork(skipped);
            }).find("model.layers.0.self_attn.q_proj.scales"),
            std::string::npos);
  // Without a quantization section the stored scales are unknown keys.
  const fs::path plain = copiedFolder(
      qwen3Fixtures() / "lm_quantized", "no-section",
      [](const fs::path& f) { editConfig(f, [](nlohmann::json& c) { c.erase("quantization"); }); });
  EXPECT_NE(thrown([&] { Qwen3Model::loadNetwork(plain); }), "");
  // A float checkpoint under a quantization section quantizes nothing.
  const fs::path floats =
      copiedFolder(qwen3Fixtures() / "lm_tied", "float-section", [](const fs::path& f) {
        editConfig(f, [](nlohmann::json& c) {
          c["quantization"] = {{"group_size", 32}, {"bits", 4}};
        });
      });
  const auto unquantized = Qwen3Model::loadNetwork(floats);
  EXPECT_FALSE(quantized(*unquantized->model->embedTokens));
  // Without a quantization section nothing is announced.
  ::testing::internal::CaptureStdout();
  Qwen3Model::loadNetwork(qwen3Fixtures() / "lm_tied");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Qwen3Model, LoadsStrictly) {
  // A head the untied checkpoint lacks, an unknown key, and a tied checkpoint's head is dropped.
  const fs::path noHead =
      copiedFolder(qwen3Fixtures() / "lm_tied", "no-head", [](const fs::path& f) {
        editConfig(f, [](nlohmann::json& c) { c["tie_word_embeddings"] = false; });
      });
  EXPECT_NE(thrown([&] { Qwen3Model::loadNetwork(noHead); }).find("lm_head.weight"),
            std::string::npos);
  const fs::path extra =
      copiedFolder(qwen3Fixtures() / "lm_untied", "extra-key", [](const fs::path& f) {
        tensor::save_safetensors((f / "b.safetensors").string(),
                                 {{"model.surplus.weight", Array(1.0f)}});
      });
  EXPECT_NE(thrown([&] { Qwen3Model::loadNetwork(extra); }).find("model.surplus.weight"),
            std::string::npos);
  // Files are merged in name order: a later file's key wins.
  const fs::path later =
      copiedFolder(qwen3Fixtures() / "lm_untied", "later-file", [](const fs::path& f) {
        auto norm = tensor::full({64}, Array(2.0f));
        tensor::save_safetensors((f / "z.safetensors").string(), {{"model.norm.weight", norm}});
      });
  const auto m = Qwen3Model::loadNetwork(later);
  EXPECT_EQ(tensor::astype(m->model->norm->weight, Dtype::Float32).to_vector<float>()[0], 2.0f);
}

TEST(Qwen3Model, ForwardWithEmbeddingsTakesNoMaskUnlessGivenOne) {
  const auto m = Qwen3Model::loadNetwork(qwen3Fixtures() / "lm_untied");
  const Array ids = idsOf(qwen3Ints("lm_prompt"));
  const Array embeddings = m->getEmbeddings(ids);
  EXPECT_LT(qwen3RelativeDiff(m->forwardWithEmbeddings(embeddings, nullptr)[0],
                         qwen3Expected("lm_untied_hidden_none")),
            1e-4);
  const Array causal = m->forwardWithEmbeddings(embeddings, nullptr, AttentionMaskMode::causal());
  EXPECT_LT(qwen3RelativeDiff(causal[0], qwen3Expected("lm_untied_hidden_causal")), 1e-4);
  EXPECT_LT(maxDiff(m->project(causal), (*m)(ids, nullptr)), 1e-5);
  // One new position after K cached ones needs no mask and rotates at offset K.
  auto caches = m->makeCache();
  m->forwardWithEmbeddings(tensor::slice(embeddings, {0, 0, 0}, {1, 5, 64}), &caches,
                           AttentionMaskMode::causal());
  const Array next =
      m->forwardWithEmbeddings(tensor::slice(embeddings, {0, 5, 0}, {1, 6, 64}), &caches);
  EXPECT_LT(maxDiff(next[0], tensor::slice(causal[0], {5, 0}, {6, 64})), 1e-5);
  EXPECT_EQ(caches[1]->offset(), 6);
  // A cache list shorter than the layers is refused.
  KVCacheList one = {std::make_shared<KVCacheSimple>()};
  EXPECT_NE(thrown([&] { (*m)(ids, &one); }), "");
}

}  // namespace
}  // namespace corvane
