// The Qwen2-Audio configuration: both layouts of "config.json", the fallbacks of the text
// section and the token ids, the consistency check and the size bounds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Qwen2Audio/Qwen2AudioConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

using nlohmann::json;

std::string qwen2AudioRefusal(const json& j) {
  try {
    Qwen2AudioConfig::decode(j).checkConsistency();
  } catch (const STTError& e) {
    return e.what();
  }
  return "";
}

TEST(Qwen2AudioConfig, EmptyObjectTakesTheDefaultsAndPasses) {
  const Qwen2AudioConfig c = Qwen2AudioConfig::decode(json::object());
  EXPECT_EQ(c.modelType, "qwen2_audio");
  EXPECT_EQ(c.audioConfig, Qwen2AudioEncoderConfig{});
  EXPECT_EQ(c.audioConfig.dModel, 1280);
  EXPECT_EQ(c.audioConfig.encoderLayers, 32);
  EXPECT_EQ(c.audioConfig.encoderAttentionHeads, 20);
  EXPECT_EQ(c.audioConfig.encoderFFNDim, 5120);
  EXPECT_EQ(c.audioConfig.numMelBins, 128);
  EXPECT_EQ(c.audioConfig.maxSourcePositions, 1500);
  const Qwen2Configuration& t = c.textConfig;
  EXPECT_EQ(t.hiddenSize, 4096);
  EXPECT_EQ(t.hiddenLayers, 32);
  EXPECT_EQ(t.intermediateSize, 11008);
  EXPECT_EQ(t.attentionHeads, 32);
  EXPECT_FLOAT_EQ(t.rmsNormEps, 1e-5f);
  EXPECT_EQ(t.vocabularySize, 156032);
  EXPECT_EQ(t.kvHeads, 32);
  EXPECT_FLOAT_EQ(t.ropeTheta, 10000.0f);
  EXPECT_FALSE(t.ropeTraditional);
  EXPECT_FALSE(t.ropeScaling);
  EXPECT_FALSE(t.tieWordEmbeddings);
  EXPECT_EQ(c.audioTokenId, 151646);
  EXPECT_EQ(c.eosTokenId, 151645);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_EQ(qwen2AudioRefusal(json::object()), "");
}

TEST(Qwen2AudioConfig, FlatAndNestedLayoutsAgree) {
  const json audio = {
      {"d_model", 64},          {"encoder_layers", 2}, {"encoder_attention_heads", 4},
      {"encoder_ffn_dim", 128}, {"num_mel_bins", 16},  {"max_source_positions", 60}};
  const json text = {
      {"hidden_size", 32},          {"num_hidden_layers", 2},
      {"intermediate_size", 64},    {"num_attention_heads", 4},
      {"rms_norm_eps", 1e-6},       {"vocab_size", 156032},
      {"num_key_value_heads", 2},   {"rope_theta", 1000000.0},
      {"rope_traditional", true},   {"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}},
      {"tie_word_embeddings", true}};
  json flat = audio;
  flat.update(text);
  const Qwen2AudioConfig f = Qwen2AudioConfig::decode(flat);
  const Qwen2AudioConfig n =
      Qwen2AudioConfig::decode({{"audio_config", audio}, {"text_config", text}});
  // A null audio section reads the encoder keys from the root.
  json nullAudio = flat;
  nullAudio["audio_config"] = nullptr;
  const Qwen2AudioConfig z = Qwen2AudioConfig::decode(nullAudio);
  for (const Qwen2AudioConfig* c : {&f, &n, &z}) {
    EXPECT_EQ(c->audioConfig.dModel, 64);
    EXPECT_EQ(c->audioConfig.maxSourcePositions, 60);
    EXPECT_EQ(c->textConfig.hiddenSize, 32);
    EXPECT_EQ(c->textConfig.kvHeads, 2);
    EXPECT_FLOAT_EQ(c->textConfig.rmsNormEps, 1e-6f);
    EXPECT_FLOAT_EQ(c->textConfig.ropeTheta, 1e6f);
    EXPECT_TRUE(c->textConfig.ropeTraditional);
    EXPECT_TRUE(c->textConfig.ropeScaling);
    EXPECT_TRUE(c->textConfig.tieWordEmbeddings);
  }
  EXPECT_EQ(f.encode().dump(), n.encode().dump());
  // With a nested text section the root's language keys are not read.
  json mixed = {{"text_config", text}, {"hidden_size", 4}};
  EXPECT_EQ(Qwen2AudioConfig::decode(mixed).textConfig.hiddenSize, 32);
}

TEST(Qwen2AudioConfig, TokenIdFallbacks) {
  struct Case {
    json root;
    int64_t audio, eos;
  } cases[] = {
      {{{"audio_token_index", 7}, {"audio_token_id", 9}}, 7, 151645},
      {{{"audio_token_id", 9}}, 9, 151645},
      {{{"text_config", {{"eos_token_id", 11}}}}, 151646, 11},
      {{{"eos_token_id", 12}, {"text_config", {{"eos_token_id", 11}}}}, 151646, 12},
      {{{"text_config", json::object()}}, 151646, 151645},
      // Flat: the root is the text section.
      {{{"eos_token_id", 13}}, 151646, 13},
  };
  for (const auto& c : cases) {
    const Qwen2AudioConfig d = Qwen2AudioConfig::decode(c.root);
    EXPECT_EQ(d.audioTokenId, c.audio) << c.root.dump();
    EXPECT_EQ(d.eosTokenId, c.eos) << c.root.dump();
  }
}

TEST(Qwen2AudioConfig, MistypedKeysAreDecodingErrors) {
  for (const json& bad :
       {json{{"text_config", nullptr}}, json{{"text_config", 3}}, json{{"d_model", "wide"}},
        json{{"audio_config", {{"encoder_layers", 2.5}}}}, json{{"hidden_size", true}},
        json{{"text_config", {{"rope_traditional", 1}}}}, json{{"audio_token_index", "x"}},
        json{{"eos_token_id", json::array({1, 2})}}, json::array()})
    EXPECT_THROW(Qwen2AudioConfig::decode(bad), DecodingError) << bad.dump();
  // An unreadable quantization section is no quantization, never an error.
  EXPECT_FALSE(Qwen2AudioConfig::decode({{"quantization", "four bits"}}).perLayerQuantization);
  const auto q = Qwen2AudioConfig::decode(
      {{"model_type", "qwen2_audio"}, {"quantization", {{"group_size", 64}, {"bits", 4}}}});
  ASSERT_TRUE(q.perLayerQuantization);
  const auto setting =
      q.perLayerQuantization->quantizationFor("language_model.model.layers.0.mlp.up_proj");
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->groupSize, 64);
  EXPECT_EQ(setting->bits, 4);
}

TEST(Qwen2AudioConfig, ConsistencyAndBounds) {
  const std::string inconsistent = "Model not initialized: Inconsistent Qwen2-Audio configuration";
  struct Case {
    json root;
    std::string error;
  } cases[] = {
      {{{"d_model", 2}, {"encoder_attention_heads", 1}}, inconsistent},
      {{{"d_model", 1282}}, inconsistent},
      {{{"d_model", 1281}, {"encoder_attention_heads", 1}}, inconsistent},
      {{{"encoder_attention_heads", 0}}, inconsistent},
      {{{"encoder_layers", 0}}, inconsistent},
      {{{"num_mel_bins", 0}}, inconsistent},
      {{{"max_source_positions", 0}}, inconsistent},
      {{{"num_key_value_heads", 3}}, inconsistent},
      {{{"num_attention_heads", 0}}, inconsistent},
      {{{"hidden_size", 4095}}, inconsistent},
      {{{"num_hidden_layers", 0}}, inconsistent},
      {{{"audio_token_index", 156032}}, inconsistent},
      {{{"eos_token_id", -1}}, inconsistent},
      {{{"vocab_size", 0}}, inconsistent},
      {{{"audio_token_index", 151646}, {"vocab_size", 151646}}, inconsistent},
      // Sizes the conditions leave open, refused before anything is built.
      {{{"d_model", 1 << 20}, {"encoder_attention_heads", 1}},
       "Invalid input: Invalid Qwen2-Audio configuration: audio_config.d_model"},
      {{{"max_source_positions", int64_t{1} << 40}},
       "Invalid input: Invalid Qwen2-Audio configuration: audio_config.max_source_positions"},
      {{{"encoder_layers", 100000}},
       "Invalid input: Invalid Qwen2-Audio configuration: audio_config.encoder_layers"},
      {{{"vocab_size", 1 << 30}},
       "Invalid input: Invalid Qwen2-Audio configuration: text_config.vocab_size"},
      {{{"intermediate_size", 1 << 30}},
       "Invalid input: Invalid Qwen2-Audio configuration: text_config.intermediate_size"},
      {{{"d_model", 64}, {"encoder_attention_heads", 4}}, ""},
  };
  for (const auto& c : cases) {
    const std::string got = qwen2AudioRefusal(c.root);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.root.dump();
    EXPECT_EQ(got.empty(), c.error.empty()) << c.root.dump();
  }
}

TEST(Qwen2AudioConfig, EncodingReadsBackTheSame) {
  Qwen2AudioConfig c =
      Qwen2AudioConfig::decode({{"d_model", 64},
                                {"encoder_attention_heads", 4},
                                {"hidden_size", 32},
                                {"vocab_size", 1000},
                                {"audio_token_index", 5},
                                {"eos_token_id", 6},
                                {"rope_scaling", {{"type", "linear"}, {"factor", 2}}},
                                {"model_type", "qwen2_audio"},
                                {"quantization", {{"group_size", 32}, {"bits", 4}}}});
  ASSERT_TRUE(c.perLayerQuantization);
  const nlohmann::ordered_json written = c.encode();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model_type", "audio_config", "text_config",
                                            "audio_token_index", "eos_token_id"}));
  const Qwen2AudioConfig again = Qwen2AudioConfig::decode(json::parse(written.dump()));
  EXPECT_EQ(again.audioConfig, c.audioConfig);
  EXPECT_EQ(again.textConfig.encode(), c.textConfig.encode());
  EXPECT_EQ(again.audioTokenId, 5);
  EXPECT_EQ(again.eosTokenId, 6);
  EXPECT_FALSE(again.perLayerQuantization);
}

}  // namespace
}  // namespace corvane
