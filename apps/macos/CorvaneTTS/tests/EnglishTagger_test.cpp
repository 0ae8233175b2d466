#include "CorvaneTTS/EnglishG2P/EnglishTagger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/tests/EngineTestSupport.h"
#include "Platform/Foundation/Log.h"

namespace corvane {
namespace {

// Units as "[text]Tag" joined by spaces.
std::string tagged(PartOfSpeechTagger& tagger, const std::string& text) {
  std::string out;
  for (const auto& u : tagger.tag(text)) {
    if (!out.empty()) out += " ";
    out += "[" + text.substr(u.range.begin, u.range.size()) + "]" + (u.tag ? *u.tag : "-");
  }
  return out;
}

const std::vector<std::string> kSentences{
    "Estimate the area of the record.",
    "We estimate that you record it.",
    "Object to the object, then increase the project use.",
    "Use the increase to project it.",
    "Separate the terms.",
    "Come in.",
    "I want to go to school.",
    "Marie Curie won $5.50 in 1903, in 1990-2000 \u2014 don't stop.",
    "Say \"yes\" (or \u2018no\u2019) - now\u2013then.",
    "Use it.\n\nNew paragraph!",
};

TEST(EnglishTagger, TagsTutorSentences) {
  EnglishTagger tagger;
  ASSERT_TRUE(tagger.hasTables()) << "liblingua-en-tagger-perl is not installed";
  // Word, tag: the heteronyms as noun and as verb, imperatives, "to" before a verb and a noun.
  struct Case {
    std::size_t sentence;
    std::string unit;
    std::string_view tag;
  };
  const std::vector<Case> cases{
      {0, "[Estimate]", NLTagVerb},      {0, "[record]", NLTagNoun},         {1, "[estimate]", NLTagVerb},
      {1, "[record]", NLTagVerb},        {2, "[object]", NLTagNoun},         {2, "[increase]", NLTagVerb},
      {2, "[project]", NLTagNoun},       {3, "[Use]", NLTagVerb},            {3, "[increase]", NLTagNoun},
      {3, "[project]", NLTagVerb},       {4, "[Separate]", NLTagVerb},       {5, "[Come]", NLTagVerb},
      {6, "[go]", NLTagVerb},            {7, "[Marie]", NLTagPersonalName},  {7, "[$]", NLTagOtherWord},
      {7, "[5.50]", NLTagNumber},        {7, "[1990-2000]", NLTagNumber},    {7, "[\u2014]", NLTagDash},
      {7, "[don't]", NLTagVerb},         {8, "[\"]", NLTagOpenQuote},        {8, "[(]", NLTagOpenParenthesis},
      {8, "[\u2018]", NLTagOpenQuote},   {8, "[\u2019]", NLTagCloseQuote},   {8, "[-]", NLTagDash},
      {8, "[\u2013]", NLTagPunctuation}, {9, "[\n\n]", NLTagParagraphBreak}, {9, "[!]", NLTagSentenceTerminator},
  };
  std::vector<std::string> lines;
  for (const auto& s : kSentences) lines.push_back(tagged(tagger, s));
  for (const Case& c : cases) {
    EXPECT_NE(lines[c.sentence].find(c.unit + std::string(c.tag) + (c.unit == "[\n\n]" ? "" : "")), std::string::npos)
        << c.unit << c.tag << " in " << lines[c.sentence];
  }
  // "to" before a verb is a particle, before a noun a preposition.
  EXPECT_NE(lines[6].find("[to]Particle [ ]Whitespace [go]"), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find("[to]Preposition [ ]Whitespace [school]"), std::string::npos) << lines[6];
  // Every byte belongs to exactly one unit.
  for (const auto& s : kSentences) {
    std::size_t at = 0;
    for (const auto& u : tagger.tag(s)) {
      EXPECT_EQ(u.range.begin, at) << s;
      at = u.range.end;
    }
    EXPECT_EQ(at, s.size()) << s;
  }
}

// The tags and phonemes of the sentences are recorded, so that a change of the tagger shows as
// a changed fixture (KESTRO_RECORD_FIXTURES=1 rewrites it).
TEST(EnglishTagger, RecordedTagsAndPhonemes) {
  EnglishG2P engine(false, "❓", testing::resourceFolder());
  EnglishTagger tagger;
  nlohmann::json got = nlohmann::json::object();
  for (const auto& s : kSentences) got[s] = {{"tags", tagged(tagger, s)}, {"phonemes", engine.phonemize(s).first}};
  const std::string path = std::string(KESTRO_TEST_DATA_DIR) + "/tagger_recorded.json";
  if (std::getenv("KESTRO_RECORD_FIXTURES")) std::ofstream(path) << got.dump(1) << "\n";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const auto recorded = nlohmann::json::parse(in);
  for (const auto& s : kSentences) {
    EXPECT_EQ(got[s]["tags"], recorded.at(s).at("tags")) << s;
    EXPECT_EQ(got[s]["phonemes"], recorded.at(s).at("phonemes")) << s;
  }
}

TEST(EnglishTagger, WithoutTablesTagsClosedClassesAndLogsOnce) {
  kestro::LogCapture capture;
  const auto folder = std::filesystem::path(KESTRO_TEST_BINARY_DIR) / "no-tagger-tables";
  EnglishTagger first(folder);
  EnglishTagger second(folder);
  EXPECT_FALSE(first.hasTables());
  const std::string log = capture.text();
  const auto at = log.find("no-tagger-tables");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("no-tagger-tables", at + 1), std::string::npos) << log;
  EXPECT_EQ(tagged(second, "The cat went to them, and I ran 3 laps."),
            "[The]Determiner [ ]Whitespace [cat]Noun [ ]Whitespace [went]Noun [ ]Whitespace [to]Preposition "
            "[ ]Whitespace [them]Pronoun [,]OtherPunctuation [ ]Whitespace [and]Conjunction [ ]Whitespace "
            "[I]Pronoun [ ]Whitespace [ran]Noun [ ]Whitespace [3]Number [ ]Whitespace [laps]Noun "
            "[.]SentenceTerminator");
}

TEST(EnglishTagger, ParsesTableLines) {
  const auto t = EnglishTagger::parseTable(
      "--- #YAML:1.0\n\"``\": { ppl: 8735 }\nrecord: { vb: 15, jj: 36, nn: 213 }\r\nbad line\nx: { a: -1, b: 2e-3 }\n");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at("``").at("ppl"), 8735);
  EXPECT_EQ(t.at("record").at("nn"), 213);
  EXPECT_EQ(t.at("x").size(), 1u);
  EXPECT_DOUBLE_EQ(t.at("x").at("b"), 2e-3);
}

}  // namespace
}  // namespace corvane
