#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VoxCPM/VoxCPMConfig.h"

namespace corvane {
namespace {

using nlohmann::json;

TEST(VoxCPMConfig, VoxCPM2EmptyObjectGivesEveryDefault) {
  const auto c = VoxCPM2Configuration::decode(json::object());
  EXPECT_EQ(c.modelType, "voxcpm2");
  EXPECT_EQ(c.patchSize, 4);
  EXPECT_EQ(c.featDim, 64);
  EXPECT_EQ(c.inferenceTimesteps, 10);
  EXPECT_FLOAT_EQ(c.cfgScale, 2.0f);
  EXPECT_EQ(c.scalarQuantizationLatentDim, 512);
  EXPECT_EQ(c.audioVaeConfig.srBinBoundaries, (std::vector<int>{20000, 30000, 40000}));
  EXPECT_EQ(c.audioVaeConfig.outSampleRate, 48000);
  EXPECT_FLOAT_EQ(c.ditConfig.cfmConfig.sigmaMin, 1e-6f);
  EXPECT_EQ(c.ditConfig.cfmConfig.solver, "euler");
  EXPECT_EQ(c.ditConfig.cfmConfig.tScheduler, "log-norm");
  EXPECT_FLOAT_EQ(c.ditConfig.cfmConfig.inferenceCfgRate, 2.0f);
  EXPECT_FALSE(c.ditConfig.ditMeanMode);
  EXPECT_EQ(c.lmConfig, VoxCPM2LMConfig::decode(json::object()));
  EXPECT_TRUE(c.lmConfig.useMup);
  EXPECT_EQ(c.lmConfig.ropeScalingType, "longrope");
  EXPECT_TRUE(c.lmConfig.ropeLongFactor.empty());
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_EQ(c, VoxCPM2Configuration());
  // A section present but without boundaries has none.
  EXPECT_FALSE(VoxCPM2Configuration::decode(json{{"audio_vae_config", json::object()}})
                   .audioVaeConfig.srBinBoundaries);
}

TEST(VoxCPMConfig, RopeScalingNestedOrFlat) {
  const json nested = {
      {"rope_scaling",
       {{"type", "longrope"}, {"long_factor", {2.0, 3.0}}, {"short_factor", {1.0, 1.5}}}},
      {"rope_scaling_type", "other"},
      {"original_max_position_embeddings", 99}};
  const auto a = VoxCPM2LMConfig::decode(nested);
  EXPECT_EQ(a.ropeScalingType, "longrope");
  EXPECT_EQ(a.ropeLongFactor, (std::vector<float>{2.0f, 3.0f}));
  EXPECT_EQ(a.ropeShortFactor, (std::vector<float>{1.0f, 1.5f}));
  EXPECT_EQ(a.originalMaxPositionEmbeddings, 32768);
  const auto flat = VoxCPM2LMConfig::decode(json{{"rope_scaling", nullptr},
                                                 {"rope_long_factor", {4.0}},
                                                 {"original_max_position_embeddings", 99}});
  EXPECT_EQ(flat.ropeLongFactor, (std::vector<float>{4.0f}));
  EXPECT_EQ(flat.originalMaxPositionEmbeddings, 99);
  // Encoding writes the flat keys only.
  const auto encoded = a.encode();
  EXPECT_FALSE(encoded.contains("rope_scaling"));
  EXPECT_EQ(encoded["rope_long_factor"].size(), 2u);
  EXPECT_EQ(encoded["original_max_position_embeddings"], 32768);
  EXPECT_EQ(VoxCPM2LMConfig::decode(json::parse(encoded.dump())), a);
}

TEST(VoxCPMConfig, DecodingFailures) {
  const std::vector<json> bad = {
      {{"lm_config", {{"rope_scaling", {{"type", "longrope"}}}}}},
      {{"dit_config",
        {{"cfm_config", {{"sigma_min", 1e-6}, {"solver", "euler"}, {"t_scheduler", "x"}}}}}},
      {{"patch_size", "4"}},
      {{"lm_config", {{"use_mup", 1}}}},
      {{"audio_vae_config", {{"encoder_rates", {2, 2.5}}}}},
      {{"lm_config", 3}},
  };
  for (const auto& doc : bad) {
    EXPECT_THROW(VoxCPM2Configuration::decode(doc), DecodingError) << doc.dump();
    EXPECT_THROW(VoxCPMConfiguration::decode(doc), DecodingError) << doc.dump();
  }
  // VoxCPM has no guidance key; VoxCPM2 refuses a mistyped one.
  EXPECT_THROW(VoxCPM2Configuration::decode(json{{"cfg_scale", "2"}}), DecodingError);
  EXPECT_NO_THROW(VoxCPMConfiguration::decode(json{{"cfg_scale", "2"}}));
  // A null section counts as absent for VoxCPM2 but cannot be reopened for VoxCPM.
  for (const char* key : {"lm_config", "encoder_config", "dit_config"}) {
    EXPECT_NO_THROW(VoxCPM2Configuration::decode(json{{key, nullptr}})) << key;
    EXPECT_THROW(VoxCPMConfiguration::decode(json{{key, nullptr}}), DecodingError) << key;
  }
}

TEST(VoxCPMConfig, DiTMeanModeAndFlowDefaults) {
  struct Case {
    json section;
    bool mean;
  };
  const std::vector<Case> cases = {{json::object(), false},
                                   {{{"mean_mode", true}}, true},
                                   {{{"dit_mean_mode", false}, {"mean_mode", true}}, false},
                                   {{{"dit_mean_mode", true}}, true}};
  for (const auto& c : cases) {
    const auto d = VoxCPM2DiTConfig::decode(c.section);
    EXPECT_EQ(d.ditMeanMode, c.mean) << c.section.dump();
    EXPECT_EQ(d.cfmConfig, VoxCPM2CFMConfig());
  }
  const auto encoded = VoxCPM2DiTConfig::decode(json{{"mean_mode", true}}).encode();
  EXPECT_TRUE(encoded["dit_mean_mode"].get<bool>());
  EXPECT_FALSE(encoded.contains("mean_mode"));
}

TEST(VoxCPMConfig, HeadWidthAndQuantizationSources) {
  EXPECT_EQ(VoxCPM2LMConfig::decode(json::object()).headDim(), 64);
  EXPECT_EQ(VoxCPM2LMConfig::decode(json{{"kv_channels", 128}}).headDim(), 128);
  const json q{{"group_size", 64}, {"bits", 4}};
  const json q8{{"group_size", 32}, {"bits", 8}};
  auto c = VoxCPM2Configuration::decode(json{{"quantization_config", q}});
  ASSERT_TRUE(c.quantization);
  EXPECT_EQ(c.quantization->bits, 4);
  EXPECT_FALSE(c.perLayerQuantization);  // no "model_type" and no "quantization": no base record
  c = VoxCPM2Configuration::decode(
      json{{"quantization_config", q}, {"quantization", q8}, {"model_type", "voxcpm2"}});
  EXPECT_EQ(c.quantization->bits, 8);
  ASSERT_TRUE(c.perLayerQuantization);
  const auto encoded = VoxCPMConfiguration::decode(json{{"quantization_config", q}}).encode();
  EXPECT_EQ(encoded["quantization"]["bits"], 4);
  EXPECT_FALSE(encoded.contains("quantization_config"));
  EXPECT_EQ(encoded["architecture"], "voxcpm");
}

TEST(VoxCPMConfig, VoxCPMDefaultsAndSecondReads) {
  const auto c = VoxCPMConfiguration::decode(json::object());
  EXPECT_EQ(c.patchSize, 4);
  EXPECT_EQ(c.featDim, 64);
  EXPECT_EQ(c.scalarQuantizationLatentDim, 256);
  EXPECT_EQ(c.scalarQuantizationScale, 9);
  EXPECT_EQ(c.residualLmNumLayers, 8);
  EXPECT_EQ(c.maxLength, 8192);
  EXPECT_EQ(c.audioVaeConfig.sampleRate, 44100);
  EXPECT_EQ(c.audioVaeConfig.encoderRates, (std::vector<int>{2, 3, 6, 7, 7}));
  EXPECT_EQ(c.audioVaeConfig.decoderRates, (std::vector<int>{7, 7, 6, 3, 2}));
  EXPECT_FALSE(c.lmConfig.useMup);
  EXPECT_EQ(c.encoderConfig.numLayers, 8);
  EXPECT_EQ(c.ditConfig.numLayers, 8);
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(VoxCPMConfiguration::decode(json{{"lm_config", json::object()}}).lmConfig.useMup);
  EXPECT_TRUE(
      VoxCPMConfiguration::decode(json{{"lm_config", {{"use_mup", true}}}}).lmConfig.useMup);
  EXPECT_EQ(VoxCPMConfiguration::decode(json{{"encoder_config", {{"hidden_dim", 512}}}})
                .encoderConfig.numLayers,
            8);
  EXPECT_EQ(
      VoxCPMConfiguration::decode(json{{"dit_config", {{"num_layers", 6}}}}).ditConfig.numLayers,
      6);
  const auto vae = VoxCPMConfiguration::decode(json{{"audio_vae_config", {{"sample_rate", 16000}}}})
                       .audioVaeConfig.voxCPM2Config();
  EXPECT_EQ(vae.sampleRate, 16000);
  EXPECT_EQ(vae.outSampleRate, 16000);
  EXPECT_EQ(vae.encoderDim, 64);
  EXPECT_TRUE(vae.depthwise);
  EXPECT_FALSE(vae.srBinBoundaries);
  // "quantization_config" sets the quantization but no per-layer record.
  const auto q =
      VoxCPMConfiguration::decode(json{{"quantization_config", {{"group_size", 64}, {"bits", 4}}}});
  EXPECT_EQ(q.quantization->groupSize, 64);
  EXPECT_FALSE(q.perLayerQuantization);
  // An undecodable base configuration ("quantization" of the wrong shape for it) is swallowed.
  EXPECT_FALSE(VoxCPMConfiguration::decode(json{{"model_type", 3}}).perLayerQuantization);
  const auto round = VoxCPMConfiguration::decode(json::parse(c.encode().dump()));
  EXPECT_EQ(round, c);
}

TEST(VoxCPMConfig, RopeFactorCompletion) {
  VoxCPM2LMConfig c;
  c.hiddenSize = 64;
  c.numAttentionHeads = 4;
  const auto done = completingRopeFactors(c);
  EXPECT_EQ(done.ropeShortFactor, std::vector<float>(8, 1.0f));
  EXPECT_EQ(done.ropeLongFactor, std::vector<float>(8, 1.0f));
  c.ropeLongFactor = {2.0f};
  EXPECT_EQ(completingRopeFactors(c).ropeLongFactor, std::vector<float>{2.0f});
  c.kvChannels = 1;
  EXPECT_TRUE(completingRopeFactors(c).ropeShortFactor.empty());
}

// A small VoxCPM2 configuration that validates, for the refusal table below.
json voxcpmTinyV2() {
  const json factors = std::vector<float>(8, 1.0f);
  return json{
      {"lm_config",
       {{"hidden_size", 64},
        {"num_hidden_layers", 2},
        {"num_attention_heads", 4},
        {"num_key_value_heads", 2},
        {"intermediate_size", 128},
        {"vocab_size", 600},
        {"rope_scaling",
         {{"type", "longrope"},
          {"long_factor", factors},
          {"short_factor", factors},
          {"original_max_position_embeddings", 32}}},
        {"max_position_embeddings", 64}}},
      {"encoder_config",
       {{"hidden_dim", 32}, {"ffn_dim", 64}, {"num_heads", 2}, {"num_layers", 2}}},
      {"dit_config", {{"hidden_dim", 32}, {"ffn_dim", 64}, {"num_heads", 2}, {"num_layers", 2}}},
      {"audio_vae_config",
       {{"encoder_dim", 4},
        {"encoder_rates", {2, 3}},
        {"latent_dim", 8},
        {"decoder_dim", 32},
        {"decoder_rates", {3, 2, 3}},
        {"sample_rate", 16000},
        {"out_sample_rate", 48000},
        {"sr_bin_boundaries", {20000, 30000, 40000}}}},
      {"patch_size", 2},
      {"feat_dim", 8},
      {"scalar_quantization_latent_dim", 16},
      {"residual_lm_num_layers", 1},
      {"max_length", 64},
      {"inference_timesteps", 3}};
}

TEST(VoxCPMConfig, ValidationRefusesUnbuildableSizes) {
  EXPECT_NO_THROW(VoxCPM2Configuration::decode(voxcpmTinyV2()).validate());
  struct Case {
    json patch;  // merged into the tiny configuration
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"lm_config", {{"num_hidden_layers", 0}}}}, "lm_config.num_hidden_layers"},
      {{{"lm_config", {{"num_key_value_heads", 3}}}}, "num_key_value_heads must divide"},
      {{{"lm_config", {{"vocab_size", 0}}}}, "lm_config.vocab_size"},
      {{{"lm_config", {{"kv_channels", 15}}}}, "head_dim must be even"},
      {{{"lm_config",
         {{"rope_scaling", {{"type", "l"}, {"long_factor", {1.0}}, {"short_factor", {1.0}}}}}}},
       "lm_config.rope_short_factor"},
      {{{"lm_config",
         {{"rope_scaling",
           {{"type", "l"},
            {"long_factor", std::vector<float>(8, 1.0f)},
            {"short_factor", std::vector<float>(8, 1.0f)},
            {"original_max_position_embeddings", 1}}}}}},
       "original_max_position_embeddings"},
      {{{"lm_config",
         {{"hidden_size", 1 << 20}, {"num_attention_heads", 65536}, {"kv_channels", 16}}}},
       "too large"},
      {{{"encoder_config", {{"num_heads", 4}}}}, "encoder_config.rope_short_factor"},
      {{{"dit_config", {{"hidden_dim", 0}}}}, "dit_config.hidden_size"},
      {{{"patch_size", 0}}, "patch_size"},
      {{{"feat_dim", 4}}, "feat_dim must equal"},
      {{{"scalar_quantization_scale", 0}}, "scalar_quantization_scale"},
      {{{"max_length", -1}}, "max_length"},
      {{{"inference_timesteps", 0}}, "inference_timesteps"},
      {{{"audio_vae_config", {{"decoder_dim", 4}}}}, "halved to 0"},
      {{{"audio_vae_config", {{"encoder_rates", {2, 0}}}}}, "encoder_rates"},
      {{{"audio_vae_config", {{"cond_type", "concat"}}}}, "concat"},
      {{{"audio_vae_config", {{"sample_rate", 0}}}}, "sample_rate"},
  };
  for (const auto& c : cases) {
    json doc = voxcpmTinyV2();
    doc.merge_patch(c.patch);
    try {
      VoxCPM2Configuration::decode(doc).validate();
      ADD_FAILURE() << "accepted " << c.patch.dump();
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  auto infinite = VoxCPM2Configuration::decode(voxcpmTinyV2());
  infinite.cfgScale = std::numeric_limits<float>::infinity();
  EXPECT_THROW(infinite.validate(), AudioGenerationError);
}

}  // namespace
}  // namespace corvane
