// The "LlamaTokenizer" class over both "▁" forms of "tokenizer.json": SentencePiece pieces with
// scores, and merges with "<0xNN>" byte pieces.

#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane {
namespace {

// The Llama-style BPE fixture and its reference's cases, kept with the BPE reader's tests.
std::filesystem::path metaspaceLlamaData() {
  return std::filesystem::path(KESTRO_TEST_DATA_DIR) / ".." / ".." / ".." / "Platform" /
         "Foundation" / "tests" / "data";
}

nlohmann::json metaspaceReadJson(const std::filesystem::path& path) {
  return nlohmann::json::parse(std::ifstream(path));
}

std::unique_ptr<kestro::PretrainedTokenizer> metaspaceLlama(const nlohmann::json& data,
                                                            bool addBos = true) {
  registerMetaspaceTokenizer();
  const nlohmann::json config = {{"tokenizer_class", "LlamaTokenizer"},
                                 {"bos_token", "<s>"},
                                 {"eos_token", "</s>"},
                                 {"add_bos_token", addBos},
                                 {"add_eos_token", !addBos}};
  return kestro::PretrainedTokenizerFactory::fromPretrained(config, data, true);
}

TEST(MetaspaceTokenizer, LlamaClassReadsTheBPEForm) {
  const auto data = metaspaceReadJson(metaspaceLlamaData() / "llama_bpe" / "tokenizer.json");
  const auto cases = metaspaceReadJson(metaspaceLlamaData() / "llama_bpe_cases.json");
  const auto t = metaspaceLlama(data);
  // The configuration's flags frame the text; the file's own "<s>" template is not added again.
  const auto& prompt = cases["prompt"];
  EXPECT_EQ(t->encode(prompt["text"].get<std::string>(), kestro::AddSpecialTokens::yes),
            prompt["ids_with_bos"].get<std::vector<int>>());
  const auto& rows = cases["variants"][0]["rows"];
  for (const auto& row : rows) {
    const auto ids = row["ids"].get<std::vector<int>>();
    EXPECT_EQ(t->encode(row["text"].get<std::string>()), ids);
    EXPECT_EQ(t->decode(ids, kestro::SpecialTokens::skip),
              row["decoded_skipping_special"].get<std::string>());
  }
  EXPECT_EQ(t->bosTokenId(), 1);
  EXPECT_EQ(t->eosTokenId(), 2);
  EXPECT_EQ(t->tokenToId("<0x41>"), 3 + 0x41);
  const auto endOnly = metaspaceLlama(data, false);
  auto want = rows[0]["ids"].get<std::vector<int>>();
  want.push_back(2);
  EXPECT_EQ(endOnly->encode(rows[0]["text"].get<std::string>(), kestro::AddSpecialTokens::yes),
            want);
}

TEST(MetaspaceTokenizer, LlamaClassReadsThePieceFormAndRefusesOthers) {
  // Pieces with scores: "▁ab" beats "▁a" + "b" by its score.
  nlohmann::json data = nlohmann::json::parse(R"({
    "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false,
              "vocab": [["<unk>", 0.0], ["<s>", 0.0], ["</s>", 0.0], ["\u2581", -3.0],
                        ["\u2581a", -2.0], ["b", -2.0], ["\u2581ab", -1.0]]},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
    "added_tokens": [{"id": 1, "content": "<s>"}, {"id": 2, "content": "</s>"}]})");
  EXPECT_EQ(metaspaceLlama(data)->encode("ab", kestro::AddSpecialTokens::yes),
            (std::vector<int>{1, 6}));
  // Strictly, a model type of neither form and an unknown step of the BPE form are named.
  const auto refused = [](const nlohmann::json& d) {
    try {
      (void)metaspaceLlama(d);
    } catch (const kestro::TokenizerError& e) {
      EXPECT_EQ(e.kind(), kestro::TokenizerError::Kind::unsupportedTokenizer);
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // The piece form segments a text from a word marker on: steps that put none first, or map
  // bytes to stand-ins, are refused.
  auto piecesOnly = data;
  piecesOnly["pre_tokenizer"]["prepend_scheme"] = "never";
  EXPECT_EQ(refused(piecesOnly), "Unsupported tokenizer step: a text without a word-marker prefix");
  piecesOnly["pre_tokenizer"] = {{"type", "ByteLevel"}};
  EXPECT_EQ(refused(piecesOnly), "Unsupported tokenizer step: pre_tokenizer ByteLevel");
  data["model"]["type"] = "WordLevel";
  EXPECT_EQ(refused(data), "Unsupported model type: WordLevel");
  auto bpe = metaspaceReadJson(metaspaceLlamaData() / "llama_bpe" / "tokenizer.json");
  bpe["pre_tokenizer"] = {{"type", "Punctuation"}};
  EXPECT_EQ(refused(bpe), "Unsupported pre-tokenizer type: Punctuation");
}

}  // namespace
}  // namespace corvane
