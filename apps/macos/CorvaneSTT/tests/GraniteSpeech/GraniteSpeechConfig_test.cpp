// Granite Speech's configuration records: lenient decoding, flat sections, the rotary rules,
// encoding and the checks run before a model is built.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kData = fs::path(KESTRO_TEST_DATA_DIR) / "granite_speech";

json file(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

GraniteSpeechModelConfig decoded(const std::string& text) {
  return GraniteSpeechModelConfig::decode(json::parse(text));
}

TEST(GraniteSpeechConfig, AnEmptyObjectTakesEveryDefault) {
  const GraniteSpeechModelConfig c = decoded("{}");
  EXPECT_EQ(c.modelType, "granite_speech");
  const GraniteSpeechEncoderConfig& e = c.encoderConfig;
  EXPECT_EQ(std::vector<int64_t>({e.inputDim, e.numLayers, e.hiddenDim, e.feedforwardMult,
                                  e.numHeads, e.dimHead, e.outputDim, e.contextSize, e.maxPosEmb,
                                  e.convKernelSize, e.convExpansionFactor}),
            std::vector<int64_t>({160, 10, 1024, 4, 8, 128, 42, 200, 512, 15, 2}));
  EXPECT_FLOAT_EQ(e.dropout, 0.1f);
  EXPECT_TRUE(e.catHiddenLayers.empty());
  const GraniteSpeechProjectorConfig& p = c.projectorConfig;
  EXPECT_EQ(
      std::vector<int64_t>({p.hiddenSize, p.numHiddenLayers, p.numAttentionHeads,
                            p.intermediateSize, p.encoderHiddenSize, p.crossAttentionFrequency}),
      std::vector<int64_t>({1024, 2, 16, 4096, 1024, 1}));
  EXPECT_EQ(p.hiddenAct, "gelu");
  EXPECT_FLOAT_EQ(p.layerNormEps, 1e-12f);
  const GraniteSpeechTextConfig& t = c.textConfig;
  EXPECT_EQ(t.modelType, "granite");
  EXPECT_EQ(
      std::vector<int64_t>({t.vocabSize, t.hiddenSize, t.intermediateSize, t.numHiddenLayers,
                            t.numAttentionHeads, t.numKeyValueHeads, t.maxPositionEmbeddings}),
      std::vector<int64_t>({100353, 2048, 4096, 40, 16, 4, 4096}));
  EXPECT_EQ(t.hiddenAct, "silu");
  EXPECT_FLOAT_EQ(t.rmsNormEps, 1e-5f);
  EXPECT_FLOAT_EQ(t.ropeTheta, 10000.0f);
  EXPECT_FALSE(t.ropeScaling);
  EXPECT_FLOAT_EQ(t.attentionMultiplier, 1.0f / 128);
  EXPECT_FLOAT_EQ(t.embeddingMultiplier, 12.0f);
  EXPECT_FLOAT_EQ(t.residualMultiplier, 0.22f);
  EXPECT_FLOAT_EQ(t.logitsScaling, 8.0f);
  EXPECT_FALSE(t.attentionBias || t.mlpBias || t.tieWordEmbeddings);
  EXPECT_EQ(c.audioTokenIndex, 100352);
  EXPECT_EQ(c.downsampleRate, 5);
  EXPECT_EQ(c.windowSize, 15);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_FALSE(c.isPlus());
  // The defaults describe a buildable model.
  EXPECT_NO_THROW(c.validate());
  // Null is a missing value.
  EXPECT_EQ(decoded(R"({"num_layers": null, "encoder_config": null, "rope_theta": null})"), c);
}

TEST(GraniteSpeechConfig, NestedAndFlatFixtureFilesDecode) {
  const GraniteSpeechModelConfig nested =
      GraniteSpeechModelConfig::decode(file(kData / "model" / "config.json"));
  EXPECT_EQ(nested.encoderConfig.hiddenDim, 64);
  EXPECT_EQ(nested.encoderConfig.contextSize, 8);
  EXPECT_EQ(nested.projectorConfig.encoderHiddenSize, 64);
  EXPECT_EQ(nested.textConfig.vocabSize, 300);
  EXPECT_EQ(nested.textConfig.modelType, "granite");
  EXPECT_FALSE(nested.isPlus());
  EXPECT_NO_THROW(nested.validate());

  const GraniteSpeechModelConfig flat =
      GraniteSpeechModelConfig::decode(file(kData / "plus" / "config.json"));
  EXPECT_TRUE(flat.isPlus());
  EXPECT_EQ(flat.encoderConfig.catHiddenLayers, std::vector<int>({0, 1}));
  EXPECT_EQ(flat.encoderConfig.outputWidth(), 192);
  EXPECT_EQ(flat.projectorConfig.encoderHiddenSize, 192);
  EXPECT_EQ(flat.textConfig.hiddenSize, 64);
  // A flat text record reads the file's own model type.
  EXPECT_EQ(flat.textConfig.modelType, "granite_speech_plus");
  EXPECT_NO_THROW(flat.validate());

  EXPECT_EQ(decoded(R"({"num_layers": 16})").encoderConfig.numLayers, 16);
  EXPECT_EQ(
      decoded(R"({"encoder_config": {"num_layers": 3}, "num_layers": 16})").encoderConfig.numLayers,
      3);
}

TEST(GraniteSpeechConfig, RotaryScalingRules) {
  struct Case {
    const char* text;
    std::optional<std::string> type;
    float factor;
    float theta;
  };
  const Case cases[] = {
      {R"({"rope_scaling": {"type": "yarn", "factor": 4}})", "yarn", 4, 10000},
      {R"({"rope_parameters": {"rope_type": "yarn", "factor": 2},
           "rope_scaling": {"rope_type": "linear", "factor": 3}})",
       "yarn", 2, 10000},
      {R"({"rope_parameters": null, "rope_scaling": {"rope_type": "linear", "factor": 3}})",
       "linear", 3, 10000},
      // A nested record of type "default" is kept; only the flat rule filters.
      {R"({"rope_scaling": {"rope_type": "default"}})", "default", 1, 10000},
      {R"({"rope_type": "linear", "factor": 2})", "linear", 2, 10000},
      {R"({"rope_type": "default", "factor": 2})", std::nullopt, 0, 10000},
      {R"({"factor": 2})", std::nullopt, 0, 10000},
      {R"({"rope_type": "Default"})", "Default", 1, 10000},
      {R"({"rope_type": "linear", "type": "yarn"})", "linear", 1, 10000},
      {R"({"rope_scaling": {"type": "yarn", "rope_theta": 500000}})", "yarn", 1, 500000},
      {R"({"rope_theta": 20000, "rope_scaling": {"type": "yarn", "rope_theta": 500000}})", "yarn",
       1, 20000},
      // A value that is not an object falls through to the next rule.
      {R"({"rope_parameters": 5, "rope_scaling": {"type": "yarn"}})", "yarn", 1, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const GraniteSpeechTextConfig t = GraniteSpeechTextConfig::decode(json::parse(c.text));
    EXPECT_FLOAT_EQ(t.ropeTheta, c.theta);
    ASSERT_EQ(t.ropeScaling.has_value(), c.type.has_value());
    if (!c.type) continue;
    EXPECT_EQ(t.ropeScaling->ropeType, *c.type);
    EXPECT_FLOAT_EQ(t.ropeScaling->factor, c.factor);
  }
  const GraniteSpeechRoPEConfig y =
      *GraniteSpeechTextConfig::decode(
           json::parse(R"({"rope_scaling": {"type": "yarn", "factor": 4}})"))
           .ropeScaling;
  EXPECT_EQ(y.originalMaxPositionEmbeddings, 4096);
  EXPECT_FLOAT_EQ(y.betaFast, 32);
  EXPECT_FLOAT_EQ(y.betaSlow, 1);
  EXPECT_FLOAT_EQ(y.mscale, 1);
  EXPECT_FLOAT_EQ(y.mscaleAllDim, 0);
  EXPECT_FALSE(y.ropeTheta);
}

TEST(GraniteSpeechConfig, PlusVariantAndQuantization) {
  EXPECT_TRUE(decoded(R"({"cat_hidden_layers": [3, 6]})").isPlus());
  EXPECT_TRUE(decoded(R"({"model_type": "granite_speech_plus"})").isPlus());
  EXPECT_FALSE(decoded(R"({"model_type": "granite_speech_plus "})").isPlus());
  // Concatenated widths count the distinct indices that name a state.
  const auto width = [](const char* layers) {
    return decoded(std::string(R"({"hidden_dim": 10, "num_layers": 10, "cat_hidden_layers": )") +
                   layers + "}")
        .encoderConfig.outputWidth();
  };
  EXPECT_EQ(width("[]"), 10);
  EXPECT_EQ(width("[0, 5]"), 30);
  EXPECT_EQ(width("[10]"), 20);
  EXPECT_EQ(width("[5, 5]"), 20);
  EXPECT_EQ(width("[-1, 11]"), 10);

  const GraniteSpeechModelConfig q =
      decoded(R"({"model_type": "granite_speech", "quantization": {"group_size": 32, "bits": 4,
      "language_model.lm_head": false}})");
  ASSERT_TRUE(q.perLayerQuantization);
  EXPECT_FALSE(q.perLayerQuantization->quantizationFor("language_model.lm_head"));
  EXPECT_EQ(
      q.perLayerQuantization->quantizationFor("language_model.model.layers.0.mlp.up_proj")->bits,
      4);
  // An unreadable quantization section leaves the rest intact.
  const GraniteSpeechModelConfig broken =
      decoded(R"({"quantization": {"bits": "four"}, "window_size": 10})");
  EXPECT_FALSE(broken.perLayerQuantization);
  EXPECT_EQ(broken.windowSize, 10);
}

TEST(GraniteSpeechConfig, MistypedValuesFailTheDecode) {
  for (const char* text :
       {R"({"num_layers": "16"})", R"({"encoder_config": 5})", R"({"projector_config": []})",
        R"({"text_config": {"hidden_size": 2.5}})", R"({"cat_hidden_layers": [1, "2"]})",
        R"({"rope_scaling": {"factor": "4"}})", R"({"tie_word_embeddings": 1})",
        R"({"model_type": 3})", R"([])"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decoded(text), DecodingError);
  }
}

TEST(GraniteSpeechConfig, EncodingWritesEveryFieldAndRoundTrips) {
  const GraniteSpeechModelConfig c =
      GraniteSpeechModelConfig::decode(file(kData / "plus" / "config.json"));
  const nlohmann::ordered_json j = c.encode();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>({"model_type", "encoder_config", "projector_config",
                                            "text_config", "audio_token_index", "downsample_rate",
                                            "window_size"}));
  EXPECT_EQ(j["encoder_config"].size(), 13u);
  EXPECT_EQ(j["projector_config"].size(), 8u);
  EXPECT_FALSE(j["text_config"].contains("rope_scaling"));
  EXPECT_EQ(GraniteSpeechModelConfig::decode(json::parse(j.dump())), c);

  const GraniteSpeechTextConfig yarn = GraniteSpeechTextConfig::decode(
      json::parse(R"({"rope_parameters": {"type": "yarn", "factor": 4}})"));
  const nlohmann::ordered_json t = yarn.encode();
  EXPECT_FALSE(t.contains("rope_parameters"));
  EXPECT_EQ(t["rope_scaling"]["rope_type"], "yarn");
  EXPECT_FALSE(t["rope_scaling"].contains("type"));
  EXPECT_FALSE(t["rope_scaling"].contains("rope_theta"));
  EXPECT_EQ(t.size(), 19u);
  EXPECT_EQ(GraniteSpeechTextConfig::decode(json::parse(t.dump())), yarn);
  GraniteSpeechRoPEConfig withTheta;
  withTheta.ropeTheta = 5.0f;
  EXPECT_EQ(withTheta.encode()["rope_theta"], 5.0f);
}

TEST(GraniteSpeechConfig, ValidationRefusesWhatCannotBeBuiltNamingTheKey) {
  const json base = file(kData / "model" / "config.json");
  const std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
      {[](json& j) { j["encoder_config"]["context_size"] = 0; }, "encoder_config.context_size"},
      {[](json& j) { j["encoder_config"]["max_pos_emb"] = 6; }, "encoder_config.max_pos_emb"},
      {[](json& j) { j["encoder_config"]["hidden_dim"] = 0; }, "encoder_config.hidden_dim"},
      {[](json& j) { j["encoder_config"]["num_heads"] = -2; }, "encoder_config.num_heads"},
      {[](json& j) { j["encoder_config"]["dim_head"] = int64_t{1} << 40; },
       "encoder_config.dim_head"},
      {[](json& j) { j["encoder_config"]["num_layers"] = 1000; }, "encoder_config.num_layers"},
      {[](json& j) { j["encoder_config"]["conv_kernel_size"] = 0; },
       "encoder_config.conv_kernel_size"},
      {[](json& j) {
         j["encoder_config"]["hidden_dim"] = 60000;
         j["encoder_config"]["feedforward_mult"] = 60;
       },
       "encoder_config.feedforward_mult"},
      {[](json& j) { j["projector_config"]["num_attention_heads"] = 0; },
       "projector_config.num_attention_heads"},
      {[](json& j) { j["projector_config"]["num_attention_heads"] = 5; },
       "projector_config.num_attention_heads"},
      {[](json& j) { j["projector_config"]["encoder_hidden_size"] = 128; },
       "projector_config.encoder_hidden_size"},
      {[](json& j) { j["text_config"]["num_attention_heads"] = 3; },
       "text_config.num_attention_heads"},
      {[](json& j) { j["text_config"]["num_key_value_heads"] = 3; },
       "text_config.num_key_value_heads"},
      {[](json& j) { j["text_config"]["num_key_value_heads"] = 0; },
       "text_config.num_key_value_heads"},
      {[](json& j) { j["text_config"]["vocab_size"] = 0; }, "text_config.vocab_size"},
      {[](json& j) { j["text_config"]["rope_theta"] = -1; }, "text_config.rope_theta"},
      {[](json& j) {
         j["text_config"]["rope_scaling"] = {{"type", "yarn"}, {"factor", 0}};
       },
       "text_config.rope_scaling.factor"},
      {[](json& j) {
         j["text_config"]["rope_scaling"] = {{"type", "yarn"},
                                             {"original_max_position_embeddings", 0}};
       },
       "text_config.rope_scaling.original_max_position_embeddings"},
      {[](json& j) { j["downsample_rate"] = 0; }, "downsample_rate"},
      {[](json& j) { j["window_size"] = 4; }, "window_size"},
      {[](json& j) { j["audio_token_index"] = 300; }, "audio_token_index"},
      {[](json& j) { j["audio_token_index"] = -1; }, "audio_token_index"},
  };
  for (const auto& [edit, key] : cases) {
    SCOPED_TRACE(key);
    json j = base;
    edit(j);
    const GraniteSpeechModelConfig c = GraniteSpeechModelConfig::decode(j);
    try {
      c.validate();
      ADD_FAILURE() << "accepted";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
      EXPECT_NE(std::string(e.what()).find(key + " "), std::string::npos) << e.what();
    }
  }
  // A non-YaRN record is never used for frequencies, so its factor is not checked; the position
  // table may stop exactly at contextSize - 1.
  json fine = base;
  fine["text_config"]["rope_scaling"] = {{"type", "linear"}, {"factor", 0}};
  fine["encoder_config"]["max_pos_emb"] = 7;
  EXPECT_NO_THROW(GraniteSpeechModelConfig::decode(fine).validate());
}

}  // namespace
}  // namespace corvane
