// The word aligner's stages on hand-built inputs: transcript streams and languages, the channel
// matching, the band of the forced alignment and its search, and the word times.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneSTT/tests/NemotronTranscribe/NemotronTranscribeFixtures.h"
#include "Platform/Foundation/Text.h"

namespace corvane {
namespace {

using Failure = NemotronWordAlignment::Failure;
using Stream = NemotronWordAlignment::Stream;

NemotronAlignmentTokenizer alignmentUnigram() {
  static const auto sp = std::make_shared<SentencePieceTokenizer>(SentencePieceTokenizer::fromSentencePieceModelURL(
      testing::kNemotronTranscribeData / "source" / "alignment_tokenizer" / "tokenizer.model"));
  return NemotronAlignmentTokenizer::sentencePiece(sp);
}

template <class F>
std::optional<Failure> alignmentFailureOf(F f) {
  try {
    f();
  } catch (const NemotronWordAlignment::Error& e) {
    return e.failure;
  }
  return std::nullopt;
}

std::vector<std::string> alignmentTexts(const std::vector<Stream>& streams) {
  std::vector<std::string> out;
  for (const auto& s : streams)
    for (const auto& w : s.words) out.push_back(w.text);
  return out;
}

TEST(NemotronWordAlignment, StreamsAndLanguages) {
  const auto tok = alignmentUnigram();
  const int64_t vocab = 450;
  // Untagged text: one stream without speaker, word by word with punctuation kept.
  auto s = NemotronWordAlignment::streams("hello world.", tok, vocab, std::nullopt);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].speaker);
  EXPECT_EQ(alignmentTexts(s), (std::vector<std::string>{"hello", "world."}));
  // Capital tags, a speaker talking twice, words before the first tag, an event tag as a word.
  s = NemotronWordAlignment::streams("so <SPK:1> the speech <spk:0> <ev:laugh> hello <spk:1> world", tok, vocab,
                                     std::nullopt);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_FALSE(s[0].speaker);
  EXPECT_EQ(s[1].speaker, 1);
  EXPECT_EQ(s[2].speaker, 0);
  EXPECT_EQ(alignmentTexts({s[1]}), (std::vector<std::string>{"the", "speech", "world"}));
  EXPECT_EQ(alignmentTexts({s[2]}), (std::vector<std::string>{"<ev:laugh>", "hello"}));
  // The em dash separates words.
  EXPECT_EQ(alignmentTexts(NemotronWordAlignment::streams("hello\xE2\x80\x94world", tok, vocab, std::nullopt)),
            (std::vector<std::string>{"hello", "world"}));
  // Kana: Japanese, one word per letter, the ideographic full stop gives none.
  EXPECT_EQ(alignmentTexts(NemotronWordAlignment::streams("\xE3\x81\x82\xE3\x81\x84\xE3\x80\x82", tok, vocab,
                                                          std::nullopt)),
            (std::vector<std::string>{"\xE3\x81\x82", "\xE3\x81\x84"}));
  // Hangul with Han is Korean, aligned word by word.
  EXPECT_EQ(alignmentTexts(NemotronWordAlignment::streams("\xED\x95\x9C\xE5\x9C\x8B", tok, vocab, std::nullopt)),
            (std::vector<std::string>{"\xED\x95\x9C\xE5\x9C\x8B"}));
  // A named language: Chinese in any case is character mode, a region code is not.
  EXPECT_EQ(NemotronWordAlignment::streams("ab", tok, vocab, std::string("CHINESE"))[0].words.size(), 2u);
  EXPECT_EQ(NemotronWordAlignment::streams("ab", tok, vocab, std::string("zh-CN"))[0].words.size(), 1u);
  // Thai, given or found, is refused; ids beyond the head's classes are unrepresentable.
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::streams("\xE0\xB8\x81", tok, vocab, std::nullopt); }),
            Failure::unsupportedLanguage);
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::streams("hi", tok, vocab, std::string("Thai")); }),
            Failure::unsupportedLanguage);
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::streams("hello", tok, 3, std::nullopt); }),
            Failure::unrepresentableText);
  // Only tags and spaces: no stream.
  EXPECT_TRUE(NemotronWordAlignment::streams(" <spk:0>  ", tok, vocab, std::nullopt).empty());
}

TEST(NemotronWordAlignment, SentencePieceNormalisation) {
  const auto tok = alignmentUnigram();
  SentencePieceTokenizer direct = SentencePieceTokenizer::fromSentencePieceModelURL(
      testing::kNemotronTranscribeData / "source" / "alignment_tokenizer" / "tokenizer.model");
  auto ids = [&](const std::string& t) {
    const auto v = direct.encodeWithByteFallback(t);
    return std::vector<int64_t>(v.begin(), v.end());
  };
  // The fullwidth tilde passes; other fullwidth forms are folded; control scalars go.
  EXPECT_EQ(tok.encode("a\xEF\xBD\x9E" "b", false), ids("a\xEF\xBD\x9E" "b"));
  EXPECT_EQ(tok.encode("\xEF\xBC\xA1", false), ids("A"));
  EXPECT_EQ(tok.encode("a\x01" "b\tc", false), ids("ab c"));
}

TEST(NemotronWordAlignment, CharacterModeWithoutTheWordMarker) {
  // A vocabulary without "▁": its lookup gives "<unk>", so unknown pieces drop out of a fallback.
  const nlohmann::json data = {{"model",
                                {{"type", "Unigram"},
                                 {"unk_id", 0},
                                 {"byte_fallback", false},
                                 {"vocab", nlohmann::json::array({{"<unk>", 0.0}, {"a", -1.0}, {"b", -1.0}})}}}};
  const auto tok = NemotronAlignmentTokenizer::sentencePiece(
      std::make_shared<SentencePieceTokenizer>(SentencePieceTokenizer::fromTokenizerJSON(data)));
  EXPECT_EQ(tok.tokenID("\xE2\x96\x81"), 0);
  const auto s = NemotronWordAlignment::streams("ab", tok, 3, std::string("ja"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].words[0].ids, std::vector<int64_t>{1});
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::streams("c", tok, 3, std::string("ja")); }),
            Failure::unrepresentableText);
}

Stream alignmentStream(std::vector<std::vector<int64_t>> words) {
  Stream s;
  for (auto& ids : words) s.words.push_back({"w", std::move(ids)});
  return s;
}

TEST(NemotronWordAlignment, AssignChannels) {
  // Three columns (blank, a, b). Frame 0 reads a while only channel 1 is active (exactly 0.5),
  // frame 1 reads b while channel 0 is.
  const std::vector<float> logp = {-5, 0, -5, -5, -5, 0};
  const std::vector<std::vector<float>> activity = {{0.49f, 0.5f}, {1.0f, 0.0f}};
  const auto a = alignmentStream({{1}}), b = alignmentStream({{2}});
  EXPECT_EQ(NemotronWordAlignment::assignChannels(logp, 3, {a, b}, activity), (std::vector<int64_t>{1, 0}));
  // Equal scores go to the lower channels.
  const std::vector<std::vector<float>> silent = {{0, 0}, {0, 0}};
  EXPECT_EQ(NemotronWordAlignment::assignChannels(logp, 3, {a}, silent), std::vector<int64_t>{0});
  EXPECT_EQ(NemotronWordAlignment::assignChannels(logp, 3, {a, a}, silent), (std::vector<int64_t>{0, 1}));
  // Limits.
  EXPECT_EQ(alignmentFailureOf([&] {
              NemotronWordAlignment::assignChannels(logp, 3, {a}, std::vector<std::vector<float>>(2, std::vector<float>(17)));
            }),
            Failure::unmatchedSpeaker);
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::assignChannels(logp, 3, {a, b}, {{1.0f}, {1.0f}}); }),
            Failure::unmatchedSpeaker);
  // A token held over frames counts once, again after a blank: channel 0 holds a over two frames,
  // channel 1 reads a, blank, a; stream [a, a] goes to channel 1, stream [a] to channel 0.
  const std::vector<float> held = {-5, 0, -5, -5, 0, -5, 0, -5, -5, -5, 0, -5, 0, -5, -5, -5, 0, -5};
  const std::vector<std::vector<float>> split = {{1, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 1}};
  EXPECT_EQ(NemotronWordAlignment::assignChannels(held, 3, {alignmentStream({{1}, {1}}), a}, split),
            (std::vector<int64_t>{1, 0}));
}

TEST(NemotronWordAlignment, BandStartsAndTrigrams) {
  // No anchors: the straight line from (0, 0) to (M - 1, S - 1), never more than two states a frame.
  EXPECT_EQ(NemotronWordAlignment::bandStarts({0, 0, 0, 0, 0}, {1, 2, 3, 4}, 9, 3),
            (std::vector<int64_t>{0, 1, 3, 5, 6}));
  EXPECT_EQ(NemotronWordAlignment::bandStarts({1, 2, 3}, {1, 2, 3}, 7, 7), (std::vector<int64_t>{0, 0, 0}));
  const auto index = NemotronWordAlignment::trigramIndex({1, 2, 3, 1, 2, 3});
  EXPECT_EQ(index.at({1, 2, 3}), (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(index.at({2, 3, 1}), std::vector<int64_t>{1});
  EXPECT_TRUE(NemotronWordAlignment::trigramIndex({1, 2}).empty());
  // A greedy transcript holding (1, 2, 3) once anchors token 1's emission; held twice it does not.
  const std::vector<int64_t> tokens = {1, 2, 3, 4, 5, 6};
  const std::vector<int64_t> greedy = {0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto anchored = NemotronWordAlignment::bandStarts(greedy, tokens, 13, 5);
  const std::vector<int64_t> repeated = {1, 2, 3, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto plain = NemotronWordAlignment::bandStarts(repeated, tokens, 13, 5);
  EXPECT_EQ(plain, NemotronWordAlignment::bandStarts(std::vector<int64_t>(14, 0), tokens, 13, 5));
  EXPECT_NE(anchored, plain);
  // The anchor (frame 3, state 3) pulls the band's centre there.
  EXPECT_EQ(anchored[3], 1);
  EXPECT_EQ(anchored.back(), 8);
}

TEST(NemotronWordAlignment, ForcedAlign) {
  // blank, token: the token in frame 1 only.
  const std::vector<float> logp = {0, -5, -5, 0, 0, -5};
  auto p = NemotronWordAlignment::forcedAlign(logp, 2, {1}, {1, 1, 1});
  EXPECT_EQ(p.frames, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(p.states, (std::vector<int64_t>{0, 1, 2}));
  // A frame below 0.01 is skipped; exactly 0.01 is active.
  p = NemotronWordAlignment::forcedAlign(logp, 2, {1}, {1, 0.0099f, 0.01f});
  EXPECT_EQ(p.frames, (std::vector<int64_t>{0, 2}));
  // [5, 5] needs a blank between: three frames, not two.
  std::vector<float> rows(3 * 6, -1.0f);
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::forcedAlign(rows, 6, {5, 5}, {1, 1}); }),
            Failure::insufficientFrames);
  p = NemotronWordAlignment::forcedAlign(rows, 6, {5, 5}, {1, 1, 1});
  EXPECT_EQ(p.states, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::forcedAlign(rows, 6, {}, {1, 1, 1}); }),
            Failure::insufficientFrames);
  // Equal scores: stay rather than advance, and the final blank wins the end.
  const std::vector<float> flat(4 * 2, -1.0f);
  p = NemotronWordAlignment::forcedAlign(flat, 2, {1}, {1, 1, 1, 1});
  EXPECT_EQ(p.states, (std::vector<int64_t>{1, 2, 2, 2}));
  // Every frame impossible: no path.
  const std::vector<float> none(3 * 2, -INFINITY);
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::forcedAlign(none, 2, {1}, {1, 1, 1}); }),
            Failure::noPath);
  // 999 active frames search every state, 1000 a band; with few tokens both see the whole sequence.
  for (int M : {999, 1000}) {
    std::vector<float> big(static_cast<std::size_t>(M) * 2, -1.0f);
    for (int t = 0; t < M; ++t) big[static_cast<std::size_t>(t) * 2 + (t == M / 2 ? 1 : 0)] = 0.0f;
    p = NemotronWordAlignment::forcedAlign(big, 2, {1}, std::vector<float>(static_cast<std::size_t>(M), 1.0f));
    EXPECT_EQ(p.states[static_cast<std::size_t>(M / 2)], 1) << M;
  }
}

TEST(NemotronWordAlignment, WordTimes) {
  const NemotronTranscribeConfiguration config(testing::nemotronTranscribeTinyConfig());
  // Four CTC frames over 0.16 s (u = 0.04, F = 0.96 with factor 2); sixteen activity rows of one
  // channel, all speaking: one segment [0, 0.16].
  const std::vector<float> logp = {-5, 0, -5, 0, -5, -5, -5, -5, 0, 0, -5, -5};
  Stream s;
  s.words = {{"a", {1}}, {"b", {2}}};
  const tensor::Array active = tensor::ones({1, 16, 1});
  auto records = NemotronWordAlignment::wordTimes({s}, logp, 3, active, config, 2, 0.16);
  ASSERT_EQ(records.size(), 2u);
  auto num = [](const STTSegment& r, const char* k) { return std::get<double>(r.at(k)); };
  EXPECT_EQ(std::get<std::string>(records[0].at("text")), "a");
  EXPECT_NEAR(num(records[0], "start"), 0.0, 1e-9);
  EXPECT_NEAR(num(records[0], "end"), 0.08, 1e-9);
  EXPECT_NEAR(num(records[1], "start"), 0.08, 1e-9);
  EXPECT_NEAR(num(records[1], "end"), 0.16, 1e-9);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(records[1].at("speaker")));
  // Silent channel: no segment; the last word ends at its path end, and a speaker is an integer.
  s.speaker = 3;
  records = NemotronWordAlignment::wordTimes({s}, logp, 3, tensor::full({1, 16, 1}, 0.2f), config, 2, 0.16);
  EXPECT_NEAR(num(records[0], "end"), 0.08, 1e-9);
  EXPECT_NEAR(num(records[1], "end"), 0.12, 1e-9);
  EXPECT_EQ(std::get<int64_t>(records[1].at("speaker")), 3);
  // Snapping: speech from row 1 gives the segment [0.01, 0.16]; "b" (raw start 0.08) is the first
  // word in it and moves to 0.01, and "a", outside every segment, ends there.
  std::vector<float> rows(16, 1.0f);
  rows[0] = 0.0f;
  records = NemotronWordAlignment::wordTimes({s}, logp, 3, tensor::Array(rows, {1, 16, 1}), config, 2, 0.16);
  EXPECT_NEAR(num(records[0], "end"), 0.01, 1e-9);
  EXPECT_NEAR(num(records[1], "start"), 0.01, 1e-9);
  EXPECT_NEAR(num(records[1], "end"), 0.16, 1e-9);
  // Zero CTC rows with a transcript: insufficient frames, not an out-of-range read.
  EXPECT_EQ(alignmentFailureOf([&] { NemotronWordAlignment::wordTimes({s}, {}, 3, active, config, 2, 0.16); }),
            Failure::insufficientFrames);
}

}  // namespace
}  // namespace corvane
