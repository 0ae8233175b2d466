#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include <unistd.h>

#include "CorvaneTTS/TADA/TADAError.h"
#include "CorvaneTTS/TADA/TADALoading.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {
namespace {

// A tokenizer that knows a fixed table of texts.
class TADATableTokenizer : public kestro::PretrainedTokenizer {
 public:
  explicit TADATableTokenizer(std::map<std::string, std::vector<int>> table)
      : table_(std::move(table)) {}
  std::vector<int> encode(const std::string& text) const override {
    const auto it = table_.find(text);
    return it == table_.end() ? std::vector<int>{0} : it->second;
  }
  std::string decode(const std::vector<int>&) const override { return ""; }
  std::string decode(const std::vector<int>&, kestro::SpecialTokens) const override { return ""; }
  std::optional<int> tokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<int> eosTokenId() const override { return 128009; }
  std::vector<int> applyChatTemplate(const nlohmann::json&,
                                     kestro::GenerationPrompt) const override {
    return {};
  }

 private:
  std::map<std::string, std::vector<int>> table_;
};

std::map<std::string, std::vector<int>> tadaLlama3Table() {
  return {{"<|begin_of_text|>", {128000}}, {"<|start_header_id|>", {128006}},
          {"<|end_header_id|>", {128007}}, {"<|eot_id|>", {128009}},
          {"<|finetune_right_pad_id|>", {128004}}, {"system", {9125}}, {"assistant", {78191}}};
}

TEST(TADALoading, TokenizerCompatibility) {
  EXPECT_NO_THROW(tadaCheckTokenizer(TADATableTokenizer(tadaLlama3Table())));
  struct Case {
    const char* text;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"<|eot_id|>", {27, 91, 68, 354, 851, 91, 29}},  // split into pieces
      {"<|begin_of_text|>", {128001}},
      {"<|finetune_right_pad_id|>", {}},
      {"<|start_header_id|>", {128006, 128006}},
  };
  for (const Case& c : cases) {
    auto table = tadaLlama3Table();
    table[c.text] = c.ids;
    try {
      tadaCheckTokenizer(TADATableTokenizer(table));
      ADD_FAILURE() << c.text << " accepted";
    } catch (const TADAError& e) {
      EXPECT_EQ(e.kind(), TADAError::Kind::invalidInput);
      EXPECT_EQ(e.what(), std::string("TADA requires a compatible Llama 3 tokenizer: ") + c.text);
    }
  }
  EXPECT_EQ(tadaPromptPrefix(TADATableTokenizer(tadaLlama3Table())),
            (std::vector<std::int64_t>{128000, 128006, 9125, 128007, 128009, 128006, 78191, 128007}));
}

// A Llama 3 style "tokenizer.json": a Split with its own pattern, then ByteLevel without its
// regex, single characters as the vocabulary and the special tokens as added tokens.
nlohmann::json tadaLlama3TokenizerData(bool withEndOfTurn) {
  nlohmann::json vocab = nlohmann::json::object();
  int id = 0;
  for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = id++;
  for (const char* c : {"<", "|", ">", "_", "\u0120"}) vocab[c] = id++;
  nlohmann::json added = nlohmann::json::array();
  const std::pair<const char*, int> specials[] = {
      {"<|begin_of_text|>", 128000}, {"<|end_of_text|>", 128001},
      {"<|finetune_right_pad_id|>", 128004}, {"<|start_header_id|>", 128006},
      {"<|end_header_id|>", 128007}, {"<|eot_id|>", 128009}};
  for (const auto& [content, number] : specials) {
    if (!withEndOfTurn && number == 128009) continue;
    added.push_back({{"id", number}, {"content", content}, {"single_word", false},
                     {"lstrip", false}, {"rstrip", false}, {"normalized", false},
                     {"special", true}});
  }
  return {
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern",
            {{"Regex",
              "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
              "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}}},
           {"behavior", "Isolated"},
           {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
           {"use_regex", false}}}}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true},
                   {"use_regex", true}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()},
                 {"ignore_merges", true}}}};
}

TEST(TADALoading, Llama3TokenizerOfTheTokenizerLayer) {
  const nlohmann::json config = {{"tokenizer_class", "PreTrainedTokenizerFast"},
                                 {"bos_token", "<|begin_of_text|>"},
                                 {"eos_token", "<|eot_id|>"}};
  const auto good =
      kestro::PretrainedTokenizerFactory::fromPretrained(config, tadaLlama3TokenizerData(true), true);
  EXPECT_NO_THROW(tadaCheckTokenizer(*good));
  EXPECT_EQ(good->encode("sys", kestro::AddSpecialTokens::no), (std::vector<int>{18, 24, 18}));
  // Without its added token "<|eot_id|>" falls apart into pieces.
  const auto split =
      kestro::PretrainedTokenizerFactory::fromPretrained(config, tadaLlama3TokenizerData(false), true);
  try {
    tadaCheckTokenizer(*split);
    ADD_FAILURE() << "a split end-of-turn token was accepted";
  } catch (const TADAError& e) {
    EXPECT_STREQ(e.what(), "TADA requires a compatible Llama 3 tokenizer: <|eot_id|>");
  }
}

TEST(TADALoading, ConfigurationFileLayouts) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tada-layout-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "flat");
  fs::create_directories(root / "both" / "model");
  fs::create_directories(root / "dironly" / "model" / "config.json");
  std::ofstream(root / "flat" / "config.json") << "{}";
  std::ofstream(root / "both" / "config.json") << "{}";
  std::ofstream(root / "both" / "model" / "config.json") << "{}";
  EXPECT_EQ(tadaConfigurationFile(root / "flat"), root / "flat" / "config.json");
  EXPECT_EQ(tadaConfigurationFile(root / "both"), root / "both" / "model" / "config.json");
  // A folder named like the file is not the file.
  EXPECT_EQ(tadaConfigurationFile(root / "dironly"), root / "dironly" / "config.json");
  EXPECT_EQ(tadaConfigurationFile(root / "missing"), root / "missing" / "config.json");
  fs::remove_all(root);
  EXPECT_EQ(kTADASnapshotFiles.front(), "model/config.json");
  EXPECT_EQ(kTADASnapshotFiles.back(), "aligner/weights.safetensors");
}

}  // namespace
}  // namespace corvane
