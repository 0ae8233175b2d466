#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "CorvaneVAD/Sortformer/SortformerModel.h"
#include "CorvaneVAD/Sortformer/SortformerNetworks.h"
#include "CorvaneVAD/Sortformer/SortformerStreaming.h"
#include "CorvaneVAD/tests/VADTestSupport.h"

namespace {

namespace fs = std::filesystem;
using corvane::ModulesConfig;
using corvane::SortformerModel;
using corvane::SortformerStreamingState;
using corvane::StreamingState;
using corvane::testing::maxDiff;
using tensor::Array;

std::shared_ptr<SortformerModel> streamingModel() {
  static const auto model =
      SortformerModel::fromDirectory(corvane::testing::vadReference("sortformer") / "sortformer_train");
  return model;
}

const std::map<std::string, Array>& streamingExpected() {
  static const auto arrays =
      corvane::testing::loadArrays(corvane::testing::vadReference("sortformer") / "expected.safetensors");
  return arrays;
}

// ---- speaker cache -------------------------------------------------------------------------

TEST(SortformerSpeakerCacheTest, BudgetFiguresAndRefusals) {
  const auto budget = corvane::speakerCacheBudget(ModulesConfig{});
  EXPECT_EQ(budget.perSpeaker, 42);
  EXPECT_EQ(budget.nStrong, 12);
  EXPECT_EQ(budget.nWeak, 29);
  EXPECT_EQ(budget.minPos, 21);
  ModulesConfig none;
  none.numSpeakers = 0;
  EXPECT_THROW(SortformerModel::compressSpeakerCache(tensor::zeros({1, 4, 2}), tensor::zeros({1, 4, 1}),
                                                     tensor::zeros({1, 2}), none),
               std::invalid_argument);
}

// An independent numpy selection, written from the scoring rules.
const char* kSelection = R"(
import numpy as np
P = probs.astype(np.float64)[0]; E = embs[0]; N, S = P.shape
L, sil, t = int(cfg[0]), int(cfg[1]), 1e-6
per = L // S - sil
strong, weak, minpos = int(np.floor(np.float32(0.3) * per)), int(np.floor(np.float32(0.7) * per)), int(np.floor(np.float32(0.5) * per))
l1 = np.log(np.maximum(1 - P, t))
sc = np.log(np.maximum(P, t)) - l1 + l1.sum(1, keepdims=True) + np.log(2.0)
speech = P > 0.5
sc = np.where(speech, sc, -np.inf)
pos = sc > 0
enough = pos.sum(0, keepdims=True) >= minpos
sc = np.where(~pos & speech & enough, -np.inf, sc)
if N > L: sc[L:] += 0.5
for n, f in ((strong, 2.0), (weak, 1.0)):
    if n >= 1:
        for s in range(S):
            top = np.argsort(-sc[:, s], kind='stable')[:min(n, N)]
            fin = np.isfinite(sc[top, s]) | (sc[top, s] > 0)
            sc[top[fin], s] += f * np.log(2.0)
sc = np.concatenate([sc, np.full((sil, S), np.inf)])
Np = N + sil
flat = sc.T.reshape(-1)
k = min(S * Np, L)
idx = np.argsort(-flat, kind='stable')[:k]
idx = np.sort(np.where(np.isfinite(flat[idx]) | (flat[idx] > 0), idx, 10000))
off = (idx == 10000) | (idx % Np >= Np - sil)
frame = np.where(off, 0, idx % Np)
outE = np.where(off[:, None], sil_emb[0][None, :], E[frame])[None].astype(np.float32)
outP = np.where(off[:, None], 0.0, P[frame])[None].astype(np.float32)
)";

TEST(SortformerSpeakerCacheTest, ArrivalOrderSelectionMatchesAnIndependentSelection) {
  ModulesConfig c(3, 4, 4, 8);
  c.spkcacheLen = 12;
  c.spkcacheSilFramesPerSpk = 1;
  // Distinct probabilities, so no choice depends on ties; some speakers mostly silent.
  const Array probs = tensor::random::uniform(Array(0.0f), Array(1.0f), {1, 20, 3}, tensor::Dtype::Float32, tensor::random::key(7));
  const Array embs = tensor::testing::test_array({1, 20, 4}, 3);
  const Array silence = tensor::testing::test_array({1, 4}, 5);
  auto [e, p] = SortformerModel::compressSpeakerCache(embs, probs, silence, c);
  ASSERT_EQ(e.shape(), (tensor::Shape{1, 12, 4}));
  const auto want = tensor::testing::run_oracle(
      {{"probs", probs}, {"embs", embs}, {"sil_emb", silence},
       {"cfg", Array(std::vector<float>{12, 1})}},
      kSelection, {"outE", "outP"});
  ASSERT_EQ(want.size(), 2u);
  EXPECT_LT(maxDiff(e, want.at("outE")), 1e-6);
  EXPECT_LT(maxDiff(p, want.at("outP")), 1e-6);
}

TEST(SortformerSpeakerCacheTest, MostConfidentFramesKeepTimeOrder) {
  const Array probs = tensor::random::uniform(Array(0.01f), Array(1.0f), {1, 200, 2}, tensor::Dtype::Float32, tensor::random::key(3));
  const Array embs = tensor::reshape(tensor::astype(tensor::arange(200), tensor::Dtype::Float32), {1, 200, 1});
  auto [e, p] = corvane::keepMostConfidentFrames(embs, probs, 188);
  const auto want = tensor::testing::run_oracle(
      {{"probs", probs}},
      "import numpy as np\nc = np.log(np.clip(probs[0].astype(np.float64), 1e-7, 1)).sum(1)\n"
      "keep = np.sort(np.argsort(-c, kind='stable')[:188]).astype(np.float32)\n",
      {"keep"});
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(tensor::reshape(e, {188}).to_vector<float>(), want.at("keep").to_vector<float>());
}

SortformerStreamingState stateWithFifo(int fifoFrames, int cacheFrames = 0) {
  SortformerStreamingState s;
  s.fifo = tensor::testing::test_array({1, fifoFrames, 2}, 1);
  s.fifoPreds = tensor::concatenate({tensor::full({1, fifoFrames / 2, 2}, Array(0.01f)),
                                     tensor::full({1, fifoFrames - fifoFrames / 2, 2}, Array(0.9f))},
                                    1);
  s.spkcache = tensor::zeros({1, cacheFrames, 2});
  s.spkcachePreds = tensor::full({1, cacheFrames, 2}, Array(0.9f));
  s.meanSilEmb = tensor::ones({1, 2});
  s.nSilFrames = Array(std::vector<float>{2.0f});
  return s;
}

TEST(SortformerSpeakerCacheTest, UpdatesPopTheFifoAndLearnSilence) {
  ModulesConfig off(2, 2, 2, 8);
  const auto same = corvane::updateSpeakerCache(stateWithFifo(6), 10, 6, off);
  EXPECT_EQ(same.fifo.shape(1), 6);
  EXPECT_EQ(same.spkcache.shape(1), 0);

  const auto popped = corvane::updateSpeakerCache(stateWithFifo(16), 100, 6, off);
  EXPECT_EQ(popped.fifo.shape(1), 6);
  EXPECT_EQ(popped.spkcache.shape(1), 10);
  EXPECT_EQ(popped.nSilFrames.to_vector<float>(), std::vector<float>{2.0f});

  ModulesConfig on = off;
  on.useAosc = true;
  on.spkcacheUpdatePeriod = 4;
  const SortformerStreamingState before = stateWithFifo(16);
  const auto limited = corvane::updateSpeakerCache(before, 100, 6, on);
  EXPECT_EQ(limited.fifo.shape(1), 12);
  EXPECT_EQ(limited.spkcache.shape(1), 4);
  // The four popped frames sum to 0.02 < 0.1: all silent; the mean moves from 1 toward them.
  EXPECT_EQ(limited.nSilFrames.to_vector<float>(), std::vector<float>{6.0f});
  const Array poppedMean = tensor::sum(tensor::slice(before.fifo, {0, 0, 0}, {1, 4, 2}), 1);
  EXPECT_LT(maxDiff(limited.meanSilEmb, (Array(2.0f) * tensor::ones({1, 2}) + poppedMean) / Array(6.0f)), 1e-6);

  // A cache beyond its bound is reduced: to the most confident frames, or to spkcacheLen.
  EXPECT_EQ(corvane::updateSpeakerCache(stateWithFifo(16, 5), 8, 6, off).spkcache.shape(1), 8);
  on.spkcacheLen = 6;
  on.spkcacheSilFramesPerSpk = 1;
  EXPECT_EQ(corvane::updateSpeakerCache(stateWithFifo(16, 5), 8, 6, on).spkcache.shape(1), 6);
  EXPECT_THROW(corvane::updateSpeakerCache(stateWithFifo(4), -1, 2, off), std::invalid_argument);
}

// ---- streaming -----------------------------------------------------------------------------

TEST(SortformerStreamingTest, StepsGrowTheFifoAndUseTheStateOnce) {
  auto& model = *streamingModel();
  const Array features = streamingExpected().at("features");
  const Array length(std::vector<std::int32_t>{features.shape(2)});
  const StreamingState initial = model.initStreamingState();
  auto [first, next] = model.streamingStep(features, length, initial);
  // An empty cache and FIFO: the chunk alone is encoded, as offline.
  EXPECT_LT(maxDiff(first, tensor::take(model(features, length), 0, 0)), 1e-5);
  EXPECT_EQ(next.fifoLen, first.shape(0));
  EXPECT_EQ(next.spkcacheLen, 0);
  auto [second, third] = model.streamingStep(tensor::slice(features, {0, 0, 0}, {1, 16, 32}),
                                             Array(std::vector<std::int32_t>{32}), next);
  EXPECT_EQ(second.shape(0), 4);
  EXPECT_EQ(third.fifoLen, next.fifoLen + 4);
  EXPECT_EQ(third.framesProcessed, next.framesProcessed + 4);
  try {
    model.streamingStep(features, length, initial);
    ADD_FAILURE();
  } catch (const StreamingState::ConsumptionError& e) {
    EXPECT_EQ(e.kind(), StreamingState::ConsumptionError::Case::alreadyConsumed);
  }
  // Of two threads taking one state, exactly one gets it.
  const StreamingState shared = model.initStreamingState();
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      try {
        shared.takeState();
        ++taken;
      } catch (const StreamingState::ConsumptionError&) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(refused.load(), 1);
}

TEST(SortformerStreamingTest, AFailedStepLeavesTheStateUsable) {
  auto& model = *streamingModel();
  const StreamingState state = model.initStreamingState();
  // 64 positions hold 64 encoder frames; 66 are too many for the Transformer.
  const Array tooLong = tensor::zeros({1, 16, 528});
  EXPECT_THROW(model.streamingStep(tooLong, Array(std::vector<std::int32_t>{528}), state), std::invalid_argument);
  EXPECT_NO_THROW(model.streamingStep(tensor::zeros({1, 16, 32}), Array(std::vector<std::int32_t>{32}), state));
}

TEST(SortformerStreamingTest, FeedContinuesTheTimeLine) {
  auto model = streamingModel();
  const Array audio = streamingExpected().at("audio");
  const Array firstHalf = tensor::slice(audio, {9600}, {9600 + 12800});
  auto [out1, state1] = model->feed(firstHalf, model->initStreamingState(), 16000).get();
  ASSERT_TRUE(out1.speakerProbs);
  const int frames1 = out1.speakerProbs->shape(0);
  EXPECT_EQ(state1.framesProcessed, frames1);
  EXPECT_EQ(out1.totalTime, 0.0);
  auto [out2, state2] = model->feed(tensor::slice(audio, {22400}, {33600}), state1, 16000, 0.5f).get();
  EXPECT_EQ(state2.framesProcessed, frames1 + out2.speakerProbs->shape(0));
  for (const auto& s : out2.segments) EXPECT_GE(s.start, 0.08f * static_cast<float>(frames1) - 1e-5f);
  EXPECT_THROW(model->feed(firstHalf, state1, 16000).get(), StreamingState::ConsumptionError);
}

TEST(SortformerStreamingTest, OneLongChunkStreamsWhatGenerateReturns) {
  auto model = streamingModel();
  const Array audio = streamingExpected().at("audio");
  const auto offline = model->generate(audio, 16000).get();
  auto stream = model->generateStream(audio, 16000, 100.0f);
  std::vector<corvane::DiarizationOutput> outputs;
  while (auto next = stream.next().get()) outputs.push_back(*next);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].segments.size(), offline.segments.size());
  for (size_t i = 0; i < offline.segments.size() && i < outputs[0].segments.size(); ++i) {
    EXPECT_EQ(outputs[0].segments[i].speaker, offline.segments[i].speaker);
    EXPECT_NEAR(outputs[0].segments[i].start, offline.segments[i].start, 1e-5);
    EXPECT_NEAR(outputs[0].segments[i].end, offline.segments[i].end, 1e-5);
  }
  EXPECT_LT(maxDiff(*outputs[0].speakerProbs, *offline.speakerProbs), 1e-5);

  auto empty = model->generateStream(tensor::zeros({0}), 16000);
  EXPECT_FALSE(empty.next().get());
  EXPECT_THROW(model->generateStream(audio, 16000, std::numeric_limits<float>::infinity()), std::invalid_argument);
}

TEST(SortformerStreamingTest, ShortChunksStreamManyElementsAndStopWhenTheConsumerEnds) {
  auto model = streamingModel();
  const Array audio = streamingExpected().at("audio");
  std::vector<corvane::DiarizationOutput> outputs;
  {
    auto stream = model->generateStream(audio, 16000, 0.32f, 0.5f, 0.0f, 0.0f, 8, 4);
    while (auto next = stream.next().get()) outputs.push_back(*next);
  }
  ASSERT_EQ(outputs.size(), 5u);  // 160 feature frames in chunks of 32
  for (const auto& o : outputs) EXPECT_EQ(o.speakerProbs->shape(0), 4);
  auto stream = model->generateStream(audio, 16000, 0.32f, 0.5f, 0.0f, 0.0f, 8, 4);
  EXPECT_TRUE(stream.next().get());
  stream.cancel();
  EXPECT_FALSE(stream.next().get());
}

// ---- streaming against the reference ----------------------------------------------------

// The reference streams the recording in chunks of 0.32 s with spkcacheMax 6 and fifoMax 4, once
// keeping the most confident frames and once with the arrival-order cache and one frame of
// context on each side, and records every chunk's probabilities and the state after its update.
struct StreamCase {
  std::string tag;       // reference keys "stream_<tag>_<chunk>_<name>"
  std::string folder;
  std::string features;  // what the stream computes from the recording
};
const StreamCase kStreamCases[] = {{"off", "sortformer_train", "features"},
                                   {"aosc", "sortformer_aosc", "features_raw"}};
constexpr float kChunkSeconds = 0.32f;
constexpr int kChunkFrames = 32;
constexpr std::int64_t kCacheMax = 6, kFifoMax = 4;

std::string streamKey(const StreamCase& c, size_t chunk, const std::string& name) {
  return "stream_" + c.tag + "_" + std::to_string(chunk) + "_" + name;
}

size_t referenceChunks(const StreamCase& c) {
  size_t n = 0;
  while (streamingExpected().count(streamKey(c, n, "probs"))) ++n;
  return n;
}

std::shared_ptr<SortformerModel> streamModel(const StreamCase& c) {
  return SortformerModel::fromDirectory(corvane::testing::vadReference("sortformer") / c.folder);
}

TEST(SortformerStreamingTest, GenerateStreamMatchesTheReferenceChunkByChunk) {
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.tag);
    auto model = streamModel(c);
    auto stream = model->generateStream(streamingExpected().at("audio"), 16000, kChunkSeconds, 0.5f, 0.0f, 0.0f, kCacheMax,
                                        kFifoMax);
    std::vector<Array> probs;
    while (auto next = stream.next().get()) probs.push_back(*next->speakerProbs);
    ASSERT_EQ(probs.size(), referenceChunks(c));
    ASSERT_GE(probs.size(), 5u);
    for (size_t i = 0; i < probs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(maxDiff(probs[i], streamingExpected().at(streamKey(c, i, "probs"))), 2e-4);
    }
  }
}

// Step by step on the reference's features: after each update the speaker cache, the FIFO with
// their refreshed probabilities and the silence profile are the reference's.
TEST(SortformerStreamingTest, EachUpdateLeavesTheReferenceCacheFifoAndSilenceProfile) {
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.tag);
    auto model = streamModel(c);
    const corvane::ModulesConfig m = model->config().modulesConfig;
    const Array features = streamingExpected().at(c.features);
    const int total = features.shape(2);
    std::optional<Array> all;
    if (m.useAosc) {
      all = (*model->fcEncoder().subsampling)(features, Array(std::vector<std::int32_t>{total})).first;
    }
    StreamingState state = model->initStreamingState();
    int consumed = 0;
    size_t chunk = 0;
    for (int f = 0; f < total; f += kChunkFrames, ++chunk) {
      SCOPED_TRACE(chunk);
      const int end = std::min(f + kChunkFrames, total);
      std::optional<Array> right;
      if (all) {
        int k = end - f;
        for (int pass = 0; pass < 3; ++pass) k = (k - 1) / 2 + 1;
        consumed += k;
        if (consumed < all->shape(1)) right = tensor::slice(*all, {0, consumed, 0}, {1, consumed + 1, all->shape(2)});
      }
      auto [probs, next] = model->streamingStep(tensor::slice(features, {0, 0, f}, {1, features.shape(1), end}),
                                                Array(std::vector<std::int32_t>{end - f}), state, right);
      const SortformerStreamingState st = corvane::updateSpeakerCache(next.takeState(), kCacheMax, kFifoMax, m);
      auto want = [&](const std::string& name) { return streamingExpected().at(streamKey(c, chunk, name)); };
      EXPECT_LT(maxDiff(probs, want("probs")), 2e-5);
      const std::pair<const char*, Array> fields[] = {
          {"cache", st.spkcache}, {"cache_p", st.spkcachePreds}, {"fifo", st.fifo},
          {"fifo_p", st.fifoPreds}, {"mean_sil", st.meanSilEmb}, {"n_sil", st.nSilFrames}};
      for (const auto& [name, value] : fields) {
        ASSERT_EQ(value.shape(), want(name).shape()) << name;
        EXPECT_LT(maxDiff(value, want(name)), 1e-4) << name;
      }
      state = StreamingState::make(st);
    }
    EXPECT_EQ(chunk, referenceChunks(c));
  }
}

// A consumer that ends the stream while it is handed the first chunk's result, on the worker's
// thread, leaves the worker no further chunk: its log shows one of the ten. Only a first element
// that is still pending when asked for shows that, so a few attempts are allowed.
TEST(SortformerStreamingTest, EndingTheStreamStopsTheWorkerBeforeItsNextChunk) {
  const Array audio = streamingExpected().at("audio");
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    auto model = streamModel(kStreamCases[0]);
    ::testing::internal::CaptureStdout();
    auto stream = model->generateStream(audio, 16000, 0.16f, 0.5f, 0.0f, 0.0f, 8, 4, true);
    const auto consumer = std::this_thread::get_id();
    std::promise<bool> ended;
    stream.next().whenDone([&](const auto&) {
      const bool onWorker = std::this_thread::get_id() != consumer;
      stream.cancel();
      ended.set_value(onWorker);
    });
    const bool onWorker = ended.get_future().get();
    model.reset();  // waits for the worker
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(stream.next().get());
    if (!onWorker) continue;
    shown = true;
    EXPECT_NE(log.find("in 10 chunks"), std::string::npos) << log;
    size_t chunks = 0;
    for (size_t at = log.find("  Chunk "); at != std::string::npos; at = log.find("  Chunk ", at + 1)) ++chunks;
    EXPECT_EQ(chunks, 1u) << log;
  }
  EXPECT_TRUE(shown);
}

// The model going away cancels its streams and waits for their workers: what is already
// streamed is delivered, then the stream fails with CancellationError (50 chunks are far
// more than the worker can compute before the model goes).
TEST(SortformerStreamingTest, TheModelGoingAwayStopsItsStreams) {
  auto model = SortformerModel::fromDirectory(corvane::testing::vadReference("sortformer") / "sortformer_train");
  const Array audio = tensor::concatenate(std::vector<Array>(10, streamingExpected().at("audio")), 0);
  auto stream = model->generateStream(audio, 16000, 0.32f, 0.5f, 0.0f, 0.0f, 8, 4);
  ASSERT_TRUE(stream.next().get());
  model.reset();
  int delivered = 1;
  try {
    while (stream.next().get()) ++delivered;
    ADD_FAILURE() << "the stream ended normally after " << delivered << " elements";
  } catch (const kestro::CancellationError&) {
  }
  EXPECT_LT(delivered, 50);
}

}  // namespace
