// NemotronASR against the torch reference of tests/data/make_nemotron_asr_fixtures.py: the front
// end, the encoder stages, the prompt, every transducer decision, the loaders and transcription.

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/NemotronASR/NemotronASRFrontEnd.h"
#include "CorvaneSTT/NemotronASR/NemotronASRModel.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/NemotronASR/NemotronASRFixtures.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using namespace corvane::testing;

// float32 against float32 torch, through convolutions and products of some hundred terms.
constexpr double kTolerance = 3e-4;

STTGenerateParameters parameters(NemotronASRModel& m, std::optional<std::string> language) {
  auto p = m.defaultGenerationParameters();
  p.language = std::move(language);
  return p;
}

// ---------------------------------------------------------------- front end

TEST(NemotronASRFrontEnd, WindowsOfEveryKind) {
  const Array hann = NemotronASRAudio::window("hann", 400, 512);
  EXPECT_EQ(hann.shape(), (tensor::Shape{512}));
  const auto w = hann.to_vector<float>();
  EXPECT_EQ(w[55], 0.0f);
  EXPECT_EQ(w[56], 0.0f);  // symmetric: the window's own first value is 0
  EXPECT_NEAR(w[56 + 200], 0.5f - 0.5f * std::cos(6.283185f * 200 / 399), 1e-6);
  EXPECT_EQ(w[456], 0.0f);
  for (const char* same : {"hanning", "HANN", "other"})
    EXPECT_TRUE(tensor::array_equal(NemotronASRAudio::window(same, 400, 512), hann)) << same;
  struct Case {
    const char* name;
    int length, nFft;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"Hamming", 5, 5, {0.08f, 0.54f, 1.0f, 0.54f, 0.08f}},
      {"blackman", 5, 5, {0.0f, 0.34f, 1.0f, 0.34f, 0.0f}},
      {"bartlett", 5, 7, {0, 0, 0.5f, 1, 0.5f, 0, 0}},
      {"hamming", 1, 3, {0, 1, 0}},
      {"blackman", 0, 3, {0, 1, 0}},  // lengths 0 and 1 give the single value 1, centred
      {"bartlett", 1, 4, {0, 1, 0, 0}},
      {"hann", 0, 4, {0, 0, 0, 0}},
      {"hamming",
       8,
       4,
       {0.08f, 0.2531946f, 0.6423596f, 0.9544459f}},  // cut to its first nFft values
  };
  for (const auto& c : cases) {
    const auto got = NemotronASRAudio::window(c.name, c.length, c.nFft).to_vector<float>();
    ASSERT_EQ(got.size(), c.want.size()) << c.name << c.length;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.want[i], 1e-5) << c.name << c.length << " " << i;
  }
}

TEST(NemotronASRFrontEnd, FrameCountsAndMinimumLength) {
  NemotronASRPreprocessConfig c;
  EXPECT_EQ(NemotronASRAudio::frameCount(16000, c), 101);
  EXPECT_EQ(NemotronASRAudio::frameCount(1, c), 1);
  EXPECT_EQ(NemotronASRAudio::logMelSpectrogram(Array(std::vector<float>(8000, 0.1f)), c).shape(),
            (tensor::Shape{1, 51, 128}));
  c.padTo = 16000;
  EXPECT_EQ(NemotronASRAudio::logMelSpectrogram(Array(std::vector<float>(8000, 0.1f)), c).shape(),
            (tensor::Shape{1, 101, 128}));
  EXPECT_THROW(NemotronASRAudio::logMelSpectrogram(Array(std::vector<float>{}), c),
               std::invalid_argument);
}

TEST(NemotronASRFrontEnd, FeaturesMatchTheNumpyFrontEnd) {
  for (const auto& [folder, name] :
       {std::pair{"ctx8", "short"}, {"ctx8", "long"}, {"ctx6", "short"}}) {
    const auto& config = nemotronModel(folder)->preprocessConfig;
    const Array got =
        tensor::squeeze(NemotronASRAudio::logMelSpectrogram(nemotronRecording(name), config), 0);
    EXPECT_LT(
        maxAbsDiff(got, nemotronExpectedArray(std::string(folder) + "." + name + ".features")),
        1e-4)
        << folder << name;
  }
  // Normalisation names are lower-cased: "NA" and "none" leave the features, any other name
  // normalises over all values.
  NemotronASRPreprocessConfig c = nemotronModel("ctx8")->preprocessConfig;
  const Array x = nemotronRecording("short");
  c.normalize = "None";
  EXPECT_TRUE(tensor::array_equal(
      NemotronASRAudio::logMelSpectrogram(x, c),
      NemotronASRAudio::logMelSpectrogram(x, nemotronModel("ctx8")->preprocessConfig)));
  c.normalize = "all_features";
  const Array all = NemotronASRAudio::logMelSpectrogram(x, c);
  EXPECT_NEAR(tensor::mean(all).item<float>(), 0.0f, 1e-4);
}

TEST(NemotronASRFrontEnd, FrameRangesEqualTheWholeSignal) {
  const auto& config = nemotronModel("ctx8")->preprocessConfig;
  const auto samples = nemotronRecording("long").to_vector<float>();
  const Array& whole = nemotronExpectedArray("ctx8.long.features");
  const NemotronASRAudio::MelBasis basis(config);
  for (const auto& [s, e] : {std::pair<int64_t, int64_t>{0, 7}, {100, 150}, {690, 701}, {3, 4}}) {
    // From the whole buffer, and from one that starts just where these frames need it.
    const Array fromAll = NemotronASRAudio::logMelFrames(samples, 0, s, e, config, basis);
    EXPECT_LT(maxAbsDiff(tensor::squeeze(fromAll, 0),
                         tensor::slice(whole, {static_cast<int>(s), 0}, {static_cast<int>(e), 80})),
              1e-4)
        << s;
    const int64_t from = std::max<int64_t>(0, s * 160 - 256 - 1);
    const std::vector<float> tail(samples.begin() + from, samples.end());
    EXPECT_TRUE(tensor::allclose(NemotronASRAudio::logMelFrames(tail, from, s, e, config), fromAll,
                                 1e-5, 1e-5))
        << s;
  }
  // Frames that reach past the received samples see zeros there, as the whole signal's padding.
  const std::vector<float> head(samples.begin(), samples.begin() + 1000);
  const Array wholeHead = NemotronASRAudio::logMelSpectrogram(Array(head), config);
  ASSERT_EQ(wholeHead.shape(1), 7);
  const Array ranged = NemotronASRAudio::logMelFrames(head, 0, 0, 7, config);
  EXPECT_LT(maxAbsDiff(ranged, wholeHead), 1e-4);
}

// ---------------------------------------------------------------- encoder

TEST(NemotronASREncoder, ChunkMasks) {
  struct Case {
    int length;
    int64_t left, right;
    int query;
    std::pair<int, int> visible;  // first and last key seen
  };
  const std::vector<Case> cases = {
      {160, 70, 13, 140, {70, 153}},   // chunk 10 sees chunks 5 to 10
      {160, -1, 13, 140, {0, 153}},    // every earlier chunk
      {10, 3, 0, 5, {2, 5}},           // single-frame chunks
      {100, 56, 13, 70, {14, 83}},     // the default: itself and 4 chunks before
      {5, 56, 3000000000, 2, {0, 4}},  // a right context beyond the sequence: one chunk
  };
  for (const auto& c : cases) {
    const auto mask = chunkedLimitedMask(c.length, c.left, c.right);
    ASSERT_EQ(mask.shape(), (tensor::Shape{1, 1, c.length, c.length}));
    const auto row =
        tensor::slice(mask, {0, 0, c.query, 0}, {1, 1, c.query + 1, c.length}).to_vector<float>();
    for (int j = 0; j < c.length; ++j) {
      const bool seen = j >= c.visible.first && j <= c.visible.second;
      EXPECT_EQ(row[static_cast<size_t>(j)], seen ? 0.0f : -1e9f)
          << c.length << " " << c.query << " " << j;
    }
    const auto kind = chunkedLimitedAttention(c.length, c.left, c.right);
    EXPECT_EQ(kind.visible_keys(c.query, c.length, c.length),
              (std::pair<int64_t, int64_t>{c.visible.first, c.visible.second}));
  }
}

TEST(NemotronASREncoder, ModuleShapesOfTheDefaults) {
  NemotronASRConformerConfig c;
  c.nLayers = 1;
  NemotronASRCausalDwStridingSubsampling sub(c);
  EXPECT_EQ(sub.samplingNum, 3);
  EXPECT_EQ(sub.depthwiseLayers.size(), 2u);
  EXPECT_EQ(sub.pointwiseLayers.size(), 2u);
  EXPECT_EQ(sub.out->weight.shape(), (tensor::Shape{1024, 256 * 17}));
  NemotronASRConvolution causal(16, 9, NemotronASRConvContextSize::causal(), false);
  EXPECT_EQ(std::pair(causal.padLeft, causal.padRight), std::pair(8, 0));
  NemotronASRConvolution both(16, 9, NemotronASRConvContextSize::explicitContext(4, 4), false);
  EXPECT_EQ(std::pair(both.padLeft, both.padRight), std::pair(4, 4));
  // Each stage maps T to ⌊T / 2⌋ + 1.
  auto m = nemotronModel("ctx8");
  for (const auto& [frames, want] : {std::pair{100, 14}, {1, 1}, {301, 39}}) {
    const auto [x, lengths] = (*m->encoder->preEncode)(tensor::zeros({1, frames, 80}),
                                                       Array(std::vector<int32_t>{frames}));
    EXPECT_EQ(x.shape(1), want) << frames;
    EXPECT_EQ(tensor::take(lengths, 0, 0).item<int32_t>(), want) << frames;
  }
}

TEST(NemotronASREncoder, StagesMatchTheTorchConformer) {
  auto m = nemotronModel("ctx8");
  for (const std::string name : {"short", "long"}) {
    const std::string k = "ctx8." + name;
    const Array feats = tensor::expand_dims(nemotronExpectedArray(k + ".features"), 0);
    const auto [pre, lengths] =
        (*m->encoder->preEncode)(feats, Array(std::vector<int32_t>{feats.shape(1)}));
    EXPECT_LT(maxAbsDiff(tensor::squeeze(pre, 0), nemotronExpectedArray(k + ".pre_encode")),
              kTolerance)
        << name;
    EXPECT_EQ(tensor::take(lengths, 0, 0).item<int32_t>(),
              nemotronExpected().at(k + ".length").get<int>());
    // One block with the mask as an array.
    const int T = pre.shape(1);
    const auto [scaled, posEmb] = m->encoder->posEnc(pre, 0);
    const Array block0 = m->encoder->layers[0](scaled, posEmb, chunkedLimitedMask(T, 8, 3));
    EXPECT_LT(maxAbsDiff(tensor::squeeze(block0, 0), nemotronExpectedArray(k + ".block0")),
              kTolerance)
        << name;
    // The whole encoder through the mask kind.
    const auto [encoded, outLengths] = (*m->encoder)(feats);
    EXPECT_LT(maxAbsDiff(tensor::squeeze(encoded, 0), nemotronExpectedArray(k + ".encoded")),
              kTolerance)
        << name;
    EXPECT_LT(maxAbsDiff(tensor::squeeze(m->applyPrompt(encoded, "en-US"), 0),
                         nemotronExpectedArray(k + ".prompted1")),
              kTolerance);
    EXPECT_LT(maxAbsDiff(tensor::squeeze(m->applyPrompt(encoded, "xx"), 0),
                         nemotronExpectedArray(k + ".prompted0")),
              kTolerance);
  }
}

// A long recording is subsampled in slices; a slice boundary anywhere must give the frames of
// one pass, at every factor (the left reach grows with the stages) and at the recording's end.
TEST(NemotronASREncoder, SlicedSubsamplingEqualsOnePass) {
  for (const int64_t factor : {2, 8, 16}) {
    NemotronASRConformerConfig c;
    c.featIn = 20;
    c.dModel = 8;
    c.subsamplingFactor = factor;
    c.subsamplingConvChannels = 4;
    NemotronASRCausalDwStridingSubsampling sub(c);
    for (const int frames : {1, 9, 17, 100, 161}) {
      const Array x = tensor::random::normal({2, frames, 20});
      const Array lengths(std::vector<int32_t>{frames, frames / 2});
      sub.sliceFrames = std::numeric_limits<int>::max();
      const auto [whole, wholeLengths] = sub(x, lengths);
      ASSERT_EQ(whole.shape(1), sub.outputFrames(frames));
      for (const int slice : {1, 2, 3, 7}) {
        SCOPED_TRACE(std::to_string(factor) + " " + std::to_string(frames) + " " +
                     std::to_string(slice));
        sub.sliceFrames = slice;
        const auto [sliced, slicedLengths] = sub(x, lengths);
        EXPECT_LT(maxAbsDiff(sliced, whole), 1e-5);
        EXPECT_TRUE(tensor::array_equal(slicedLengths, wholeLengths));
      }
    }
  }
  // The fixture's 7 s recording in slices of 5 frames, against the torch reference.
  auto m = NemotronASRModel::fromDirectory(kNemotronASRData / "ctx8", Dtype::Float32);
  m->encoder->preEncode->sliceFrames = 5;
  const Array feats = tensor::expand_dims(nemotronExpectedArray("ctx8.long.features"), 0);
  const auto [pre, lengths] =
      (*m->encoder->preEncode)(feats, Array(std::vector<int32_t>{feats.shape(1)}));
  EXPECT_GT(pre.shape(1), 5 * 10);
  EXPECT_LT(maxAbsDiff(tensor::squeeze(pre, 0), nemotronExpectedArray("ctx8.long.pre_encode")),
            kTolerance);
}

// ---------------------------------------------------------------- prompt and tokens

TEST(NemotronASRModel, PromptIndices) {
  auto m = nemotronModel("ctx8");  // dictionary {"en-US": 1, "de-DE": 2}, default "auto"
  EXPECT_EQ(m->defaultLanguage, "auto");
  EXPECT_EQ(m->numPrompts, 4);
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {"en-US", 1}, {"de-DE", 2}, {"en-us", 0}, {"xx", 0}, {std::nullopt, 0}};
  for (const auto& [language, want] : cases)
    EXPECT_EQ(m->promptIndex(language), want) << language.value_or("none");
  auto d = nemotronModel("ctx6");  // default "de-DE"
  EXPECT_EQ(d->promptIndex("xx"), 2);
  EXPECT_EQ(d->promptIndex(std::nullopt), 2);
  const auto oneHot = m->promptOneHot(2, 3, Dtype::Float32, 2).to_vector<float>();
  ASSERT_EQ(oneHot.size(), 24u);
  for (size_t i = 0; i < oneHot.size(); ++i) EXPECT_EQ(oneHot[i], i % 4 == 2 ? 1.0f : 0.0f);
  EXPECT_EQ(tensor::sum(m->promptOneHot(1, 3, Dtype::Float32, 4)).item<float>(),
            0.0f);  // past the prompts
  // Without a prompt section the language changes nothing.
  nlohmann::json config = nlohmann::json::parse(
      replaceNonFiniteJSONNumbers(readFileText(kNemotronASRData / "ctx8" / "config.json")));
  config.erase("prompt");
  auto plain = tensor::nn::make<NemotronASRModel>(NemotronASRConfig::decode(config));
  EXPECT_FALSE(plain->promptKernel);
  EXPECT_EQ(plain->promptIndex("en-US"), 0);
  const Array x = tensor::ones({1, 2, 64});
  EXPECT_TRUE(tensor::array_equal(plain->applyPrompt(x, "de-DE"), x));
}

TEST(NemotronASRModel, SpecialTokens) {
  const std::vector<std::string> v = {"<unk>",       "<pad>",       "<s>",     "</s>",   "<blank>",
                                      "<en-US>",     "<->",         "<en>",    "<|ab|>", "<|>",
                                      "\u2581<unk>", "<unk>\u2581", "\u2581-", "a-b",    "<|en"};
  const std::vector<bool> want = {true, true, false, false, false, true,  true, false,
                                  true, true, false, false, false, false, false};
  for (size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(NemotronASRModel::isSpecialToken(static_cast<int64_t>(i), v), want[i]) << v[i];
  EXPECT_FALSE(NemotronASRModel::isSpecialToken(-1, v));
  EXPECT_FALSE(NemotronASRModel::isSpecialToken(static_cast<int64_t>(v.size()), v));
}

TEST(NemotronASRModel, EveryDecisionAndTokenOfEachFolder) {
  for (const std::string name : {"short", "long"}) {
    auto m = nemotronModel("ctx8");
    expectSameTokens(tokensOf(m->decodeFeatures(nemotronFeatures("ctx8", name), "en-US")),
                     nemotronExpectedTokens("ctx8." + name + ".tokens"));
    auto d = nemotronModel("ctx6");  // per-feature normalisation, two symbols a frame, "de-DE"
    expectSameTokens(tokensOf(d->decodeFeatures(nemotronFeatures("ctx6", name), std::nullopt)),
                     nemotronExpectedTokens("ctx6." + name + ".tokens"));
    const STTOutput out = m->generate(nemotronRecording(name), parameters(*m, "en-US"));
    const NemoAlignedResult want(
        sentencesFromTokens(nemotronExpectedTokens("ctx8." + name + ".tokens")));
    EXPECT_EQ(out.text, want.text);
    ASSERT_TRUE(out.segments);
    EXPECT_EQ(*out.segments, want.segments());
    EXPECT_EQ(out.language, std::optional<std::string>("en-US"));
  }
}

TEST(NemotronASRModel, ChunkedTranscriptionMergesAsTheReference) {
  auto m = nemotronModel("ctx8");
  auto p = parameters(*m, "en-US");
  p.chunkDuration = 3;
  const STTOutput out = m->generate(nemotronRecording("long"), p);
  const NemoAlignedResult want(sentencesFromTokens(nemotronExpectedTokens("ctx8.long.chunked3")));
  EXPECT_FALSE(want.text.empty());
  EXPECT_EQ(out.text, want.text);
  ASSERT_TRUE(out.segments);
  EXPECT_EQ(*out.segments, want.segments());
}

TEST(NemotronASRModel, EmptyStereoAndMisshapenAudio) {
  auto m = nemotronModel("ctx8");
  const auto p = parameters(*m, "en-US");
  for (const Array& bad :
       {Array(std::vector<float>{}), tensor::zeros({0, 2}), tensor::zeros({4, 4, 4})}) {
    const STTOutput out = m->generate(bad, p);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.language, std::optional<std::string>("en-US"));
  }
  const Array mono = nemotronRecording("short");
  const Array stereo = tensor::stack({mono, mono}, 1);
  EXPECT_EQ(m->generate(stereo, p).text, m->generate(mono, p).text);
  // Chunk lengths that are not finite or too large mean one pass.
  for (float chunk : {std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN(), 1e30f, 0.0f}) {
    auto q = p;
    q.chunkDuration = chunk;
    EXPECT_EQ(m->generate(mono, q).text, m->generate(mono, p).text) << chunk;
  }
}

// A joint that never predicts the blank: without a symbol limit the loop would stay on a frame.
TEST(NemotronASRModel, AnAbsentSymbolLimitMeansTenAFrame) {
  auto m = NemotronASRModel::fromDirectory(kNemotronASRData / "ctx8", Dtype::Float32);
  ASSERT_FALSE(m->maxSymbols);
  std::vector<float> bias(33, 0.0f);
  bias[3] = 1000.0f;  // "▁a" always wins
  m->joint->outputProj->bias = Array(bias);
  const auto tokens = tokensOf(m->decodeFeatures(nemotronFeatures("ctx8", "short"), "en-US"));
  EXPECT_EQ(tokens.size(), 39u * NemotronASRModel::kDefaultMaxSymbols);
  EXPECT_EQ(tokens.back().start, 38 * 0.08);
}

// ---------------------------------------------------------------- stream

struct ManualExecutor : kestro::Executor {
  void async(kestro::Task task) override { tasks.push_back(std::move(task)); }
  void runAll() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
  std::deque<kestro::Task> tasks;
};

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(NemotronASRModel, TheStreamEndsWithTheOneShotTextAndGrowsByDeltas) {
  auto m = nemotronModel("ctx8");
  const auto p = parameters(*m, "en-US");
  for (const std::string name : {"short", "long"}) {
    const STTOutput once = m->generate(nemotronRecording(name), p);
    const auto events = drain(m->generateStream(nemotronRecording(name), p));
    ASSERT_FALSE(events.empty());
    std::string joined;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_TRUE(events[i].tokenText()) << i;
      EXPECT_FALSE(events[i].tokenText()->empty());
      joined += *events[i].tokenText();
    }
    ASSERT_TRUE(events.back().output());
    const STTOutput& result = *events.back().output();
    EXPECT_EQ(result.text, once.text);
    EXPECT_EQ(result.segments, once.segments);
    EXPECT_EQ(result.language, std::optional<std::string>("en-US"));
    EXPECT_DOUBLE_EQ(result.totalTime, nemotronRecording(name).shape(0) / 16000.0);
    // Each delta is the growth of the text, which here only grows.
    EXPECT_EQ(kestro::trimmingWhitespaceAndNewlines(joined), result.text);
  }
  const auto empty = drain(m->generateStream(Array(std::vector<float>{}), p));
  ASSERT_EQ(empty.size(), 1u);
  ASSERT_TRUE(empty[0].output());
  EXPECT_EQ(empty[0].output()->text, "");
  // Cancelled before its task starts: nothing runs and no event comes.
  ManualExecutor executor;
  auto stream = m->generateStream(nemotronRecording("short"), p, executor);
  stream.cancel();
  executor.runAll();
  EXPECT_FALSE(stream.next().get());
}

// Runs a job at once on the thread that hands it over: the consumer below sees the first piece
// while the work that yielded it is still inside its chunk.
struct InlineExecutor : kestro::Executor {
  void async(kestro::Task task) override { task(); }
};

TEST(NemotronASRModel, ADroppedStreamStopsAndLetsGoOfTheModel) {
  const auto p = parameters(*nemotronModel("ctx8"), "en-US");
  const Array audio = nemotronRecording("long");
  const auto full = drain(nemotronModel("ctx8")->generateStream(audio, p));
  ASSERT_GT(full.size(), 2u);  // several pieces, then the result

  auto m = NemotronASRModel::fromDirectory(kNemotronASRData / "ctx8", Dtype::Float32);
  std::weak_ptr<NemotronASRModel> watch = m;
  ManualExecutor executor;
  InlineExecutor inline_;
  std::vector<STTGeneration> seen;
  {
    auto stream = m->generateStream(audio, p, executor);
    m.reset();
    // The consumer leaves on the first piece, from inside the work's yield.
    stream.next().onComplete(inline_, [&](const kestro::Future<std::optional<STTGeneration>>& f) {
      if (const auto e = f.get()) seen.push_back(*e);
      stream.cancel();
    });
    executor.runAll();
    EXPECT_FALSE(stream.next().get());
  }
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].tokenText());
  EXPECT_EQ(*seen[0].tokenText(), *full[0].tokenText());
  // The work has ended: nothing is queued and it no longer holds the model.
  EXPECT_TRUE(executor.tasks.empty());
  EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- loading

TEST(NemotronASRLoading, QuantizedFoldersDecideAsTheirDequantizedWeights) {
  for (const std::string folder : {"ctx8_q4", "ctx8_q4_flat"}) {
    auto m = NemotronASRModel::fromDirectory(kNemotronASRData / folder, Dtype::Float32);
    const auto& attention = *m->encoder->layers[0].selfAttn;
    EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(attention.linearQ.shared()))
        << folder;
    EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(m->joint->enc.shared()))
        << folder;
    EXPECT_FALSE(
        std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(m->encoder->preEncode->out.shared()))
        << folder;
    const Array& pointwise = m->encoder->layers[1].conv->pointwiseConv1->weight;
    EXPECT_EQ(pointwise.shape(), (tensor::Shape{128, 1, 64}));
    EXPECT_EQ(pointwise.dtype(), Dtype::Float32);
    for (const std::string name : {"short", "long"})
      expectSameTokens(tokensOf(m->decodeFeatures(nemotronFeatures("ctx8", name), "en-US")),
                       nemotronExpectedTokens("ctx8_q4." + name + ".tokens"));
  }
  // Float parameters take the compute type, packed words stay.
  auto half = NemotronASRModel::fromDirectory(kNemotronASRData / "ctx8_q4", Dtype::Float16);
  EXPECT_EQ(half->encoder->layers[0].normOut->weight->dtype(), Dtype::Float16);
  EXPECT_EQ(half->joint->enc->weight.dtype(), Dtype::UInt32);
}

TEST(NemotronASRLoading, BFloat16FolderAtItsType) {
  auto m = nemotronModel("ctx8_bf16", Dtype::BFloat16);
  EXPECT_EQ(m->computeDType, Dtype::BFloat16);
  EXPECT_EQ(m->encoder->layers[0].normOut->weight->dtype(), Dtype::BFloat16);
  const Array feats = tensor::astype(nemotronFeatures("ctx8", "short"), Dtype::BFloat16);
  const auto [encoded, lengths] = (*m->encoder)(feats);
  EXPECT_EQ(encoded.dtype(), Dtype::BFloat16);
  const Array diff = tensor::abs(tensor::astype(tensor::squeeze(encoded, 0), Dtype::Float32) -
                                 nemotronExpectedArray("ctx8_bf16.short.encoded"));
  EXPECT_LT(tensor::mean(diff).item<float>(), 0.03f);
  EXPECT_LT(tensor::max(diff).item<float>(), 0.25f);
  EXPECT_FALSE(m->generate(nemotronRecording("short"), parameters(*m, "en-US")).text.empty());
}

TEST(NemotronASRLoading, Refusals) {
  const fs::path dir = fs::temp_directory_path() / "nemotron-asr-refusals";
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_THROW(NemotronASRModel::fromDirectory(dir, Dtype::Float32), fs::filesystem_error);
  fs::copy_file(kNemotronASRData / "ctx8" / "config.json", dir / "config.json");
  EXPECT_THROW(NemotronASRModel::fromDirectory(dir, Dtype::Float32), STTError);  // no weights
  auto text = readFileText(kNemotronASRData / "ctx8" / "config.json");
  replaceAll(text, "\"num_classes\": 32", "\"num_classes\": 33");
  { std::ofstream(dir / "config.json", std::ios::trunc) << text; }
  EXPECT_THROW(NemotronASRModel::fromDirectory(dir, Dtype::Float32), DecodingError);
  try {
    NemotronASRModel::fromPretrained("nemotron", Dtype::BFloat16, HubCache{});
    ADD_FAILURE();
  } catch (const NemotronASRModelError& e) {
    EXPECT_STREQ(e.what(), "Invalid repository ID: nemotron");
    EXPECT_EQ(e.domain(), "NemotronASRModel");
    EXPECT_EQ(e.code(), 1);
  }
  fs::remove_all(dir);
}

TEST(NemotronASRLoading, TheHubLoaderDownloadsTheRepositoryThenLoadsIt) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub fake(server, "acme/nemotron");
  for (const auto& entry : fs::directory_iterator(kNemotronASRData / "ctx8"))
    fake.addFile(entry.path().filename().string(), readFileText(entry.path()));
  fake.publish();
  const fs::path cache = fs::temp_directory_path() / "nemotron-asr-hub-cache";
  fs::remove_all(cache);
  auto m = NemotronASRModel::fromPretrained("acme/nemotron", Dtype::Float32,
                                            HubCache{cache, {}, server.url()});
  const auto p = parameters(*m, "en-US");
  EXPECT_EQ(m->generate(nemotronRecording("short"), p).text,
            nemotronModel("ctx8")->generate(nemotronRecording("short"), p).text);
  fs::remove_all(cache);
}

TEST(NemotronASRLoading, RegistryRowLoadsTheFolder) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "nemotron-asr-registry-cache";
  const STTModelPointer model =
      STT::loadModel((kNemotronASRData / "ctx8").string(), std::nullopt, std::nullopt, cache);
  auto m = std::dynamic_pointer_cast<NemotronASRModel>(model);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->computeDType, Dtype::BFloat16);
  EXPECT_EQ(m->vocabulary.size(), 32u);
}

}  // namespace
}  // namespace corvane
