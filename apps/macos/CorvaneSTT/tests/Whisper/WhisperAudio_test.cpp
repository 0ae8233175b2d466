// The Whisper front end on small cases worked out by hand: frame counts at the hop boundaries,
// silence, reflect padding (short, one sample, longer than the signal), the 30-second window, the
// filterbank shared between calls, and refused mel counts. The full spectrogram is checked against
// a numpy reference by the Ming recogniser's tests.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "CorvaneSTT/Whisper/WhisperAudio.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;

std::vector<float> whisperAudioValues(const Array& a) {
  return tensor::astype(a, tensor::Dtype::Float32).to_vector<float>();
}

TEST(WhisperAudio, FrameCountsFollowTheHop) {
  for (const auto& [samples, frames] : std::vector<std::pair<int, int>>{{159, 0}, {160, 1}, {201, 1}, {319, 1}, {320, 2},
                                                                        {400, 2}, {16000, 100}}) {
    const Array mel = whisperLogMelSpectrogram(tensor::zeros({samples}), 8);
    EXPECT_EQ(mel.shape(), (tensor::Shape{8, frames})) << samples;
  }
  // Two axes are flattened first.
  EXPECT_EQ(whisperLogMelSpectrogram(tensor::zeros({2, 800}), 4).shape(), (tensor::Shape{4, 10}));
}

TEST(WhisperAudio, SilenceSitsAtTheFloorAndTheRangeIsEightDecades) {
  const Array silent = whisperLogMelSpectrogram(tensor::zeros({1600}), 16);
  for (float v : whisperAudioValues(silent)) EXPECT_EQ(v, -1.5f);
  std::vector<float> x(3200, 0.0f);
  x[1600] = 1.0f;
  const std::vector<float> v = whisperAudioValues(whisperLogMelSpectrogram(Array(x, {3200}), 16));
  const float hi = *std::max_element(v.begin(), v.end()), lo = *std::min_element(v.begin(), v.end());
  EXPECT_NEAR(hi - lo, 2.0f, 1e-5f);  // eight decades divided by four
}

TEST(WhisperAudio, ReflectPaddingMirrorsWithoutTheEdge) {
  const Array s(std::vector<float>{1, 2, 3, 4}, {4});
  EXPECT_EQ(whisperAudioValues(whisperReflectPad(s, 2)), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
  EXPECT_EQ(whisperAudioValues(whisperReflectPad(s, 3)), (std::vector<float>{4, 3, 2, 1, 2, 3, 4, 3, 2, 1}));
  // Longer than the signal: mirrored once, zeros beyond.
  EXPECT_EQ(whisperAudioValues(whisperReflectPad(s, 5)),
            (std::vector<float>{0, 0, 4, 3, 2, 1, 2, 3, 4, 3, 2, 1, 0, 0}));
  EXPECT_EQ(whisperAudioValues(whisperReflectPad(Array(std::vector<float>{7}, {1}), 2)),
            (std::vector<float>{0, 0, 7, 0, 0}));
  EXPECT_EQ(whisperAudioValues(whisperReflectPad(s, 0)), whisperAudioValues(s));
  EXPECT_EQ(whisperAudioValues(reversedAlongFirstAxis(s)), (std::vector<float>{4, 3, 2, 1}));
}

TEST(WhisperAudio, PadOrTrimGivesThirtySeconds) {
  const Array shortClip = whisperPadOrTrim(tensor::ones({100}));
  EXPECT_EQ(shortClip.shape(), (tensor::Shape{WhisperAudioConfig::chunkLengthSamples}));
  EXPECT_EQ(tensor::sum(shortClip).item<float>(), 100.0f);
  const Array longClip = whisperPadOrTrim(tensor::ones({480001, 2}));
  EXPECT_EQ(longClip.shape(), (tensor::Shape{480000, 2}));
  EXPECT_EQ(whisperPadOrTrim(tensor::zeros({480000})).shape(), (tensor::Shape{480000}));
  EXPECT_EQ(WhisperAudioConfig::nFrames, 3000);
}

TEST(WhisperAudio, TheFilterbankIsBuiltOncePerMelCount) {
  std::vector<Array> banks(4, tensor::zeros({1}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&banks, i] { banks[static_cast<std::size_t>(i)] = whisperMelFilterbank(24); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(banks[0].shape(), (tensor::Shape{201, 24}));
  for (const auto& b : banks) EXPECT_EQ(tensor::testing::max_abs_diff(b, whisperMelFilterbank(24)), 0.0f);
  EXPECT_THROW(whisperLogMelSpectrogram(tensor::zeros({400}), 0), std::invalid_argument);
  EXPECT_THROW(whisperLogMelSpectrogram(tensor::zeros({400}), 1025), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
