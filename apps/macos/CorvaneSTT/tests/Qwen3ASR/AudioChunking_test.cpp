// The long-audio chunker: its cuts at quiet windows, its padding and its refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;

std::vector<float> noise(int64_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> x(static_cast<size_t>(n));
  for (auto& v : x) v = d(g);
  return x;
}

Array array(const std::vector<float>& x) {
  return Array(x, {static_cast<int>(x.size())});
}

TEST(AudioChunking, ShortInputsAreOnePieceOrPadded) {
  const auto whole = splitAudioIntoChunks(array(noise(30 * 16000, 1)), 16000, 1200, 1.0f, 5, 100);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].first.shape(0), 30 * 16000);
  EXPECT_EQ(whole[0].second, 0.0f);

  const auto x = noise(8000, 2);
  const auto padded = splitAudioIntoChunks(array(x), 16000, 30, 1.0f, 5, 100);
  ASSERT_EQ(padded.size(), 1u);
  const auto values = padded[0].first.to_vector<float>();
  ASSERT_EQ(values.size(), 16000u);
  EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 8000), x);
  EXPECT_EQ(std::vector<float>(values.begin() + 8000, values.end()),
            std::vector<float>(8000, 0.0f));
}

TEST(AudioChunking, CutsFallAtTheQuietestWindow) {
  // 70 s with silence from 27.0 to 27.5 s only: the first cut is the centre of the first silent
  // 1600-sample window.
  auto x = noise(70 * 16000, 3);
  std::fill(x.begin() + 432000, x.begin() + 440000, 0.0f);
  const auto chunks = splitAudioIntoChunks(array(x), 16000, 30, 1.0f, 5, 100);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first.shape(0), 432000 + 800);
  EXPECT_FLOAT_EQ(chunks[1].second, 432800.0f / 16000.0f);
  int64_t covered = 0;
  for (const auto& [chunk, start] : chunks) {
    EXPECT_FLOAT_EQ(start, static_cast<float>(covered) / 16000.0f);
    covered += chunk.shape(0);
  }
  EXPECT_EQ(covered, 70 * 16000);

  // Equally quiet everywhere: the region's start plus half a window.
  const auto zeros = splitAudioIntoChunks(tensor::zeros({40 * 16000}), 16000, 30, 1.0f, 5, 100);
  ASSERT_EQ(zeros.size(), 2u);
  EXPECT_EQ(zeros[0].first.shape(0), 25 * 16000 + 800);

  // A quiet window less than a second after the start moves the cut to one second.
  auto early = noise(12 * 16000, 4);
  std::fill(early.begin() + 2000, early.begin() + 4000, 0.0f);
  const auto moved = splitAudioIntoChunks(array(early), 16000, 3, 0.0f, 5, 100);
  ASSERT_GE(moved.size(), 2u);
  EXPECT_EQ(moved[0].first.shape(0), 16000);
}

TEST(AudioChunking, TheLastPieceIsPaddedAndStereoIsMixedDown) {
  auto x = noise(31 * 16000 + 4000, 5);
  const auto chunks = splitAudioIntoChunks(array(x), 16000, 30, 2.0f, 0, 100);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first.shape(0), 30 * 16000);
  EXPECT_EQ(chunks[1].first.shape(0), 32000);
  EXPECT_FLOAT_EQ(chunks[1].second, 30.0f);

  const Array left = array(noise(40 * 16000, 6)), right = array(noise(40 * 16000, 7));
  const auto mono = splitAudioIntoChunks((left + right) / Array(2.0f), 16000, 30, 1.0f, 5, 100);
  const auto stereo =
      splitAudioIntoChunks(tensor::stack({left, right}, 1), 16000, 30, 1.0f, 5, 100);
  ASSERT_EQ(stereo.size(), mono.size());
  for (size_t i = 0; i < mono.size(); ++i) {
    EXPECT_EQ(stereo[i].first.ndim(), 1);
    EXPECT_EQ(stereo[i].second, mono[i].second);
    EXPECT_EQ(stereo[i].first.shape(0), mono[i].first.shape(0));
  }
}

TEST(AudioChunking, RefusesArgumentsThatCannotCutOrPad) {
  const Array x = array(noise(3 * 16000, 8));
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  struct Case {
    int rate;
    float chunk, minimum, search, window;
    const char* argument;
  };
  const Case cases[] = {
      {0, 1, 1, 5, 100, "sampleRate"},
      {-16000, 1, 1, 5, 100, "sampleRate"},
      {16000, 0, 1, 5, 100, "chunkDuration"},
      {16000, -1, 1, 5, 100, "chunkDuration"},
      {16000, nan, 1, 5, 100, "chunkDuration"},
      {16000, inf, 1, 5, 100, "chunkDuration"},
      {16000, 1, 1e9f, 5, 100, "minChunkDuration"},
      {16000, 1, -1, 5, 100, "minChunkDuration"},
      {16000, 1, nan, 5, 100, "minChunkDuration"},
      {16000, 1, 1, inf, 100, "searchExpandSec"},
      {16000, 1, 1, 5, -3, "minWindowMs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    try {
      splitAudioIntoChunks(x, c.rate, c.chunk, c.minimum, c.search, c.window);
      ADD_FAILURE() << "accepted";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
      EXPECT_EQ(e.payload().rfind(c.argument, 0), 0u) << e.payload();
    }
  }
}

}  // namespace
}  // namespace corvane
