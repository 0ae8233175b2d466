#include <gtest/gtest.h>

#include <string>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Chatterbox/ChatterboxConfiguration.h"

namespace corvane {
namespace {

ChatterboxConfiguration chatterboxDecoded(const std::string& json) { return ChatterboxConfiguration::decode(json); }

// A complete "t3_config" object with one key replaced or removed.
std::string chatterboxT3Object(const std::string& name = "Llama_520M", const std::string& extra = "") {
  return R"({"text_tokens_dict_size": 704, "start_text_token": 255, "stop_text_token": 0,
    "max_text_tokens": 2048, "speech_tokens_dict_size": 8194, "start_speech_token": 6561,
    "stop_speech_token": 6562, "max_speech_tokens": 4096, "llama_config_name": ")" +
         name + R"(", "input_pos_emb": "learned", "speech_cond_prompt_len": 150,
    "encoder_type": "voice_encoder", "speaker_embed_size": 256, "use_perceiver_resampler": true)" +
         extra + "}";
}

std::string chatterboxT3(const std::string& name = "Llama_520M") {
  return chatterboxT3Object(name, R"(, "emotion_adv": true)");
}

TEST(ChatterboxConfiguration, PresetsHoldTheirValues) {
  const auto& l = LlamaBackboneConfig::llama520M();
  EXPECT_EQ(l.hiddenSize, 1024);
  EXPECT_EQ(l.numHiddenLayers, 30);
  EXPECT_EQ(l.intermediateSize, 4096);
  EXPECT_EQ(l.headDim, 64);
  EXPECT_FLOAT_EQ(l.ropeTheta, 500000.0f);
  ASSERT_TRUE(l.ropeScaling);
  EXPECT_EQ(l.ropeScaling->originalMaxPositionEmbeddings, 8192);
  const auto& g = GPT2BackboneConfig::medium();
  EXPECT_EQ(g.nCtx, 8196);
  EXPECT_EQ(g.headDim(), 64);
  EXPECT_EQ(g.intermediateSize(), 4096);
  EXPECT_EQ(T3Configuration::englishOnly().textTokensDictSize, 704);
  EXPECT_EQ(T3Configuration::multilingual().textTokensDictSize, 2454);
  EXPECT_TRUE(T3Configuration::multilingual().isMultilingual());
  EXPECT_TRUE(T3Configuration::turbo().isGPT());
  EXPECT_EQ(T3Configuration::turbo().numLayers(), 24);
  EXPECT_EQ(T3Configuration::englishOnly().numLayers(), 30);
  EXPECT_EQ(T3Configuration::turbo().speechCondPromptLen, 375);
  EXPECT_FALSE(T3Configuration::turbo().inputPosEmb);
  EXPECT_FALSE(ChatterboxConfiguration::defaultConfiguration().isTurbo());
  EXPECT_TRUE(ChatterboxConfiguration::turbo().isTurbo());
  EXPECT_EQ(ChatterboxConfiguration::turbo().encCondLen, 240000);
  EXPECT_TRUE(ChatterboxConfiguration::defaultConfiguration().meanflow);
  const auto& v = VoiceEncoderConfiguration::defaultConfiguration();
  EXPECT_EQ(v.numMels, 40);
  EXPECT_EQ(v.vePartialFrames, 160);
  EXPECT_FLOAT_EQ(v.stftMagnitudeMin, 1e-4f);
  EXPECT_EQ(ChatterboxConstants::decCondLen, 240000);
}

TEST(ChatterboxConfiguration, DecodingFollowsTheKeyRules) {
  // An empty object is the default preset but for meanflow, which follows isTurbo.
  auto expectedEmpty = ChatterboxConfiguration::defaultConfiguration();
  expectedEmpty.meanflow = false;
  EXPECT_EQ(chatterboxDecoded("{}"), expectedEmpty);

  const auto turboOnly = chatterboxDecoded(R"({"model_type": "chatterbox_turbo"})");
  EXPECT_EQ(turboOnly.t3Config, T3Configuration::turbo());
  EXPECT_FALSE(turboOnly.gpt2Config);
  EXPECT_EQ(turboOnly.encCondLen, 96000);
  EXPECT_EQ(turboOnly.decCondLen, 240000);
  EXPECT_TRUE(turboOnly.meanflow);

  // "t3_config" wins and "t3" is not read, even malformed; null counts as absent.
  EXPECT_EQ(chatterboxDecoded(R"({"t3_config": )" + chatterboxT3() + R"(, "t3": 5})").t3Config.textTokensDictSize, 704);
  EXPECT_EQ(chatterboxDecoded(R"({"t3_config": null, "t3": )" + chatterboxT3() + "}").t3Config.speechCondPromptLen, 150);
  const auto gptName = chatterboxDecoded(R"({"model_type": "chatterbox", "t3_config": )" + chatterboxT3("GPT2_medium") + "}");
  EXPECT_TRUE(gptName.isTurbo());
  EXPECT_TRUE(gptName.meanflow);
  EXPECT_FALSE(chatterboxDecoded(R"({"model_type": "Chatterbox_Turbo"})").isTurbo());
  EXPECT_EQ(chatterboxDecoded(R"({"model_type": "Chatterbox_Turbo"})").t3Config, T3Configuration::englishOnly());

  EXPECT_EQ(chatterboxDecoded(R"({"s3_sr": 22050, "enc_cond_len_seconds": 3})").encCondLen, 66150);
  EXPECT_EQ(chatterboxDecoded(R"({"enc_cond_len": 5, "enc_cond_len_seconds": 3})").encCondLen, 5);
  EXPECT_EQ(chatterboxDecoded(R"({"s3gen_sr": 1000, "dec_cond_len_seconds": 2})").decCondLen, 2000);
  EXPECT_FALSE(chatterboxDecoded(R"({"model_type": "chatterbox_turbo", "meanflow": false})").meanflow);

  const auto both = chatterboxDecoded(
      R"({"quantization": {"group_size": 32, "bits": 4}, "quantization_config": {"group_size": 64, "bits": 8}})");
  ASSERT_TRUE(both.quantization);
  EXPECT_EQ(both.quantization->groupSize, 32);
  EXPECT_FALSE(both.perLayerQuantization);  // no "model_type": the base view is absent
  const auto perLayer = chatterboxDecoded(
      R"({"model_type": "chatterbox", "quantization": {"group_size": 32, "bits": 4, "t3.speech_head": false}})");
  ASSERT_TRUE(perLayer.perLayerQuantization);
  EXPECT_FALSE(perLayer.perLayerQuantization->quantizationFor("t3.speech_head"));
  const auto second = chatterboxDecoded(R"({"quantization_config": {"group_size": 64, "bits": 8}})");
  ASSERT_TRUE(second.quantization);
  EXPECT_EQ(second.quantization->bits, 8);

  GPT2BackboneConfig odd = GPT2BackboneConfig::medium();
  odd.hiddenSize = 1000;
  EXPECT_EQ(odd.headDim(), 62);
  T3Configuration near = T3Configuration::englishOnly();
  for (int size : {2453, 2455}) {
    near.textTokensDictSize = size;
    EXPECT_FALSE(near.isMultilingual());
    EXPECT_EQ(near.nChannels(), 1024);
  }
}

TEST(ChatterboxConfiguration, EncodingRoundTripsWithoutQuantization) {
  auto c = ChatterboxConfiguration::turbo();
  c.modelPath = "/models/x";
  c.quantization = BaseConfiguration::Quantization(32, 4);
  const auto back = chatterboxDecoded(c.encode());
  c.quantization.reset();
  EXPECT_EQ(back, c);
  const std::string text = ChatterboxConfiguration::defaultConfiguration().encode();
  EXPECT_LT(text.find("\"model_type\""), text.find("\"t3_config\""));
  EXPECT_LT(text.find("\"s3_sr\""), text.find("\"decoder_attention_head_dim\""));
  EXPECT_EQ(text.find("gpt2"), std::string::npos);
  EXPECT_EQ(text.find("quantization"), std::string::npos);
  const auto v = VoiceEncoderConfiguration::decode(VoiceEncoderConfiguration::defaultConfiguration().encode());
  EXPECT_EQ(v, VoiceEncoderConfiguration::defaultConfiguration());
}

// Each refusal names the key that failed, before anything is allocated from it.
TEST(ChatterboxConfiguration, RefusesValuesThatCannotBuildAModel) {
  struct Case {
    std::string json, path;
  };
  const std::string gpt2 =
      R"({"activation_function": "gelu_new", "n_ctx": 64, "hidden_size": 64, "n_layer": 2, "vocab_size": 10, "layer_norm_epsilon": 1e-5, "n_head": )";
  const std::vector<Case> cases = {
      {R"({"t3_config": )" + chatterboxT3Object() + "}", "t3_config"},  // no emotion_adv
      {R"({"t3": {"text_tokens_dict_size": "x"}})", "t3.text_tokens_dict_size"},
      {R"({"enc_cond_len_seconds": 1.5})", "enc_cond_len_seconds"},
      {R"({"enc_cond_len_seconds": 4611686018427387904})", "enc_cond_len_seconds"},
      {R"({"s3_sr": 0})", "s3_sr"},
      {R"({"dec_cond_len": -4})", "dec_cond_len"},
      {R"({"gpt2": )" + gpt2 + "0}}", "gpt2.n_head"},
      {R"({"gpt2": )" + gpt2 + "3}}", "gpt2.n_head"},
      {R"({"gpt2": {"activation_function": "gelu_new"}})", "gpt2"},
      {R"({"t3_config": )" + chatterboxT3Object("Llama_520M", R"(, "emotion_adv": true, "stop_speech_token": 9000)") + "}",
       "t3_config.stop_speech_token"},
      {R"({"quantization": {"group_size": 32}, "quantization_config": {"group_size": 64, "bits": 8}})", "quantization"},
      {R"({"quantization": {"group_size": 32, "bits": 4}, "quantization_config": {"bits": 8}})", "quantization_config"},
      {R"({"meanflow": 1})", "meanflow"},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    try {
      chatterboxDecoded(c.json);
      ADD_FAILURE() << "decoded " << c.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path) << c.json << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
