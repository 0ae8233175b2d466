#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CorvaneTTS/tests/PocketTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using tensor::Array;

struct Received {
  std::vector<Array> events;
  std::string error;
};

Received drain(AudioGenerationStream stream) {
  Received r;
  try {
    while (auto event = stream.next().get()) r.events.push_back(*event->audioSamples());
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

GenerateParameters cold(const PocketTTSModel& model) {
  GenerateParameters p = model.defaultGenerationParameters();
  p.temperature = 0.0f;
  return p;
}

TEST(PocketTTSStreaming, StreamsEqualTheOneShotAudio) {
  auto model = loadVoice("noeos");
  const Array whole = want("waveform", "noeos_expected");
  struct Case {
    double interval;
    std::vector<int> sizes;
  } cases[] = {{2.0, {25 * 1920, 12 * 1920}}, {0.0, std::vector<int>(37, 1920)}, {-3.0, std::vector<int>(37, 1920)},
               {1e300, {37 * 1920}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    const Received r = drain(model->generateStream("hi", "alba", std::nullopt, std::nullopt, std::nullopt, cold(*model),
                                                   c.interval));
    EXPECT_EQ(r.error, "");
    std::vector<int> sizes;
    for (const auto& e : r.events) sizes.push_back(e.shape(0));
    EXPECT_EQ(sizes, c.sizes);
    if (!r.events.empty()) {
      EXPECT_LT(maxDiff(tensor::concatenate(r.events, 0), whole), 2e-4);
    }
  }
  const Received nan = drain(model->generateStream("hi", "alba", std::nullopt, std::nullopt, std::nullopt,
                                                   cold(*model), std::nan("")));
  EXPECT_TRUE(nan.events.empty());
  EXPECT_EQ(nan.error, "Streaming interval must be finite");
  EXPECT_FLOAT_EQ(model->temp, 0.7f);
}

TEST(PocketTTSStreaming, CancellingAStreamStopsItAndRestoresTheTemperature) {
  auto model = loadVoice("noeos");
  AudioGenerationStream stream =
      model->generateStream("hi", "alba", std::nullopt, std::nullopt, std::nullopt, cold(*model), 0.0);
  ASSERT_TRUE(stream.next().get());
  stream.cancel();
  for (int i = 0; i < 500 && model->temp != 0.7f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FLOAT_EQ(model->temp, 0.7f);
}

TEST(PocketTTSStreaming, FrameLimitsAndLowLevelStates) {
  auto model = loadVoice("nested");
  GenerateParameters p = cold(*model);
  p.maxTokens = 0;
  EXPECT_EQ(model->generateNow("hello world", "alba", std::nullopt, p).shape(0), 0);
  EXPECT_TRUE(drain(model->generateStream("hello world", "alba", std::nullopt, std::nullopt, std::nullopt, p)).events.empty());
  p.maxTokens = 4;
  EXPECT_EQ(model->generateNow("hello world", "alba", std::nullopt, p).shape(0), 4 * 1920);

  model->temp = 0.0f;
  EXPECT_EQ(pocketError([&] { model->generateAudioStream(nullptr, "hello world"); }, "PocketTTSModel", 3),
            "Missing generation state");
  PocketTTSState state = model->makeState(model->voiceConditioning("alba", std::nullopt));
  // The end-of-speech frame is 3: with no frames after it nothing from it on is decoded.
  EXPECT_EQ(model->generateAudioStream(&state, "hello world", 0).size(), 3u);
  const Array first = model->generateAudio(&state, "hello world");
  const Array again = model->generateAudio(&state, "hello world");
  EXPECT_EQ(maxDiff(first, again), 0.0);
  EXPECT_LT(maxDiff(first, want("alba_short.waveform")), 2e-4);
  PocketTTSState bare = model->initState();
  EXPECT_GT(model->generateAudio(&bare, "hello world").shape(0), 0);

  // A bad temperature fails before any voice is read and leaves the model's own.
  model->temp = 0.7f;
  p.temperature = -1.0f;
  EXPECT_EQ(pocketError([&] { model->generateNow("hello world", "nobody", std::nullopt, p); }),
            "Sampling requires positive lsd_decode_steps and finite, nonnegative temperature and noise_clamp");
  EXPECT_FLOAT_EQ(model->temp, 0.7f);
}

TEST(PocketTTSStreaming, DecodingFrameByFrameEqualsOnePass) {
  auto model = loadVoice("nested");
  const Array latents = want("decode.latents");
  const Array d = latents * model->flow_lm->emb_std + model->flow_lm->emb_mean;
  const Array projected = tensor::swapaxes((*model->mimi->quantizer->output_proj)(tensor::expand_dims(d, 0)), 1, 2);
  const Array whole = model->mimi->decodeFromLatent(projected);
  EXPECT_LT(maxDiff(whole.reshape({-1}), want("decode.waveform")), 2e-4);
  model->mimi->resetState();
  std::vector<Array> frames;
  for (int i = 0; i < projected.shape(2); ++i)
    frames.push_back(model->mimi->decodeStep(tensor::slice(projected, {0, 0, i}, {1, 32, i + 1})));
  EXPECT_LT(maxDiff(tensor::concatenate(frames, 2), whole), 1e-4);
  EXPECT_EQ(model->mimi->frameSize(), 1920);
}

TEST(PocketTTSStreaming, TheFlowHeadMatchesTheReference) {
  auto model = loadVoice("nested");
  const Array v = (*model->flow_lm->flow_net)(want("head.c"), want("head.s"), want("head.t"), want("head.x"));
  EXPECT_LT(maxDiff(v, want("head.v")), 1e-4);
  // A time of shape [B] embeds as [B, 1] does.
  auto& embed = model->flow_lm->flow_net->time_embed[0];
  EXPECT_EQ(maxDiff(embed(Array({0.25f}, {1})), embed(Array({0.25f}, {1, 1}))), 0.0);
}

TEST(PocketTTSStreaming, StepByStepTransformerEqualsOneCall) {
  auto model = loadVoice("nested");
  auto& transformer = *model->flow_lm->transformer;
  const Array x = tensor::random::normal({1, 7, 64}, tensor::Dtype::Float32, 0.0f, 1.0f, tensor::random::key(3));
  const Array once = transformer(x);
  auto caches = transformer.makeCache();
  std::vector<Array> parts{transformer(tensor::slice(x, {0, 0, 0}, {1, 4, 64}), &caches)};
  for (int t = 4; t < 7; ++t) parts.push_back(transformer(tensor::slice(x, {0, t, 0}, {1, t + 1, 64}), &caches));
  EXPECT_LT(maxDiff(tensor::concatenate(parts, 1), once), 1e-5);
  EXPECT_EQ(caches[0]->offset(), 7);
  auto shorter = transformer.makeCache();
  shorter.pop_back();
  transformer(x, &shorter);
  EXPECT_EQ(shorter.size(), 1u);
}

}  // namespace
}  // namespace corvane
