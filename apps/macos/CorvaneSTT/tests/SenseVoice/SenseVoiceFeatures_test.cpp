// SenseVoice's filterbank, low-frame-rate stacking and feature extraction against the numpy
// reference and hand-counted shapes.

#include <gtest/gtest.h>

#include "CorvaneSTT/SenseVoice/SenseVoiceFeatures.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceModel.h"
#include "CorvaneSTT/tests/SenseVoice/SenseVoiceFixtures.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Shape;
using testing::maxAbsDiff;
using testing::maxRelativeDiff;
using testing::senseVoiceExpectedArray;
using testing::senseVoiceFixture;
using testing::senseVoiceRecording;

// Frame t holds the value t in each of its D columns.
Array numberedFrames(int T, int D) {
  return tensor::broadcast_to(
      tensor::expand_dims(tensor::astype(tensor::arange(0, T), tensor::Dtype::Float32), 1), {T, D});
}

std::vector<float> row(const Array& stacked, int i, int D) {
  const Array r = tensor::slice(stacked, {i, 0}, {i + 1, stacked.shape(1)});
  std::vector<float> firstColumns;
  const auto v = tensor::contiguous(r).to_vector<float>();
  for (size_t j = 0; j < v.size(); j += D) firstColumns.push_back(v[j]);
  return firstColumns;
}

TEST(SenseVoiceFeatures, TheFrontEndMatchesTheReference) {
  auto m = senseVoiceFixture();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array audio = senseVoiceRecording(name);
    const Array bank = senseVoiceFbank(audio * Array(32768.0f), 16000, 16, 400, 160, "hamming");
    EXPECT_LT(maxRelativeDiff(bank, senseVoiceExpectedArray(name + ".fbank")), 1e-4);
    const Array stacked = applySenseVoiceLFR(senseVoiceExpectedArray(name + ".fbank"), 7, 6);
    EXPECT_EQ(maxAbsDiff(stacked, senseVoiceExpectedArray(name + ".lfr")), 0.0);
    EXPECT_LT(
        maxRelativeDiff(m->extractFeatures(audio), senseVoiceExpectedArray(name + ".features")),
        1e-4);
  }
  EXPECT_EQ(senseVoiceExpectedArray("short.fbank").shape(), (Shape{148, 16}));
  EXPECT_EQ(senseVoiceExpectedArray("short.lfr").shape(), (Shape{25, 112}));
}

TEST(SenseVoiceFeatures, FrameCounts) {
  struct Case {
    int samples;
    int frames;
  };
  for (const auto c :
       {Case{16000, 98}, Case{399, 0}, Case{400, 1}, Case{559, 1}, Case{560, 2}, Case{0, 0}}) {
    SCOPED_TRACE(c.samples);
    const Array bank = senseVoiceFbank(tensor::ones({c.samples}), 16000, 80, 400, 160, "hamming");
    EXPECT_EQ(bank.shape(), (Shape{c.frames, 80}));
  }
  // Sizes below one frame or one band make nothing.
  EXPECT_EQ(senseVoiceFbank(tensor::ones({1000}), 16000, 80, 0, 160, "").shape(), (Shape{0, 80}));
  EXPECT_EQ(senseVoiceFbank(tensor::ones({1000}), 16000, 80, 400, 0, "").shape(), (Shape{0, 80}));
  EXPECT_EQ(senseVoiceFbank(tensor::ones({1000}), 16000, 0, 400, 160, "").shape(), (Shape{0, 0}));
  // One sample a frame: a 1-point transform.
  EXPECT_EQ(senseVoiceFbank(tensor::ones({5}), 16000, 4, 1, 1, "").shape(), (Shape{5, 4}));
  // One second at the defaults: 98 frames, 17 stacked frames of 560.
  EXPECT_EQ(applySenseVoiceLFR(numberedFrames(98, 80), 7, 6).shape(), (Shape{17, 560}));
}

TEST(SenseVoiceFeatures, WindowNames) {
  const Array audio = senseVoiceRecording("short") * Array(32768.0f);
  const auto bank = [&](const char* name) {
    return senseVoiceFbank(audio, 16000, 16, 400, 160, name);
  };
  const Array hann = bank("hann"), hamming = bank("hamming");
  EXPECT_GT(maxAbsDiff(hann, hamming), 1e-2);
  for (const char* name : {"Hanning", "HANN", "xhannx"})
    EXPECT_EQ(maxAbsDiff(bank(name), hann), 0.0) << name;
  for (const char* name : {"povey", "", "HAMMING", "han"})
    EXPECT_EQ(maxAbsDiff(bank(name), hamming), 0.0) << name;
}

TEST(SenseVoiceFeatures, StackingRows) {
  // 98 frames at 7 and 6: the last row holds padded frames 96 ... 100 (input 93 ... 97) and
  // two copies of padded frame 100.
  const Array stacked = applySenseVoiceLFR(numberedFrames(98, 3), 7, 6);
  EXPECT_EQ(row(stacked, 16, 3), (std::vector<float>{93, 94, 95, 96, 97, 97, 97}));
  EXPECT_EQ(row(stacked, 0, 3), (std::vector<float>{0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(row(stacked, 1, 3), (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
  // One frame: seven copies of it.
  const Array one = applySenseVoiceLFR(numberedFrames(1, 2) + Array(5.0f), 7, 6);
  EXPECT_EQ(one.shape(), (Shape{1, 14}));
  EXPECT_EQ(tensor::contiguous(one).to_vector<float>(), std::vector<float>(14, 5.0f));
  // 1 and 1: the input unchanged.
  const Array frames = numberedFrames(5, 4) * Array(0.5f);
  EXPECT_EQ(maxAbsDiff(applySenseVoiceLFR(frames, 1, 1), frames), 0.0);
  // No left padding below 3: rows 0-1, 3-4, and 6 with itself.
  const Array pairs = applySenseVoiceLFR(numberedFrames(7, 1), 2, 3);
  EXPECT_EQ(tensor::contiguous(pairs).to_vector<float>(), (std::vector<float>{0, 1, 3, 4, 6, 6}));
  // No frames: an empty array of the stacked width.
  EXPECT_EQ(applySenseVoiceLFR(tensor::zeros({0, 80}), 7, 6).shape(), (Shape{0, 560}));
  EXPECT_THROW(applySenseVoiceLFR(frames, 0, 6), std::invalid_argument);
  EXPECT_THROW(applySenseVoiceLFR(frames, 7, 0), std::invalid_argument);
  EXPECT_THROW(applySenseVoiceLFR(tensor::zeros({4}), 7, 6), std::invalid_argument);
}

TEST(SenseVoiceFeatures, ChannelsAndStatistics) {
  auto m = senseVoiceFixture();
  const Array audio = senseVoiceRecording("short");
  // Two channels are averaged before the front end.
  const Array stereo = tensor::stack({audio, audio * Array(0.5f)}, 1);
  EXPECT_LT(maxAbsDiff(m->extractFeatures(stereo), m->extractFeatures(audio * Array(0.75f))), 1e-4);
  // [1, N] is one averaged sample: no frame.
  EXPECT_EQ(m->extractFeatures(tensor::expand_dims(audio, 0)).shape(), (Shape{0, 112}));
  EXPECT_EQ(m->extractFeatures(tensor::zeros({0})).shape(), (Shape{0, 112}));
  // One vector alone normalises nothing.
  SenseVoiceModel bare(m->config);
  bare.cmvnMeans = m->cmvnMeans;
  EXPECT_LT(maxRelativeDiff(bare.extractFeatures(audio), senseVoiceExpectedArray("short.lfr")),
            1e-4);
  bare.cmvnMeans.reset();
  bare.cmvnIstd = m->cmvnIstd;
  EXPECT_LT(maxRelativeDiff(bare.extractFeatures(audio), senseVoiceExpectedArray("short.lfr")),
            1e-4);
}

}  // namespace
}  // namespace corvane
