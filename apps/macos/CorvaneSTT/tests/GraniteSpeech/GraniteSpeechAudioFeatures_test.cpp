// Granite Speech's stacked log-mel front end against the numpy reference of
// tests/data/make_granite_speech_fixtures.py.

#include <gtest/gtest.h>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechAudioFeatures.h"
#include "CorvaneSTT/tests/GraniteSpeech/GraniteSpeechFixtures.h"
#include "Tensor/Random.h"

namespace corvane {
namespace {

using granite_testing::expected;
using granite_testing::maxAbsDiff;
using tensor::Array;
using tensor::Shape;

TEST(GraniteSpeechAudioFeatures, RecordingsMatchTheReference) {
  const GraniteSpeechModelConfig c = granite_testing::config("model");
  const auto json = granite_testing::expectedJSON();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const auto [rate, audio] = loadAudioArray(granite_testing::dataDir() / (name + ".wav"));
    EXPECT_EQ(rate, 16000);
    const GraniteSpeechAudioFeatures f = graniteSpeechPreprocessAudio(audio, c);
    EXPECT_EQ(f.features.dtype(), tensor::Dtype::Float32);
    EXPECT_LT(maxAbsDiff(f.features, expected("features_" + name)), 1e-4);
    EXPECT_EQ(f.audioTokenCount, json["audio_tokens_" + name].get<int64_t>());
    // Any shape is flattened first.
    const Array twoAxes = tensor::reshape(audio, {2, -1});
    EXPECT_EQ(maxAbsDiff(graniteSpeechPreprocessAudio(twoAxes, c).features, f.features), 0.0);
  }
}

TEST(GraniteSpeechAudioFeatures, LengthsFloorsAndCounts) {
  GraniteSpeechModelConfig c;  // window 15, downsample 5
  // One second: 101 frames, the odd one dropped, 50 stacked; ceil(50 / 15) · 3 placeholders.
  const Array noise =
      tensor::random::normal({16000}, tensor::Dtype::Float32, 0, 0.1f, tensor::random::key(9));
  const GraniteSpeechAudioFeatures second = graniteSpeechPreprocessAudio(noise, c);
  EXPECT_EQ(second.features.shape(), (Shape{1, 50, 160}));
  EXPECT_EQ(second.audioTokenCount, 12);
  // 16160 samples give 102 frames: none is dropped.
  EXPECT_EQ(graniteSpeechPreprocessAudio(tensor::zeros({16160}), c).features.shape(),
            (Shape{1, 51, 160}));
  // Silence clips to 1e-10 everywhere: (log10(1e-10) / 4) + 1.
  const Array silent = graniteSpeechPreprocessAudio(tensor::zeros({4000}), c).features;
  EXPECT_EQ(maxAbsDiff(silent, tensor::full(silent.shape(), Array(-1.5f))), 0.0);
  // The floor sits 8 decades under the loudest value (2 after scaling), whatever the level: the
  // silent half of a recording sits exactly there, and a louder copy moves both up.
  for (float gain : {1.0f, 100.0f}) {
    const Array half = tensor::concatenate({tensor::zeros({8000}), noise * Array(gain)});
    const Array f = graniteSpeechPreprocessAudio(half, c).features;
    const float top = tensor::max(f).item<float>();
    EXPECT_NEAR(tensor::min(f).item<float>(), top - 2.0f, 1e-5);
    EXPECT_NEAR(top, tensor::max(second.features).item<float>() + (gain > 1 ? 1.0f : 0.0f), 0.05);
  }
  // A window that the downsample rate does not divide yields its integer quotient of queries.
  c.windowSize = 16;
  EXPECT_EQ(graniteSpeechPreprocessAudio(noise, c).audioTokenCount, 4 * 3);
  // The reflect padding needs more than 256 samples.
  EXPECT_EQ(graniteSpeechPreprocessAudio(tensor::zeros({257}), c).features.shape(),
            (Shape{1, 1, 160}));
  EXPECT_THROW(graniteSpeechPreprocessAudio(tensor::zeros({256}), c), std::invalid_argument);
  EXPECT_THROW(graniteSpeechPreprocessAudio(tensor::zeros({0}), c), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
