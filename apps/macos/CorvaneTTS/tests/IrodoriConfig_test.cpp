// The Irodori configuration records (root, "dit", "sampler", ModernBERT) and the family's error
// type: defaults, the missing-or-null rule, fallbacks, switch strings, encoding, and the values
// the networks refuse.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Irodori/IrodoriTTSConfig.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"

namespace corvane {
namespace {

using nlohmann::json;

TEST(IrodoriConfig, EmptyObjectsGiveTheDefaults) {
  const auto c = IrodoriTTSConfig::decode(json::object());
  EXPECT_EQ(c, IrodoriTTSConfig());
  EXPECT_EQ(c.modelType, "irodori_tts");
  EXPECT_EQ(c.sampleRate, 48000);
  EXPECT_EQ(c.dit.numLayers, 12);
  EXPECT_EQ(c.dit.numHeads, 20);
  EXPECT_EQ(c.dit.modelDim, 1280);
  EXPECT_FALSE(c.dit.textEncoderConfig);

  const auto s = IrodoriSamplerConfig::decode(json::object());
  EXPECT_EQ(s.numSteps, 40);
  EXPECT_FLOAT_EQ(s.cfgScaleText, 3.0f);
  EXPECT_FLOAT_EQ(s.cfgScaleSpeaker, 5.0f);
  EXPECT_FLOAT_EQ(s.cfgScaleCaption, 3.0f);
  EXPECT_EQ(s.cfgGuidanceMode, "independent");
  EXPECT_FLOAT_EQ(s.cfgMinT, 0.5f);
  EXPECT_FLOAT_EQ(s.cfgMaxT, 1.0f);
  EXPECT_FALSE(s.truncationFactor || s.rescaleK || s.rescaleSigma || s.speakerKvScale ||
               s.speakerKvMaxLayers);
  EXPECT_TRUE(s.contextKvCache);
  EXPECT_EQ(s.speakerKvMinT, 0.9f);
  EXPECT_EQ(s.sequenceLength, 750);
  EXPECT_EQ(s.tScheduleMode, "linear");
  EXPECT_FLOAT_EQ(s.swayCoeff, -1.0f);
  EXPECT_FLOAT_EQ(s.durationScale, 1.0f);
  EXPECT_FLOAT_EQ(s.minSeconds, 0.5f);
  EXPECT_FLOAT_EQ(s.maxSeconds, 30.0f);

  const auto m = IrodoriModernBertConfig::decode(json::object());
  EXPECT_EQ(m, IrodoriModernBertConfig());
  EXPECT_EQ(m.modelType, "modernbert");
  EXPECT_EQ(m.vocabSize, 102400);
  EXPECT_EQ(m.headDim(), 64);
  EXPECT_FLOAT_EQ(m.globalRopeTheta, 160000.0f);
  EXPECT_FLOAT_EQ(m.localRopeTheta, 10000.0f);
  EXPECT_EQ(m.padTokenId, 3);
  EXPECT_EQ(m.bosTokenId, 1);
  EXPECT_EQ(m.eosTokenId, 2);
  int globals = 0;
  for (int i = 0; i < 25; ++i) globals += m.isGlobalLayer(i);
  EXPECT_EQ(globals, 9);
}

TEST(IrodoriConfig, MissingAndNullKeys) {
  EXPECT_EQ(IrodoriTTSConfig::decode(json::parse(R"({"dit": null, "sampler": null})")),
            IrodoriTTSConfig());
  auto four = IrodoriTTSConfig::decode(json::parse(R"({"dit": {"num_layers": 4}})"));
  IrodoriDiTConfig want;
  want.numLayers = 4;
  EXPECT_EQ(four.dit, want);

  const auto d = IrodoriDiTConfig::decode(json::parse(R"({"text_mlp_ratio": null})"));
  EXPECT_EQ(d.textMlpRatio, 2.6f);
  EXPECT_FALSE(d.captionMlpRatio);
  EXPECT_FLOAT_EQ(d.captionMlpRatioResolved(), 2.6f);

  const auto s = IrodoriSamplerConfig::decode(
      json::parse(R"({"speaker_kv_min_t": null, "speaker_kv_scale": null})"));
  EXPECT_EQ(s.speakerKvMinT, 0.9f);
  EXPECT_FALSE(s.speakerKvScale);
  EXPECT_FALSE(
      IrodoriSamplerConfig::decode(json::parse(R"({"context_kv_cache": false})")).contextKvCache);
  EXPECT_EQ(IrodoriSamplerConfig::decode(json::parse(R"({"cfg_guidance_mode": "Joint"})"))
                .cfgGuidanceMode,
            "Joint");
}

TEST(IrodoriConfig, ResolvedProperties) {
  auto d = IrodoriDiTConfig::decode(json::parse(R"({"use_caption_condition": true})"));
  EXPECT_FALSE(d.useSpeakerConditionResolved());
  d = IrodoriDiTConfig::decode(
      json::parse(R"({"use_caption_condition": true, "use_speaker_condition": true})"));
  EXPECT_TRUE(d.useSpeakerConditionResolved());
  EXPECT_EQ(d.captionDimResolved(), 512);
  EXPECT_EQ(d.captionLayersResolved(), 10);
  EXPECT_EQ(d.captionHeadsResolved(), 8);
  EXPECT_EQ(d.captionVocabSizeResolved(), 99574);
  EXPECT_EQ(d.captionTokenizerRepoResolved(), "llm-jp/llm-jp-3-150m");
  EXPECT_TRUE(d.captionAddBosResolved());

  d = IrodoriDiTConfig::decode(
      json::parse(R"({"latent_dim": 32, "latent_patch_size": 2, "speaker_patch_size": 3})"));
  EXPECT_EQ(d.patchedLatentDim(), 64);
  EXPECT_EQ(d.speakerPatchedLatentDim(), 192);
  d.latentDim = std::numeric_limits<std::int64_t>::max() / 2 + 1;
  EXPECT_FALSE(d.patchedLatentDim());
  EXPECT_FALSE(d.speakerPatchedLatentDim());
}

TEST(IrodoriConfig, SwitchStrings) {
  const struct {
    const char* value;
    bool meanflow;
  } cases[] = {{" MeanFlow ", true},     {"meanflow", true},   {"\tMEANFLOW\u3000", true},
               {"\u00a0meanflow", true}, {"mean_flow", false}, {"meanflow\n", false},
               {"RF_Velocity", false}};
  for (const auto& c : cases) {
    IrodoriDiTConfig d;
    d.flowParameterization = c.value;
    EXPECT_EQ(d.useMeanflow(), c.meanflow) << c.value;
  }
  IrodoriDiTConfig d;
  d.textEncoderType = " Pretrained\t";
  EXPECT_TRUE(d.usePretrainedTextEncoder());
  EXPECT_EQ(irodoriNormalizedSwitch(" \t "), "");
}

TEST(IrodoriConfig, WrongTypesFailTheDecode) {
  const char* cases[] = {R"({"dit": {"num_layers": "12"}})",
                         R"({"dit": []})",
                         R"({"sampler": {"num_steps": "40"}})",
                         R"({"sampler": {"t_schedule_mode": 3}})",
                         R"({"dit": {"text_encoder_config": {"global_rope_theta": "high"}}})",
                         R"({"dit": {"text_encoder_config": 5}})",
                         R"({"sample_rate": 48000.5})",
                         R"([])"};
  for (const char* c : cases)
    EXPECT_THROW(IrodoriTTSConfig::decode(json::parse(c)), DecodingError) << c;
}

TEST(IrodoriConfig, RopeParameterFallback) {
  const struct {
    const char* json;
    float global, local;
  } cases[] = {
      {R"({"rope_parameters": {"full_attention": {"rope_theta": 50000},
                               "sliding_attention": {"rope_theta": 5000}}})",
       50000, 5000},
      {R"({"global_rope_theta": 1000000,
           "rope_parameters": {"full_attention": {"rope_theta": 50000},
                               "sliding_attention": {"rope_theta": 5000}}})",
       1000000, 5000},
      {R"({"rope_parameters": {"full_attention": {}}})", 160000, 10000},
      {R"({"rope_parameters": {"full_attention": 3, "sliding_attention": "x"}})", 160000, 10000},
      {R"({"rope_parameters": {"full_attention": {"rope_theta": "x"},
                               "sliding_attention": {"rope_theta": 5000}}})",
       160000, 10000},
      {R"({"rope_parameters": [1, 2]})", 160000, 10000},
      {R"({"rope_parameters": null, "local_rope_theta": 7})", 160000, 7},
  };
  for (const auto& c : cases) {
    const auto m = IrodoriModernBertConfig::decode(json::parse(c.json));
    EXPECT_FLOAT_EQ(m.globalRopeTheta, c.global) << c.json;
    EXPECT_FLOAT_EQ(m.localRopeTheta, c.local) << c.json;
  }
}

TEST(IrodoriConfig, GlobalLayers) {
  IrodoriModernBertConfig m;
  m.globalAttnEveryNLayers = 3;
  const bool every3[] = {true, false, false, true, false, false, true};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(m.isGlobalLayer(i), every3[i]) << i;
  for (int n : {0, 1}) {
    m.globalAttnEveryNLayers = n;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(m.isGlobalLayer(i));
  }
}

TEST(IrodoriConfig, EncodingRoundTrips) {
  const auto o = IrodoriTTSConfig().encode();
  for (const char* key : {"ref_max_seconds", "model_path"}) EXPECT_FALSE(o.contains(key)) << key;
  for (const char* key : {"text_encoder_revision", "text_encoder_config", "use_speaker_condition",
                          "caption_vocab_size", "caption_tokenizer_repo", "caption_add_bos",
                          "caption_dim", "caption_layers", "caption_heads", "caption_mlp_ratio"})
    EXPECT_FALSE(o["dit"].contains(key)) << key;
  EXPECT_FLOAT_EQ(o["dit"]["text_mlp_ratio"].get<float>(), 2.6f);
  EXPECT_FLOAT_EQ(o["dit"]["speaker_mlp_ratio"].get<float>(), 2.6f);
  EXPECT_FLOAT_EQ(o["sampler"]["speaker_kv_min_t"].get<float>(), 0.9f);
  for (const char* key : {"truncation_factor", "rescale_k", "rescale_sigma", "speaker_kv_scale",
                          "speaker_kv_max_layers"})
    EXPECT_FALSE(o["sampler"].contains(key)) << key;
  EXPECT_FALSE(IrodoriModernBertConfig().encode().contains("rope_parameters"));

  IrodoriTTSConfig c;
  c.refMaxSeconds = 12.5f;
  c.modelPath = "m";
  c.dit.textEncoderType = "pretrained";
  c.dit.textEncoderConfig = IrodoriModernBertConfig::decode(
      json::parse(R"({"rope_parameters": {"full_attention": {"rope_theta": 50000}}})"));
  c.dit.useSpeakerCondition = false;
  c.dit.useCaptionCondition = true;
  c.dit.captionDim = 64;
  c.dit.captionMlpRatio = 3.0f;
  c.sampler.rescaleK = 2;
  c.sampler.speakerKvMaxLayers = 3;
  EXPECT_EQ(IrodoriTTSConfig::decode(json::parse(c.encode().dump())), c);
  c.dit.textMlpRatio.reset();
  c.sampler.speakerKvMinT.reset();
  const auto again = IrodoriTTSConfig::decode(json::parse(c.encode().dump()));
  EXPECT_EQ(again.dit.textMlpRatio, 2.6f);
  EXPECT_EQ(again.sampler.speakerKvMinT, 0.9f);
}

TEST(IrodoriConfig, ValuesTheNetworksCannotRunWithAreRefused) {
  const struct {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"dit": {"num_heads": 0}})", "dit.num_heads"},
      {R"({"dit": {"num_heads": 3}})", "dit.num_heads"},
      {R"({"dit": {"model_dim": 60, "num_heads": 20}})", "dit.num_heads"},
      {R"({"dit": {"num_layers": -1}})", "dit.num_layers"},
      {R"({"dit": {"mlp_ratio": 1e38}})", "dit.mlp_ratio"},
      {R"({"dit": {"mlp_ratio": 0}})", "dit.mlp_ratio"},
      {R"({"dit": {"text_heads": 7}})", "dit.text_heads"},
      {R"({"dit": {"text_layers": -2}})", "dit.text_layers"},
      {R"({"dit": {"speaker_heads": 0}})", "dit.speaker_heads"},
      {R"({"dit": {"speaker_mlp_ratio": -1}})", "dit.speaker_mlp_ratio"},
      {R"({"dit": {"latent_patch_size": 0}})", "dit.latent_patch_size"},
      {R"({"dit": {"latent_dim": 4611686018427387904, "latent_patch_size": 4}})", "dit.latent_dim"},
      {R"({"dit": {"latent_dim": 65536, "latent_patch_size": 65536}})", "dit.latent_patch_size"},
      {R"({"dit": {"speaker_patch_size": 4611686018427387904}})", "dit.speaker_patch_size"},
      {R"({"dit": {"timestep_embed_dim": 15}})", "dit.timestep_embed_dim"},
      {R"({"dit": {"use_caption_condition": true, "caption_heads": 5}})", "dit.caption_heads"},
      {R"({"dit": {"text_encoder_type": "pretrained",
                   "text_encoder_config": {"num_attention_heads": 0}}})",
       "dit.text_encoder_config.num_attention_heads"},
      {R"({"dit": {"use_duration_predictor": true, "duration_layers": -1}})",
       "dit.duration_layers"},
      {R"({"max_text_length": 0})", "max_text_length"},
      {R"({"max_caption_length": 0})", "max_caption_length"},
      {R"({"sample_rate": 0})", "sample_rate"},
      {R"({"audio_downsample_factor": 0})", "audio_downsample_factor"},
      {R"({"max_speaker_latent_length": 4611686018427387904})", "max_speaker_latent_length"},
      {R"({"sampler": {"sequence_length": 0}})", "sampler.sequence_length"},
      {R"({"sampler": {"num_steps": -1}})", "sampler.num_steps"},
  };
  for (const auto& c : cases) {
    const auto config = IrodoriTTSConfig::decode(json::parse(c.json));
    try {
      config.validate();
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const IrodoriTTSError& e) {
      EXPECT_EQ(e.kind(), IrodoriTTSError::Kind::generation);
      EXPECT_EQ(e.message(), std::string("Invalid Irodori configuration value: ") + c.key)
          << c.json;
    }
  }
  EXPECT_NO_THROW(IrodoriTTSConfig().validate());
  IrodoriTTSConfig nan;
  nan.refMaxSeconds = std::numeric_limits<float>::infinity();
  EXPECT_THROW(nan.validate(), IrodoriTTSError);
}

TEST(IrodoriConfig, ErrorDescriptions) {
  const struct {
    IrodoriTTSError error;
    const char* description;
  } cases[] = {
      {IrodoriTTSError::generation("DACVAE not loaded"),
       "IrodoriTTS generation error: DACVAE not loaded"},
      {IrodoriTTSError::tokenizer("x"), "IrodoriTTS tokenizer error: x"},
      {IrodoriTTSError::weights("w"), "IrodoriTTS weights error: w"},
      {IrodoriTTSError::generation(""), "IrodoriTTS generation error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.description);
    EXPECT_STREQ(c.error.what(), c.description);
  }
  EXPECT_EQ(IrodoriTTSTimings{}.latentFrames, 0);
}

}  // namespace
}  // namespace corvane
