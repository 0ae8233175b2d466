// FireRedASR2's fbank front end and normalisation against hand values and the numpy reference.

#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneSTT/FireRedASR2/FireRedASR2Features.h"
#include "CorvaneSTT/tests/FireRedASR2/FireRedASR2Fixtures.h"
#include "Tensor/Random.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Shape;

Array noise(int n, uint64_t seed) {
  return tensor::random::uniform(Array(-0.5f), Array(0.5f), {n}, tensor::Dtype::Float32,
                                 tensor::random::key(seed));
}

TEST(FireRedASR2Fbank, FrameCounts) {
  const std::pair<int, int> cases[] = {{0, 0},   {1, 0},   {399, 0},   {400, 1},
                                       {559, 1}, {560, 2}, {16000, 98}};
  for (const auto& [samples, frames] : cases) {
    SCOPED_TRACE(samples);
    const Array f = firered::computeFbank(noise(samples, 3));
    EXPECT_EQ(f.shape(), (Shape{frames, 80}));
    EXPECT_EQ(f.dtype(), tensor::Dtype::Float32);
  }
}

TEST(FireRedASR2Fbank, AConstantSignalHasNoEnergyLeft) {
  const Array f = firered::computeFbank(tensor::full({1600}, Array(0.25f)));
  ASSERT_EQ(f.shape(), (Shape{8, 80}));
  EXPECT_NEAR(tensor::min(f).item<float>(), std::log(1e-10f), 1e-4);
  EXPECT_NEAR(tensor::max(f).item<float>(), std::log(1e-10f), 1e-4);
}

TEST(FireRedASR2Fbank, ChannelsAreAveragedFirst) {
  const Array left = noise(1000, 4), right = noise(1000, 5);
  const Array stereo = tensor::stack({left, right}, 1);
  const Array mono = (left + right) * Array(0.5f);
  EXPECT_LT(testing::maxAbsDiff(firered::computeFbank(stereo), firered::computeFbank(mono)), 1e-4);
  // [1, N]: the last axis is the channel axis, leaving one sample.
  EXPECT_EQ(firered::computeFbank(tensor::expand_dims(left, 0)).shape(), (Shape{0, 80}));
}

TEST(FireRedASR2Fbank, FrameLengthsAndRefusedSizes) {
  const Array x = noise(2048, 6) * Array(1000.0f);
  // A power-of-two frame is transformed unpadded: 257 bins for 512.
  EXPECT_EQ(firered::fbank(x, 16000, 512, 256, 40).shape(), (Shape{7, 40}));
  // A one-sample frame: its mean removed, nothing is left.
  const Array one = firered::fbank(x, 16000, 1, 1, 4);
  EXPECT_EQ(one.shape(), (Shape{2048, 4}));
  EXPECT_NEAR(tensor::max(one).item<float>(), std::log(1e-10f), 1e-4);
  for (auto [rate, frame, hop, mels] :
       {std::tuple{0, 400, 160, 80}, std::tuple{16000, 0, 160, 80}, std::tuple{16000, 400, 0, 80},
        std::tuple{16000, 400, 160, 0}, std::tuple{16000, 400, 160, -3},
        std::tuple{16000, 4096, 160, 8}}) {
    const Array f = firered::fbank(x, rate, frame, hop, mels);
    EXPECT_EQ(f.shape(), (Shape{0, std::max(mels, 0)}));
  }
}

TEST(FireRedASR2Fbank, TheRecordingsMatchTheNumpyReference) {
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array f = firered::computeFbank(testing::fireRedRecording(name));
    EXPECT_LT(testing::maxAbsDiff(f, testing::fireRedExpectedArray(name + ".fbank")), 1e-3);
    const auto model = testing::fireRedFixture("untied");
    const Array normed = firered::applyCMVN(f, *model->cmvnStats.means, *model->cmvnStats.istd);
    EXPECT_LT(testing::maxAbsDiff(normed, testing::fireRedExpectedArray(name + ".normed")), 2e-3);
  }
}

TEST(FireRedASR2CMVN, OnlyStatisticsThatFitAreApplied) {
  const Array features =
      tensor::reshape(tensor::astype(tensor::arange(0, 6), tensor::Dtype::Float32), {2, 3});
  const Array means(std::vector<float>{1, 2, 3}, {3}), istd(std::vector<float>{2, 1, 0.5f}, {3});
  EXPECT_EQ(firered::applyCMVN(features, means, istd).to_vector<float>(),
            (std::vector<float>{-2, -1, -0.5f, 4, 2, 1}));
  const Array wide = tensor::ones({4}), narrow = tensor::ones({2});
  EXPECT_EQ(firered::applyCMVN(features, wide, wide).to_vector<float>(),
            features.to_vector<float>());
  EXPECT_EQ(firered::applyCMVN(features, means, narrow).to_vector<float>(),
            features.to_vector<float>());
  EXPECT_EQ(firered::applyCMVN(Array(5.0f), Array(1.0f), Array(2.0f)).item<float>(), 8.0f);
}

}  // namespace
}  // namespace corvane
