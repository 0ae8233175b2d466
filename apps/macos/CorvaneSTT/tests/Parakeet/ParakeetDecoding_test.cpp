// Relative positions, CTC spans, alignment and merging, the decoders' rules on models built in
// code, the front end's edge cases and streamed transcription.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CorvaneCodecs/Common/ConformerEncoder.h"
#include "CorvaneCore/Attention/RelativeShift.h"
#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/NemotronASR/NemotronASRFrontEnd.h"
#include "CorvaneSTT/Parakeet/NemoFrontEnd.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/tests/Parakeet/ParakeetFixtures.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

using testing::fixtureConfig;
const fs::path kDecodingData = testing::kParakeetData;

float at(const Array& a, std::initializer_list<int> index) {
  Array x = a;
  for (int i : index) x = tensor::take(x, i, 0);
  return x.item<float>();
}

// ---------------------------------------------------------------- relative positions

TEST(RelativePositions, ShiftPicksTheScoreOfEachDistance) {
  for (const auto& [Tq, Tk] : {std::pair{5, 5}, {2, 5}, {1, 3}}) {
    const int P = 2 * Tk - 1;
    std::vector<float> values;
    for (int i = 0; i < Tq; ++i)
      for (int r = 0; r < P; ++r) values.push_back(static_cast<float>(100 * i + r));
    const Array shifted = relShift(Array(values, {1, 1, Tq, P}));
    for (int i = 0; i < Tq; ++i) {
      for (int j = 0; j < Tk; ++j) {
        const int distance = (Tk - Tq + i) - j;
        const int row = Tk - 1 - distance;  // rows run from distance Tk - 1 down
        EXPECT_EQ(at(shifted, {0, 0, i, j}), static_cast<float>(100 * i + row)) << Tq << Tk << i << j;
      }
    }
  }
}

// Both shifts reach this binary (the recognisers link the codecs): each must stay its own
// function. Input entry (i, n) = n over 3 queries and 5 positions.
TEST(RelativePositions, TheNemoAndS3GenShiftsStayApartInOneBinary) {
  std::vector<float> values;
  for (int i = 0; i < 3; ++i)
    for (int n = 0; n < 5; ++n) values.push_back(static_cast<float>(n));
  const Array x(values, {1, 1, 3, 5});
  const Array nemo = corvane::relShift(x);
  ASSERT_EQ(nemo.shape(), (tensor::Shape{1, 1, 3, 5}));
  EXPECT_EQ(nemo.to_vector<float>(), (std::vector<float>{2, 3, 4, 0, 0, 1, 2, 3, 4, 0, 0, 1, 2, 3, 4}));
  const Array s3gen = corvane::s3gen::relShift(x);
  ASSERT_EQ(s3gen.shape(), (tensor::Shape{1, 1, 3, 3}));
  EXPECT_EQ(s3gen.to_vector<float>(), (std::vector<float>{2, 3, 4, 1, 2, 3, 0, 1, 2}));
}

TEST(RelativePositions, TableCentreGrowthAndScaling) {
  NemoRelPositionalEncoding enc(6, 4, false);
  auto [x1, one] = enc(tensor::ones({1, 1, 6}));
  EXPECT_EQ(one.shape(), (tensor::Shape{1, 1, 6}));
  EXPECT_TRUE(tensor::array_equal(tensor::reshape(one, {6}), Array({0.f, 1.f, 0.f, 1.f, 0.f, 1.f})));
  EXPECT_TRUE(tensor::array_equal(x1, tensor::ones({1, 1, 6})));

  auto [x10, ten] = enc(tensor::zeros({2, 10, 6}));
  EXPECT_EQ(enc.maxLen, 11);
  EXPECT_EQ(enc.pe.shape(1), 21);
  EXPECT_EQ(ten.shape(), (tensor::Shape{1, 19, 6}));
  auto [x3, three] = enc(tensor::zeros({1, 3, 6}));
  NemoRelPositionalEncoding fresh(6, 3, false);
  auto [unused, want] = fresh(tensor::zeros({1, 3, 6}));
  EXPECT_TRUE(tensor::allclose(three, want, 0, 1e-6));
  // Row r holds distance 2 - r: column 0 is sin(distance).
  EXPECT_NEAR(at(three, {0, 0, 0}), std::sin(2.0f), 1e-6);
  EXPECT_NEAR(at(three, {0, 4, 0}), std::sin(-2.0f), 1e-6);

  NemoRelPositionalEncoding scaled(16, 4, true);
  EXPECT_EQ(scaled.scaleInput, 4.0f);
  EXPECT_EQ(at(scaled(tensor::ones({1, 2, 16})).first, {0, 1, 3}), 4.0f);
  NemoRelPositionalEncoding odd(5, 3, false);
  auto [y, oddRows] = odd(tensor::zeros({1, 3, 5}));
  EXPECT_NEAR(at(oddRows, {0, 0, 4}), std::sin(2.0f * std::exp(-4.0f * 9.2103405f / 5.0f)), 1e-6);
}

TEST(RelativePositions, BatchOnePositionsBroadcastOverTheBatch) {
  NemoRelPositionMultiHeadAttention attention(2, 8, true);
  attention.posBiasU = tensor::random::normal({2, 4});
  attention.posBiasV = tensor::random::normal({2, 4});
  const Array x = tensor::random::normal({3, 4, 8});
  const Array pos = tensor::random::normal({1, 7, 8});
  const Array together = attention(x, x, x, pos);
  for (int b = 0; b < 3; ++b) {
    const Array row = tensor::slice(x, {b, 0, 0}, {b + 1, 4, 8});
    const Array alone = attention(row, row, row, tensor::broadcast_to(pos, {1, 7, 8}));
    EXPECT_TRUE(tensor::allclose(tensor::slice(together, {b, 0, 0}, {b + 1, 4, 8}), alone, 1e-5, 1e-5)) << b;
  }
}

// ---------------------------------------------------------------- CTC spans

TEST(CTCSpans, Collapse) {
  using Span = NemoDecodingLogic::CTCSpan;
  const std::vector<std::pair<std::vector<int64_t>, std::vector<Span>>> cases = {
      {{}, {}},
      {{0, 0, 0}, {}},
      {{5, 5, 0, 5, 7, 7, 0}, {{5, 0, 2}, {5, 3, 4}, {7, 4, 6}}},
      {{3, 3, 3}, {{3, 0, 3}}},
      {{0, 4}, {{4, 1, 2}}},
  };
  for (const auto& [ids, want] : cases) EXPECT_EQ(NemoDecodingLogic::ctcSpans(ids, 0), want);
}

// ---------------------------------------------------------------- alignment

NemoAlignedToken tok(int64_t id, std::string text, double start, double duration = 0.1) {
  return {id, std::move(text), start, duration};
}

TEST(Alignment, SentencesAndTranscript) {
  const auto sentences = sentencesFromTokens(
      {tok(1, " Hello", 0), tok(2, ",", 0.1), tok(3, " world", 0.2), tok(4, ".", 0.3), tok(5, " It", 0.5),
       tok(6, " costs", 0.6), tok(7, " 3", 0.7), tok(8, ".", 0.8), tok(9, "5", 0.9), tok(10, "\xE3\x80\x82", 1.0),
       tok(11, " ok", 1.1), tok(12, "?", 1.2), tok(13, " late", 2.0), tok(14, " early", 1.5)});
  ASSERT_EQ(sentences.size(), 4u);
  EXPECT_EQ(sentences[0].text, " Hello, world.");
  EXPECT_EQ(sentences[1].text, " It costs 3.5\xE3\x80\x82");
  EXPECT_EQ(sentences[2].text, " ok?");
  EXPECT_EQ(sentences[3].text, " late early");
  EXPECT_EQ(sentences[3].tokens.front().text, " early");  // stored by start, text in list order
  EXPECT_DOUBLE_EQ(sentences[3].start(), 1.5);
  EXPECT_DOUBLE_EQ(sentences[3].end(), 2.1);
  const NemoAlignedResult result(sentences);
  EXPECT_EQ(result.text, "Hello, world. It costs 3.5\xE3\x80\x82 ok? late early");
  const auto segments = result.segments();
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(std::get<std::string>(segments[1].at("text")), " It costs 3.5\xE3\x80\x82");
  EXPECT_DOUBLE_EQ(std::get<double>(segments[1].at("start")), 0.5);
  EXPECT_EQ(NemoAlignedResult(std::vector<NemoAlignedSentence>{}).text, "");
  EXPECT_TRUE(NemoAlignedResult(std::vector<NemoAlignedSentence>{}).segments().empty());
}

std::vector<int64_t> ids(const std::vector<NemoAlignedToken>& tokens) {
  std::vector<int64_t> out;
  for (const auto& t : tokens) out.push_back(t.id);
  return out;
}

TEST(Alignment, Merges) {
  const std::vector<NemoAlignedToken> a = {tok(1, "a", 7.0), tok(2, "b", 8.0), tok(3, "c", 8.9)};
  const std::vector<NemoAlignedToken> after = {tok(4, "d", 9.0), tok(5, "e", 9.5)};
  EXPECT_EQ(ids(mergeLongestContiguous(a, after, 2.0)), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // One token of a in the overlap: cut at the midpoint of a's end (9.0) and b's start (8.2).
  const std::vector<NemoAlignedToken> shortA = {tok(1, "a", 1.0), tok(2, "b", 8.5, 0.5)};
  const std::vector<NemoAlignedToken> b1 = {tok(7, "x", 8.2), tok(8, "y", 8.7), tok(9, "z", 9.5)};
  EXPECT_EQ(ids(mergeLongestContiguous(shortA, b1, 0.5)), (std::vector<int64_t>{1, 8, 9}));

  // Overlap of 6 tokens with a contiguous run of 2: too weak; the subsequence merge still works.
  std::vector<NemoAlignedToken> six, later;
  for (int i = 0; i < 6; ++i) six.push_back(tok(10 + i, "t", 10.0 + i * 0.3));
  later = {tok(10, "t", 10.0), tok(11, "t", 10.3), tok(99, "q", 10.6), tok(13, "t", 10.9), tok(98, "q", 11.2),
           tok(15, "t", 11.5), tok(20, "u", 12.0)};
  EXPECT_THROW(mergeLongestContiguous(six, later, 2.0), NemoAlignmentError);
  EXPECT_EQ(ids(mergeLongestCommonSubsequence(six, later, 2.0)),
            (std::vector<int64_t>{10, 11, 12, 13, 14, 15, 20}));  // equal gaps are taken from a

  // An overlap that is not a suffix of a: the pairs keep their own tokens' places.
  const std::vector<NemoAlignedToken> unordered = {tok(1, "a", 5.0, 3.0), tok(2, "b", 6.0, 0.1),
                                                  tok(3, "c", 6.5, 0.1), tok(4, "d", 7.0, 0.5)};
  const std::vector<NemoAlignedToken> next = {tok(3, "c", 6.5), tok(4, "d", 7.0), tok(5, "e", 7.6)};
  EXPECT_EQ(ids(mergeLongestContiguous(unordered, next, 2.0)), (std::vector<int64_t>{1, 2, 3, 4, 5}));

  EXPECT_EQ(ids(stableTokens({tok(1, "a", 0, 1), tok(2, "b", 1, 1), tok(3, "c", 2, 1)}, 3.0, 1.0)),
            (std::vector<int64_t>{1, 2}));
}

// ---------------------------------------------------------------- decoders on models built in code

std::shared_ptr<ParakeetModel> forcedTDT(int token, int durationIndex, std::optional<int> maxSymbols) {
  nlohmann::json j = fixtureConfig("tdt");
  if (maxSymbols)
    j["decoding"]["greedy"]["max_symbols"] = *maxSymbols;
  else
    j["decoding"].erase("greedy");
  auto m = ParakeetModel::make(ParakeetConfigParser::parseTDT(ParakeetRawConfig::decode(j)));
  m->train(false);
  m->computeDType = Dtype::Float32;
  const int W = m->joint->numClasses;
  std::vector<float> bias(static_cast<size_t>(W), 0.0f);
  bias[static_cast<size_t>(token)] = 5.0f;
  bias[static_cast<size_t>(33 + durationIndex)] = 5.0f;
  m->joint->outputProj->weight = tensor::zeros({W, 32});
  m->joint->outputProj->bias = Array(bias);
  return m;
}

std::vector<ParakeetModel::TDTTraceStep> trace(ParakeetModel& m, int frames) {
  std::vector<ParakeetModel::TDTTraceStep> steps;
  m.tdtTraceEmitter = [&](const ParakeetModel::TDTTraceStep& s) { steps.push_back(s); };
  tensor::random::seed(3);
  m.decode(tensor::random::normal({1, frames * 8, 80}));
  m.tdtTraceEmitter = nullptr;
  return steps;
}

TEST(TDTRules, ReduxAndStandardRulesOfABlankOfDurationZero) {
  auto m = forcedTDT(32, 0, std::nullopt);  // blank, duration 0
  m->usesReduxDecoding = true;
  const auto redux = trace(*m, 4);
  ASSERT_EQ(redux.size(), 4u);  // a blank of duration below 2 advances one frame
  for (size_t i = 0; i < redux.size(); ++i) {
    EXPECT_EQ(redux[i].time, static_cast<int64_t>(i));
    EXPECT_FALSE(redux[i].committedState);
  }
  m->usesReduxDecoding = false;
  const auto standard = trace(*m, 4);
  ASSERT_EQ(standard.size(), 40u);  // never advances; bounded at ten decisions per frame
  EXPECT_EQ(standard.back().time, 0);
  EXPECT_EQ(standard.back().newSymbols, 39);
}

TEST(TDTRules, ReduxBoundAndMaxSymbolsOfTokensOfDurationZero) {
  auto m = forcedTDT(5, 0, std::nullopt);  // token 5 ("ed"), duration 0
  m->usesReduxDecoding = true;
  EXPECT_EQ(trace(*m, 3).size(), 30u);

  auto limited = forcedTDT(5, 0, 2);
  const auto steps = trace(*limited, 3);
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[1].time, 0);
  EXPECT_EQ(steps[2].time, 1);
  EXPECT_TRUE(steps[0].committedState);
  tensor::random::seed(3);
  const auto results = limited->decode(tensor::random::normal({1, 24, 80}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "edededededed");
  for (const auto& s : results[0].sentences)
    for (const auto& t : s.tokens) EXPECT_EQ(t.duration, 0.0);

  // The hybrid decoder takes the same decisions for a batch of one.
  limited->tdtDecoderImplementation = ParakeetModel::TDTDecoderImplementation::hybrid;
  const auto hybrid = trace(*limited, 3);
  EXPECT_EQ(hybrid, steps);
}

TEST(TDTRules, SpecialTokensAdvanceTheStateButNeverShow) {
  auto m = forcedTDT(16, 1, 10);  // "<|nospeech|>", duration 1
  const auto steps = trace(*m, 3);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(steps[0].committedState);
  tensor::random::seed(3);
  EXPECT_EQ(m->decode(tensor::random::normal({1, 24, 80}))[0].text, "");
  EXPECT_TRUE(isSpecialToken(0, m->vocabulary));   // <unk>
  EXPECT_TRUE(isSpecialToken(16, m->vocabulary));  // <|nospeech|>
  EXPECT_FALSE(isSpecialToken(1, m->vocabulary));
  EXPECT_FALSE(isSpecialToken(32, m->vocabulary));
  EXPECT_DOUBLE_EQ(m->frameSeconds(10), 0.8);
}

TEST(RNNTRules, ATokenAtEveryDecisionIsBoundedPerFrame) {
  nlohmann::json j = fixtureConfig("rnnt");
  j["decoding"].erase("greedy");
  auto m = testing::modelOfConfig(j);
  m->train(false);
  const int W = m->joint->numClasses;
  std::vector<float> bias(static_cast<size_t>(W), 0.0f);
  bias[5] = 5.0f;  // never the blank
  m->joint->outputProj->weight = tensor::zeros({W, 32});
  m->joint->outputProj->bias = Array(bias);
  EXPECT_FALSE(m->maxSymbols);
  const auto results = m->decode(tensor::random::normal({1, 25, 80}));  // 3 frames with mask padding
  ASSERT_EQ(results.size(), 1u);
  size_t tokens = 0;
  for (const auto& s : results[0].sentences) tokens += s.tokens.size();
  EXPECT_EQ(tokens, 30u);
}

TEST(TDTRules, ZeroLengthRowsAndMissingNetworks) {
  auto m = forcedTDT(5, 1, 10);
  const auto results = m->decode(tensor::random::normal({2, 16, 80}), Array(std::vector<int32_t>{0, 16}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, "");
  EXPECT_TRUE(results[0].sentences.empty());
  EXPECT_FALSE(results[1].text.empty());
  m->joint = std::shared_ptr<NemoJointNetwork>();
  EXPECT_TRUE(m->decode(tensor::random::normal({1, 16, 80})).empty());
  EXPECT_EQ(m->generate(tensor::random::normal({16000}) * Array(0.1f), std::nullopt).text, "");
}

// ---------------------------------------------------------------- front end

TEST(NemoWindows, NamesLengthsAndFitting) {
  const Array hann = NemotronASRAudio::window("hann", 400, 512);
  EXPECT_EQ(hann.shape(), (tensor::Shape{512}));
  EXPECT_EQ(at(hann, {55}), 0.0f);
  EXPECT_EQ(at(hann, {56}), 0.0f);  // the symmetric window starts at zero
  EXPECT_NEAR(at(hann, {56 + 200}), 0.5f - 0.5f * std::cos(2 * M_PI * 200 / 399.0), 1e-6);
  for (const char* same : {"hanning", "HANN", "unknown"})
    EXPECT_TRUE(tensor::array_equal(NemotronASRAudio::window(same, 400, 512), hann)) << same;
  const Array hamming = NemotronASRAudio::window("Hamming", 5, 5);
  EXPECT_NEAR(at(hamming, {0}), 0.08f, 1e-6);
  EXPECT_NEAR(at(hamming, {2}), 1.0f, 1e-6);
  const Array blackman = NemotronASRAudio::window("blackman", 5, 5);
  EXPECT_NEAR(at(blackman, {2}), 1.0f, 1e-6);
  EXPECT_NEAR(at(blackman, {1}), 0.34f, 1e-6);
  const Array bartlett = NemotronASRAudio::window("bartlett", 5, 7);
  EXPECT_TRUE(tensor::allclose(bartlett, Array({0.f, 0.f, 0.5f, 1.f, 0.5f, 0.f, 0.f})));
  for (const char* one : {"hamming", "blackman", "bartlett"})
    EXPECT_TRUE(tensor::array_equal(NemotronASRAudio::window(one, 1, 3), Array({0.f, 1.f, 0.f}))) << one;
  EXPECT_EQ(NemotronASRAudio::window("hamming", 8, 4).shape(), (tensor::Shape{4}));  // cut to nFft
}

ParakeetPreprocessConfig preprocess(bool validFrames) {
  nlohmann::json pre = fixtureConfig("tdt")["preprocessor"];
  pre["normalize_valid_frames"] = validFrames;
  return ParakeetPreprocessConfig::decode(pre);
}

TEST(NemoFrontEnd, FrameCountsMaskingAndShortInput) {
  tensor::random::seed(5);
  const Array second = tensor::random::normal({16000}) * Array(0.1f);
  const Array valid = nemoLogMelFeatures(second, preprocess(true));
  EXPECT_EQ(valid.shape(), (tensor::Shape{1, 101, 80}));
  EXPECT_EQ(tensor::max(tensor::abs(tensor::slice(valid, {0, 100, 0}, {1, 101, 80}))).item<float>(), 0.0f);
  // Statistics over the 100 valid frames: each bin has mean 0 there.
  EXPECT_LT(tensor::max(tensor::abs(tensor::mean(tensor::slice(valid, {0, 0, 0}, {1, 100, 80}), 1))).item<float>(), 1e-4f);
  const Array all = nemoLogMelFeatures(second, preprocess(false));
  EXPECT_EQ(all.shape(), (tensor::Shape{1, 101, 80}));
  EXPECT_LT(tensor::max(tensor::abs(tensor::mean(all, 1))).item<float>(), 1e-4f);
  const Array tiny = nemoLogMelFeatures(tensor::random::normal({100}), preprocess(false));
  EXPECT_EQ(tiny.shape(), (tensor::Shape{1, 1, 80}));
  EXPECT_EQ(tensor::max(tensor::abs(tiny)).item<float>(), 0.0f);
  EXPECT_THROW(nemoLogMelFeatures(tensor::zeros({0}), preprocess(false)), std::invalid_argument);
  EXPECT_THROW(nemoLogMelFeatures(tensor::zeros({300}), preprocess(true)), std::invalid_argument);
}

// ---------------------------------------------------------------- transcription

std::shared_ptr<ParakeetModel> fixtureModel(const std::string& folder) {
  return ParakeetModel::fromDirectory(kDecodingData / folder, Dtype::Float32);
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(ParakeetTranscription, EmptyStereoAndDefaults) {
  auto m = fixtureModel("tdt");
  const auto defaults = m->defaultGenerationParameters();
  EXPECT_EQ(defaults.maxTokens, 8192);
  EXPECT_EQ(defaults.chunkDuration, 1200.0f);
  EXPECT_EQ(defaults.language, std::optional<std::string>("en"));
  EXPECT_EQ(defaults.task, "transcribe");
  EXPECT_EQ(defaults.kvGroupSize, 64);
  EXPECT_EQ(m->sampleRate(), 16000);
  const STTOutput empty = m->generate(tensor::zeros({0}), std::nullopt);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.language, std::optional<std::string>("en"));
  const Array audio = loadAudioArray(kDecodingData / "short.wav").second;
  const Array stereo = tensor::stack({audio, audio}, 1);
  EXPECT_EQ(m->generate(stereo, std::nullopt).text, m->generate(audio, std::nullopt).text);
  EXPECT_THROW(m->generateBatch({}, defaults), STTError);
  const auto events = drain(m->generateStream(tensor::zeros({0})));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].output());
  EXPECT_EQ(events[0].output()->text, "");
}

TEST(ParakeetTranscription, TheSonark2FrontEndPadsToTwoHopsAndComputesInItsType) {
  auto m = fixtureModel("tdt");
  const Array audio = loadAudioArray(kDecodingData / "short.wav").second;
  const Array plain = m->extractFeatures(audio);
  m->usesSonark2Frontend = true;
  EXPECT_TRUE(tensor::allclose(m->extractFeatures(audio), plain, 0, 1e-6));
  EXPECT_EQ(m->extractFeatures(tensor::slice(audio, {0}, {100})).shape(), (tensor::Shape{3, 80}));
  m->computeDType = Dtype::BFloat16;
  EXPECT_EQ(m->extractFeatures(audio).dtype(), Dtype::BFloat16);
  m->usesSonark2Frontend = false;
  m->computeDType = Dtype::Float32;
  EXPECT_EQ(m->extractFeatures(tensor::slice(audio, {0}, {100})).shape(), (tensor::Shape{1, 80}));
}

TEST(ParakeetTranscription, AStreamOfOneChunkEndsWithTheOneShotResult) {
  auto m = fixtureModel("tdt");
  const Array audio = loadAudioArray(kDecodingData / "short.wav").second;
  const STTOutput once = m->generate(audio, std::nullopt);
  const auto events = drain(m->generateStream(audio));
  ASSERT_FALSE(events.empty());
  const STTOutput* last = events.back().output();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text, once.text);
  EXPECT_EQ(last->segments, once.segments);
  EXPECT_DOUBLE_EQ(last->totalTime, 1.5);
  std::string shown;
  for (size_t i = 0; i + 1 < events.size(); ++i) shown += *events[i].tokenText();
  EXPECT_EQ(shown, once.text);
}

TEST(ParakeetTranscription, AStreamOfTwoChunksReplaysItsShownTexts) {
  auto m = fixtureModel("tdt");
  const Array audio = loadAudioArray(kDecodingData / "long.wav").second;  // 7 s: chunks at 0 s and 4 s
  const auto chunkTokens = [&](int from, int to) {
    const auto results = m->decode(tensor::expand_dims(m->extractFeatures(tensor::slice(audio, {from}, {to})), 0));
    std::vector<NemoAlignedToken> tokens;
    for (const auto& s : results.at(0).sentences) tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
    for (auto& t : tokens) t.start += from / 16000.0;
    return tokens;
  };
  const auto first = chunkTokens(0, 80000);
  const auto second = chunkTokens(64000, 112000);
  std::vector<NemoAlignedToken> merged;
  try {
    merged = mergeLongestContiguous(first, second, 1.0);
  } catch (const NemoAlignmentError&) {
    merged = mergeLongestCommonSubsequence(first, second, 1.0);
  }
  const std::string shownFirst = NemoAlignedResult(sentencesFromTokens(stableTokens(first, 4.0, 1.0))).text;
  const NemoAlignedResult final(sentencesFromTokens(merged));

  const auto events = drain(m->generateStream(audio));
  std::vector<std::string> deltas;
  for (const auto& e : events)
    if (e.tokenText()) deltas.push_back(*e.tokenText());
  std::vector<std::string> want;
  if (!shownFirst.empty()) want.push_back(shownFirst);
  const bool extends = final.text.rfind(shownFirst, 0) == 0;
  const std::string rest = extends ? final.text.substr(shownFirst.size()) : final.text;
  if (!rest.empty()) want.push_back(rest);
  EXPECT_EQ(deltas, want);
  ASSERT_TRUE(events.back().output());
  EXPECT_EQ(events.back().output()->text, final.text);
  EXPECT_EQ(events.back().output()->segments, final.segments());
  EXPECT_DOUBLE_EQ(events.back().output()->totalTime, 7.0);
}

TEST(ParakeetTranscription, ShortChunksOverlapAtMostHalfAChunk) {
  auto m = fixtureModel("ctc");
  auto parameters = m->defaultGenerationParameters();
  parameters.chunkDuration = 1;  // 1 s chunks advance 0.5 s, not one sample
  const Array audio = loadAudioArray(kDecodingData / "short.wav").second;
  const STTOutput out = m->generate(audio, parameters);
  EXPECT_FALSE(out.text.empty());
  parameters.chunkDuration = 1.5f;  // exactly the recording: one pass
  EXPECT_EQ(m->generate(audio, parameters).text, m->generate(audio, std::nullopt).text);
}

}  // namespace
}  // namespace corvane
