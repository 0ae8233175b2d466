// The Breeze configuration: defaults, alternative keys, derived layer kinds, the quantization
// read and the sizes the networks refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Breeze/BreezeConfig.h"
#include "CorvaneTTS/tests/BreezeTestSupport.h"

namespace corvane {
namespace {

using nlohmann::json;

BreezeTTSConfig breezeDecode(const std::string& text) { return BreezeTTSConfig::decode(json::parse(text)); }

std::vector<int> breezeFullLayers(const BreezeTextEncoderConfig& c) {
  std::vector<int> full;
  for (std::size_t i = 0; i < c.layerTypes.size(); ++i)
    if (c.layerTypes[i] == "full_attention") full.push_back(static_cast<int>(i));
  return full;
}

TEST(BreezeConfig, OnlyTheBackboneGivesEveryDefault) {
  const auto c = BreezeTTSConfig::load(testing::breezeReference() / "minimal" / "config.json");
  EXPECT_EQ(c.modelType, "breeze");
  EXPECT_EQ(c.audioNumCodebooks, 16);
  EXPECT_EQ(c.audioVocabSize, 2051);
  EXPECT_EQ(c.audioEmbedSize, 1024);  // the backbone's width, not 2048
  EXPECT_EQ(c.textVocabSize, 262158);
  EXPECT_EQ(c.audioTokenID, 262144);
  EXPECT_EQ(c.audioEOSTokenID, 262145);
  EXPECT_EQ(c.codebookPadTokenID, 2050);
  EXPECT_EQ(c.codebookEOSTokenID, 0);
  EXPECT_TRUE(c.tieCodebooksEmbeddings);
  EXPECT_EQ(c.codecConfig.samplingRate, 24000);
  EXPECT_EQ(c.codecConfig.codebookSize, 2048);
  EXPECT_EQ(c.backboneConfig.hiddenSize, 1024);
  EXPECT_EQ(c.backboneConfig.numHiddenLayers, 28);
  EXPECT_FLOAT_EQ(c.backboneConfig.ropeTheta, 500000.0f);
  EXPECT_EQ(c.depthDecoderConfig.numCodebooks, 16);
  EXPECT_EQ(c.depthDecoderConfig.hiddenSize, 1024);
  EXPECT_EQ(c.depthDecoderConfig.maxPositionEmbeddings, 33);
  EXPECT_EQ(c.textEncoderConfig.hiddenSize, 2304);
  EXPECT_EQ(c.textEncoderConfig.slidingWindow, 4096);
  EXPECT_FLOAT_EQ(c.textEncoderConfig.rmsNormEps, 1e-6f);
  EXPECT_EQ(breezeFullLayers(c.textEncoderConfig), (std::vector<int>{5, 11, 17, 23}));
  EXPECT_EQ(c.textEncoderConfig.layerTypes.size(), 26u);
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.perLayerQuantization);
}

TEST(BreezeConfig, AlternativeKeysAreReadOnlyWhenTheFirstIsAbsent) {
  const std::string b = R"("backbone_config": {"hidden_size": 64})";
  struct Case {
    std::string body;
    int codebooks, vocabulary, rate;
  } cases[] = {
      {b, 16, 2051, 24000},
      {b + R"(, "audio_num_codebooks": 8, "num_codebooks": 32)", 8, 2051, 24000},
      {b + R"(, "num_codebooks": 32)", 32, 2051, 24000},
      {b + R"(, "audio_vocab_size": 100, "vocab_size": 300)", 16, 100, 24000},
      {b + R"(, "vocab_size": 300)", 16, 300, 24000},
      {b + R"(, "codec_config": {"sampling_rate": 16000, "output_sample_rate": 44100})", 16, 2051,
       16000},
      {b + R"(, "codec_config": {"output_sample_rate": 44100})", 16, 2051, 44100},
      {b + R"(, "audio_num_codebooks": null, "num_codebooks": 12)", 12, 2051, 24000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto config = breezeDecode("{" + c.body + "}");
    EXPECT_EQ(config.audioNumCodebooks, c.codebooks);
    EXPECT_EQ(config.audioVocabSize, c.vocabulary);
    EXPECT_EQ(config.codecConfig.samplingRate, c.rate);
  }
  EXPECT_EQ(breezeDecode(R"({"backbone_config": {}, "codebook_eos_token_id": null})")
                .codebookEOSTokenID,
            0);
  EXPECT_EQ(breezeDecode(R"({"backbone_config": {}, "audio_embed_size": 512})").audioEmbedSize,
            512);
}

TEST(BreezeConfig, LayerKindsComeFromThePattern) {
  struct Case {
    std::string body;
    std::vector<int> full;
    std::size_t count;
  } cases[] = {
      {R"({"num_hidden_layers": 8, "_sliding_window_pattern": 4})", {3, 7}, 8},
      {R"({"num_hidden_layers": 8, "sliding_window_pattern": 2, "_sliding_window_pattern": 4})",
       {1, 3, 5, 7}, 8},
      {R"({"num_hidden_layers": 12})", {5, 11}, 12},
      {R"({"num_hidden_layers": 4, "sliding_window_pattern": 0})", {}, 4},
      {R"({"num_hidden_layers": 3, "sliding_window_pattern": 1})", {0, 1, 2}, 3},
      {R"({"num_hidden_layers": 3, "sliding_window_pattern": -1})", {0, 1, 2}, 3},
      {R"({"num_hidden_layers": 0})", {}, 0},
      {R"({"num_hidden_layers": 5, "layer_types": ["full_attention", "sliding_attention",
          "full_attention"]})", {0, 2}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto t = BreezeTextEncoderConfig::decode(json::parse(c.body));
    EXPECT_EQ(breezeFullLayers(t), c.full);
    EXPECT_EQ(t.layerTypes.size(), c.count);
  }
  EXPECT_THROW(BreezeTextEncoderConfig::decode(json::parse(R"({"num_hidden_layers": -1})")),
               DecodingError);
}

TEST(BreezeConfig, DecodingFailuresNameTheKey) {
  struct Case {
    std::string text;
    DecodingError::Kind kind;
    std::string path;
  } cases[] = {
      {R"({})", DecodingError::Kind::keyNotFound, ""},
      {R"({"backbone_config": null})", DecodingError::Kind::valueNotFound, "backbone_config"},
      {R"({"backbone_config": {"hidden_size": "wide"}})", DecodingError::Kind::typeMismatch,
       "backbone_config.hidden_size"},
      {R"({"backbone_config": {}, "num_codebooks": "many"})", DecodingError::Kind::typeMismatch,
       "num_codebooks"},
      {R"({"backbone_config": {}, "text_encoder_config": {"layer_types": "full_attention"}})",
       DecodingError::Kind::typeMismatch, "text_encoder_config.layer_types"},
      {R"({"backbone_config": {}, "codec_config": {"output_sample_rate": 1.5}})",
       DecodingError::Kind::typeMismatch, "codec_config.output_sample_rate"},
      {R"({"backbone_config": {}, "depth_decoder_config": []})",
       DecodingError::Kind::typeMismatch, "depth_decoder_config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      breezeDecode(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.codingPath(), c.path) << e.what();
      const std::string named = c.path.empty() ? "backbone_config" : c.path;
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
  }
}

TEST(BreezeConfig, QuantizationIsReadFailureTolerantly) {
  // The quantization read is a BaseConfiguration's, which needs "model_type".
  EXPECT_FALSE(breezeDecode(R"({"backbone_config": {}, "quantization": {"group_size": 32,
      "bits": 4}})").quantization);
  const auto q = breezeDecode(R"({"model_type": "breeze", "backbone_config": {"hidden_size": 64},
      "quantization": {"group_size": 32, "bits": 4, "lm_head": {"group_size": 64, "bits": 8},
                       "depth_decoder.model.layers.0.mlp.gate_proj": false}})");
  ASSERT_TRUE(q.quantization);
  EXPECT_EQ(q.quantization->groupSize, 32);
  ASSERT_TRUE(q.perLayerQuantization);
  EXPECT_EQ(q.perLayerQuantization->quantizationFor("lm_head")->bits, 8);
  EXPECT_FALSE(q.perLayerQuantization->quantizationFor("depth_decoder.model.layers.0.mlp.gate_proj"));
  const auto broken = breezeDecode(R"({"model_type": "breeze", "backbone_config": {"hidden_size": 64},
      "audio_num_codebooks": 8, "quantization": {"bits": "four"}})");
  EXPECT_FALSE(broken.quantization);
  EXPECT_FALSE(broken.perLayerQuantization);
  EXPECT_EQ(broken.audioNumCodebooks, 8);
  EXPECT_EQ(broken.backboneConfig.hiddenSize, 64);
}

TEST(BreezeConfig, BackboneAndDepthRecordsEncodeInDeclarationOrder) {
  BreezeBackboneConfig b;
  std::vector<std::string> keys;
  const auto defaults = b.encode();
  for (const auto& [k, v] : defaults.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model_type", "vocab_size", "hidden_size",
                                            "intermediate_size", "num_hidden_layers",
                                            "num_attention_heads", "num_key_value_heads",
                                            "head_dim", "rms_norm_eps", "max_position_embeddings",
                                            "rope_theta"}));
  b = BreezeBackboneConfig::decode(json::parse(
      R"({"hidden_size": 96, "rope_scaling": {"type": "linear", "factor": 2.0}})"));
  const auto encoded = b.encode();
  EXPECT_EQ(encoded["hidden_size"], 96);
  EXPECT_EQ(encoded["rope_scaling"]["type"], "linear");
  const auto again = BreezeBackboneConfig::decode(json::parse(encoded.dump()));
  EXPECT_FLOAT_EQ(linearRopeScale(again.ropeScaling), 0.5f);
  BreezeDepthDecoderConfig d;
  d.numCodebooks = 8;
  const auto depth = d.encode();
  EXPECT_EQ(depth.begin().key(), "vocab_size");
  EXPECT_FALSE(depth.contains("rope_scaling"));
  EXPECT_EQ(BreezeDepthDecoderConfig::decode(json::parse(depth.dump())).numCodebooks, 8);
}

TEST(BreezeConfig, ValidationRefusesWhatTheNetworksCannotHold) {
  const auto base = BreezeTTSConfig::load(testing::breezeReference() / "base" / "config.json");
  EXPECT_NO_THROW(base.validate());
  struct Case {
    std::function<void(BreezeTTSConfig&)> edit;
    std::string message;
  } cases[] = {
      {[](auto& c) { c.audioNumCodebooks = 0; }, "audio_num_codebooks must be positive"},
      {[](auto& c) { c.backboneConfig.numHiddenLayers = -1; },
       "backbone_config.num_hidden_layers must not be negative"},
      {[](auto& c) { c.backboneConfig.numKeyValueHeads = 3; },
       "backbone_config.num_key_value_heads must divide"},
      {[](auto& c) { c.backboneConfig.headDim = 15; }, "backbone_config.head_dim must be even"},
      {[](auto& c) { c.depthDecoderConfig.numCodebooks = 3; },
       "depth_decoder_config.num_codebooks (3) must be at least audio_num_codebooks (4)"},
      {[](auto& c) { c.depthDecoderConfig.vocabSize = 60; },
       "depth_decoder_config.vocab_size (60) must be at least audio_vocab_size (67)"},
      {[](auto& c) { c.depthDecoderConfig.backboneHiddenSize = 32; },
       "depth_decoder_config.backbone_hidden_size (32) must equal backbone_config.hidden_size "
       "(64)"},
      {[](auto& c) { c.textEncoderConfig.layerTypes[1] = "local_attention"; },
       "unknown layer kind \"local_attention\""},
      {[](auto& c) { c.textEncoderConfig.layerTypes.pop_back(); },
       "text_encoder_config.layer_types has 3 entries for 4 layers"},
      {[](auto& c) { c.textEncoderConfig.slidingWindow = 0; },
       "text_encoder_config.sliding_window must be at least 1"},
      {[](auto& c) { c.textVocabSize = 1 << 30; }, "text_vocab_size gives a weight too large"},
      {[](auto& c) { c.backboneConfig.rmsNormEps = NAN; },
       "backbone_config.rms_norm_eps must be finite"},
      {[](auto& c) {
         c.quantization = BaseConfiguration::Quantization{};
         c.quantization->bits = 0;
       },
       "quantization bits must be between 1 and 8"},
      {[](auto& c) { c.codebookEOSTokenID = 67; }, "codebook_eos_token_id must be a code"},
      {[](auto& c) {
         c.backboneConfig.ropeScaling = RopeScaling{{"type", StringOrNumber::string("linear")},
                                                    {"factor", StringOrNumber::string("x")}};
       },
       "ropeScaling.factor must be a float"},
  };
  for (const auto& c : cases) {
    auto config = base;
    c.edit(config);
    const std::string message = testing::thrown([&] { config.validate(); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace corvane
