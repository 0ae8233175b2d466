// GLM-ASR's configuration records: defaults, alias keys, layer types, the strict list of stop
// ids, null values, the free-form rope scaling, the forgiving quantization section, the round
// trip and the sizes validate() refuses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/GLMASR/GLMASRConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

using nlohmann::json;

GLMASRModelConfig glmASRDecoded(const std::string& text) {
  return GLMASRModelConfig::decode(json::parse(text));
}

TEST(GLMASRConfig, EmptyObjectTakesTheDefaults) {
  const GLMASRModelConfig c = glmASRDecoded("{}");
  EXPECT_EQ(c.whisperConfig.modelType, "whisper");
  EXPECT_EQ(c.whisperConfig.dModel, 1280);
  EXPECT_EQ(c.whisperConfig.encoderLayers, 32);
  EXPECT_EQ(c.whisperConfig.encoderAttentionHeads, 20);
  EXPECT_EQ(c.whisperConfig.numMelBins, 128);
  EXPECT_EQ(c.whisperConfig.maxSourcePositions, 1500);
  EXPECT_TRUE(c.whisperConfig.ropeTraditional);
  EXPECT_EQ(c.lmConfig.vocabSize, 59264);
  EXPECT_EQ(c.lmConfig.hiddenSize, 2048);
  EXPECT_EQ(c.lmConfig.numHiddenLayers, 28);
  EXPECT_EQ(c.lmConfig.numAttentionHeads, 16);
  EXPECT_EQ(c.lmConfig.numKeyValueHeads, 4);
  EXPECT_FLOAT_EQ(c.lmConfig.rmsNormEps, 1e-5f);
  EXPECT_FLOAT_EQ(c.lmConfig.ropeTheta, 10000.0f);
  EXPECT_EQ(c.lmConfig.eosTokenId, (std::vector<int>{59246, 59253, 59255}));
  EXPECT_EQ(c.lmConfig.layerTypes, std::vector<std::string>(28, "full_attention"));
  EXPECT_FALSE(c.lmConfig.headDim);
  EXPECT_EQ(c.mergeFactor, 4);
  EXPECT_TRUE(c.useRope);
  EXPECT_EQ(c.maxWhisperLength, 1500);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_NO_THROW(c.validate());
  EXPECT_EQ(glmASRDecoded(R"({"whisper_config": {}})").whisperConfig.modelType, "glmasr_encoder");
}

TEST(GLMASRConfig, AliasKeysNullsAndLists) {
  EXPECT_EQ(glmASRDecoded(R"({"whisper_config": {"hidden_size": 1024, "d_model": 768}})").whisperConfig.dModel, 1024);
  EXPECT_EQ(glmASRDecoded(R"({"whisper_config": {"d_model": 768}})").whisperConfig.dModel, 768);
  EXPECT_EQ(glmASRDecoded(R"({"whisper_config": {"hidden_size": null, "d_model": 768}})").whisperConfig.dModel, 768);
  EXPECT_EQ(glmASRDecoded(R"({"whisper_config": {"encoder_layers": 3}})").whisperConfig.encoderLayers, 3);
  EXPECT_EQ(glmASRDecoded(R"({"whisper_config": {"max_source_positions": 10, "max_position_embeddings": 20}})")
                .whisperConfig.maxSourcePositions,
            20);
  EXPECT_EQ(glmASRDecoded(R"({"lm_config": {"num_hidden_layers": 4}})").lmConfig.layerTypes,
            std::vector<std::string>(4, "full_attention"));
  EXPECT_THROW(glmASRDecoded(R"({"lm_config": {"eos_token_id": 2}})"), DecodingError);
  EXPECT_EQ(glmASRDecoded(R"({"lm_config": {"eos_token_id": [2]}})").lmConfig.eosTokenId, std::vector<int>{2});
  EXPECT_TRUE(glmASRDecoded(R"({"whisper_config": {"rope_traditional": null}})").whisperConfig.ropeTraditional);
  EXPECT_FALSE(glmASRDecoded(R"({"lm_config": {"rope_traditional": null}})").lmConfig.ropeTraditional);
  EXPECT_THROW(glmASRDecoded(R"({"use_rope": "yes"})"), DecodingError);
  EXPECT_THROW(glmASRDecoded(R"({"whisper_config": {"d_model": "x"}})"), DecodingError);
}

TEST(GLMASRConfig, RopeScalingAndRoundTrip) {
  const GLMASRModelConfig c =
      glmASRDecoded(R"({"lm_config": {"rope_scaling": {"type": "linear", "factor": 2.5}, "head_dim": 64,
                                    "sliding_window": 4}})");
  ASSERT_TRUE(c.lmConfig.ropeScaling);
  EXPECT_EQ(c.lmConfig.ropeScaling->at("type"), AnyCodable(std::string("linear")));
  EXPECT_EQ(c.lmConfig.ropeScaling->at("factor"), AnyCodable(2.5));
  const auto written = c.encode();
  EXPECT_EQ(json::parse(written.dump())["lm_config"]["rope_scaling"], json::parse(R"({"factor": 2.5, "type": "linear"})"));
  EXPECT_FALSE(written["whisper_config"].contains("hidden_size"));
  EXPECT_TRUE(written["whisper_config"].contains("d_model"));
  EXPECT_FALSE(written.contains("quantization"));
  EXPECT_EQ(GLMASRModelConfig::decode(json::parse(written.dump())), c);
  const auto plain = glmASRDecoded("{}").encode()["lm_config"];
  for (const char* key : {"head_dim", "sliding_window", "rope_scaling"}) EXPECT_FALSE(plain.contains(key)) << key;
  EXPECT_EQ(plain.size(), 20u);
}

TEST(GLMASRConfig, QuantizationSectionIsForgiving) {
  const auto q = glmASRDecoded(R"({"model_type": "glmasr", "quantization": {"group_size": 32, "bits": 4,
                                "model.layers.0.mlp.gate_proj": {"group_size": 64, "bits": 8}}})");
  ASSERT_TRUE(q.perLayerQuantization);
  EXPECT_EQ(q.perLayerQuantization->quantizationFor("model.layers.0.mlp.gate_proj")->bits, 8);
  EXPECT_EQ(q.perLayerQuantization->quantizationFor("lm_head")->bits, 4);
  EXPECT_FALSE(glmASRDecoded(R"({"quantization": {"group_size": 32, "bits": 4}})").perLayerQuantization);
  EXPECT_FALSE(glmASRDecoded(R"({"model_type": "glmasr", "quantization": {"bits": "four"}})").perLayerQuantization);
}

TEST(GLMASRConfig, ValidateRefusesSizesThatCannotRun) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"whisper_config": {"encoder_attention_heads": 0}})", "encoder_attention_heads"},
      {R"({"whisper_config": {"encoder_attention_heads": 3}})", "encoder_attention_heads"},
      {R"({"whisper_config": {"d_model": 1280, "encoder_attention_heads": 640}})", "d_model"},
      {R"({"whisper_config": {"d_model": 1280, "encoder_attention_heads": 128}})", "d_model"},
      {R"({"merge_factor": 0})", "merge_factor"},
      {R"({"merge_factor": 2000})", "merge_factor"},
      {R"({"max_whisper_length": 100})", "max_whisper_length"},
      {R"({"use_rope": false, "whisper_config": {"max_source_positions": 1000}})", "max_source_positions"},
      {R"({"lm_config": {"vocab_size": 0}})", "vocab_size"},
      {R"({"lm_config": {"num_attention_heads": 3}})", "num_attention_heads"},
      {R"({"lm_config": {"head_dim": 63}})", "head_dim"},
      {R"({"lm_config": {"num_key_value_heads": 3}})", "num_key_value_heads"},
      {R"({"lm_config": {"hidden_size": 1099511627776}})", "hidden_size"},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    try {
      glmASRDecoded(text).validate();
      ADD_FAILURE() << "accepted";
    } catch (const STTError& e) {
      EXPECT_NE(e.payload().find(key), std::string::npos) << e.payload();
    }
  }
  // An odd head width is fine with rotary positions off, and a given head_dim need not divide.
  EXPECT_NO_THROW(glmASRDecoded(R"({"use_rope": false, "whisper_config": {"d_model": 1280, "encoder_attention_heads": 128}})")
                      .validate());
  EXPECT_NO_THROW(glmASRDecoded(R"({"lm_config": {"num_attention_heads": 3, "num_key_value_heads": 1, "head_dim": 64}})").validate());
}

}  // namespace
}  // namespace corvane
