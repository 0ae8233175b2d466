#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/tests/LlamaTTSTestSupport.h"
#include "Tensor/Safetensors.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;

nlohmann::json llamaRequired() {
  return {{"hidden_size", 64},        {"num_hidden_layers", 2}, {"intermediate_size", 96},
          {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},   {"vocab_size", 512}};
}

/// The kind, coding path and description of the DecodingError decoding `json` throws.
struct LlamaDecodeFailure {
  DecodingError::Kind kind = DecodingError::Kind::keyNotFound;
  std::string path, description;
  bool thrown = false;
};

LlamaDecodeFailure llamaDecodeFailure(const nlohmann::json& json) {
  LlamaDecodeFailure f;
  try {
    LlamaTTSConfiguration::decode(json);
  } catch (const DecodingError& e) {
    f = {e.kind(), e.codingPath(), e.description(), true};
  }
  return f;
}

TEST(LlamaTTSConfiguration, SixRequiredKeysGiveTheDefaults) {
  const auto c = LlamaTTSConfiguration::decode(llamaRequired());
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias || c.mlpBias || c.ropeTraditional);
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_FALSE(c.headDimensions || c.maxPositionEmbeddings || c.ropeScaling || c.tokenizerName ||
               c.perLayerQuantization);
  EXPECT_EQ(c.resolvedHeadDimensions(), 16);
  // The Llama 3 rule applies with 32, 1, 4 and 8192 although nothing asks for it.
  EXPECT_LT(llamaPeriodsDiff(llama3ScaledPeriods(16, 10000.0f, std::nullopt),
                             llamaFloats("lm_required_periods")),
            1e-6);
  // 3072 hidden and 24 heads: head dimension 128, 64 periods.
  auto wide = llamaRequired();
  wide["hidden_size"] = 3072;
  wide["num_attention_heads"] = 24;
  const auto w = LlamaTTSConfiguration::decode(wide);
  EXPECT_EQ(w.resolvedHeadDimensions(), 128);
  const Llama3ScaledRoPE rope(w.resolvedHeadDimensions(), w);
  EXPECT_EQ(rope._freqs.size(), 64u);
  EXPECT_LT(llamaPeriodsDiff(llama3ScaledPeriods(128, 500000.0f, std::nullopt),
                             llamaFloats("periods_128")),
            1e-6);
  // Every missing required key is named.
  for (const char* key : {"hidden_size", "num_hidden_layers", "intermediate_size",
                          "num_attention_heads", "rms_norm_eps", "vocab_size"}) {
    auto json = llamaRequired();
    json.erase(key);
    const auto f = llamaDecodeFailure(json);
    EXPECT_TRUE(f.thrown) << key;
    EXPECT_EQ(f.kind, DecodingError::Kind::keyNotFound) << key;
  }
}

TEST(LlamaTTSConfiguration, RopeScalingChecksAndValues) {
  struct Case {
    const char* name;
    nlohmann::json scaling;
    const char* message;  // null: accepted
  } cases[] = {
      {"empty", nlohmann::json::object(), "rope_scaling must contain 'factor'"},
      {"only factor", {{"factor", 8}}, "rope_scaling must contain either 'type' or 'rope_type'"},
      {"yarn",
       {{"factor", 8}, {"type", "yarn"}},
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
      {"rope_type llama3", {{"factor", 8}, {"rope_type", "llama3"}}, nullptr},
      {"numeric type", {{"factor", 8}, {"type", 3}}, nullptr},
      {"dynamic", {{"factor", 2.5}, {"type", "dynamic"}}, nullptr},
      // A factor of 0 would make every period 0 and every rotation NaN.
      {"zero factor",
       {{"factor", 0}, {"type", "llama3"}},
       "rope_scaling 'factor' must be a finite, positive number"},
      {"negative low",
       {{"factor", 8}, {"type", "llama3"}, {"low_freq_factor", -1}},
       "rope_scaling 'low_freq_factor' must be a finite, positive number"},
      {"zero high",
       {{"factor", 8}, {"type", "llama3"}, {"high_freq_factor", 0.0}},
       "rope_scaling 'high_freq_factor' must be a finite, positive number"},
      {"infinite old",
       {{"factor", 8}, {"type", "llama3"}, {"original_max_position_embeddings", "inf"}},
       "rope_scaling 'original_max_position_embeddings' must be a finite, positive number"},
  };
  for (const auto& c : cases) {
    auto json = llamaRequired();
    json["rope_scaling"] = c.scaling;
    const auto f = llamaDecodeFailure(json);
    if (!c.message) {
      EXPECT_FALSE(f.thrown) << c.name << ": " << f.description;
      continue;
    }
    EXPECT_TRUE(f.thrown) << c.name;
    EXPECT_EQ(f.kind, DecodingError::Kind::dataCorrupted) << c.name;
    EXPECT_EQ(f.path, "rope_scaling") << c.name;
    EXPECT_EQ(f.description, c.message) << c.name;
  }
  // A factor given as a string is parsed; one that is no number falls back to 32.
  const auto periods = [](const nlohmann::json& factor) {
    RopeScaling s{{"factor", StringOrNumber::decode(factor, "f")},
                  {"type", StringOrNumber::string("llama3")}};
    return llama3ScaledPeriods(16, 500000.0f, s);
  };
  EXPECT_EQ(periods("16"), periods(16.0));
  EXPECT_EQ(periods("sixteen"), periods(32));
  EXPECT_NE(periods(16), periods(32));
  // The rule against the reference: factor 8 with a short old context, theta 500000.
  const auto llama3 = LlamaTTSConfiguration::decode(
      nlohmann::json::parse(readFile(llamaFixtures() / "lm_llama3" / "config.json")));
  EXPECT_LT(llamaPeriodsDiff(llama3ScaledPeriods(16, llama3.ropeTheta, llama3.ropeScaling),
                             llamaFloats("lm_llama3_periods")),
            1e-6);
  // Odd rotary dimensions are refused.
  EXPECT_THROW(llama3ScaledPeriods(15, 10000.0f, std::nullopt), std::invalid_argument);
}

TEST(LlamaTTSConfiguration, WavelengthsAtTheBandEdgesAreNeitherScaledNorSmoothed) {
  // Periods 1 and 2 (dims 4, base 4) have wavelengths 2π and 4π; old context 4π with low 1 and
  // high 2 puts the first on the high edge and the second on the low edge.
  const float fourPi = 6.283185f * 2;
  RopeScaling edges{{"factor", StringOrNumber::float_(8)},
                    {"low_freq_factor", StringOrNumber::int_(1)},
                    {"high_freq_factor", StringOrNumber::int_(2)},
                    {"original_max_position_embeddings", StringOrNumber::float_(fourPi)}};
  EXPECT_EQ(llama3ScaledPeriods(4, 4.0f, edges), (std::vector<float>{1.0f, 2.0f}));
  // Past the low edge the factor applies; between the edges the period is smoothed.
  edges.insert_or_assign("original_max_position_embeddings",
                         StringOrNumber::float_(fourPi * 0.75f));
  const auto p = llama3ScaledPeriods(4, 4.0f, edges);
  EXPECT_EQ(p[1], 16.0f);
  const float smooth = (fourPi * 0.75f / 6.283185f - 1) / (2 - 1);
  EXPECT_FLOAT_EQ(p[0], 1.0f / ((1 - smooth) / 8 + smooth));
}

TEST(LlamaTTSConfiguration, RefusesSizesTheNetworkCannotBeBuiltWith) {
  struct Case {
    const char* name;
    nlohmann::json edit;
    const char* key;
  } cases[] = {
      {"zero heads", {{"num_attention_heads", 0}}, "num_attention_heads"},
      {"heads not dividing", {{"num_attention_heads", 3}}, "num_attention_heads"},
      {"odd head_dim", {{"head_dim", 15}}, "head_dim"},
      {"zero head_dim", {{"head_dim", 0}}, "head_dim"},
      {"zero vocabulary", {{"vocab_size", 0}}, "vocab_size"},
      {"kv not dividing", {{"num_key_value_heads", 3}}, "num_key_value_heads"},
      {"zero kv", {{"num_key_value_heads", 0}}, "num_key_value_heads"},
      {"zero width", {{"hidden_size", 0}}, "hidden_size"},
      {"no layers", {{"num_hidden_layers", 0}}, "num_hidden_layers"},
      {"negative ffn", {{"intermediate_size", -4}}, "intermediate_size"},
      {"overflowing vocabulary", {{"vocab_size", 2000000000}}, "vocab_size"},
      {"overflowing ffn", {{"intermediate_size", 1 << 30}}, "intermediate_size"},
      {"zero theta", {{"rope_theta", 0}}, "rope_theta"},
  };
  for (const auto& c : cases) {
    auto json = llamaRequired();
    json.update(c.edit);
    const auto f = llamaDecodeFailure(json);
    EXPECT_TRUE(f.thrown) << c.name;
    EXPECT_EQ(f.kind, DecodingError::Kind::dataCorrupted) << c.name;
    EXPECT_EQ(f.path, c.key) << c.name;
  }
  // The memberwise form is checked when a network is built from it.
  LlamaTTSConfiguration bad(64, 2, 96, 4, 15, 1e-5f, 512, 2, std::nullopt, 10000.0f, false,
                            std::nullopt, true, false, false, 24000, std::nullopt);
  EXPECT_THROW(LlamaTTSModel{bad}, DecodingError);
}

TEST(LlamaTTSConfiguration, EncodesTheSeventeenKeysInOrder) {
  auto json = llamaRequired();
  json["head_dim"] = 16;
  json["rope_scaling"] = {{"factor", 8}, {"rope_type", "llama3"}};
  json["tokenizer_name"] = "tok";
  json["max_position_embeddings"] = 2048;
  json["quantization"] = {{"group_size", 32}, {"bits", 4}};
  // The table comes from the base configuration, which needs a model type.
  EXPECT_FALSE(LlamaTTSConfiguration::decode(json).perLayerQuantization);
  json["model_type"] = "llama";
  const auto c = LlamaTTSConfiguration::decode(json);
  ASSERT_TRUE(c.perLayerQuantization);
  const auto encoded = c.encode();
  std::vector<std::string> keys;
  for (const auto& [k, v] : encoded.items()) keys.push_back(k);
  std::vector<std::string> all;
  for (auto key : LlamaTTSConfiguration::allCodingKeys())
    all.push_back(LlamaTTSConfiguration::rawValue(key));
  EXPECT_EQ(all.size(), 17u);
  EXPECT_EQ(keys, all);
  EXPECT_EQ(encoded["rope_scaling"]["factor"], 8);
  EXPECT_EQ(LlamaTTSConfiguration::decode(nlohmann::json::parse(encoded.dump())).encode(), encoded);
  // Only the present optional keys, never the quantization.
  const auto plain = LlamaTTSConfiguration::decode(llamaRequired()).encode();
  for (const char* absent :
       {"head_dim", "rope_scaling", "tokenizer_name", "max_position_embeddings", "quantization"})
    EXPECT_FALSE(plain.contains(absent)) << absent;
  EXPECT_EQ(plain.size(), 13u);
}

TEST(LlamaTTSConfiguration, SanitizeDropsRotaryTablesAndATiedHead) {
  const Array x = tensor::zeros({2});
  const std::map<std::string, Array> raw = {
      {"model.embed_tokens.weight", x},
      {"lm_head.weight", x},
      {"model.layers.0.self_attn.rotary_emb.inv_freq", x},
      {"model.layers.1.self_attn.rotary_emb.inv_freq", x},
      {"model.layers.0.self_attn.q_proj.weight", x},
      {"model.layers.0.self_attn.q_proj.scales", x},
  };
  const auto keysOf = [](const std::map<std::string, Array>& w) {
    std::vector<std::string> k;
    for (const auto& [name, _] : w) k.push_back(name);
    return k;
  };
  auto tiedConfig = LlamaTTSConfiguration::decode(llamaRequired());
  auto untiedJson = llamaRequired();
  untiedJson["tie_word_embeddings"] = false;
  const LlamaTTSModel tied(tiedConfig);
  const LlamaTTSModel untied(LlamaTTSConfiguration::decode(untiedJson));
  EXPECT_EQ(keysOf(tied.sanitize(raw)),
            (std::vector<std::string>{"model.embed_tokens.weight",
                                      "model.layers.0.self_attn.q_proj.scales",
                                      "model.layers.0.self_attn.q_proj.weight"}));
  EXPECT_EQ(keysOf(untied.sanitize(raw)),
            (std::vector<std::string>{"lm_head.weight", "model.embed_tokens.weight",
                                      "model.layers.0.self_attn.q_proj.scales",
                                      "model.layers.0.self_attn.q_proj.weight"}));
}

TEST(LlamaTTSConfiguration, SafetensorsFolderReaderTakesExactExtensionsLaterNamesWinning) {
  const fs::path dir =
      fs::path(KESTRO_TEST_BINARY_DIR) / "llama_scratch" / ("reader-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "nested.safetensors");
  EXPECT_TRUE(loadSafetensorsWeights(dir).empty());
  const auto one = [](float v) { return Array(std::vector<float>{v}, {1}, Dtype::Float32); };
  tensor::save_safetensors((dir / "model-00002-of-00002.safetensors").string(),
                           {{"shared", one(2)}, {"second", one(20)}});
  tensor::save_safetensors((dir / "model-00001-of-00002.safetensors").string(),
                           {{"shared", one(1)}, {"first", one(10)}});
  tensor::save_safetensors((dir / "upper.SAFETENSORS").string(), {{"upper", one(3)}});
  tensor::save_safetensors((dir / "old.safetensors.bak").string(), {{"bak", one(4)}});
  const auto w = loadSafetensorsWeights(dir);
  std::vector<std::string> keys;
  for (const auto& [k, _] : w) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "second", "shared"}));
  EXPECT_EQ(w.at("shared").item<float>(), 2.0f);
  EXPECT_EQ(w.at("first").dtype(), Dtype::Float32);
  // A file that cannot be read fails the whole call.
  { std::ofstream(dir / "model-00003.safetensors") << "not a safetensors file"; }
  EXPECT_ANY_THROW(loadSafetensorsWeights(dir));
  EXPECT_ANY_THROW(loadSafetensorsWeights(dir / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
