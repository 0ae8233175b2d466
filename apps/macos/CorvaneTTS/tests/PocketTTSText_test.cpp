#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "CorvaneTTS/PocketTTS/PocketTTSTextUtils.h"
#include "CorvaneTTS/tests/PocketTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using tensor::Array;

/// Debian's spm_encode on the reference tokenizer: the ids of one line of text.
std::vector<int> spmEncode(const std::string& text) {
  const auto file = pocketReference() / "spm_input.txt";
  {
    std::ofstream(file) << text << "\n";
  }
  const std::string cmd = "spm_encode --model=" + (voiceFolder("nested") / "tokenizer.model").string() +
                          " --output_format=id < " + file.string();
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  std::istringstream words(out);
  std::vector<int> ids;
  for (int id; words >> id;) ids.push_back(id);
  return ids;
}

TEST(PocketTTSText, PreparesPrompts) {
  const struct {
    std::string in;
    std::string out;
    int frames;
  } cases[] = {
      {"  hello world \n", "        Hello world.", 3},
      {"is it ready?", "        Is it ready?", 3},
      {"one two three four five", "One two three four five.", 1},
      {"\xc3\x9f is a letter", "        SS is a letter.", 3},
      {"one\ntwo\rthree", "        One two three.", 3},
      {"a  b   c", "        A b  c.", 3},
      {"numbers end 42", "        Numbers end 42.", 3},
  };
  for (const auto& c : cases) {
    const auto [text, frames] = PocketTTSTextUtils::prepareTextPrompt(c.in);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(frames, c.frames) << c.in;
  }
  for (const char* empty : {"", " \n\r\t "}) {
    EXPECT_EQ(pocketError([&] { PocketTTSTextUtils::prepareTextPrompt(empty); }, "PocketTTSTextUtils", 1),
              "Text prompt cannot be empty");
  }
}

TEST(PocketTTSText, GroupsSentencesWithinTheTokenBudget) {
  auto model = loadVoice("nested");
  auto& tokenizer = *model->flow_lm->conditioner->tokenizer;
  // Token counts on their own (spm_encode): A 13, B 13 (its "...?" ends it once), C 20, D 18, L 56.
  const std::string A = "The quick brown fox jumps over the lazy dog.";
  const std::string B = "Hello world is it ready...?";
  const std::string C = "Students learn maths and science at home today with clear calm speech.";
  const std::string D = "A small voice reads every answer aloud while students learn maths and science at home today.";
  const std::string L =
      "A small voice reads every answer aloud while students learn maths and science at home today and the "
      "quick brown fox jumps over the lazy dog with clear calm speech while students learn maths and science "
      "at home today with the lazy dog and a quick brown fox today.";
  EXPECT_EQ(spmEncode(A).size() + spmEncode(B).size() + spmEncode(C).size(), 46u);
  EXPECT_EQ(spmEncode(D).size(), 18u);
  EXPECT_GT(spmEncode(L).size(), 50u);
  struct Case {
    std::string text;
    std::vector<std::string> groups;
  } cases[] = {
      {"hello world", {"Hello world."}},
      {A + " " + B + " " + C + " " + D, {A + " " + B + " " + C, D}},
      {"Why? " + L + " " + A, {"Why?", L, A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto groups = PocketTTSTextUtils::splitIntoBestSentences(tokenizer, c.text);
    EXPECT_EQ(groups, c.groups);
    for (const auto& g : groups) EXPECT_EQ(tokenizer.encode(g).size(), spmEncode(g).size()) << g;
  }
  EXPECT_EQ(pocketError([&] { PocketTTSTextUtils::splitIntoBestSentences(tokenizer, "  \n"); },
                        "PocketTTSTextUtils", 1),
            "Text prompt cannot be empty");
}

TEST(PocketTTSText, ConditionersFollowTheirEquations) {
  ContinuousConditioner bare(4, 4, 1.0f, 10000.0f);
  EXPECT_LT(maxDiff(bare._freqs, Array({1.0f, 1e-4f}, {2})), 1e-9);
  EXPECT_LT(maxDiff(bare(Array({0.0f}, {1})), Array({1.0f, 1.0f, 0.0f, 0.0f}, {1, 4})), 1e-7);
  ContinuousConditioner doubled(8, 8, 2.0f, 10000.0f), single(8, 8, 1.0f, 10000.0f);
  EXPECT_LT(maxDiff(doubled(Array({0.25f}, {1})), single(Array({0.5f}, {1}))), 1e-7);
  EXPECT_FALSE(bare.output_proj);
  SpeakerCountConditioner speakers(4, 16, 16);
  EXPECT_TRUE(speakers.output_proj);
  auto model = loadVoice("nested");
  const TokenizedText tokens = model->flow_lm->conditioner->prepare("Hello world.");
  EXPECT_EQ(tokens.tokens.dtype(), tensor::Dtype::Int32);
  EXPECT_LT(maxDiff(tokens.tokens, want("tokens_short").reshape({1, -1})), 0.0 + 1e-9);
  EXPECT_EQ((*model->flow_lm->conditioner)(tokens).shape(), (tensor::Shape{1, 8, 64}));
  EXPECT_EQ((*loadVoice("noeos")->flow_lm->conditioner)(tokens).shape(), (tensor::Shape{1, 8, 64}));
}

}  // namespace
}  // namespace corvane
