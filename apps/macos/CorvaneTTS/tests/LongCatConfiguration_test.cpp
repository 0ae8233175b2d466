#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/LongCat/LongCatModel.h"

namespace corvane {
namespace {

using nlohmann::json;

TEST(LongCatConfiguration, EmptyObjectIsTheDefaultArchitecture) {
  const auto c = LongCatConfiguration::decode(json::object());
  EXPECT_EQ(c, LongCatConfiguration());
  EXPECT_EQ(c.modelType, "longcat_audiodit");
  EXPECT_EQ(c.ditDim, 1536);
  EXPECT_EQ(c.ditDepth, 24);
  EXPECT_FLOAT_EQ(c.ditFfMult, 4.0f);
  EXPECT_EQ(c.ditAdalnType, "global");
  EXPECT_FALSE(c.ditCrossAttnNorm);
  EXPECT_EQ(c.repaDitLayer, 8);
  EXPECT_EQ(c.latentHop, 2048);
  EXPECT_FLOAT_EQ(c.maxWavDuration, 30.0f);
  EXPECT_EQ(c.textEncoderModel, "google/umt5-base");
  EXPECT_FALSE(c.quantization);
  EXPECT_EQ(c.vaeConfig, LongCatVAEConfiguration());
  EXPECT_EQ(c.vaeConfig.cMults, (std::vector<std::int64_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(c.vaeConfig.strides, (std::vector<std::int64_t>{2, 4, 4, 8, 8}));
  EXPECT_EQ(c.vaeConfig.downsampleShortcut, "averaging");
  EXPECT_EQ(c.vaeConfig.inShortcut, "duplicating");
  EXPECT_FLOAT_EQ(c.vaeConfig.scale, 0.71f);
  EXPECT_EQ(c.textEncoderConfig, LongCatTextEncoderConfiguration());
  EXPECT_EQ(c.textEncoderConfig.vocabSize, 256384);
  EXPECT_EQ(c.textEncoderConfig.denseActFn, "gelu_new");
  EXPECT_NO_THROW(LongCatModel::validateArchitecture(c));
}

TEST(LongCatConfiguration, DecodingCases) {
  struct Case {
    const char* name;
    json input;
    std::function<void(const LongCatConfiguration&)> check;
  } cases[] = {
      {"model type never read",
       {{"model_type", "something_else"}},
       [](const auto& c) { EXPECT_EQ(c.modelType, "longcat_audiodit"); }},
      {"null flags keep defaults",
       {{"dit_cross_attn_norm", nullptr}, {"vae_config", {{"use_snake", nullptr}}}},
       [](const auto& c) {
         EXPECT_FALSE(c.ditCrossAttnNorm);
         EXPECT_TRUE(c.vaeConfig.useSnake);
       }},
      {"nested section alone",
       {{"vae_config", {{"latent_dim", 32}}}},
       [](const auto& c) {
         EXPECT_EQ(c.vaeConfig.latentDim, 32);
         EXPECT_EQ(c.latentDim, 64);
         LongCatVAEConfiguration rest;
         rest.latentDim = 32;
         EXPECT_EQ(c.vaeConfig, rest);
       }},
      {"null sections",
       {{"vae_config", nullptr}, {"text_encoder_config", nullptr}, {"quantization", nullptr}},
       [](const auto& c) { EXPECT_EQ(c, LongCatConfiguration()); }},
      {"values replace defaults",
       {{"dit_dim", 64},
        {"dit_adaln_type", "local"},
        {"dit_eps", 1e-5},
        {"text_encoder_config", {{"is_gated_act", false}}},
        {"quantization", {{"group_size", 32}, {"bits", 4}}},
        {"unknown", 3}},
       [](const auto& c) {
         EXPECT_EQ(c.ditDim, 64);
         EXPECT_EQ(c.ditAdalnType, "local");
         EXPECT_FLOAT_EQ(c.ditEps, 1e-5f);
         EXPECT_FALSE(c.textEncoderConfig.isGatedAct);
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->groupSize, 32);
         EXPECT_EQ(c.quantization->bits, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(LongCatConfiguration::decode(c.input));
  }
}

TEST(LongCatConfiguration, MistypedValuesFailTheWholeDecoding) {
  for (const json& bad :
       {json{{"dit_dim", "1536"}}, json{{"dit_bias", 1}}, json{{"vae_config", {{"strides", 2}}}},
        json{{"vae_config", {{"c_mults", {1, "2"}}}}}, json{{"text_encoder_config", 3}},
        json{{"quantization", {{"bits", 4}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(LongCatConfiguration::decode(bad), DecodingError);
  }
  EXPECT_THROW(LongCatConfiguration::decode(std::string_view("{")), DecodingError);
}

TEST(LongCatConfiguration, EncodingRoundTrips) {
  LongCatConfiguration c = LongCatConfiguration::decode(json::object());
  auto encoded = c.encode();
  EXPECT_FALSE(encoded.contains("quantization"));
  EXPECT_EQ(encoded["model_type"], "longcat_audiodit");
  EXPECT_EQ(encoded.begin().key(), "model_type");
  EXPECT_TRUE(encoded["dit_ff_mult"].is_number_float());
  EXPECT_EQ(LongCatConfiguration::decode(json::parse(encoded.dump())), c);

  LongCatVAEConfiguration vae(1, 8, {1, 2}, {2, 4}, 8, 16, false, "averaging", "none", "x",
                              "duplicating", true, 8, 24000, 0.5f);
  LongCatTextEncoderConfiguration text(300, 32, 8, 48, 2, 4, 16, 16, 0.0f, 1e-6f, false, "gelu");
  LongCatConfiguration built(64, 2, 4, 4.0f, 32, 0.0f, false, true, "local", false, false, false,
                             false, true, 1e-6f, false, 1, 8, 0.0f, 24000, 8, 0.15f, "acme/t5",
                             false, false, vae, text, BaseConfiguration::Quantization(32, 4));
  built.modelType = "other";
  encoded = built.encode();
  EXPECT_EQ(encoded["quantization"]["group_size"], 32);
  auto back = LongCatConfiguration::decode(json::parse(encoded.dump()));
  EXPECT_EQ(back.modelType, "longcat_audiodit");
  back.modelType = "other";
  EXPECT_EQ(back, built);
}

// The sizes of the test fixtures: every check passes.
LongCatConfiguration tiny() {
  LongCatConfiguration c;
  c.ditDim = 64;
  c.ditDepth = 2;
  c.ditHeads = 4;
  c.ditTextDim = 32;
  c.latentDim = 8;
  c.latentHop = 8;
  c.textEncoderConfig.dModel = 32;
  c.vaeConfig =
      LongCatVAEConfiguration(1, 8, {1, 2}, {2, 4}, 8, 16, true, "averaging", "duplicating",
                              "averaging", "duplicating", false, 8, 24000, 0.71f);
  return c;
}

TEST(LongCatConfiguration, ArchitectureRefusalsInOrder) {
  const std::string unsupported = "Unsupported or inconsistent LongCat architecture configuration";
  const std::string ratios = "LongCat VAE shortcut channel ratios must be integral";
  const std::string latent = "LongCat VAE latent shortcut ratios must be integral";
  struct Case {
    const char* name;
    std::function<void(LongCatConfiguration&)> edit;
    std::string message;  // empty: accepted
  } cases[] = {
      {"fixture sizes", [](auto&) {}, ""},
      {"head width 64", [](auto& c) { c.ditDim = 1024, c.ditHeads = 16; }, ""},
      {"head width 32", [](auto& c) { c.ditDim = 1024, c.ditHeads = 32; }, ""},
      {"head width 1 is odd", [](auto& c) { c.ditDim = 1024, c.ditHeads = 1024; }, unsupported},
      {"heads do not divide", [](auto& c) { c.ditHeads = 3; }, unsupported},
      {"no heads", [](auto& c) { c.ditHeads = 0; }, unsupported},
      {"dimension past int", [](auto& c) { c.ditDim = 1LL << 32, c.ditHeads = 2; }, unsupported},
      {"no depth", [](auto& c) { c.ditDepth = 0; }, unsupported},
      {"feed-forward past int", [](auto& c) { c.ditFfMult = 1e9f; }, unsupported},
      {"nan epsilon", [](auto& c) { c.ditEps = NAN; }, unsupported},
      {"no hop", [](auto& c) { c.latentHop = 0; }, unsupported},
      {"infinite duration", [](auto& c) { c.maxWavDuration = INFINITY; }, unsupported},
      {"frame limit past int", [](auto& c) { c.maxWavDuration = 1e30f; }, unsupported},
      {"modulation name", [](auto& c) { c.ditAdalnType = "Global"; }, unsupported},
      {"text width", [](auto& c) { c.textEncoderConfig.dModel = 48; }, unsupported},
      {"one token", [](auto& c) { c.textEncoderConfig.vocabSize = 1; }, unsupported},
      {"buckets not by four", [](auto& c) { c.textEncoderConfig.relativeAttentionNumBuckets = 30; },
       unsupported},
      {"buckets 32 need distance 9",
       [](auto& c) { c.textEncoderConfig.relativeAttentionMaxDistance = 8; }, unsupported},
      {"buckets 32 with distance 9",
       [](auto& c) { c.textEncoderConfig.relativeAttentionMaxDistance = 9; }, ""},
      {"strides and multipliers differ",
       [](auto& c) {
         c.vaeConfig.strides = {2, 4, 2};
       },
       unsupported},
      {"odd stride",
       [](auto& c) {
         c.vaeConfig.strides = {2, 4, 5};
         c.vaeConfig.cMults = {1, 2, 4};
         c.vaeConfig.downsamplingRatio = c.latentHop = 40;
       },
       unsupported},
      {"strides 2 4 8 8 ratio 512",
       [](auto& c) {
         c.vaeConfig.strides = {2, 4, 8, 8};
         c.vaeConfig.cMults = {1, 2, 4, 8};
         c.vaeConfig.downsamplingRatio = c.latentHop = 512;
       },
       ""},
      {"stride product past int",
       [](auto& c) {
         c.vaeConfig.strides = {1 << 16, 1 << 16};
         c.vaeConfig.downsamplingRatio = c.latentHop = 1;
       },
       unsupported},
      {"encoder latent", [](auto& c) { c.vaeConfig.encoderLatentDim = 8; }, unsupported},
      {"ratio and hop", [](auto& c) { c.vaeConfig.downsamplingRatio = 16; }, unsupported},
      {"stereo", [](auto& c) { c.vaeConfig.inChannels = 2; }, unsupported},
      {"zero scale", [](auto& c) { c.vaeConfig.scale = 0; }, unsupported},
      {"averaging ratio",
       [](auto& c) {
         c.vaeConfig.cMults = {3, 2};
       },
       ratios},
      {"duplicating ratio",
       [](auto& c) {
         c.vaeConfig.cMults = {3, 2};
         c.vaeConfig.downsampleShortcut = "none";
       },
       ratios},
      {"other shortcut names unchecked",
       [](auto& c) {
         c.vaeConfig.cMults = {3, 2};
         c.vaeConfig.downsampleShortcut = c.vaeConfig.upsampleShortcut = "none";
       },
       ""},
      {"encoder latent ratio",
       [](auto& c) {
         c.latentDim = c.vaeConfig.latentDim = 12;
         c.vaeConfig.encoderLatentDim = 24;
         c.vaeConfig.inShortcut = "none";
       },
       latent},
      {"decoder latent ratio",
       [](auto& c) {
         c.latentDim = c.vaeConfig.latentDim = 12;
         c.vaeConfig.encoderLatentDim = 24;
         c.vaeConfig.outShortcut = "none";
       },
       latent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LongCatConfiguration config = tiny();
    c.edit(config);
    try {
      LongCatModel::validateArchitecture(config);
      EXPECT_EQ(c.message, "");
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(LongCatConfiguration, DefaultModuleShapes) {
  // Built on deferred initial values, so the release-size tree costs nothing until read.
  const LongCatConfiguration c;
  LongCatDiT dit(c);
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [key, array] : dit.parameters()) shapes[key] = array.shape();
  EXPECT_EQ(dit.blocks.size(), 24u);
  EXPECT_EQ(shapes["blocks.0.adaln_scale_shift"], (tensor::Shape{9216}));
  EXPECT_FALSE(shapes.count("blocks.0.adaln_mlp.mlp.0.weight"));
  EXPECT_EQ(shapes["adaln_global_mlp.mlp.0.weight"], (tensor::Shape{9216, 1536}));
  EXPECT_FALSE(shapes.count("blocks.0.cross_attn_norm.weight"));
  EXPECT_TRUE(shapes.count("text_conv_layer.3.dwconv_weight"));
  EXPECT_FALSE(shapes.count("text_conv_layer.4.dwconv_weight"));
  EXPECT_EQ(shapes["latent_cond_embedder.proj.0.weight"], (tensor::Shape{1536, 3072}));
  EXPECT_EQ(shapes["blocks.0.ffn.ff.0.weight"], (tensor::Shape{6144, 1536}));

  LongCatUMT5Encoder encoder(c.textEncoderConfig);
  std::map<std::string, tensor::Shape> text;
  for (const auto& [key, array] : encoder.parameters()) text[key] = array.shape();
  EXPECT_EQ(text["shared.weight"], (tensor::Shape{256384, 768}));
  EXPECT_EQ(text["block.11.SelfAttention.relative_attention_bias.weight"], (tensor::Shape{32, 12}));
  EXPECT_EQ(text["block.0.DenseReluDense.wi_0.weight"], (tensor::Shape{2048, 768}));
  EXPECT_EQ(text["block.0.DenseReluDense.wo.weight"], (tensor::Shape{768, 2048}));
  EXPECT_FALSE(text.count("block.0.DenseReluDense.wi.weight"));
  LongCatTextEncoderConfiguration ungated;
  ungated.isGatedAct = false;
  LongCatUMT5Encoder plain(ungated);
  std::map<std::string, tensor::Shape> p;
  for (const auto& [key, array] : plain.parameters()) p[key] = array.shape();
  EXPECT_TRUE(p.count("block.0.DenseReluDense.wi.weight"));
  EXPECT_FALSE(p.count("block.0.DenseReluDense.wi_0.weight"));
}

}  // namespace
}  // namespace corvane
