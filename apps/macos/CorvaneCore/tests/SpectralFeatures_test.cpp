#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsShape.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

std::vector<float> floats(const tensor::Array& a) {
  const auto c = tensor::contiguous(tensor::astype(a, tensor::Dtype::Float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

std::vector<float> readFloats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v((fs::file_size(path)) / sizeof(float));
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

void expectClose(const std::vector<float>& got, const std::vector<float>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  double worst = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double error = std::abs(double(got[i]) - want[i]) / (1.0 + std::abs(double(want[i])));
    if (error > worst) worst = error, at = i;
  }
  EXPECT_LT(worst, tolerance) << "at " << at << ": " << got[at] << " vs " << want[at];
}

// Spectra of one test signal compared with numpy's (data/spectral_reference.py).
class SpectralReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("corvane-spectral-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    signal_.resize(4000);
    for (int i = 0; i < 4000; ++i) {
      const double t = i / 16000.0;
      signal_[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t) +
                                      0.2 * std::sin(2 * M_PI * 3100 * t + 0.3) +
                                      0.05 * std::sin(i * 12.9898) * std::cos(i * 0.61));
    }
    std::ofstream(dir_ / "signal.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(signal_.data()), signal_.size() * sizeof(float));
    const std::string command = std::string(KESTRO_PYTHON) + " " + KESTRO_TEST_DATA_DIR +
                                "/spectral_reference.py " + (dir_ / "signal.f32").string() + " " +
                                dir_.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static tensor::Array signal() {
    return tensor::Array(signal_, tensor::Shape{static_cast<int>(signal_.size())});
  }
  static std::vector<float> complexParts(const tensor::Array& spectrum) {
    const auto re = floats(tensor::real(spectrum)), im = floats(tensor::imag(spectrum));
    std::vector<float> out;
    for (std::size_t i = 0; i < re.size(); ++i) out.push_back(re[i]), out.push_back(im[i]);
    return out;
  }

  static inline fs::path dir_;
  static inline std::vector<float> signal_;
};

TEST_F(SpectralReferenceTest, MelFiltersMatchNumpy) {
  const auto htk = melFilters(16000, 400, 80, 0, std::nullopt, std::nullopt, MelScale::htk);
  EXPECT_EQ(htk.shape(), (tensor::Shape{201, 80}));
  expectClose(floats(htk), readFloats(dir_ / "filters_htk.f32"), 1e-4);
  const auto slaney = melFilters(24000, 512, 64, 20, 8000.0f, "slaney", MelScale::slaney);
  EXPECT_EQ(slaney.shape(), (tensor::Shape{257, 64}));
  expectClose(floats(slaney), readFloats(dir_ / "filters_slaney.f32"), 1e-4);
}

TEST_F(SpectralReferenceTest, StftMatchesNumpyForBothPaddings) {
  const auto reflect = stft(signal(), hanningWindow(400, true), 400, 160, PadMode::reflect);
  EXPECT_EQ(reflect.shape(), (tensor::Shape{26, 201}));
  expectClose(complexParts(reflect), readFloats(dir_ / "stft_reflect.c64"), 1e-4);
  const auto constant = stft(signal(), hanningWindow(256, true), 256, 100, PadMode::constant);
  expectClose(complexParts(constant), readFloats(dir_ / "stft_constant.c64"), 1e-4);
}

TEST_F(SpectralReferenceTest, LogMelSpectrogramMatchesNumpy) {
  const auto slaney = computeMelSpectrogram(signal(), 16000, 400, 160, 80, MelScale::slaney, true);
  EXPECT_EQ(slaney.shape(), (tensor::Shape{25, 80}));
  expectClose(floats(slaney), readFloats(dir_ / "logmel_slaney.f32"), 1e-4);
  const auto htk = computeMelSpectrogram(signal(), 16000, 400, 160, 128, MelScale::htk, false);
  expectClose(floats(htk), readFloats(dir_ / "logmel_htk.f32"), 1e-4);
  // The floor keeps the spread within 2.
  const auto values = floats(htk);
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  EXPECT_LE(*hi - *lo, 2.0f + 1e-6f);
}

TEST(SpectralFeaturesTest, Windows) {
  const std::vector<std::tuple<tensor::Array, std::vector<float>>> cases = {
      {hanningWindow(4, true), {0, 0.5f, 1, 0.5f}},
      {hanningWindow(4, false), {0, 0.75f, 0.75f, 0}},
      {hanningWindow(0, true), {}},
      {hammingWindow(3, false), {0.08f, 1, 0.08f}},
      {hammingWindow(4, true), {0.08f, 0.54f, 1, 0.54f}},
      {hammingWindow(1, true), {1}},
      {hammingWindow(1, false), {1}},
      {hammingWindow(0, true), {}},
      {hammingWindow(-3, false), {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [window, want] = cases[i];
    const auto got = floats(window);
    ASSERT_EQ(got.size(), want.size()) << i;
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-6) << i;
  }
  EXPECT_THROW(hanningWindow(-1, true), std::invalid_argument);
}

TEST(SpectralFeaturesTest, PowerToDecibels) {
  const auto db = floats(powerToDB(tensor::Array({1.0f, 0.0f, 100.0f, 1e-12f}), 1e-10f, std::nullopt));
  EXPECT_NEAR(db[0], 0, 1e-5);
  EXPECT_NEAR(db[1], -100, 1e-3);
  EXPECT_NEAR(db[2], 20, 1e-4);
  EXPECT_NEAR(db[3], -100, 1e-3);
  const auto floored = floats(powerToDB(tensor::Array({1000.0f, 1.0f, 1e-9f}), 1e-10f, 80.0f));
  EXPECT_NEAR(floored[0], 30, 1e-4);
  EXPECT_NEAR(floored[1], 0, 1e-5);
  EXPECT_NEAR(floored[2], -50, 1e-3);  // 30 - 80
}

TEST(SpectralFeaturesTest, FilterNormalisationAndShapes) {
  EXPECT_EQ(melFilters(16000, 400, 0, 0, std::nullopt, "slaney", MelScale::slaney).shape(),
            (tensor::Shape{201, 0}));
  const auto plain = floats(melFilters(16000, 400, 40, 0, std::nullopt, std::nullopt, MelScale::slaney));
  for (const std::string other : {"", "Slaney", "htk"}) {
    EXPECT_EQ(floats(melFilters(16000, 400, 40, 0, std::nullopt, other, MelScale::slaney)), plain) << other;
  }
  EXPECT_NE(floats(melFilters(16000, 400, 40, 0, std::nullopt, "slaney", MelScale::slaney)), plain);
}

TEST(SpectralFeaturesTest, FrameCountsAndPassThrough) {
  const auto audio = tensor::zeros({16000});
  for (auto mode : {PadMode::reflect, PadMode::constant}) {
    EXPECT_EQ(stft(audio, hanningWindow(400, true), 400, 160, mode).shape(), (tensor::Shape{101, 201}));
  }
  EXPECT_EQ(computeMelSpectrogram(audio, 16000, 400, 160, 80).shape(), (tensor::Shape{100, 80}));
  // One frame only: kept. 300 samples padded to 700 give (700 - 400) / 400 + 1 = 1 frame.
  EXPECT_EQ(computeMelSpectrogram(tensor::ones({300}), 16000, 400, 400, 80).shape(),
            (tensor::Shape{1, 80}));
  const auto grid = tensor::ones({2, 3});
  EXPECT_TRUE(computeMelSpectrogram(grid, 16000, 400, 160, 80).shares_buffer_with(grid));

  // Short signals: reflect padding takes what exists, and frames stay inside it.
  const auto shortSpectrum = stft(tensor::Array({1.0f, 2.0f, 3.0f}), hanningWindow(4, true), 4, 1, PadMode::reflect);
  EXPECT_EQ(shortSpectrum.shape(), (tensor::Shape{4, 3}));  // padded [3 2 1 2 3 2 1]
  const auto bins = floats(tensor::real(shortSpectrum));
  EXPECT_NEAR(bins[0], 0 * 3 + 0.5f * 2 + 1 * 1 + 0.5f * 2, 1e-5);
  EXPECT_THROW(stft(tensor::zeros({0}), hanningWindow(4, true), 4, 1, PadMode::reflect), std::invalid_argument);
  EXPECT_THROW(stft(tensor::ones({10}), hanningWindow(4, true), 4, 0, PadMode::constant), std::invalid_argument);
  EXPECT_THROW(stft(tensor::ones({1}), hanningWindow(64, true), 64, 1, PadMode::reflect), std::invalid_argument);
}

TEST(SpectralFeaturesTest, EmptyAndShortSignals) {
  // Constant padding: an empty signal is nFft / 2 zeros on each side, one frame of zeros when that
  // fills a frame (even nFft), refused when it does not.
  const auto silent = stft(tensor::zeros({0}), tensor::ones({8}), 8, 2, PadMode::constant);
  EXPECT_EQ(silent.shape(), (tensor::Shape{1, 5}));
  for (float v : floats(tensor::abs(silent))) EXPECT_EQ(v, 0.0f);
  EXPECT_THROW(stft(tensor::zeros({0}), tensor::ones({5}), 5, 2, PadMode::constant), std::invalid_argument);
  // Reflect padding: an empty signal has nothing to mirror.
  EXPECT_THROW(stft(tensor::zeros({0}), tensor::ones({8}), 8, 2, PadMode::reflect), std::invalid_argument);
  // Reflect padding of a signal shorter than a frame: refused only when the padded signal is.
  // [1 2] pads to [2 1 2 1], whose plain DFT is 6, 0, 2.
  const auto two = stft(tensor::Array({1.0f, 2.0f}), tensor::ones({4}), 4, 1, PadMode::reflect);
  ASSERT_EQ(two.shape(), (tensor::Shape{1, 3}));
  const auto re = floats(tensor::real(two)), im = floats(tensor::imag(two));
  const float expected[] = {6, 0, 2};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(re[k], expected[k], 1e-5) << k;
    EXPECT_NEAR(im[k], 0, 1e-5) << k;
  }
  EXPECT_THROW(stft(tensor::Array({1.0f}), tensor::ones({4}), 4, 1, PadMode::reflect), std::invalid_argument);
}

}  // namespace
