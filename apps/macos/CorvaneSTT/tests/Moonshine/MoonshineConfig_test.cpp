// Moonshine's configuration record, its rotary width and the tokenizer's decoding.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Moonshine/MoonshineConfig.h"
#include "CorvaneSTT/Moonshine/MoonshineTokenizer.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MoonshineConfig, AnEmptyDocumentIsTheReleasedModel) {
  const MoonshineConfig c = MoonshineConfig::decode(json::object());
  EXPECT_EQ(c, MoonshineConfig{});
  EXPECT_EQ(c.modelType, "moonshine");
  EXPECT_EQ(std::vector<int64_t>(
                {c.vocabSize, c.hiddenSize, c.intermediateSize, c.encoderNumHiddenLayers,
                 c.decoderNumHiddenLayers, c.encoderNumAttentionHeads, c.decoderNumAttentionHeads,
                 c.encoderNumKeyValueHeads, c.decoderNumKeyValueHeads, c.maxPositionEmbeddings,
                 c.bosTokenId, c.eosTokenId, c.decoderStartTokenId}),
            std::vector<int64_t>({32768, 288, 1152, 6, 6, 8, 8, 8, 8, 512, 1, 2, 1}));
  EXPECT_EQ(c.encoderHiddenAct, "gelu");
  EXPECT_EQ(c.decoderHiddenAct, "silu");
  EXPECT_FALSE(c.attentionBias);
  EXPECT_EQ(c.attentionDropout, 0.0f);
  EXPECT_EQ(c.partialRotaryFactor, 0.9f);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.padHeadDimToMultipleOf);
  EXPECT_EQ(moonshineRotaryDim(c.encoderHeadDim(), c.partialRotaryFactor), 32);
}

TEST(MoonshineConfig, KeyValueHeadsFallBackToTheStacksHeads) {
  const MoonshineConfig c = MoonshineConfig::decode(
      json::parse(R"({"encoder_num_attention_heads": 4, "decoder_num_key_value_heads": 2})"));
  EXPECT_EQ(c.encoderNumAttentionHeads, 4);
  EXPECT_EQ(c.encoderNumKeyValueHeads, 4);
  EXPECT_EQ(c.decoderNumAttentionHeads, 8);
  EXPECT_EQ(c.decoderNumKeyValueHeads, 2);
}

TEST(MoonshineConfig, EveryKeyIsReadAndEncodedBack) {
  const json document = json::parse(R"({
    "model_type": "moonshine", "vocab_size": 64, "hidden_size": 64, "intermediate_size": 128,
    "encoder_num_hidden_layers": 2, "decoder_num_hidden_layers": 2,
    "encoder_num_attention_heads": 4, "decoder_num_attention_heads": 4,
    "encoder_num_key_value_heads": 2, "decoder_num_key_value_heads": 2,
    "encoder_hidden_act": "gelu", "decoder_hidden_act": "silu", "max_position_embeddings": 256,
    "attention_bias": true, "attention_dropout": 0.25, "partial_rotary_factor": 0.75,
    "rope_theta": 5000.0, "bos_token_id": 1, "eos_token_id": 2, "decoder_start_token_id": 3,
    "tie_word_embeddings": false, "pad_head_dim_to_multiple_of": 8})");
  const MoonshineConfig c = MoonshineConfig::decode(document);
  EXPECT_EQ(c.vocabSize, 64);
  EXPECT_EQ(c.encoderNumKeyValueHeads, 2);
  EXPECT_TRUE(c.attentionBias);
  EXPECT_EQ(c.attentionDropout, 0.25f);
  EXPECT_EQ(c.ropeTheta, 5000.0f);
  EXPECT_EQ(c.decoderStartTokenId, 3);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.padHeadDimToMultipleOf, std::optional<int64_t>(8));
  EXPECT_EQ(moonshineRotaryDim(c.encoderHeadDim(), c.partialRotaryFactor), 12);
  // Float fields are written as float32 values: 0.75 and 0.25 come back exactly.
  EXPECT_EQ(json::parse(c.encode().dump()), document);
  EXPECT_EQ(MoonshineConfig::decode(json::parse(c.encode().dump())), c);
}

TEST(MoonshineConfig, RotaryWidth) {
  struct Case {
    int64_t headDim;
    float factor;
    int64_t width;
  };
  const Case cases[] = {{36, 0.9f, 32}, {16, 0.9f, 14}, {64, 0.5f, 32}, {64, 1.0f, 64},
                        {8, 0.3f, 2},   {4, 0.5f, 2},   {3, 1.0f, 2},   {10, 0.0f, 2},
                        {10, -1.0f, 2}, {7, 1.0f, 6}};
  for (const auto& c : cases)
    EXPECT_EQ(moonshineRotaryDim(c.headDim, c.factor), c.width) << c.headDim << " " << c.factor;
}

TEST(MoonshineConfig, ValuesTheNetworksCannotTakeAreRefusedNamingTheKey) {
  struct Case {
    const char* document;
    const char* path;
  };
  const Case cases[] = {
      {R"({"hidden_size": 0})", "hidden_size"},
      {R"({"hidden_size": 100})", "encoder_num_attention_heads"},
      {R"({"decoder_num_attention_heads": 7})", "decoder_num_attention_heads"},
      {R"({"encoder_num_key_value_heads": 3})", "encoder_num_key_value_heads"},
      {R"({"decoder_num_key_value_heads": 16})", "decoder_num_key_value_heads"},
      {R"({"partial_rotary_factor": 1.5})", "partial_rotary_factor"},
      {R"({"hidden_size": 8, "encoder_num_attention_heads": 8, "decoder_num_attention_heads": 8})",
       "partial_rotary_factor"},
      {R"({"rope_theta": 0})", "rope_theta"},
      {R"({"rope_theta": -2.0})", "rope_theta"},
      {R"({"eos_token_id": 32768})", "eos_token_id"},
      {R"({"vocab_size": 2})", "eos_token_id"},
      {R"({"decoder_start_token_id": -1})", "decoder_start_token_id"},
      {R"({"vocab_size": 1048576, "hidden_size": 512})", "vocab_size"},
      {R"({"intermediate_size": 65536, "hidden_size": 8192})", "intermediate_size"},
      {R"({"encoder_num_hidden_layers": 100000})", "encoder_num_hidden_layers"},
      {R"({"tie_word_embeddings": 1})", "tie_word_embeddings"},
      {R"({"attention_bias": "no"})", "attention_bias"},
      {R"({"model_type": []})", "model_type"},
      {R"({"pad_head_dim_to_multiple_of": 1.5})", "pad_head_dim_to_multiple_of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    try {
      MoonshineConfig::decode(json::parse(c.document));
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path);
    }
  }
  EXPECT_THROW(MoonshineConfig::decode(json::array()), DecodingError);
}

json tokenizerDocument() {
  return json::parse(R"({
    "added_tokens": [{"id": 0, "content": "<unk>", "special": true},
                     {"id": 1, "content": "<s>", "special": true},
                     {"id": 2, "content": "</s>", "special": true},
                     {"id": 7, "content": "plain", "special": false},
                     {"content": "no id", "special": true}],
    "model": {"type": "BPE", "vocab": {
      "<unk>": 0, "<s>": 1, "</s>": 2, "<0xC3>": 3, "<0xA9>": 4, "\u2581Hello": 5,
      "\u2581world": 6, "plain": 7, "<0xZZ>": 8, "caf": 9, "\u2581x": 10, "a-first": 11,
      "b-second": 11}}})");
}

TEST(MoonshineTokenizer, Decoding) {
  const MoonshineTokenizer t(tokenizerDocument());
  EXPECT_EQ(t.specialTokenIds, (std::set<int64_t>{0, 1, 2}));
  // Keys in sorted order: the later of two pieces of one id survives.
  EXPECT_EQ(t.idToToken.at(11), "b-second");
  struct Case {
    std::vector<int64_t> ids;
    std::string text;
  };
  const Case cases[] = {
      {{5, 6}, "Hello world"},          {{9, 3, 4}, "caf\xc3\xa9"},
      {{9, 3, 6}, "caf world"},         {{3}, ""},
      {{1, 5, 2, 6, 2}, "Hello world"}, {{5, 1, 3, 0, 4}, "Hello\xc3\xa9"},
      {{8, 7}, "<0xZZ>plain"},          {{99, -1, 5}, "Hello"},
      {{4, 3, 4}, "\xc3\xa9"},          {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.decode(c.ids), c.text);
}

TEST(MoonshineTokenizer, DocumentsWithoutAVocabularyAreRefused) {
  for (const char* text :
       {R"({})", R"([1, 2])", R"({"model": {"vocab": {}}})", R"({"model": {"vocab": []}})",
        R"({"model": []})", R"({"model": {"vocab": {"a": "1"}}})",
        R"({"model": {"vocab": {"a": 1.5}}})"}) {
    SCOPED_TRACE(text);
    try {
      MoonshineTokenizer t(json::parse(text));
      ADD_FAILURE() << "accepted";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
      EXPECT_EQ(e.payload(), "Moonshine tokenizer.json does not contain a BPE vocabulary.");
    }
  }
  // Added tokens that are not a list of objects give no special ids.
  json d = tokenizerDocument();
  d["added_tokens"].push_back(3);
  EXPECT_TRUE(MoonshineTokenizer(d).specialTokenIds.empty());
}

TEST(MoonshineTokenizer, TheFolderFile) {
  const fs::path folder = fs::temp_directory_path() / "moonshine-tokenizer";
  fs::remove_all(folder);
  fs::create_directories(folder);
  EXPECT_THROW(MoonshineTokenizer{folder}, fs::filesystem_error);
  std::ofstream(folder / "tokenizer.json") << "{not json";
  EXPECT_THROW(MoonshineTokenizer{folder}, json::parse_error);
  std::ofstream(folder / "tokenizer.json") << tokenizerDocument().dump();
  EXPECT_EQ(MoonshineTokenizer(folder).decode({5, 6}), "Hello world");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane
