// The cache-aware chunk encoder, the transducer step, the streaming layer and the session: against
// the offline encoder, the torch chunk loop of tests/data/make_nemotron_asr_fixtures.py, and each
// other.

#include <gtest/gtest.h>

#include "CorvaneSTT/NemotronASR/NemotronASRStreaming.h"
#include "CorvaneSTT/tests/NemotronASR/NemotronASRFixtures.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;
using namespace corvane::testing;

// Every chunk's prompted frames, joined on the time axis.
Array streamed(NemotronASRModel& m, const Array& feats,
               const std::optional<std::string>& language) {
  NemotronASRStreamEncoderState state(m.encoder->layers.size());
  std::vector<Array> chunks;
  m.encodeChunks(feats, language, feats.shape(1), std::nullopt, true, state, 0,
                 [&](const Array& frames) { chunks.push_back(frames); });
  return tensor::concatenate(chunks, 1);
}

TEST(NemotronASRStreaming, ChunkLengths) {
  auto m = nemotronModel("ctx8");  // context (8, 3), 80 ms frames
  EXPECT_EQ(m->chunkMelFrames(std::nullopt), 32);
  EXPECT_EQ(m->chunkMelFrames(2), 16);
  const std::vector<std::pair<int64_t, int64_t>> rounding = {{160, 2},   {120, 2}, {100, 1},
                                                             {1000, 13}, {0, 1},   {-40, 1}};
  for (const auto& [ms, frames] : rounding)
    EXPECT_EQ(m->makeStreamSession("en-US", ms)->chunkFrames(), frames) << ms;
  EXPECT_FALSE(m->makeStreamSession("en-US", std::nullopt)->chunkFrames());
  EXPECT_THROW(m->makeStreamSession("en-US", int64_t{1} << 50), STTError);
  auto copy = NemotronASRModel::fromDirectory(kNemotronASRData / "ctx8", Dtype::Float32);
  copy->defaultAttContextSize = {70};
  EXPECT_EQ(copy->chunkMelFrames(std::nullopt), 14 * 8);
  EXPECT_EQ(copy->streamLeftContext(), 70);
  copy->defaultAttContextSize = {};
  EXPECT_EQ(copy->chunkMelFrames(std::nullopt), 14 * 8);
  EXPECT_EQ(copy->streamLeftContext(), 56);
  copy->defaultAttContextSize = {-1, 3};
  EXPECT_FALSE(copy->streamLeftContext());  // unlimited, as the offline mask reads it
}

TEST(NemotronASRStreaming, CountersOfTheFirstChunks) {
  auto m = nemotronModel("ctx8");
  const Array feats = nemotronFeatures("ctx8", "short");  // 301 mel frames
  NemotronASRStreamEncoderState state(2);
  std::vector<int> sizes;
  const auto keep = [&](const Array& y) { sizes.push_back(y.shape(1)); };
  m->encodeChunks(feats, "en-US", 31, std::nullopt, false, state, 0,
                  keep);  // less than a chunk: waits
  EXPECT_EQ(state.consumed, 0);
  m->encodeChunks(feats, "en-US", 32, std::nullopt, false, state, 0, keep);
  EXPECT_EQ(state.consumed, 32);
  EXPECT_EQ(state.emitted, 4);
  EXPECT_EQ(state.melCache->shape(1), 16);
  m->encodeChunks(feats, "en-US", 64, std::nullopt, false, state, 0, keep);
  // 16 cached + 32 new frames give 7 subsampled ones from stream frame 2: frames 4 to 7 pass.
  EXPECT_EQ(state.emitted, 8);
  EXPECT_EQ(sizes, (std::vector<int>{4, 4}));
  EXPECT_EQ(state.attnCache[0]->shape(1), 8);
  EXPECT_EQ(state.convCache[1]->shape(1), 4);
  m->encodeChunks(feats, "en-US", 301, std::nullopt, true, state, 0, keep);
  EXPECT_EQ(state.emitted, 39);
}

// A task cancelled while it encodes stops before its next chunk and its next frame; the time of
// the frames it skipped still counts.
TEST(NemotronASRStreaming, CancellationStopsBetweenChunksAndFrames) {
  auto m = nemotronModel("ctx8");
  const Array feats = nemotronFeatures("ctx8", "short");
  auto task = std::make_shared<kestro::TaskContext>();
  kestro::CurrentTaskScope scope(task);
  NemotronASRStreamEncoderState state(2);
  int chunks = 0;
  m->encodeChunks(feats, "en-US", feats.shape(1), std::nullopt, true, state, 0, [&](const Array&) {
    ++chunks;
    task->cancel();
  });
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(state.consumed, 32);
  NemotronASRStreamRNNTState rnnt(m->blankTokenID);
  m->transducerStep(tensor::zeros({1, 4, 64}), rnnt, 0.08);
  EXPECT_TRUE(rnnt.results.empty());
  EXPECT_EQ(rnnt.globalTime, 4);
}

TEST(NemotronASRStreaming, ChunkFramesEqualTheOfflineEncoder) {
  auto m = nemotronModel("ctx8");  // two whole chunks of left context: streaming is exact
  for (const std::string name : {"short", "long"}) {
    const Array feats = nemotronFeatures("ctx8", name);
    const Array offline = m->applyPrompt((*m->encoder)(feats).first, "en-US");
    EXPECT_LT(maxAbsDiff(streamed(*m, feats, "en-US"), offline), 3e-4) << name;
  }
}

TEST(NemotronASRStreaming, ChunkLoopMatchesTheTorchReference) {
  auto m = nemotronModel("ctx6");  // a left context of 6 frames, not whole chunks
  for (const std::string name : {"short", "long"}) {
    const Array feats = nemotronFeatures("ctx6", name);
    const Array got = streamed(*m, feats, std::nullopt);
    EXPECT_LT(
        maxAbsDiff(tensor::squeeze(got, 0), nemotronExpectedArray("ctx6." + name + ".stream")),
        3e-4)
        << name;
    NemotronASRStreamRNNTState state(m->blankTokenID);
    NemotronASRStreamEncoderState encoder(2);
    m->encodeChunks(feats, std::nullopt, feats.shape(1), std::nullopt, true, encoder, 0,
                    [&](const Array& y) { m->transducerStep(y, state, m->frameSeconds()); });
    expectSameTokens(state.results, nemotronExpectedTokens("ctx6." + name + ".stream_tokens"));
    EXPECT_EQ(state.globalTime, (*m->encoder)(feats).first.shape(1));
  }
}

TEST(NemotronASRStreaming, StreamingLayerCaches) {
  auto m = nemotronModel("ctx8");
  auto& layer = m->encoder->layers[0];
  const Array x = tensor::random::normal({1, 3, 64});
  NemotronASRPosEmbCache slot;
  std::optional<Array> half;
  const auto first =
      m->streamConformerLayer(layer, x, std::nullopt, std::nullopt, slot, half, 8, 4);
  EXPECT_EQ(first.output.shape(), (tensor::Shape{1, 3, 64}));
  EXPECT_EQ(first.attnCache.shape(), (tensor::Shape{1, 3, 64}));  // min(T, left)
  EXPECT_EQ(first.convCache.shape(), (tensor::Shape{1, 4, 64}));
  // Four zero frames before a 3-frame chunk: the cache still starts with one of them.
  EXPECT_EQ(
      tensor::sum(tensor::abs(tensor::slice(first.convCache, {0, 0, 0}, {1, 1, 64}))).item<float>(),
      0.0f);
  EXPECT_EQ(slot.cacheLength, 0);
  ASSERT_TRUE(slot.embeddings);
  EXPECT_EQ(slot.embeddings->shape(1), 5);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->dtype(), Dtype::Float32);
  // A second layer with the same cache length reuses the embeddings; another length rebuilds them.
  const Array built = *slot.embeddings;
  m->streamConformerLayer(m->encoder->layers[1], x, std::nullopt, std::nullopt, slot, half, 8, 4);
  EXPECT_EQ(slot.embeddings->data<float>(), built.data<float>());
  const Array cache = tensor::random::normal({1, 8, 64});
  const auto full = m->streamConformerLayer(layer, x, cache, first.convCache, slot, half, 8, 4);
  EXPECT_EQ(slot.cacheLength, 8);
  EXPECT_EQ(slot.embeddings->shape(1), 2 * 11 - 1);
  EXPECT_EQ(full.attnCache.shape(), (tensor::Shape{1, 8, 64}));
  EXPECT_TRUE(tensor::array_equal(tensor::slice(full.attnCache, {0, 0, 0}, {1, 5, 64}),
                                  tensor::slice(cache, {0, 3, 0}, {1, 8, 64})));
  const auto none = m->streamConformerLayer(layer, x, std::nullopt, std::nullopt, slot, half, 0, 4);
  EXPECT_EQ(none.attnCache.shape(1), 0);
  const auto unlimited =
      m->streamConformerLayer(layer, x, cache, std::nullopt, slot, half, std::nullopt, 4);
  EXPECT_EQ(unlimited.attnCache.shape(1), 11);
  // 16-bit activations keep a 16-bit half scale.
  std::optional<Array> bhalf;
  NemotronASRPosEmbCache bslot;
  auto b = NemotronASRModel::fromDirectory(kNemotronASRData / "ctx8_bf16", Dtype::BFloat16);
  const auto out =
      b->streamConformerLayer(b->encoder->layers[0], tensor::astype(x, Dtype::BFloat16),
                              std::nullopt, std::nullopt, bslot, bhalf, 8, 4);
  EXPECT_EQ(bhalf->dtype(), Dtype::BFloat16);
  EXPECT_EQ(out.output.dtype(), Dtype::BFloat16);
}

std::vector<NemoAlignedToken> sessionTokens(NemotronASRModel& m, const Array& audio, size_t feed) {
  auto session = m.makeStreamSession("en-US", std::nullopt);
  const auto samples = audio.to_vector<float>();
  for (size_t at = 0; at < samples.size(); at += feed)
    session->step(std::vector<float>(samples.begin() + at,
                                     samples.begin() + std::min(samples.size(), at + feed)));
  session->finish();
  return session->rnntState().results;
}

TEST(NemotronASRStreaming, FeedSizesGiveTheSameTokens) {
  auto m = nemotronModel("ctx8");
  const Array audio = nemotronRecording("short");
  const auto want = nemotronExpectedTokens("ctx8.short.tokens");
  for (size_t feed : {size_t{160}, size_t{8000}, size_t{48000}})
    expectSameTokens(sessionTokens(*m, audio, feed), want);
  std::vector<std::string> deltas;
  const STTOutput out = m->transcribeStreaming(
      audio,
      [&] {
        auto p = m->defaultGenerationParameters();
        p.language = "en-US";
        return p;
      }(),
      0, [&](const std::string& d) { deltas.push_back(d); });  // one sample a step
  const NemoAlignedResult result(sentencesFromTokens(want));
  EXPECT_EQ(out.text, result.text);
  ASSERT_TRUE(out.segments);
  EXPECT_EQ(*out.segments, result.segments());
  EXPECT_EQ(out.generationTokens, static_cast<int64_t>(want.size()));
  std::string joined;
  for (const auto& d : deltas) joined += d;
  EXPECT_EQ(kestro::trimmingWhitespaceAndNewlines(joined), out.text);
}

TEST(NemotronASRStreaming, TheFirstChunkWaitsForItsLastWindow) {
  auto m = nemotronModel("ctx8");
  auto session = m->makeStreamSession("en-US", std::nullopt);
  const int64_t needed = (32 - 1) * 160 + 512 / 2;  // 5216 samples for 32 mel frames
  session->step(std::vector<float>(static_cast<size_t>(needed - 1), 0.01f));
  EXPECT_EQ(session->encoderState().consumed, 0);
  session->step(std::vector<float>{0.01f});
  EXPECT_EQ(session->encoderState().consumed, 32);
}

TEST(NemotronASRStreaming, SessionEdges) {
  auto m = nemotronModel("ctx8");
  auto empty = m->makeStreamSession(std::nullopt, std::nullopt);
  EXPECT_EQ(empty->finish(), NemotronASRStreamSession::Delta{});
  EXPECT_TRUE(empty->isFinished());
  // After finishing, samples are neither kept nor decoded.
  EXPECT_EQ(empty->step(std::vector<float>(20000, 0.1f)), NemotronASRStreamSession::Delta{});
  EXPECT_EQ(empty->retainedSamples(), 0u);
  // Stereo arrays are averaged; more dimensions are refused.
  const Array mono = nemotronRecording("short");
  auto stereo = m->makeStreamSession("en-US", std::nullopt);
  stereo->step(tensor::stack({mono, mono}, 1));
  stereo->finish();
  expectSameTokens(stereo->rnntState().results, nemotronExpectedTokens("ctx8.short.tokens"));
  EXPECT_EQ(stereo->tokens().size(), stereo->rnntState().results.size());
  const auto& segments = stereo->segments();
  EXPECT_EQ(&stereo->segments(), &segments);  // cached until tokens change
  auto cube = m->makeStreamSession("en-US", std::nullopt);
  EXPECT_EQ(cube->step(tensor::zeros({10, 2, 2})), NemotronASRStreamSession::Delta{});
  EXPECT_EQ(cube->retainedSamples(), 0u);
  // A normalised front end cannot stream.
  EXPECT_THROW(nemotronModel("ctx6")->makeStreamSession(std::nullopt, std::nullopt), STTError);
}

TEST(NemotronASRStreaming, TheBufferStaysBoundedOverTenMinutes) {
  auto m = nemotronModel("ctx8");
  // Chunks of 2 s (25 frames, 200 mel frames) keep the test short; the bound is the same rule.
  auto session = m->makeStreamSession("en-US", 2000);
  ASSERT_EQ(session->chunkFrames(), 25);
  size_t most = 0;
  const std::vector<float> piece(16000, 0.0f);
  for (int second = 0; second < 600; ++second) {
    session->step(piece);
    // Until the stream holds nFft / 2 + 2 frames its features come from the whole buffer.
    if (second >= 3) most = std::max(most, session->retainedSamples());
  }
  // What the next chunk's windows need, and one piece that has not been consumed yet.
  EXPECT_LT(most, 16000u + 200u * 160u + 512u);
  // 59,999 stable frames by then: whole chunks of 200 up to 59,800.
  EXPECT_EQ(session->encoderState().consumed, 59800);
}

}  // namespace
}  // namespace corvane
