// The Qwen3-TTS model configuration: defaults, lenient members, the speaker tables, the two
// quantization members, round trips, and the checks made before any module is built.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModelConfig.h"

namespace corvane {
namespace {

using nlohmann::json;

Qwen3TTSModelConfig qwen3TTSConfigOf(const std::string& text) {
  return Qwen3TTSModelConfig::decode(json::parse(text));
}

TEST(Qwen3TTSModelConfig, EmptyObjectGivesTheDefaults) {
  const auto c = qwen3TTSConfigOf("{}");
  EXPECT_EQ(c.modelType, "qwen3_tts");
  EXPECT_FALSE(c.talkerConfig);
  EXPECT_EQ(c.speakerEncoderConfig, Qwen3TTSSpeakerEncoderConfig());
  EXPECT_FALSE(c.tokenizerConfig);
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_EQ(c.tokenizerType, "qwen3_tts_tokenizer_12hz");
  EXPECT_EQ(c.ttsModelSize, "0b6");
  EXPECT_EQ(c.ttsModelType, "base");
  EXPECT_EQ((std::vector<int>{c.imStartTokenId, c.imEndTokenId, c.ttsPadTokenId, c.ttsBosTokenId,
                              c.ttsEosTokenId, c.sampleRate}),
            (std::vector<int>{151644, 151645, 151671, 151672, 151673, 24000}));

  const auto t = qwen3TTSConfigOf(R"({"talker_config": {"layer_types": ["x"]}})").talkerConfig;
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->codePredictorConfig);
  EXPECT_EQ(t->vocabSize, 3072);
  EXPECT_EQ(t->numHiddenLayers, 28);
  EXPECT_EQ(t->codecEosTokenId, 2150);
  EXPECT_EQ(t->codecBosId, 2149);
  EXPECT_EQ(t->mropeSection(), (std::vector<int>{24, 20, 20}));
  EXPECT_EQ(t->codePredictorOrDefault().numHiddenLayers, 5);
  EXPECT_EQ(t->codePredictorOrDefault().maxPositionEmbeddings, 65536);
  EXPECT_FALSE(qwen3TTSConfigOf(R"({"talker_config": null})").talkerConfig);

  const auto lenient = *qwen3TTSConfigOf(
      R"({"talker_config": {"attention_bias": null, "rms_norm_eps": 1,
           "rope_scaling": {"mrope_section": "wide"}}})").talkerConfig;
  EXPECT_FALSE(lenient.attentionBias);
  EXPECT_EQ(lenient.rmsNormEps, 1.0f);
  EXPECT_EQ(lenient.mropeSection(), (std::vector<int>{24, 20, 20}));
}

TEST(Qwen3TTSModelConfig, SpeakerTables) {
  const auto t = *qwen3TTSConfigOf(
      R"({"talker_config": {"spk_id": {"a": 5, "b": [6, 7], "c": []},
           "spk_is_dialect": {"a": false, "b": true, "c": "sichuan_dialect"}}})").talkerConfig;
  EXPECT_EQ(t.spkId->at("a").intValue(), 5);
  EXPECT_EQ(t.spkId->at("b").intValue(), 6);
  EXPECT_EQ(t.spkId->at("c").intValue(), 0);
  EXPECT_FALSE(t.spkIsDialect->at("a").isDialect());
  EXPECT_TRUE(t.spkIsDialect->at("b").isDialect());
  EXPECT_TRUE(t.spkIsDialect->at("c").isDialect());
  EXPECT_FALSE(t.spkIsDialect->at("a").dialectName());
  EXPECT_FALSE(t.spkIsDialect->at("b").dialectName());
  EXPECT_EQ(t.spkIsDialect->at("c").dialectName(), "sichuan_dialect");

  for (const char* bad : {R"({"talker_config": {"spk_id": {"a": "5"}}})",
                          R"({"talker_config": {"spk_is_dialect": {"a": 1}}})",
                          R"({"talker_config": {"codec_language_id": {"en": "x"}}})",
                          R"({"talker_config": {"hidden_size": "64"}})",
                          R"({"talker_config": {"code_predictor_config": []}})",
                          R"({"talker_config": {"rms_norm_eps": 1e300}})",
                          R"({"speaker_encoder_config": {"enc_channels": 3}})",
                          R"({"quantization": {"group_size": 64, "bits": 4},
                              "quantization_config": {"bits": "x"}})",
                          R"({"sample_rate": 1.5})"})
    EXPECT_THROW(qwen3TTSConfigOf(bad), DecodingError) << bad;
}

TEST(Qwen3TTSModelConfig, QuantizationMembers) {
  struct Case {
    const char* text;
    int bits;
    bool perLayer;
  };
  for (const Case& c : {
           Case{R"({"model_type": "qwen3_tts", "quantization": {"group_size": 32, "bits": 4},
                    "quantization_config": {"group_size": 64, "bits": 8}})", 4, true},
           Case{R"({"model_type": "qwen3_tts", "quantization_config": {"group_size": 64, "bits": 8}})", 8, false},
           Case{R"({"quantization": {"group_size": 64, "bits": 6}})", 6, false},
       }) {
    const auto q = qwen3TTSConfigOf(c.text);
    ASSERT_TRUE(q.quantization) << c.text;
    EXPECT_EQ(q.quantization->bits, c.bits) << c.text;
    EXPECT_EQ(static_cast<bool>(q.perLayerQuantization), c.perLayer) << c.text;
  }
  const auto layered = qwen3TTSConfigOf(
      R"({"model_type": "qwen3_tts", "quantization": {"group_size": 32, "bits": 4,
           "talker.codec_head": false, "talker.model.layers.0.mlp.up_proj": {"group_size": 64, "bits": 8}}})");
  ASSERT_TRUE(layered.perLayerQuantization);
  EXPECT_FALSE(layered.perLayerQuantization->quantizationFor("talker.codec_head"));
  EXPECT_EQ(layered.perLayerQuantization->quantizationFor("talker.model.layers.0.mlp.up_proj")->bits, 8);
  EXPECT_EQ(layered.perLayerQuantization->quantizationFor("talker.model.norm")->bits, 4);
}

TEST(Qwen3TTSModelConfig, TalkerAndPredictorRoundTrip) {
  const auto bare = *qwen3TTSConfigOf(R"({"talker_config": {}})").talkerConfig;
  const json written = bare.encode();
  for (const char* absent : {"spk_id", "spk_is_dialect", "codec_language_id",
                             "code_predictor_config", "rope_scaling", "sliding_window"})
    EXPECT_FALSE(written.contains(absent)) << absent;
  EXPECT_EQ(Qwen3TTSTalkerConfig::decode(written).encode(), written);

  const auto full = *qwen3TTSConfigOf(
      R"({"talker_config": {"vocab_size": 1088, "sliding_window": 9,
           "rope_scaling": {"mrope_section": [2, 3, 3]},
           "codec_language_id": {"english": 80}, "spk_id": {"a": [6, 7], "b": 5},
           "spk_is_dialect": {"a": "x", "b": false},
           "code_predictor_config": {"hidden_size": 32, "layer_types": ["full_attention"]}}})")
                        .talkerConfig;
  const json again = full.encode();
  const auto back = Qwen3TTSTalkerConfig::decode(again);
  EXPECT_EQ(back.encode(), again);
  EXPECT_EQ(back.mropeSection(), (std::vector<int>{2, 3, 3}));
  EXPECT_EQ(back.spkId->at("a").intValue(), 6);
  EXPECT_TRUE(back.spkId->at("b").isSingle());
  EXPECT_EQ(back.spkIsDialect->at("a").dialectName(), "x");
  EXPECT_EQ(back.codePredictorConfig->layerTypes, (std::vector<std::string>{"full_attention"}));
  EXPECT_EQ(back.slidingWindow, 9);
  EXPECT_EQ(again["code_predictor_config"]["hidden_size"], 32);
}

// A valid tiny talker, changed by each case.
json qwen3TTSTinyModel() {
  return json::parse(R"({
    "tts_model_type": "custom_voice", "im_start_token_id": 1, "im_end_token_id": 2,
    "tts_pad_token_id": 3, "tts_bos_token_id": 4, "tts_eos_token_id": 5,
    "talker_config": {"vocab_size": 128, "hidden_size": 16, "intermediate_size": 32,
      "num_hidden_layers": 1, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 4,
      "num_code_groups": 4, "text_hidden_size": 8, "text_vocab_size": 16,
      "codec_eos_token_id": 100, "codec_think_id": 101, "codec_nothink_id": 102,
      "codec_think_bos_id": 103, "codec_think_eos_id": 104, "codec_pad_id": 105,
      "codec_bos_id": 106, "codec_language_id": {"english": 107}, "spk_id": {"a": [108]},
      "code_predictor_config": {"vocab_size": 32, "hidden_size": 16, "intermediate_size": 32,
        "num_hidden_layers": 1, "num_attention_heads": 2, "num_key_value_heads": 1,
        "head_dim": 8, "num_code_groups": 4}}})");
}

TEST(Qwen3TTSModelConfig, BuildingRefusesWhatCannotBeBuilt) {
  EXPECT_NO_THROW(Qwen3TTSModelConfig::decode(qwen3TTSTinyModel()).validate());
  EXPECT_NO_THROW(Qwen3TTSModelConfig().talkerOrDefault().validate());
  struct Case {
    std::function<void(json&)> change;
    std::string named;
  };
  const std::vector<Case> cases{
      {[](json& j) { j["talker_config"]["hidden_size"] = 0; }, "talker_config.hidden_size"},
      {[](json& j) { j["talker_config"]["num_key_value_heads"] = 3; }, "talker_config.num_key_value_heads"},
      {[](json& j) { j["talker_config"]["head_dim"] = 5; }, "talker_config.head_dim"},
      {[](json& j) { j["talker_config"]["num_code_groups"] = 0; }, "talker_config.num_code_groups"},
      {[](json& j) { j["talker_config"]["num_code_groups"] = 5; }, "talker_config.num_code_groups"},
      {[](json& j) { j["talker_config"]["rope_scaling"] = {{"mrope_section", {1, 2}}}; },
       "talker_config.rope_scaling.mrope_section"},
      {[](json& j) { j["talker_config"]["codec_eos_token_id"] = 128; }, "talker_config.codec_eos_token_id"},
      {[](json& j) { j["talker_config"]["codec_pad_id"] = -1; }, "talker_config.codec_pad_id"},
      {[](json& j) { j["talker_config"]["codec_language_id"]["german"] = 500; },
       "talker_config.codec_language_id.german"},
      {[](json& j) { j["talker_config"]["spk_id"]["b"] = json::array({5, 900}); }, "talker_config.spk_id.b[1]"},
      {[](json& j) { j["tts_pad_token_id"] = 16; }, "tts_pad_token_id"},
      {[](json& j) { j["talker_config"]["rms_norm_eps"] = 0; }, "talker_config.rms_norm_eps"},
      {[](json& j) { j["talker_config"]["code_predictor_config"]["head_dim"] = 3; },
       "talker_config.code_predictor_config.head_dim"},
      {[](json& j) { j["talker_config"]["code_predictor_config"]["num_key_value_heads"] = 3; },
       "talker_config.code_predictor_config.num_key_value_heads"},
      {[](json& j) { j["talker_config"]["code_predictor_config"]["vocab_size"] = 0; },
       "talker_config.code_predictor_config.vocab_size"},
      {[](json& j) { j["talker_config"]["text_vocab_size"] = 1 << 22; j["talker_config"]["text_hidden_size"] = 4096; },
       "talker_config.text_vocab_size"},
      {[](json& j) { j["tts_model_type"] = "base"; }, "speaker_encoder_config.enc_dim"},
      {[](json& j) { j["sample_rate"] = 0; }, "sample_rate"},
  };
  for (const Case& c : cases) {
    json j = qwen3TTSTinyModel();
    c.change(j);
    try {
      Qwen3TTSModelConfig::decode(j).validate();
      ADD_FAILURE() << "accepted: " << c.named;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + c.named), std::string::npos)
          << c.named << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
