// The WordPiece tokenizer on a small hand-written vocabulary; expected ids are worked out by hand.

#include <gtest/gtest.h>

#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/WordPieceTokenizer.h"

namespace kestro {
namespace {

using nlohmann::json;

json wordPieceData() {
  json vocab = {{"[PAD]", 0}, {"[UNK]", 1},  {"[CLS]", 2}, {"[SEP]", 3}, {"un", 4},
                {"##aff", 5}, {"##able", 6}, {"hello", 7}, {"world", 8}, {",", 9},
                {".", 10},    {"cafe", 11},  {"中", 12},   {"文", 13},   {"##s", 14},
                {"play", 15}, {"##ing", 16}, {"'", 17}};
  json added = json::array();
  for (const auto& [t, id] : std::vector<std::pair<std::string, int>>{
           {"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}})
    added.push_back({{"id", id}, {"content", t}, {"special", true}});
  return {{"added_tokens", added},
          {"normalizer",
           {{"type", "BertNormalizer"},
            {"clean_text", true},
            {"handle_chinese_chars", true},
            {"strip_accents", nullptr},
            {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor",
           {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
          {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}}},
          {"model",
           {{"type", "WordPiece"},
            {"unk_token", "[UNK]"},
            {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 12},
            {"vocab", vocab}}}};
}

std::unique_ptr<PretrainedTokenizer> wordPiece(const json& data = wordPieceData()) {
  return PretrainedTokenizerFactory::fromPretrained(json{{"tokenizer_class", "BertTokenizer"}},
                                                    data, true);
}

TEST(WordPieceTokenizer, EncodesAsBertDoes) {
  const auto t = wordPiece();
  const std::pair<std::string, std::vector<int>> cases[] = {
      {"unaffable", {4, 5, 6}},
      {"Hello, World.", {7, 9, 8, 10}},
      {"  HELLO\tworld\n", {7, 8}},
      {"Caf\u00e9", {11}},                 // accent stripped after lower-casing
      {"\u4e2d\u6587hello", {12, 13, 7}},  // each CJK character its own word
      {"plays playing", {15, 14, 15, 16}},
      {"unknownword", {1}},            // no piece fits the rest: the whole word is unknown
      {"supercalifragilistic", {1}},   // longer than max_input_chars_per_word
      {"hello[SEP]world", {7, 3, 8}},  // added tokens are cut out first
      {"hel\x01lo world", {7, 8}},     // control characters are dropped
      {"it's", {1, 17, 1}},
      {"", {}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(t->encode(text), ids) << text;
  EXPECT_EQ(t->encode("hello", AddSpecialTokens::yes), (std::vector<int>{2, 7, 3}));
  EXPECT_EQ(t->decode({4, 5, 6, 9, 7}), "unaffable , hello");
  EXPECT_EQ(t->decode({2, 7, 3}, SpecialTokens::skip), "hello");
  EXPECT_EQ(t->tokenToId("##able"), 6);
  EXPECT_EQ(t->tokenToId("[SEP]"), 3);
  EXPECT_FALSE(t->tokenToId("nothing"));
  const auto* w = dynamic_cast<const WordPieceTokenizer*>(t.get());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->vocabularySize(), 18);
  EXPECT_EQ(w->largestId(), 17);
}

TEST(WordPieceTokenizer, RefusesWhatItCannotRead) {
  struct Case {
    std::function<void(json&)> edit;
    TokenizerError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {[](json& d) { d.erase("model"); }, TokenizerError::Kind::invalidData,
       "Invalid WordPiece tokenizer: no model"},
      {[](json& d) { d["model"]["vocab"]["x"] = -3; }, TokenizerError::Kind::invalidData,
       "Invalid WordPiece tokenizer: the id of \"x\" is not a non-negative integer"},
      {[](json& d) {
         d["normalizer"] = {{"type", "NFKC"}};
       },
       TokenizerError::Kind::unsupportedTokenizer, "Unsupported normalizer type: NFKC"},
      {[](json& d) { d["model"]["type"] = "Unigram"; }, TokenizerError::Kind::unsupportedTokenizer,
       "Unsupported model type: Unigram"},
      {[](json& d) {
         d["post_processor"] = {{"type", "BertProcessing"}};
       },
       TokenizerError::Kind::invalidData,
       "Invalid WordPiece tokenizer: BertProcessing lacks its cls"},
  };
  for (const auto& c : cases) {
    json data = wordPieceData();
    c.edit(data);
    try {
      wordPiece(data);
      ADD_FAILURE() << c.message;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An unknown class fails naming it.
  try {
    PretrainedTokenizerFactory::fromPretrained(json{{"tokenizer_class", "XLMTokenizer"}},
                                               wordPieceData(), true);
    ADD_FAILURE();
  } catch (const TokenizerError& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported tokenizer class: XLMTokenizer");
  }
}

}  // namespace
}  // namespace kestro
