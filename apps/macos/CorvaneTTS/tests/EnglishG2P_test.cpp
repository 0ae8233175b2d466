#include "CorvaneTTS/EnglishG2P/EnglishG2P.h"

#include <gtest/gtest.h>

#include "CorvaneTTS/tests/EngineTestSupport.h"

namespace corvane {
namespace {

using testing::Script;
using testing::ScriptedEngine;

constexpr std::string_view WS = NLTagWhitespace;
constexpr std::string_view N = NLTagNoun;
constexpr std::string_view V = NLTagVerb;
constexpr std::string_view P = NLTagPreposition;
constexpr std::string_view D = NLTagDeterminer;
constexpr std::string_view PR = NLTagPronoun;

ScriptedEngine& us() {
  static ScriptedEngine e;
  return e;
}

std::string fallbackFor(const std::string& word) {
  EnglishFallbackNetwork net(false, testing::resourceFolder());
  return net.predict(MToken(word, {}, std::nullopt)).first;
}

TEST(EnglishG2P, PhonemizesScriptedSentences) {
  struct Case {
    Script script;
    std::string phonemes;
    std::string raw = "";  // the text before preprocessing, when it differs
  };
  const std::vector<Case> cases{
      // Right to left: each word knows what follows it.
      {{{"to", P}, {" ", WS}, {"cat", N}}, "tə kˈæt"},
      {{{"to", P}, {" ", WS}, {"it", PR}}, "tʊ ˈɪt"},
      {{{"to", P}, {" ", WS}, {".", NLTagSentenceTerminator}}, "tˈu ."},
      {{{"to", P}}, "tˈu"},
      {{{"the", D}, {" ", WS}, {"(", NLTagOpenParenthesis}, {"it", PR}, {")", NLTagCloseParenthesis}}, "ði ˈɪt"},
      {{{"the", D}, {"\n\n", NLTagParagraphBreak}, {"cat", N}}, "ðə\n\nkˈæt"},
      {{{"the", D}, {" \n ", WS}, {"cat", N}, {"!", NLTagSentenceTerminator}}, "ðə \n kˈæt!"},
      // Flaps and glottal stops come out as T and t.
      {{{"visited", V}}, "vˈɪzɪTᵻd"},
      {{{"button", N}}, "bˈʌtn"},
      {{{"tomato", N}}, "təmˈATO"},
      // Multi-token words.
      {{{"iPhone", N}}, "ˈIfˌOn"},
      {{{"cat3", N}}, "kˈæt θɹˈi"},
      {{{"iCat", N}}, "ˈIkˌæt"},
      {{{"catBox", N}}, "kˌætbˈɑks"},
      {{{"catBoxUpsHat", N}}, "kˌætbˈɑksˌʌpshˈæt"},
      {{{"catUpsUpsHat", N}}, "kˈætˌʌpsˌʌpshˈæt"},
      {{{"catQz", N}}, fallbackFor("catQz")},
      {{{"Qzx", N}}, fallbackFor("Qzx")},
      // Markup.
      {{{"tomato", N}, {" ", WS}, {"cat", N}}, "təmˈAtO kˈæt", "[tomato](/təmˈAtO/) cat"},
      {{{"the", D}, {" ", WS}, {"cat", N}}, "ðə kæt", "  [the cat](-2)\n"},
      {{{"cat", N}}, "kˈæt", "[cat](0.25)"},
      {{{"cat", N}}, "kˈæt", "[cat](/)"},
      {{{"cat", N}}, "", "[cat](//)"},
      {{{"105", NLTagNumber}}, "wˈʌn hˈʌndɹədən fˈIv", "[105](#n#)"},
      {{{"😀", NLTagOtherWord}, {"\r\n", WS}, {"cat", N}}, fallbackFor("😀") + "\r\nkæt", "😀\r\n[cat](-2)"},
      // Currency, dashes, punctuation and the "2" alias.
      {{{"$", NLTagOtherWord}, {"5", NLTagNumber}}, "fˈIv dˈɑləɹz"},
      {{{"$", NLTagOtherWord}, {" ", WS}, {"cat", N}, {" ", WS}, {"5", NLTagNumber}}, " kˈæt fˈIv"},
      {{{"cat", N}, {"-", NLTagDash}, {"cat", N}}, "kˈæt—kˈæt"},
      {{{"cat", N}, {"\u2013", NLTagPunctuation}, {"cat", N}}, "kˈæt—kˈæt"},
      {{{"cat", N}, {"!", NLTagSentenceTerminator}, {"\u201c", NLTagOpenQuote}, {"(", NLTagOpenParenthesis}}, "kˈæt!“"},
      {{{"5", NLTagNumber}, {"%", NLTagOtherPunctuation}}, "fˈIv pəɹsˈɛnt"},
      {{{"cat2box", N}}, "kˈættəbˈɑks"},
      {{{"2", NLTagNumber}}, "tˈu"},
  };
  for (const auto& c : cases) {
    const auto [phonemes, tokens] = us().run(c.script, c.raw);
    EXPECT_EQ(phonemes, c.phonemes) << testing::scriptText(c.script) << " / " << c.raw;
  }
}

TEST(EnglishG2P, RatingsTravelWithTheTokens) {
  struct Case {
    Script script;
    std::string raw;
    std::vector<std::optional<int>> ratings;
  };
  const std::vector<Case> cases{
      {{{"tomato", N}, {" ", WS}, {"cat", N}, {".", NLTagSentenceTerminator}}, "[tomato](/x/) cat.", {5, 4, 4}},
      {{{"tomato", N}, {" ", WS}, {"-", NLTagDash}}, "", {3, 3}},
      {{{"Qzx", N}}, "", {1}},
      {{{"cat3", N}}, "", {4}},
      {{{"U.S.A", N}}, "", {3}},
  };
  for (const auto& c : cases) {
    const auto tokens = us().run(c.script, c.raw).second;
    std::vector<std::optional<int>> ratings;
    for (const auto& t : tokens) ratings.push_back(t->_.rating);
    EXPECT_EQ(ratings, c.ratings) << testing::scriptText(c.script);
  }
}

TEST(EnglishG2P, EmptyTextsGiveNothing) {
  for (const std::string raw : {"", "  \n\t "}) {
    const auto [phonemes, tokens] = us().run({}, raw);
    EXPECT_EQ(phonemes, "");
    EXPECT_TRUE(tokens.empty());
  }
}

TEST(EnglishG2P, BritishVariant) {
  ScriptedEngine gb(true);
  EXPECT_EQ(gb.run({{"the", D}, {" ", WS}, {"cat", N}, {" ", WS}, {"visited", V}}).first, "ðə kˈat vˈɪzɪtɪd");
  EXPECT_EQ(gb.run({{"tomato", N}}).first, "təmˈATO");  // the American silver file stands in
}

TEST(EnglishG2P, ContextAndWeights) {
  struct Case {
    std::optional<std::string> phonemes;
    std::string text;
    std::optional<bool> before, vowel;
    bool to;
  };
  for (const Case& c : std::vector<Case>{{"ˈæt", "at", std::nullopt, true, false},
                                         {"kˈæt", "to", true, false, true},
                                         {"ˈ“…", "To", false, std::nullopt, true},
                                         {"", "TO", false, false, false},
                                         {"ˈˌ", "x", true, true, false},
                                         {std::nullopt, "x", false, false, false}}) {
    const TokenContext next = EnglishG2P::tokenContext({c.before, false}, c.phonemes, MToken(c.text, {}, std::nullopt));
    EXPECT_EQ(next.futureVowel, c.vowel) << c.phonemes.value_or("-");
    EXPECT_EQ(next.futureTo, c.to) << c.text;
  }
  EXPECT_TRUE(EnglishG2P::tokenContext({}, "x", MToken("TO", {}, std::string(NLTagParticle))).futureTo);
  EXPECT_EQ(EnglishG2P::stressWeight(std::nullopt), 0);
  EXPECT_EQ(EnglishG2P::stressWeight("ʤˈAk"), 6);
}

TEST(EnglishG2P, MergeTokens) {
  auto make = [](std::string text, std::string ws, std::optional<std::string> ps, std::optional<int> rating) {
    auto t = std::make_shared<MToken>(std::move(text), kestro::TextRange{0, 0}, std::nullopt);
    t->whitespace = std::move(ws);
    t->phonemes = std::move(ps);
    t->_.rating = rating;
    return t;
  };
  auto a = make("cat", "", "kˈæt", 4);
  a->tokenRange = {2, 5};
  a->tag = std::string(NLTagNoun);
  a->_.num_flags = "na";
  a->_.stress = 1;
  auto b = make("BOX", " ", std::nullopt, 3);
  b->tokenRange = {5, 8};
  b->tag = std::string(NLTagVerb);
  b->_.prespace = true;
  b->_.currency = "$";
  b->_.num_flags = "&a";
  auto c = make("3", "\n", "θɹˈi", 5);
  c->_.prespace = true;
  c->_.currency = "€";
  c->_.stress = 1;
  c->tokenRange = {8, 9};
  const auto m = EnglishG2P::mergeTokens({a, b, c}, std::string("?"));
  EXPECT_EQ(m->text, "catBOX 3");
  EXPECT_EQ(m->tokenRange, (kestro::TextRange{2, 9}));
  EXPECT_EQ(m->tag, std::string(NLTagVerb));
  EXPECT_EQ(m->whitespace, "\n");
  EXPECT_EQ(m->phonemes, "kˈæt? θɹˈi");
  EXPECT_EQ(m->_.stress, 1);
  EXPECT_EQ(m->_.currency, "€");
  EXPECT_EQ(m->_.num_flags, "&an");
  EXPECT_EQ(m->_.rating, 3);
  EXPECT_EQ(EnglishG2P::mergeTokens({a, b}, std::nullopt)->phonemes, std::nullopt);
  b->_.rating.reset();
  EXPECT_EQ(EnglishG2P::mergeTokens({a, b}, std::nullopt)->_.rating, std::nullopt);
}

TEST(EnglishG2P, PreprocessTakesOutLinks) {
  using V = EnglishG2P::PreprocessFeature::Value;
  struct Case {
    std::string in, out;
    std::vector<std::pair<V, kestro::TextRange>> features;
  };
  const std::string emoji = "😀";
  for (const Case& c : std::vector<Case>{
           {"  say [tomato](/təmˈAtO/) now \n", "say tomato now", {{V(std::string("/təmˈAtO")), {4, 10}}}},
           {"[a](2)[b](-0.5)[c](+0.5)[d](#ab#)[e](x)[f](0.25)[g]()", "abcdefg",
            {{V(std::int64_t{2}), {0, 1}}, {V(-0.5), {1, 2}}, {V(0.5), {2, 3}}, {V(std::string("#ab")), {3, 4}}}},
           {emoji + " [b](-1)", emoji + " b", {{V(std::int64_t{-1}), {5, 6}}}},
           {"[no link] (x)", "[no link] (x)", {}},
       }) {
    const auto [out, features] = EnglishG2P::preprocess(c.in);
    EXPECT_EQ(out, c.out);
    ASSERT_EQ(features.size(), c.features.size()) << c.in;
    for (std::size_t i = 0; i < features.size(); ++i) {
      EXPECT_EQ(features[i].value, c.features[i].first) << c.in << " " << i;
      EXPECT_EQ(features[i].tokenRange, c.features[i].second) << c.in << " " << i;
    }
  }
}

TEST(EnglishG2P, RetokenizeSplitsSubtokens) {
  struct Case {
    std::string text;
    std::vector<std::string> subtokens;
  };
  for (const Case& c : std::vector<Case>{{"don't", {"don't"}},
                                         {"don\u2019t", {"don", "\u2019", "t"}},
                                         {"ABCDef", {"ABCDef"}},
                                         {"AThing", {"A", "Thing"}},
                                         {"iPhone", {"i", "Phone"}},
                                         {"cat2box", {"cat", "2", "box"}},
                                         {"-12,345.6", {"-12,345.6"}},
                                         {"a--b", {"a", "--", "b"}},
                                         {"'tis'", {"'", "tis", "'"}},
                                         {"x%", {"x", "%"}}}) {
    auto t = std::make_shared<MToken>(c.text, kestro::TextRange{0, c.text.size()}, std::string(NLTagNoun));
    const auto words = EnglishG2P::retokenize({t});
    std::vector<std::string> got;
    for (const auto& w : words) {
      if (auto* one = std::get_if<MTokenRef>(&w)) {
        got.push_back((*one)->text);
      } else {
        for (const auto& s : std::get<std::vector<MTokenRef>>(w)) got.push_back(s->text);
      }
    }
    EXPECT_EQ(got, c.subtokens) << c.text;
  }
  // A product name is one word of two tokens, the second not a head.
  auto t = std::make_shared<MToken>("iPhone", kestro::TextRange{0, 6}, std::string(NLTagNoun));
  const auto words = EnglishG2P::retokenize({t});
  ASSERT_EQ(words.size(), 1u);
  const auto& list = std::get<std::vector<MTokenRef>>(words[0]);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0]->_.is_head);
  EXPECT_FALSE(list[1]->_.is_head);
}

TEST(EnglishG2P, LongUnitsStayBounded) {
  // The lazy alternatives of the subtoken pattern are quadratic on long letter runs.
  const std::string huge(100000, 'a');
  auto t = std::make_shared<MToken>(huge + "B", kestro::TextRange{0, huge.size() + 1}, std::string(NLTagNoun));
  const auto words = EnglishG2P::retokenize({t});
  std::string joined;
  for (const auto& w : words) {
    if (auto* one = std::get_if<MTokenRef>(&w)) {
      joined += (*one)->text;
    } else {
      for (const auto& s : std::get<std::vector<MTokenRef>>(w)) joined += s->text;
    }
  }
  EXPECT_EQ(joined, huge + "B");
  // Many open brackets: either the link is found or, at the time limit, the text keeps it.
  const std::string brackets = std::string(20000, '[') + "x](/y/)";
  const auto [text, features] = EnglishG2P::preprocess(brackets);
  EXPECT_TRUE(text == brackets || text == std::string(19999, '[') + "x") << text.size();
}

}  // namespace
}  // namespace corvane
