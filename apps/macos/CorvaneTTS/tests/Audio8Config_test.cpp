#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Audio8/Audio8Config.h"

namespace corvane {
namespace {

using nlohmann::json;

// The message validate() throws for a configuration, or "" when it passes.
std::string audio8ValidationMessage(const json& doc) {
  try {
    Audio8Config::decode(doc).validate();
    return "";
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput) << doc.dump();
    return e.message();
  }
}

const std::string audio8FalconMessage =
    "Invalid Audio8 Falcon-H1 dimensions or unsupported internal muP multipliers";
const std::string audio8BackboneMessage =
    "Invalid or unsupported Audio8 backbone/codec configuration";

TEST(Audio8Config, EmptyObjectIsTheDefaultVoice) {
  const Audio8Config c = Audio8Config::decode(json::object());
  EXPECT_EQ(c, Audio8Config());
  EXPECT_EQ(c.vocabSize, 155776);
  EXPECT_EQ(c.dim, 896);
  EXPECT_EQ(c.semanticBeginID, 151678);
  EXPECT_EQ(c.semanticEndID, 155773);
  EXPECT_EQ(c.semanticTokenID(4095), c.semanticEndID);
  EXPECT_FLOAT_EQ(c.ropeBase, 1e6f);
  EXPECT_FLOAT_EQ(c.normEps, 1e-6f);
  EXPECT_TRUE(c.attentionQKVBias);
  EXPECT_FALSE(c.fastAttentionQKVBias);
  EXPECT_EQ(c.codecFilename, "codec.safetensors");
  EXPECT_EQ(c.ssmMultipliers, (std::vector<float>{1, 1, 1, 1, 1}));
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.usesFalconSlow());
  EXPECT_NO_THROW(c.validate());
}

TEST(Audio8Config, Decoding) {
  struct Case {
    const char* name;
    json input;
    std::function<void(const Audio8Config&)> check;
  } cases[] = {
      {"null takes the default",
       {{"dim", nullptr}, {"mlp_multipliers", nullptr}, {"slow_backbone", nullptr}},
       [](const auto& c) { EXPECT_EQ(c, Audio8Config()); }},
      {"unknown keys are ignored",
       {{"no_such_key", 5}, {"n_layer", 3}},
       [](const auto& c) { EXPECT_EQ(c.nLayer, 3); }},
      {"falcon slow backbone",
       {{"slow_backbone", "falcon_h1"}, {"mamba_d_ssm", 512}},
       [](const auto& c) {
         EXPECT_TRUE(c.usesFalconSlow());
         EXPECT_EQ(c.mambaDSSM, 512);
       }},
      {"quantization section",
       {{"quantization", {{"group_size", 32}, {"bits", 4}}}},
       [](const auto& c) {
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->groupSize, 32);
         EXPECT_EQ(c.quantization->bits, 4);
       }},
      {"floats and lists",
       {{"rope_base", 10000}, {"ras_top_p", 0.5}, {"ssm_multipliers", {1, 1, 1, 1}}},
       [](const auto& c) {
         EXPECT_FLOAT_EQ(c.ropeBase, 10000.0f);
         EXPECT_FLOAT_EQ(c.rasTopP, 0.5f);
         EXPECT_EQ(c.ssmMultipliers.size(), 4u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Audio8Config::decode(c.input));
  }
}

TEST(Audio8Config, MistypedValuesFailTheDecode) {
  const json cases[] = {
      {{"dim", "896"}},           {{"attention_qkv_bias", 1}},   {{"model_type", 3}},
      {{"mlp_multipliers", 1.0}}, {{"n_layer", 2.5}},            {{"quantization", 4}},
      {{"quantization", json::object()}},
  };
  for (const auto& doc : cases)
    EXPECT_THROW(Audio8Config::decode(doc), DecodingError) << doc.dump();
  EXPECT_THROW(Audio8Config::decode(json::array()), DecodingError);
  EXPECT_THROW(Audio8Config::decode(std::string_view("{\"dim\": ")), DecodingError);
}

TEST(Audio8Config, Validation) {
  const json falcon = {{"slow_backbone", "falcon_h1"}};
  const auto with = [](json base, const json& extra) {
    base.update(extra);
    return base;
  };
  struct Case {
    json doc;
    std::string message;
  } cases[] = {
      {{{"slow_backbone", "mamba"}}, "Unsupported Audio8 slow_backbone: mamba"},
      {{{"slow_backbone", "mamba"}, {"dim", 0}, {"model_type", "x"}},
       "Unsupported Audio8 slow_backbone: mamba"},
      {falcon, ""},
      {with(falcon, {{"ssm_multipliers", {1, 1, 1, 1}}}), audio8FalconMessage},
      {with(falcon, {{"ssm_multipliers", {1, 1, 1, 1, 2}}}), audio8FalconMessage},
      {with(falcon, {{"lm_head_multiplier", 2.0}}), ""},
      {with(falcon, {{"mamba_d_head", 32}, {"mamba_n_heads", 24}, {"mamba_d_ssm", 768}}), ""},
      {with(falcon, {{"mamba_d_ssm", 512}}), audio8FalconMessage},
      {with(falcon, {{"mamba_n_groups", 5}}), audio8FalconMessage},
      {with(falcon, {{"hidden_act", "gelu"}}), audio8FalconMessage},
      {with(falcon, {{"embedding_multiplier", 0.0}}), audio8FalconMessage},
      {with(falcon, {{"key_multiplier", 0.5}}), audio8FalconMessage},
      {with(falcon, {{"mamba_d_conv", 0}}), audio8FalconMessage},
      {with(falcon, {{"mamba_d_head", 4611686018427387904LL}, {"mamba_n_heads", 4}}),
       audio8FalconMessage},
      {{{"tie_word_embeddings", false}}, audio8BackboneMessage},
      {with(falcon, {{"tie_word_embeddings", false}}), ""},
      {{{"semantic_end_id", 155774}}, audio8BackboneMessage},
      {{{"semantic_begin_id", 151679}, {"semantic_end_id", 155774}}, ""},
      {{{"semantic_begin_id", 151681}, {"semantic_end_id", 155776}}, audio8BackboneMessage},
      {{{"semantic_begin_id", 0}, {"semantic_end_id", 9223372036854775807LL}},
       audio8BackboneMessage},
      {{{"eos_token_id", -1}}, audio8BackboneMessage},
      {{{"eos_token_id", 155776}}, audio8BackboneMessage},
      {{{"codec_frame_size", 1024}}, audio8BackboneMessage},
      {{{"codec_sample_rate", 48000}}, audio8BackboneMessage},
      {{{"ras_window_size", 0}}, audio8BackboneMessage},
      {{{"ras_top_p", 5.0}}, ""},
      {{{"head_dim", 63}}, audio8BackboneMessage},
      {{{"fast_head_dim", 0}}, audio8BackboneMessage},
      {{{"max_seq_len", 1}}, audio8BackboneMessage},
      {{{"model_type", "fish"}}, audio8BackboneMessage},
      {{{"n_head", 15}}, audio8BackboneMessage},
      {{{"fast_n_local_heads", 0}}, audio8BackboneMessage},
      {{{"norm_eps", 0.0}}, audio8BackboneMessage},
      {{{"codebook_size", 1024}}, audio8BackboneMessage},
      {{{"codec_post_n_local_heads", 3}}, audio8BackboneMessage},
      // Sizes that would overflow the array dimensions are refused by name.
      {{{"dim", 4000000}}, "Audio8 configuration value too large: vocab_size"},
      {{{"max_seq_len", 3000000000LL}}, "Audio8 configuration value too large: max_seq_len"},
      {{{"max_seq_len", 100000000}}, "Audio8 configuration value too large: max_seq_len"},
      {{{"n_layer", 1000000}}, "Audio8 configuration value too large: n_layer"},
      {{{"intermediate_size", 9000000000LL}},
       "Audio8 configuration value too large: intermediate_size"},
      {{{"fast_dim", 600000}}, "Audio8 configuration value too large: fast_dim"},
      {with(falcon, {{"mamba_d_state", 100000000}}),
       "Audio8 configuration value too large: mamba_d_state"},
  };
  for (const auto& c : cases) EXPECT_EQ(audio8ValidationMessage(c.doc), c.message) << c.doc.dump();
}

TEST(Audio8Config, EncodingRoundTrips) {
  const Audio8Config defaults;
  const auto encoded = defaults.encode();
  ASSERT_EQ(encoded.size(), static_cast<std::size_t>(Audio8Config::keyCount - 1));
  std::size_t i = 0;
  for (const auto& [key, value] : encoded.items()) EXPECT_EQ(key, Audio8Config::codingKeys()[i++]);
  EXPECT_EQ(Audio8Config::codingKeys().size(), static_cast<std::size_t>(Audio8Config::keyCount));
  EXPECT_EQ(Audio8Config::codingKeys().back(), "quantization");
  EXPECT_EQ(Audio8Config::decode(json::parse(encoded.dump())), defaults);

  const json doc = {{"slow_backbone", "falcon_h1"}, {"dim", 64}, {"norm_eps", 1e-5},
                    {"ssm_multipliers", {1, 1, 1, 1, 1}}, {"codec_filename", "c.safetensors"},
                    {"quantization", {{"group_size", 32}, {"bits", 4}, {"mode", "affine"}}}};
  const Audio8Config c = Audio8Config::decode(doc);
  const auto again = c.encode();
  EXPECT_EQ(again.size(), static_cast<std::size_t>(Audio8Config::keyCount));
  EXPECT_EQ(again.back()["mode"], "affine");
  EXPECT_EQ(Audio8Config::decode(json::parse(again.dump())), c);
}

}  // namespace
}  // namespace corvane
