// LASR's two configuration records: defaults, fallbacks, the rotary keys and what the decoder
// refuses.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Lasr/LasrConfig.h"

namespace corvane {
namespace {

using nlohmann::json;

TEST(LasrConfig, AnEmptyDocumentIsTheReleasedModel) {
  const LasrCTCConfig c = LasrCTCConfig::decode(json::object());
  EXPECT_EQ(c, LasrCTCConfig{});
  EXPECT_EQ(c.vocabSize, 512);
  EXPECT_EQ(c.padTokenId, 0);
  EXPECT_EQ(c.modelType, "lasr");
  EXPECT_EQ(c.ctcLossReduction, "mean");
  EXPECT_TRUE(c.ctcZeroInfinity);
  EXPECT_EQ(c.initializerRange, 0.02f);
  const LasrEncoderConfig& e = c.encoderConfig;
  EXPECT_EQ(std::vector<int64_t>(
                {e.hiddenSize, e.numHiddenLayers, e.numAttentionHeads, e.numKeyValueHeads,
                 e.intermediateSize, e.convKernelSize, e.numMelBins, e.subsamplingConvChannels,
                 e.subsamplingConvKernelSize, e.subsamplingConvStride, e.maxPositionEmbeddings}),
            std::vector<int64_t>({512, 17, 8, 8, 2048, 32, 128, 256, 5, 2, 10000}));
  EXPECT_EQ(e.hiddenAct, "silu");
  EXPECT_FALSE(e.convolutionBias);
  EXPECT_FALSE(e.attentionBias);
  EXPECT_EQ(std::vector<float>({e.dropout, e.attentionDropout, e.activationDropout, e.layerNormEps,
                                e.batchNormMomentum, e.ropeTheta}),
            std::vector<float>({0.1f, 0.1f, 0.1f, 1e-6f, 0.01f, 10000.0f}));
  EXPECT_EQ(e.ropeType, "default");
  EXPECT_EQ(e.convResidualWeights, (std::vector<float>{2.0f, 1.0f}));
  EXPECT_EQ(e.feedForwardResidualWeights, (std::vector<float>{1.5f, 0.5f}));
  EXPECT_EQ(e.headDim(), 64);
  // Nulls are absent values.
  EXPECT_EQ(LasrCTCConfig::decode(json::parse(R"({"vocab_size": null, "encoder_config": null,
      "ctc_zero_infinity": null, "pad_token_id": null})")),
            LasrCTCConfig{});
  EXPECT_EQ(LasrEncoderConfig::decode(json::parse(
                R"({"conv_residual_weights": null, "feed_forward_residual_weights": null})")),
            LasrEncoderConfig{});
}

TEST(LasrConfig, EveryKeyOfTheFixtureIsRead) {
  std::ifstream in(std::string(KESTRO_TEST_DATA_DIR) + "/lasr/model/config.json");
  const LasrCTCConfig c = LasrCTCConfig::decode(json::parse(in));
  const LasrEncoderConfig want{64,
                               2,
                               4,
                               2,
                               128,
                               "silu",
                               8,
                               false,
                               32,
                               32,
                               5,
                               2,
                               0.1f,
                               0.1f,
                               0.1f,
                               1e-6f,
                               0.01f,
                               10000,
                               true,
                               10000,
                               "default",
                               {2.0f, 1.0f, 7.0f},
                               {1.25f, 0.5f}};
  EXPECT_EQ(c.encoderConfig, want);
  EXPECT_EQ(c, (LasrCTCConfig{32, want, "mean", true, 1, 0.02f, "lasr_ctc"}));
}

TEST(LasrConfig, FallbacksAndTheRotaryKeys) {
  struct Case {
    const char* encoder;
    int64_t kvHeads;
    float theta;
    std::string type;
  };
  const Case cases[] = {
      {R"({"num_attention_heads": 4})", 4, 10000, "default"},
      {R"({"num_attention_heads": 4, "num_key_value_heads": 2})", 2, 10000, "default"},
      {R"({"rope_theta": 5000, "rope_parameters": {"rope_theta": 20000}})", 8, 20000, "default"},
      {R"({"rope_theta": 5000, "rope_type": "x", "rope_parameters": {}})", 8, 5000, "x"},
      {R"({"rope_parameters": {"rope_type": "linear", "factor": 2}})", 8, 10000, "linear"},
      {R"({"rope_theta": 5000, "rope_parameters": {"rope_theta": null}})", 8, 5000, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    const LasrEncoderConfig e =
        LasrCTCConfig::decode(json{{"encoder_config", json::parse(c.encoder)}}).encoderConfig;
    EXPECT_EQ(e.numKeyValueHeads, c.kvHeads);
    EXPECT_EQ(e.ropeTheta, c.theta);
    EXPECT_EQ(e.ropeType, c.type);
  }
  // Encoder keys at the top level are not the encoder's.
  EXPECT_EQ(LasrCTCConfig::decode(json::parse(R"({"hidden_size": 64})")).encoderConfig.hiddenSize,
            512);
}

TEST(LasrConfig, ValuesTheEncoderCannotTakeAreRefusedNamingTheKey) {
  struct Case {
    const char* document;
    const char* path;
  };
  const Case cases[] = {
      {R"({"encoder_config": {"rope_parameters": null}})", "encoder_config.rope_parameters"},
      {R"({"encoder_config": {"rope_parameters": 3}})", "encoder_config.rope_parameters"},
      {R"({"encoder_config": {"rope_parameters": {"rope_theta": "x"}}})",
       "encoder_config.rope_parameters.rope_theta"},
      {R"({"encoder_config": {"hidden_size": 0}})", "encoder_config.hidden_size"},
      {R"({"encoder_config": {"num_hidden_layers": -1}})", "encoder_config.num_hidden_layers"},
      {R"({"encoder_config": {"num_attention_heads": 0}})", "encoder_config.num_attention_heads"},
      {R"({"encoder_config": {"num_key_value_heads": 0}})", "encoder_config.num_key_value_heads"},
      {R"({"encoder_config": {"hidden_size": 100}})", "encoder_config.num_attention_heads"},
      {R"({"encoder_config": {"num_key_value_heads": 3}})", "encoder_config.num_key_value_heads"},
      {R"({"encoder_config": {"num_key_value_heads": 16}})", "encoder_config.num_key_value_heads"},
      {R"({"encoder_config": {"hidden_size": 24, "num_attention_heads": 8}})",
       "encoder_config.num_attention_heads"},
      {R"({"encoder_config": {"conv_kernel_size": 0}})", "encoder_config.conv_kernel_size"},
      {R"({"encoder_config": {"subsampling_conv_stride": 0}})",
       "encoder_config.subsampling_conv_stride"},
      {R"({"encoder_config": {"subsampling_conv_kernel_size": 0}})",
       "encoder_config.subsampling_conv_kernel_size"},
      {R"({"encoder_config": {"subsampling_conv_channels": 0}})",
       "encoder_config.subsampling_conv_channels"},
      {R"({"encoder_config": {"num_mel_bins": 0}})", "encoder_config.num_mel_bins"},
      {R"({"encoder_config": {"intermediate_size": 65536, "hidden_size": 8192}})",
       "encoder_config.intermediate_size"},
      {R"({"encoder_config": {"hidden_size": 16384, "num_attention_heads": 8}})",
       "encoder_config.subsampling_conv_kernel_size"},
      {R"({"encoder_config": {"rope_theta": 0}})", "encoder_config.rope_theta"},
      {R"({"encoder_config": {"rope_parameters": {"rope_theta": -1}}})",
       "encoder_config.rope_parameters.rope_theta"},
      {R"({"encoder_config": {"conv_residual_weights": [1.0]}})",
       "encoder_config.conv_residual_weights"},
      {R"({"encoder_config": {"feed_forward_residual_weights": []}})",
       "encoder_config.feed_forward_residual_weights"},
      {R"({"encoder_config": {"conv_residual_weights": [1, "a"]}})",
       "encoder_config.conv_residual_weights.1"},
      {R"({"encoder_config": {"attention_bias": 1}})", "encoder_config.attention_bias"},
      {R"({"encoder_config": {"hidden_act": 3}})", "encoder_config.hidden_act"},
      {R"({"encoder_config": []})", "encoder_config"},
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"vocab_size": 1048576, "encoder_config": {"hidden_size": 1024}})", "vocab_size"},
      {R"({"pad_token_id": 512})", "pad_token_id"},
      {R"({"pad_token_id": -1})", "pad_token_id"},
      {R"({"vocab_size": 4, "pad_token_id": 4})", "pad_token_id"},
      {R"({"ctc_zero_infinity": "yes"})", "ctc_zero_infinity"},
      {R"({"model_type": 1})", "model_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    try {
      LasrCTCConfig::decode(json::parse(c.document));
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path);
    }
  }
  EXPECT_THROW(LasrCTCConfig::decode(json::array()), DecodingError);
  // A list of three weights is taken; only the first two are read.
  EXPECT_EQ(LasrEncoderConfig::decode(json::parse(R"({"conv_residual_weights": [1, 2, 3]})"))
                .convResidualWeights.size(),
            3u);
}

}  // namespace
}  // namespace corvane
