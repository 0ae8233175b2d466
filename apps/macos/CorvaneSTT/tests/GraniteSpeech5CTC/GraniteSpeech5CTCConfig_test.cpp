// Granite Speech 5 CTC's configuration: decoding, encoding and the consistency check.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

using nlohmann::json;

const char* const kRefusal = "Unsupported or inconsistent Granite Speech 5 TurboCTC configuration";

TEST(GraniteSpeech5CTCConfig, DefaultsAndDerivedSizes) {
  const GraniteSpeech5CTCEncoderConfig built;
  EXPECT_EQ(built.numKeyValueHeads, 8);
  EXPECT_EQ(built.headDim, 128);
  EXPECT_EQ(built.subsampleLayers, (std::vector<int64_t>{0, 1}));
  // Decoding the empty document gives the initializer's values.
  EXPECT_EQ(GraniteSpeech5CTCConfig::decode(json::object()), GraniteSpeech5CTCConfig());
  EXPECT_NO_THROW(GraniteSpeech5CTCConfig().validate());

  // No encoder section: the encoder's defaults with the top-level vocabulary.
  const auto flat = GraniteSpeech5CTCConfig::decode(json{{"vocab_size", 32000}});
  EXPECT_EQ(flat.encoderConfig.vocabSize, 32000);
  EXPECT_EQ(flat.encoderConfig.hiddenSize, 1024);
  EXPECT_NO_THROW(flat.validate());
  // An encoder section without a vocabulary keeps its own default.
  const auto nested = GraniteSpeech5CTCConfig::decode(
      json{{"vocab_size", 32000}, {"encoder_config", json::object()}});
  EXPECT_EQ(nested.encoderConfig.vocabSize, 16384);
  EXPECT_THROW(nested.validate(), STTError);

  const auto heads = GraniteSpeech5CTCEncoderConfig::decode(
      json{{"hidden_size", 768}, {"num_attention_heads", 12}});
  EXPECT_EQ(heads.headDim, 64);
  EXPECT_EQ(heads.numKeyValueHeads, 12);
  const auto none = GraniteSpeech5CTCEncoderConfig::decode(
      json{{"hidden_size", 768}, {"num_attention_heads", 0}});
  EXPECT_EQ(none.headDim, 768);
  GraniteSpeech5CTCConfig c;
  c.encoderConfig = none;
  c.encoderConfig.vocabSize = c.vocabSize;
  EXPECT_THROW(c.validate(), STTError);
}

TEST(GraniteSpeech5CTCConfig, EncodingRoundTripsEveryField) {
  const json document = {{"model_type", "granite_speech5_ctc"},
                         {"vocab_size", 64},
                         {"pad_token_id", 3},
                         {"tie_word_embeddings", true},
                         {"encoder_config",
                          {{"vocab_size", 64},
                           {"hidden_size", 64},
                           {"intermediate_size", 128},
                           {"num_hidden_layers", 4},
                           {"num_attention_heads", 2},
                           {"num_key_value_heads", 2},
                           {"num_mel_bins", 16},
                           {"head_dim", 32},
                           {"max_position_embeddings", 8},
                           {"context_size", 8},
                           {"conv_kernel_size", 5},
                           {"conv_expansion_factor", 2},
                           {"subsample_layers", {0, 2}},
                           {"attention_bias", false},
                           {"hidden_act", "silu"}}}};
  const auto c = GraniteSpeech5CTCConfig::decode(document);
  EXPECT_EQ(c.padTokenId, 3);
  EXPECT_EQ(c.encoderConfig.subsampleLayers, (std::vector<int64_t>{0, 2}));
  EXPECT_FALSE(c.encoderConfig.attentionBias);
  EXPECT_EQ(json::parse(c.encode().dump()), document);
  EXPECT_EQ(GraniteSpeech5CTCConfig::decode(json::parse(c.encode().dump())), c);
}

TEST(GraniteSpeech5CTCConfig, MistypedValuesNameTheirKey) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"vocab_size", "64"}}, "vocab_size"},
      {{{"tie_word_embeddings", 1}}, "tie_word_embeddings"},
      {{{"encoder_config", 3}}, "encoder_config"},
      {{{"encoder_config", {{"hidden_size", 1.5}}}}, "encoder_config.hidden_size"},
      {{{"encoder_config", {{"subsample_layers", 1}}}}, "encoder_config.subsample_layers"},
      {{{"encoder_config", {{"subsample_layers", {0, "1"}}}}}, "encoder_config.subsample_layers.1"},
      {{{"encoder_config", {{"hidden_act", false}}}}, "encoder_config.hidden_act"},
  };
  for (const auto& [document, path] : cases) {
    SCOPED_TRACE(document.dump());
    try {
      GraniteSpeech5CTCConfig::decode(document);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), path);
    }
  }
}

// The valid base every row below changes in one place.
json base() {
  return {{"vocab_size", 64},
          {"pad_token_id", 0},
          {"encoder_config",
           {{"vocab_size", 64},
            {"hidden_size", 64},
            {"num_attention_heads", 2},
            {"num_hidden_layers", 4},
            {"context_size", 128},
            {"max_position_embeddings", 127}}}};
}

TEST(GraniteSpeech5CTCConfig, EachRuleOfTheCheck) {
  struct Case {
    const char* what;
    json top, encoder;
    bool accepted;
  };
  const Case cases[] = {
      {"the base", {}, {}, true},
      {"no vocabulary", {{"vocab_size", 0}}, {{"vocab_size", 0}}, false},
      {"encoder vocabulary differs", {}, {{"vocab_size", 65}}, false},
      {"blank at the vocabulary size", {{"pad_token_id", 64}}, {}, false},
      {"negative blank", {{"pad_token_id", -1}}, {}, false},
      {"blank at the last id", {{"pad_token_id", 63}}, {}, true},
      {"width not heads times head width", {}, {{"head_dim", 16}}, false},
      {"no heads", {}, {{"num_attention_heads", 0}}, false},
      {"overflowing head product",
       {},
       {{"num_attention_heads", int64_t{1} << 32}, {"head_dim", int64_t{1} << 32}},
       false},
      {"fewer key-value heads", {}, {{"num_key_value_heads", 1}}, false},
      {"no inner width", {}, {{"intermediate_size", 0}}, false},
      {"no layers", {}, {{"num_hidden_layers", 0}, {"subsample_layers", json::array()}}, false},
      {"no mel bins", {}, {{"num_mel_bins", 0}}, false},
      {"no context", {}, {{"context_size", 0}}, false},
      {"position table one short", {}, {{"max_position_embeddings", 126}}, false},
      {"even kernel", {}, {{"conv_kernel_size", 8}}, false},
      {"no expansion", {}, {{"conv_expansion_factor", 0}}, false},
      {"a layer subsampled twice", {}, {{"subsample_layers", {1, 1}}}, false},
      {"a layer past the stack", {}, {{"subsample_layers", {4}}}, false},
      {"a negative layer", {}, {{"subsample_layers", {-1}}}, false},
      {"no subsampling", {}, {{"subsample_layers", json::array()}}, true},
      {"seventeen subsampling layers",
       {},
       {{"num_hidden_layers", 20},
        {"subsample_layers", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}},
       false},
      {"sixteen subsampling layers",
       {},
       {{"num_hidden_layers", 20},
        {"subsample_layers", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}},
       true},
      {"another activation", {}, {{"hidden_act", "gelu"}}, false},
      {"untied embeddings", {{"tie_word_embeddings", false}}, {}, false},
      {"a weight beyond any shape", {}, {{"intermediate_size", int64_t{1} << 26}}, false},
      {"more mel bins than the front end builds", {}, {{"num_mel_bins", 4097}}, false},
      {"the most mel bins", {}, {{"num_mel_bins", 4096}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json document = base();
    for (const auto& [k, v] : c.top.items()) document[k] = v;
    for (const auto& [k, v] : c.encoder.items()) document["encoder_config"][k] = v;
    const auto config = GraniteSpeech5CTCConfig::decode(document);
    if (c.accepted) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    try {
      config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
      EXPECT_EQ(e.payload(), kRefusal);
    }
  }
}

}  // namespace
}  // namespace corvane
