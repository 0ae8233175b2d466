// Granite Speech 5 CTC's log-mel rows against the numpy reference of
// tests/data/make_granite5ctc_fixtures.py, and the front end's edge cases.

#include <gtest/gtest.h>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCFrontend.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;

const fs::path kData = fs::path(KESTRO_TEST_DATA_DIR) / "granite5ctc";
constexpr double kFrontEndTolerance = 1e-4;

const Array& expected(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

Array recording(const std::string& name) {
  return loadAudioArray(kData / (name + ".wav")).second;
}

double maxAbsDiff(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(a - b)).item<float>();
}

TEST(GraniteSpeech5CTCFrontend, RecordingsMatchTheReference) {
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array f = GraniteSpeech5CTCFrontend::features(recording(name), 16);
    EXPECT_EQ(f.dtype(), tensor::Dtype::Float32);
    EXPECT_LT(maxAbsDiff(f, expected(name + ".features")), kFrontEndTolerance);
  }
  EXPECT_EQ(GraniteSpeech5CTCFrontend::features(recording("short"), 16).shape(), (Shape{75, 64}));
  // Another floating type is converted first.
  const Array half = tensor::astype(recording("short"), tensor::Dtype::Float16);
  EXPECT_EQ(GraniteSpeech5CTCFrontend::features(half, 16).dtype(), tensor::Dtype::Float32);
}

TEST(GraniteSpeech5CTCFrontend, LengthsAtTheEdges) {
  const Array audio = recording("short");
  struct Case {
    int samples;
    int rows;
  };
  // 480 samples gain one zero sample; 320 give one row; 1280 (the padded minimum) four.
  for (const Case c : {Case{320, 1}, Case{480, 2}, Case{1280, 4}}) {
    SCOPED_TRACE(c.samples);
    const Array f = GraniteSpeech5CTCFrontend::features(tensor::slice(audio, {0}, {c.samples}), 16);
    EXPECT_EQ(f.shape(), (Shape{c.rows, 64}));
    EXPECT_LT(maxAbsDiff(f, expected("edge" + std::to_string(c.samples) + ".features")),
              kFrontEndTolerance);
  }
  EXPECT_EQ(GraniteSpeech5CTCFrontend::features(tensor::zeros({16000}), 80).shape(),
            (Shape{50, 320}));
  // Silence: every log-mel value at the floor, rescaled to −1.5, and no deltas.
  const Array quiet = GraniteSpeech5CTCFrontend::features(tensor::zeros({1600}), 16);
  EXPECT_LT(maxAbsDiff(quiet, expected("zeros.features")), 1e-6);
  const Array row = tensor::reshape(quiet, {-1, 4, 16});
  EXPECT_LT(maxAbsDiff(tensor::take(row, Array({0, 2}), 1), tensor::full({5, 2, 16}, Array(-1.5f))),
            1e-6);
  EXPECT_LT(maxAbsDiff(tensor::take(row, Array({1, 3}), 1), tensor::zeros({5, 2, 16})), 1e-6);
}

TEST(GraniteSpeech5CTCFrontend, PreconditionsGiveEmptyResults) {
  const Array audio = recording("short");
  EXPECT_EQ(GraniteSpeech5CTCFrontend::features(tensor::slice(audio, {0}, {319}), 16).shape(),
            (Shape{0, 64}));
  EXPECT_EQ(GraniteSpeech5CTCFrontend::features(audio, 0).shape(), (Shape{0, 0}));
  EXPECT_EQ(GraniteSpeech5CTCFrontend::features(audio, -3).shape(), (Shape{0, 0}));
  EXPECT_EQ(GraniteSpeech5CTCFrontend::features(tensor::zeros({2, 800}), 16).shape(),
            (Shape{0, 64}));
  EXPECT_EQ(GraniteSpeech5CTCFrontend::features(audio, GraniteSpeech5CTCFrontend::kMaxMelBins + 1)
                .shape(0),
            0);
  const Array x({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  EXPECT_EQ(GraniteSpeech5CTCFrontend::deltas(x, 2).shape(), (Shape{0, 2}));
  EXPECT_EQ(GraniteSpeech5CTCFrontend::deltas(x, 1).shape(), (Shape{0, 2}));
  EXPECT_EQ(GraniteSpeech5CTCFrontend::deltas(tensor::zeros({0, 3}), 3).shape(), (Shape{0, 3}));
  EXPECT_EQ(GraniteSpeech5CTCFrontend::deltas(tensor::zeros({4}), 3).shape(), (Shape{0, 0}));
}

TEST(GraniteSpeech5CTCFrontend, DeltasByHand) {
  struct Case {
    std::vector<float> x;
    int frames, window;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{5.0f, -1.0f}, 1, 3, {0.0f, 0.0f}},
      {{1.0f, 4.0f}, 2, 3, {1.5f, 1.5f}},
      {{0.0f, 1.0f, 4.0f, 9.0f}, 4, 3, {0.5f, 2.0f, 4.0f, 2.5f}},
      // Five frames: (x[t+1] − x[t−1] + 2 (x[t+2] − x[t−2])) / 10, ends repeated.
      {{0.0f, 1.0f, 4.0f, 9.0f, 16.0f}, 5, 5, {0.9f, 2.2f, 4.0f, 4.2f, 3.1f}},
  };
  for (const auto& c : cases) {
    const int width = static_cast<int>(c.x.size()) / c.frames;
    const Array d = GraniteSpeech5CTCFrontend::deltas(Array(c.x, {c.frames, width}), c.window);
    EXPECT_EQ(d.to_vector<float>(), c.want);
  }
}

TEST(GraniteSpeech5CTCFrontend, Filterbank) {
  const Array bank = GraniteSpeech5CTCFrontend::melFilterbank(80);
  EXPECT_EQ(bank.shape(), (Shape{257, 80}));
  EXPECT_LT(maxAbsDiff(bank, expected("filterbank80")), 1e-7);
  // The first filter starts at 0 Hz, the last one ends at 8000 Hz (bin 256).
  const auto w = bank.to_vector<float>();
  EXPECT_EQ(w[0 * 80 + 0], 0.0f);
  EXPECT_GT(w[1 * 80 + 0], 0.0f);
  EXPECT_LT(w[256 * 80 + 79], 1e-6f);
  EXPECT_GT(w[255 * 80 + 79], 0.0f);
}

}  // namespace
}  // namespace corvane
