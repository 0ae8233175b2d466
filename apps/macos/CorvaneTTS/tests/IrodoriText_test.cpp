// The Irodori text front end: both normalisers, the strippers and the fixed-length tokenization.
#include <gtest/gtest.h>

#include <map>

#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "CorvaneTTS/Irodori/IrodoriTTSText.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {
namespace {

TEST(IrodoriText, NormalizeText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"「こんにちは。」", "こんにちは"},
      {"ＡＢＣ１２３", "ABC123"},
      {"ｶﾀｶﾅ", "カタカナ"},
      {"ｶﾞ", "ｶﾞ"},
      {"……", "……"},
      {"あ………", "あ……"},
      {"「a」「b」", "a」「b"},
      {"です。、。", "です"},
      {"。", ""},
      {"a\u2014b\u2013c", "abc"},
      {"a\tb[n]c\u202Fd\u3000e", "abcde"},
      {"そう～？！", "そうー?!"},
      {"●◯〇♥", "○○○♡"},
      {"《①》;", ""},
      {"（（a））", "（a）"},
      {"「", "「"},
  };
  for (const auto& c : cases) EXPECT_EQ(irodoriNormalizeText(c.in), c.out) << c.in;
}

TEST(IrodoriText, NormalizePretrainedText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ｶﾞ", "ガ"},
      {"（（a））", "a"},
      {"「a」「b」", "「a」「b」"},
      {"a\u2014b\u2013c", "abc"},
      {"待って...", "待って…"},
      {"待って..", "待って…"},
      {"あ………", "あ……"},
      {"\\[n\\]a[n]\t\u3000", "a"},
      {"ＡＢＣ？！", "ABC?!"},
      {"♥●◯〇", "♡○○○"},
      {"そう～", "そうー"},
  };
  for (const auto& c : cases) EXPECT_EQ(irodoriNormalizePretrainedText(c.in), c.out) << c.in;
}

TEST(IrodoriText, Strippers) {
  EXPECT_EQ(irodoriStripEnclosingBrackets("（（a））"), "a");
  EXPECT_EQ(irodoriStripEnclosingBrackets("「a」「b」"), "「a」「b」");
  EXPECT_EQ(irodoriStripEnclosingBrackets("(a)(b)"), "(a)(b)");
  EXPECT_EQ(irodoriStripEnclosingBrackets("((a)"), "((a)");
  EXPECT_EQ(irodoriStripEnclosingBrackets("『「x」』"), "x");
  EXPECT_EQ(irodoriStripEnclosingBrackets("「a」b"), "「a」b");
  EXPECT_EQ(irodoriStripEnclosingBrackets("()"), "");
  EXPECT_EQ(irodoriStripWhitespace("\u3000\u2028 a b\u0085\u00A0\t"), "a b");
  EXPECT_EQ(irodoriStripWhitespace("\u200B a"), "\u200B a");
  EXPECT_EQ(irodoriStripWhitespace(" \n\u205F"), "");
  EXPECT_EQ(irodoriFoldFullwidthAlphanumerics("ｚＺ０９！"), "zZ09！");
}

// Every byte of the text is one id (its value plus 10); "<s>" and "</s>" as configured.
class ByteTokenizer : public kestro::PretrainedTokenizer {
 public:
  ByteTokenizer(std::optional<int> bos, std::map<std::string, int> tokens,
                std::optional<int> eos = std::nullopt)
      : bos_(bos), eos_(eos), tokens_(std::move(tokens)) {}
  std::vector<int> encode(const std::string& text) const override {
    std::vector<int> ids;
    for (unsigned char c : text) ids.push_back(c + 10);
    return ids;
  }
  std::string decode(const std::vector<int>&) const override { return ""; }
  std::string decode(const std::vector<int>&, kestro::SpecialTokens) const override { return ""; }
  std::optional<int> tokenToId(const std::string& token) const override {
    const auto it = tokens_.find(token);
    return it == tokens_.end() ? std::nullopt : std::optional<int>(it->second);
  }
  std::optional<int> eosTokenId() const override { return eos_; }
  std::optional<int> bosTokenId() const override { return bos_; }
  std::vector<int> applyChatTemplate(const nlohmann::json&,
                                     kestro::GenerationPrompt) const override {
    return {};
  }

 private:
  std::optional<int> bos_, eos_;
  std::map<std::string, int> tokens_;
};

std::vector<int> ints(const tensor::Array& a) {
  return a.astype(tensor::Dtype::Int32).to_vector<int>();
}

TEST(IrodoriText, Tokenize) {
  const ByteTokenizer configured(1, {{"<s>", 5}, {"</s>", 6}}, 2);
  const ByteTokenizer byName(std::nullopt, {{"<s>", 5}, {"</s>", 6}});
  const ByteTokenizer bare(std::nullopt, {});
  const struct {
    const ByteTokenizer* tokenizer;
    const char* text;
    int maxLength;
    bool addBos;
    std::vector<int> ids;
    int valid;
  } cases[] = {
      {&configured, "abcde", 8, true, {1, 107, 108, 109, 110, 111, 2, 2}, 6},
      {&configured, "abcdefghijkl", 8, true, {1, 107, 108, 109, 110, 111, 112, 113}, 8},
      {&byName, "ab", 5, true, {5, 107, 108, 6, 6}, 3},
      {&bare, "ab", 4, false, {107, 108, 0, 0}, 2},
      {&configured, "ab", 0, true, {}, 0},
      {&configured, "", 3, false, {2, 2, 2}, 0},
  };
  for (const auto& c : cases) {
    const auto [ids, mask] = irodoriTokenize(c.text, *c.tokenizer, c.maxLength, c.addBos);
    EXPECT_EQ(ids.shape(), (tensor::Shape{1, c.maxLength})) << c.text;
    EXPECT_EQ(mask.shape(), (tensor::Shape{1, c.maxLength})) << c.text;
    EXPECT_EQ(ids.dtype(), tensor::Dtype::Int32);
    EXPECT_EQ(mask.dtype(), tensor::Dtype::Bool);
    EXPECT_EQ(ints(ids), c.ids) << c.text;
    std::vector<int> want(c.maxLength, 0);
    for (int i = 0; i < c.valid; ++i) want[i] = 1;
    EXPECT_EQ(ints(mask), want) << c.text;
  }
  try {
    (void)irodoriTokenize("a", bare, 4, true);
    ADD_FAILURE() << "no bos accepted";
  } catch (const IrodoriTTSError& e) {
    EXPECT_EQ(e.kind(), IrodoriTTSError::Kind::tokenizer);
    EXPECT_STREQ(e.what(),
                 "IrodoriTTS tokenizer error: Tokenizer has no bos_token_id but add_bos=true");
  }
}

}  // namespace
}  // namespace corvane
