#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneVAD/Silero/SileroVAD.h"
#include "CorvaneVAD/Silero/SpeechSegmentation.h"
#include "CorvaneVAD/tests/VADTestSupport.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::SileroVAD;
using corvane::SpeechSegmentConfig;
using tensor::Array;

constexpr int kChunk = 512;
constexpr int kWindow = 8 * kChunk;

// A 16 kHz detector wired by hand so that a chunk of ones scores about 1 and a chunk of zeros
// about 0.007: the learned STFT sums its first frame (64 context and 192 new samples), one
// channel passes the centre taps of the convolutions, and the LSTM cell opens only above a sum
// of about 120 and forgets at once.
SileroVAD& switchModel() {
  static SileroVAD* model = [] {
    auto* m = new SileroVAD();
    std::map<std::string, Array> w;
    for (const auto& [key, a] : m->parameters()) w[key] = tensor::zeros(a.shape());
    const auto set = [&](const std::string& key, const tensor::Shape& at, float value) {
      tensor::Shape stop = at;
      for (auto& s : stop) ++s;
      w[key] = tensor::slice_update(w[key], Array(value, tensor::Dtype::Float32), at, stop);
    };
    w["branch16k.stft_conv.weight"] = tensor::slice_update(
        w["branch16k.stft_conv.weight"], tensor::ones({1, 256, 1}), {0, 0, 0}, {1, 256, 1});
    set("branch16k.conv1.weight", {0, 1, 0}, 1.0f);
    set("branch16k.conv2.weight", {0, 1, 0}, 1.0f);
    set("branch16k.conv3.weight", {0, 1, 0}, 1.0f);
    set("branch16k.conv4.weight", {0, 1, 0}, 1.0f);
    // Gate blocks i, f, g, o of 128 rows each.
    Array bias = tensor::concatenate({tensor::full({128}, Array(10.0f)), tensor::full({128}, Array(-10.0f)),
                                      tensor::full({128}, Array(-6.0f)), tensor::full({128}, Array(10.0f))});
    w["branch16k.lstm.bias"] = bias;
    set("branch16k.lstm.Wx", {256, 0}, 0.05f);
    set("branch16k.final_conv.weight", {0, 0, 0}, 20.0f);
    set("branch16k.final_conv.bias", {0}, -5.0f);
    m->update(w, tensor::nn::Verify::All);
    m->train(false);
    return m;
  }();
  return *model;
}

// One window of eight chunks per character: 's' speech, '.' quiet.
Array pattern(const std::string& windows, int extra = 0) {
  std::vector<float> samples;
  for (char c : windows) samples.insert(samples.end(), kWindow, c == 's' ? 1.0f : 0.0f);
  samples.insert(samples.end(), static_cast<size_t>(extra), samples.empty() ? 0.0f : samples.back());
  return Array(samples);
}

SpeechSegmentConfig defaults() {
  return {0.5f, 250, 100, 30, 0.5f, 30.0f};
}

struct Piece {
  std::int64_t start, length;
  float seconds;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "(" << p.start << ", " << p.length << ", " << p.seconds << "s)";
}

std::vector<Piece> pieces(const Array& audio, const SpeechSegmentConfig& config) {
  std::vector<Piece> out;
  for (const auto& [piece, seconds] : corvane::segmentSpeech(audio, 16000, switchModel(), config)) {
    EXPECT_EQ(piece.ndim(), 1);
    out.push_back({std::llround(seconds * 16000.0f), piece.shape(0), seconds});
  }
  return out;
}

TEST(SpeechSegmentationTest, FixtureScoresChunksAsSpeechOrQuiet) {
  const auto p = switchModel().predictProba(pattern("s."), 16000).to_vector<float>();
  ASSERT_EQ(p.size(), 16u);
  for (int k = 0; k < 8; ++k) EXPECT_GT(p[k], 0.999f) << k;
  for (int k = 8; k < 16; ++k) EXPECT_LT(p[k], 0.01f) << k;
}

TEST(SpeechSegmentationTest, RunsFollowWindowsPaddingSilenceAndMerging) {
  using P = std::vector<Piece>;
  SpeechSegmentConfig pad600 = defaults();
  pad600.speechPadMs = 600;
  SpeechSegmentConfig silence600 = defaults();
  silence600.minSilenceMs = 600;
  SpeechSegmentConfig shortChunks = defaults();
  shortChunks.maxChunkS = 0.5f;
  SpeechSegmentConfig oneSecond = defaults();
  oneSecond.maxChunkS = 1.0f;
  struct Case {
    const char* name;
    Array audio;
    SpeechSegmentConfig config;
    P want;
  } cases[] = {
      {"a lone speech window", pattern("...s.."), defaults(), P{{12288, 4096, 0.768f}}},
      {"padding of two windows, clamped at the start", pattern(".s...."), pad600, P{{0, 16384, 0.0f}}},
      {"two quiet windows do not end a run, three do", pattern(".s..s...s."), silence600,
       P{{4096, 16384, 0.256f}, {32768, 4096, 2.048f}}},
      {"runs a window apart are joined", pattern(".s.s."), defaults(), P{{4096, 12288, 0.256f}}},
      {"but not beyond the longest piece", pattern(".s.s."), shortChunks,
       P{{4096, 4096, 0.256f}, {12288, 4096, 0.768f}}},
      // 12 whole windows, then 848 samples that belong to the run reaching the last window.
      {"speech to the end keeps the tail and splits", pattern("ssssssssssss", 848), oneSecond,
       P{{0, 16000, 0.0f}, {16000, 16000, 1.0f}, {32000, 16000, 2.0f}, {48000, 2000, 3.0f}}},
      {"no speech gives the whole signal", pattern("......", 100), defaults(), P{{0, 24676, 0.0f}}},
      {"under eight chunks gives the whole signal", Array(std::vector<float>(3584, 1.0f)), defaults(),
       P{{0, 3584, 0.0f}}},
      {"no samples give no pieces", tensor::zeros({0}), defaults(), P{}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.audio, c.config), c.want) << c.name;
}

TEST(SpeechSegmentationTest, PiecesAreSlicesOfTheMonoSignal) {
  const Array mono = pattern("..s.");
  const Array stereo = tensor::stack({mono * Array(2.0f), tensor::zeros_like(mono)}, 1);
  const auto result = corvane::segmentSpeech(stereo, 16000, switchModel(), defaults());
  ASSERT_EQ(result.size(), 1u);
  EXPECT_FLOAT_EQ(result[0].second, 0.512f);
  EXPECT_EQ(corvane::testing::maxDiff(result[0].first, tensor::slice(mono, {8192}, {12288})), 0.0);
}

TEST(SpeechSegmentationTest, WindowsCombineAsANoisyOr) {
  // Chunks of 0.48 score about 0.1 each, yet eight of them make a speech window.
  const Array audio = tensor::concatenate({tensor::zeros({2 * kWindow}), tensor::full({2 * kWindow}, Array(0.48f))});
  const auto p = switchModel().predictProba(audio, 16000).to_vector<float>();
  for (int k = 16; k < 32; ++k) EXPECT_LT(p[k], 0.5f) << k;
  float quiet = 1.0f;
  for (int k = 24; k < 32; ++k) quiet *= 1.0f - p[k];
  EXPECT_GT(1.0f - quiet, 0.5f);
  const auto found = pieces(audio, defaults());
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), (Piece{2 * kWindow, 2 * kWindow, 0.512f}));
}

TEST(SpeechSegmentationTest, RefusesSettingsThatDoNotFitASampleCount) {
  const Array audio = pattern(".s.");
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    SpeechSegmentConfig config;
    const char* name;
  } cases[] = {
      {{0.5f, 250, 100, 30, 0.5f, inf}, "maxChunkS"},
      {{0.5f, 250, 100, 30, 0.5f, nan}, "maxChunkS"},
      {{0.5f, 250, 100, 30, 0.5f, 1e30f}, "maxChunkS"},
      {{0.5f, 250, 100, 30, -inf, 30.0f}, "mergeGapS"},
  };
  for (const auto& c : cases) {
    const std::string message =
        tensor::testing::error_of([&] { corvane::segmentSpeech(audio, 16000, switchModel(), c.config); });
    EXPECT_NE(message.find(c.name), std::string::npos) << message;
  }
  // Huge durations are fine: they only cover every window.
  SpeechSegmentConfig huge = defaults();
  huge.speechPadMs = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(pieces(audio, huge), (std::vector<Piece>{{0, 12288, 0.0f}}));
  EXPECT_THROW(corvane::segmentSpeech(audio, 44100, switchModel(), defaults()), corvane::SileroVADError);
}

}  // namespace
