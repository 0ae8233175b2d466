#include "CorvaneCore/KVCache/TurboQuantCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "CorvaneCore/KVCache/TurboQuantKernels.h"
#include "CorvaneCore/tests/TurboQuantTestSupport.h"

namespace corvane {
namespace {

using namespace turbotest;
using tensor::Dtype;

TEST(TurboQuantPacking, IndexRowsFollowTheBitStreamLayout) {
  // 3-bit indices of 128 coordinates: 12 words; coordinate 10 starts at bit 30 of word 0.
  EXPECT_EQ(turboPackedWidth(3, 128), 12);
  EXPECT_EQ(turboPackedWidth(4, 128), 16);
  EXPECT_EQ(turboPackedWidth(3, 80), 8);
  std::vector<std::uint32_t> row(12, 0);
  turboPackIndex(row.data(), 10, 3, 0b101);
  EXPECT_EQ(row[0], 0x40000000u);  // low bits 01 at bits 30..31
  EXPECT_EQ(row[1], 0x1u);         // high bit 1 at bit 0 of the next word
  EXPECT_EQ(turboUnpackIndex(row.data(), 10, 3), 5u);
  turboPackIndex(row.data(), 0, 3, 7);
  turboPackIndex(row.data(), 1, 3, 2);
  EXPECT_EQ(row[0], 0x40000000u | 0b010111u);

  for (int bits : {2, 3, 4}) {
    for (int dim : {64, 80, 128}) {
      std::vector<std::uint32_t> packed(turboPackedWidth(bits, dim), 0);
      std::vector<std::uint32_t> want(dim);
      for (int d = 0; d < dim; ++d) want[d] = (d * 7 + bits) % (1u << bits);
      for (int d = 0; d < dim; ++d) turboPackIndex(packed.data(), d, bits, want[d]);
      for (int d = 0; d < dim; ++d)
        ASSERT_EQ(turboUnpackIndex(packed.data(), d, bits), want[d]) << bits << " " << dim;
      // Nothing past the last index.
      const int used = bits * dim % 32;
      if (used) {
        EXPECT_EQ(packed.back() >> used, 0u);
      }
    }
  }
}

TEST(TurboQuantCodebooks, LevelsBoundariesAndTable) {
  auto near = [](float got, float want) { EXPECT_NEAR(got, want, 1e-6f); };
  const auto l64 = floats(makeCodebook(64, 2));
  ASSERT_EQ(l64.size(), 4u);
  near(l64[0], -0.187455f), near(l64[1], -0.056494f), near(l64[2], 0.056494f),
      near(l64[3], 0.187455f);
  const auto l128 = floats(makeCodebook(128, 3));
  const float want3[] = {0.021563f, 0.066480f, 0.118012f, 0.188289f};
  for (int i = 0; i < 4; ++i) near(l128[4 + i], want3[i]), near(l128[3 - i], -want3[i]);
  const auto l4 = floats(makeCodebook(128, 4));
  near(l4.front(), -0.236392f), near(l4.back(), 0.236392f), near(l4[8], 0.011082f);
  near(floats(makeCodebook(256, 2))[3], 0.094203f);
  // The built-in table is what the Lloyd-Max rule produces.
  const auto computed = lloydMaxCodebook(128, 2);
  const auto stored = floats(makeCodebook(128, 2));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(computed[i], stored[i], 1e-7f);

  const auto b = floats(makeBoundaries(128, 4));
  ASSERT_EQ(b.size(), 15u);
  for (int k = 0; k < 15; ++k) EXPECT_FLOAT_EQ(b[k], (l4[k] + l4[k + 1]) / 2.0f);
  EXPECT_TRUE(std::is_sorted(l4.begin(), l4.end()));

  EXPECT_TRUE(codebookTableHolds(64));
  EXPECT_FALSE(codebookTableHolds(100));
  makeCodebook(100, 2);
  EXPECT_FALSE(codebookTableHolds(100));  // computed, not stored
  makeCodebook(96, 2);
  EXPECT_TRUE(codebookTableHolds(96));
}

TEST(TurboQuantCodec, RotationsAndSharing) {
  const auto codec = sharedMSECodec(128, 4, 42);
  EXPECT_EQ(codec, sharedMSECodec(128, 4, 42));
  EXPECT_NE(codec, sharedMSECodec(128, 4, 43));
  ASSERT_TRUE(codec->useWHT);
  ASSERT_TRUE(codec->whtSigns);
  for (float s : floats(*codec->whtSigns)) EXPECT_EQ(std::abs(s), 1.0f);
  for (float r : floats(codec->rotation)) EXPECT_FLOAT_EQ(std::abs(r), 1.0f / std::sqrt(128.0f));
  auto identityError = [](const MSECodec& c) {
    const auto p = floats(tensor::matmul(c.rotation, c.rotationT));
    float worst = 0;
    for (int i = 0; i < c.dim; ++i)
      for (int j = 0; j < c.dim; ++j)
        worst = std::max(worst, std::abs(p[i * c.dim + j] - (i == j ? 1.0f : 0.0f)));
    return worst;
  };
  EXPECT_LT(identityError(*codec), 1e-5f);
  // The signs are the random key's uniform draw thresholded at 0.5.
  const auto u = floats(tensor::random::uniform({128}, Dtype::Float32, tensor::random::key(42)));
  const auto signs = floats(*codec->whtSigns);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(signs[i], u[i] > 0.5f ? 1.0f : -1.0f);

  const auto dense = sharedMSECodec(80, 3, 42);
  EXPECT_FALSE(dense->useWHT);
  EXPECT_FALSE(dense->whtSigns);
  EXPECT_LT(identityError(*dense), 1e-5f);
  EXPECT_TRUE(codebookTableHolds(80));

  // A zero vector keeps a zero norm and a zero rotation.
  auto [rotated, norms] = codec->normalizeAndRotate(tensor::zeros({2, 128}));
  for (float v : floats(rotated)) EXPECT_EQ(v, 0.0f);
  for (float v : floats(norms)) EXPECT_EQ(v, 0.0f);
  // Lengths are kept and the norms are plain Euclidean norms.
  const Array x = pattern({3, 128}, 0.4);
  auto [r2, n2] = codec->normalizeAndRotate(x);
  const auto xs = floats(x), rs = floats(r2), ns = floats(n2);
  for (int row = 0; row < 3; ++row) {
    double sx = 0, sr = 0;
    for (int d = 0; d < 128; ++d)
      sx += xs[row * 128 + d] * xs[row * 128 + d], sr += rs[row * 128 + d] * rs[row * 128 + d];
    EXPECT_NEAR(ns[row], std::sqrt(sx), 1e-4);
    EXPECT_NEAR(sr, 1.0, 1e-5);
  }
}

TEST(TurboQuantCodec, KeyCalibrationScale) {
  const auto codec = sharedMSECodec(64, 4, 42);
  EXPECT_FALSE(keyCalibrationScale(
      tensor::random::normal({1, 1, 31, 64}, Dtype::Float32, 0, 1, tensor::random::key(1)),
      *codec));
  // Isotropic keys: every rotated coordinate spreads alike.
  EXPECT_FALSE(keyCalibrationScale(
      tensor::random::normal({1, 4, 2048, 64}, Dtype::Float32, 0, 1, tensor::random::key(2)),
      *codec));
  // Keys along the first rotated axis with random sign plus small noise: that coordinate
  // dominates (clipped to 4), the others are tiny (clipped to 0.25).
  const Array signs = tensor::where(
      tensor::greater(
          tensor::random::uniform({1, 1, 64, 1}, Dtype::Float32, tensor::random::key(3)),
          Array(0.5f)),
      Array(1.0f), Array(-1.0f));
  const Array axis =
      tensor::reshape(tensor::slice(codec->rotation, {0, 0}, {1, 64}), {1, 1, 1, 64});
  const Array keys = signs * axis + tensor::random::normal({1, 1, 64, 64}, Dtype::Float32, 0, 1e-3f,
                                                           tensor::random::key(4));
  const auto scale = keyCalibrationScale(keys, *codec);
  ASSERT_TRUE(scale);
  const auto s = floats(*scale);
  EXPECT_FLOAT_EQ(s[0], 4.0f);
  for (int d = 1; d < 64; ++d) EXPECT_FLOAT_EQ(s[d], 0.25f);
}

TEST(TurboQuantCodec, FlashRowsOverrideParsing) {
  const std::pair<const char*, std::optional<int>> cases[] = {{"4", 4},
                                                              {"+4", 4},
                                                              {"1", 1},
                                                              {"64", 64},
                                                              {"3", std::nullopt},
                                                              {"0", std::nullopt},
                                                              {"-2", std::nullopt},
                                                              {"", std::nullopt},
                                                              {"four", std::nullopt},
                                                              {"4x", std::nullopt},
                                                              {nullptr, std::nullopt}};
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parseTurboFlashNR0(text), want) << (text ? text : "null");
}

// The encode kernels agree bit for bit with a numpy model of the same float32 operations.
TEST(TurboQuantEncode, MatchesTheNumpyModelExactly) {
  struct Case {
    const char* mode;
    int bits, dim;
  };
  for (const auto& k : {Case{"wht", 3, 128}, Case{"wht", 2, 32}, Case{"dense", 3, 80},
                        Case{"dense", 4, 96}, Case{"scaled", 4, 64}}) {
    SCOPED_TRACE(std::string(k.mode) + " " + std::to_string(k.bits) + " " + std::to_string(k.dim));
    const int rows = 9;
    ScratchDir dir;
    const auto codec = sharedMSECodec(k.dim, k.bits, 42);
    Array input = pattern({rows, k.dim}, k.bits + 0.1 * k.dim);
    input = tensor::concatenate({input, tensor::zeros({1, k.dim})}, 0);  // a zero row too
    std::pair<Array, Array> got;
    const std::string mode = k.mode;
    writeArray(dir.path / "boundaries.f32", codec->boundaries);
    writeArray(dir.path / "codebook.f32", codec->codebook);
    if (mode == "scaled") {
      auto [rot, norms] = codec->normalizeAndRotate(input);
      Array scale = tensor::clip(pattern({k.dim}, 2.0) + Array(1.2f), Array(0.25f), Array(4.0f));
      input = rot;
      writeArray(dir.path / "scale.f32", scale);
      writeArray(dir.path / "norms_in.f32", norms);
      got = turboQuantizePackScaled(rot, norms, scale, codec->boundaries, codec->codebook, k.bits,
                                    k.dim);
    } else {
      ASSERT_EQ(codec->useWHT, mode == "wht");
      if (codec->whtSigns) writeArray(dir.path / "signs.f32", *codec->whtSigns);
      writeArray(dir.path / "rotation.f32", codec->rotation);
      got = turboFusedEncode(input, *codec, k.dim);
    }
    writeArray(dir.path / "input.f32", input);
    runReference("encode " + dir.path.string() + " " + mode + " " + std::to_string(k.bits) + " " +
                 std::to_string(k.dim) + " " + std::to_string(rows + 1));
    ASSERT_EQ(got.first.shape(), (tensor::Shape{rows + 1, turboPackedWidth(k.bits, k.dim)}));
    EXPECT_EQ(tensor::contiguous(got.first).to_vector<std::uint32_t>(),
              readRaw<std::uint32_t>(dir.path / "packed.u32"));
    EXPECT_EQ(floats(got.second), readRaw<float>(dir.path / "norms.f32"));
    EXPECT_EQ(floats(got.second).back(), 0.0f);  // the zero row
  }
}

TEST(TurboQuantEncode, DecodingRestoresTheInput) {
  for (int dim : {128, 80}) {
    const auto codec = sharedMSECodec(dim, 4, 42);
    const Array x = pattern({16, dim}, 0.7);
    auto [packed, norms] = turboFusedEncode(x, *codec, dim);
    const auto words = tensor::contiguous(packed).to_vector<std::uint32_t>();
    const auto cb = floats(codec->codebook), n = floats(norms);
    const int W = turboPackedWidth(4, dim);
    std::vector<float> rotated(16 * dim);
    for (int r = 0; r < 16; ++r)
      for (int d = 0; d < dim; ++d)
        rotated[r * dim + d] = cb[turboUnpackIndex(words.data() + r * W, d, 4)] * n[r];
    const auto decoded = floats(tensor::matmul(Array(rotated, {16, dim}), codec->rotation));
    const auto xs = floats(x);
    double err = 0, ref = 0;
    for (std::size_t i = 0; i < xs.size(); ++i)
      err += (decoded[i] - xs[i]) * (decoded[i] - xs[i]), ref += xs[i] * xs[i];
    EXPECT_LT(std::sqrt(err / ref), 0.15) << dim;  // 4-bit codes: about 10 % relative error
    if (dim == 80) {  // the dense kernel corrects the norm: lengths are restored
      for (int r = 0; r < 16; ++r) {
        double a = 0, b = 0;
        for (int d = 0; d < dim; ++d)
          a += decoded[r * dim + d] * decoded[r * dim + d], b += xs[r * dim + d] * xs[r * dim + d];
        EXPECT_NEAR(std::sqrt(a), std::sqrt(b), 1e-4 * std::sqrt(b));
      }
    }
  }
}

TEST(TurboQuantKernels, OneCachedKernelPerKeyAcrossThreads) {
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const TurboKernel>> got(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      got[i] = turboKernel(TurboKernelTable::score, "test_7_7", [&] {
        ++builds;
        return TurboKernel{"turbo_score_test_7_7", {{"Bits", 7}}};
      });
    });
  for (auto& t : threads) t.join();
  const auto keys = turboKernelKeys(TurboKernelTable::score);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "test_7_7"), 1);
  const auto stored =
      turboKernel(TurboKernelTable::score, "test_7_7", [] { return TurboKernel{}; });
  EXPECT_EQ(stored->name, "turbo_score_test_7_7");
  EXPECT_EQ(stored->value("Bits"), 7);
  EXPECT_GE(builds.load(), 1);
  // The score and value dictionaries are separate although their keys look alike.
  EXPECT_TRUE(std::find(keys.begin(), keys.end(), "test_7_7") != keys.end());
  const auto valueKeys = turboKernelKeys(TurboKernelTable::value);
  EXPECT_TRUE(std::find(valueKeys.begin(), valueKeys.end(), "test_7_7") == valueKeys.end());
}

}  // namespace
}  // namespace corvane
