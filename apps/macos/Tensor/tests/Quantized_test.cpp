#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "Tensor/Linalg.h"
#include "Tensor/Quantized.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

// Round-trip bounds, in units of the group's |scale| (affine) or of the group's largest
// magnitude (fp modes). Affine rounds to half a step, but the snapped scale can push the far
// extreme one step past the range, where it is clamped.
constexpr double kAffineRoundTripSteps = 1.0;
// FP4 keeps 1 mantissa bit: relative error up to 1/6 of amax after saturation at 6.
constexpr double kMxfp4RoundTripOfMax = 0.25;
constexpr double kNvfp4RoundTripOfMax = 0.25;
// E4M3 keeps 3 mantissa bits: half an ulp is 1/16 relative.
constexpr double kMxfp8RoundTripOfMax = 1.0 / 16;

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

std::vector<uint32_t> words_of(const Array& a) { return a.to_vector<uint32_t>(); }

TEST(Quantize, AffineFourBitVector) {
  Array w = Array({2.75f, -1.f, 2.625f, 2.375f, 2.125f, 0.f, 1.f, -0.5f, 0.25f, 1.5f, -0.75f,
                   2.f, 0.5f, -0.25f, 1.25f, 0.75f, 2.5f, -1.f, 0.125f, 1.875f, -0.875f, 0.375f,
                   1.625f, 2.25f, -0.125f, 0.625f, 1.125f, -0.625f, 0.875f, 1.75f, -0.375f, 0.f},
                  {1, 32});
  auto q = quantize(w, 32, 4);
  EXPECT_EQ(bits_of(q.scales.item<float>()), 0xBE800000u);
  EXPECT_EQ(bits_of(q.biases->item<float>()), 0x40300000u);
  EXPECT_EQ(words_of(q.wq), (std::vector<uint32_t>{0xD7B220F0, 0x86C93E5A, 0x24AE4AF1, 0xBC48E68C}));
  Array d = dequantize(q.wq, q.scales, q.biases, 32, 4);
  EXPECT_EQ(d.to_vector<float>(),
            (std::vector<float>{2.75f, -1.f, 2.75f, 2.25f, 2.25f, 0.f, 1.f, -0.5f, 0.25f, 1.5f,
                                -0.75f, 2.f, 0.5f, -0.25f, 1.25f, 0.75f, 2.5f, -1.f, 0.25f, 1.75f,
                                -0.75f, 0.25f, 1.75f, 2.25f, -0.25f, 0.75f, 1.25f, -0.75f, 0.75f,
                                1.75f, -0.25f, 0.f}));
}

TEST(Quantize, AffineThreeBitVectorStraddlesWords) {
  Array w = Array({-3.5f, 1.75f, 0.f, -1.4f, 0.7f, -2.1f, 1.4f, -0.35f, 0.35f, -2.8f, 1.05f,
                   -0.7f, 0.2f, -3.f, 1.6f, -1.f, 0.9f, -2.5f, 1.2f, -0.1f, 0.5f, -1.75f, 1.7f,
                   -3.2f, 0.05f, -0.6f, 1.3f, -2.2f, 0.8f, -1.2f, 1.f, -2.9f},
                  {1, 32});
  auto q = quantize(w, 32, 3);
  EXPECT_EQ(bits_of(q.scales.item<float>()), 0x3F333333u);
  EXPECT_EQ(bits_of(q.biases->item<float>()), 0xC0600000u);
  EXPECT_EQ(words_of(q.wq), (std::vector<uint32_t>{0xCE9D6778, 0x6BCE9CD9, 0x39E5E51D}));
  const std::vector<int> qs = {0, 7, 5, 3, 6, 2, 7, 4, 6, 1, 7, 4, 5, 1, 7, 4,
                               6, 1, 7, 5, 6, 2, 7, 0, 5, 4, 7, 2, 6, 3, 6, 1};
  auto d = dequantize(q.wq, q.scales, q.biases, 32, 3).to_vector<float>();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(d[i], static_cast<float>(qs[i]) * 0.7f - 3.5f) << i;
}

TEST(Quantize, ConstantGroupsKeepTheirValue) {
  for (float c : {0.5f, 0.0f}) {
    auto q = quantize(full({1, 32}, Array(c)), 32, 4);
    EXPECT_EQ(bits_of(q.scales.item<float>()), 0xB3D6BF95u) << c;
    EXPECT_EQ(q.biases->item<float>(), c);
    EXPECT_EQ(words_of(q.wq), std::vector<uint32_t>(4, 0u));
    EXPECT_TRUE(array_equal(dequantize(q.wq, q.scales, q.biases, 32, 4), full({1, 32}, Array(c))));
  }
}

TEST(Quantize, UnpacksTheBitstreamOfEveryWidth) {
  // Packed words of q_j = j mod 2^b for 32 elements; scale 1 and bias 0 expose q.
  const std::vector<std::pair<int, std::vector<uint32_t>>> cases = {
      {2, {0xE4E4E4E4, 0xE4E4E4E4}},
      {3, {0x88FAC688, 0xC688FAC6, 0xFAC688FA}},
      {4, {0x76543210, 0xFEDCBA98, 0x76543210, 0xFEDCBA98}},
      {5, {0x8A418820, 0xC5A92839, 0xCA307B9A, 0x38BDAB49, 0xFFBBCDEB}},
      {6, {0x440C2040, 0xA2481C61, 0x3CE34C2C, 0x544D2450, 0xA6585D65, 0x7DE75C6D}},
      {8, {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C, 0x13121110, 0x17161514, 0x1B1A1918,
           0x1F1E1D1C}},
  };
  for (const auto& [b, words] : cases) {
    Array wq = Array(words, {1, static_cast<int>(words.size())});
    auto d = dequantize(wq, ones({1, 1}), zeros({1, 1}), 32, b).to_vector<float>();
    for (int j = 0; j < 32; ++j) EXPECT_EQ(d[j], static_cast<float>(j % (1 << b))) << b << " " << j;
    // dequantize takes any positive group size; groups of 4 split words for every width.
    auto d4 = dequantize(wq, full({1, 8}, Array(2.0f)), full({1, 8}, Array(1.0f)), 4, b).to_vector<float>();
    for (int j = 0; j < 32; ++j) EXPECT_EQ(d4[j], 2.0f * static_cast<float>(j % (1 << b)) + 1.0f) << b << " " << j;
  }
}

// A numpy restatement of the affine algorithm (float32 arithmetic, half-even rint, LSB-first
// bitstream) for every width and group size; quantize must agree bit for bit.
const char* kNumpyAffine = R"(
def affine(w, g, b):
    n = np.float32(2**b - 1)
    R, K = w.shape
    wg = w.reshape(R, K // g, g).astype(np.float32)
    mx = wg.max(-1); mn = wg.min(-1)
    s = np.maximum((mx - mn) / n, np.float32(1e-7)).astype(np.float32)
    neg = ~(np.abs(mn) > np.abs(mx))
    edge = np.where(neg, mx, mn).astype(np.float32)
    s = np.where(neg, -s, s).astype(np.float32)
    q0 = np.rint(edge / s)
    nz = q0 != 0
    s = np.where(nz, edge / np.where(nz, q0, 1), s).astype(np.float32)
    bias = np.where(nz, edge, 0).astype(np.float32)
    q = np.clip(np.rint((wg - bias[..., None]) / s[..., None]), 0, n).astype(np.uint64).reshape(R, K)
    bits = ((q[:, :, None] >> np.arange(b, dtype=np.uint64)) & 1).astype(np.uint8).reshape(R, -1)
    words = np.packbits(bits, axis=1, bitorder='little').view(np.uint32)
    return words, s, bias
)";

TEST(Quantize, AffineMatchesNumpyForEveryWidthAndGroup) {
  const int bits_list[] = {2, 3, 4, 5, 6, 8};
  const int groups[] = {32, 64, 128};
  Array w = test_array({3, 256}, 7);
  // Skewed rows so both signs of the scale occur.
  w = w + Array({0.4f, -0.4f, 0.0f}, {3, 1});
  std::string script = kNumpyAffine;
  std::vector<std::string> outs;
  for (int b : bits_list) {
    for (int g : groups) {
      const std::string k = std::to_string(b) + "_" + std::to_string(g);
      script += "wq" + k + ", s" + k + ", b" + k + " = affine(w, " + std::to_string(g) + ", " +
                std::to_string(b) + ")\n";
      outs.insert(outs.end(), {"wq" + k, "s" + k, "b" + k});
    }
  }
  auto ref = run_oracle({{"w", w}}, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (int b : bits_list) {
    for (int g : groups) {
      const std::string k = std::to_string(b) + "_" + std::to_string(g);
      auto q = quantize(w, g, b);
      EXPECT_EQ(q.wq.shape(), (Shape{3, 256 * b / 32})) << k;
      EXPECT_EQ(q.scales.shape(), (Shape{3, 256 / g})) << k;
      EXPECT_TRUE(array_equal(q.wq, ref.at("wq" + k))) << k;
      EXPECT_TRUE(array_equal(q.scales, ref.at("s" + k))) << k;
      EXPECT_TRUE(array_equal(*q.biases, ref.at("b" + k))) << k;
      // Round trip within the named bound of each group's step.
      Array d = dequantize(q.wq, q.scales, q.biases, g, b);
      auto dv = d.to_vector<float>(), wv = w.to_vector<float>();
      auto sv = q.scales.to_vector<float>();
      for (size_t i = 0; i < dv.size(); ++i) {
        const float step = std::fabs(sv[(i / 256) * (256 / g) + (i % 256) / g]);
        ASSERT_LE(std::fabs(dv[i] - wv[i]), kAffineRoundTripSteps * step + 1e-6) << k << " " << i;
      }
    }
  }
}

TEST(Quantize, HalfInputsUseUnroundedScaleForCodes) {
  // Codes come from the float32 scale and bias; only the stored values are rounded.
  Array w = astype(test_array({2, 64}, 11), Dtype::BFloat16);
  auto ref = run_oracle({{"w", astype(w, Dtype::Float32)}}, std::string(kNumpyAffine) +
                        "wq, s, b = affine(w, 64, 4)\n", {"wq", "s", "b"});
  ASSERT_EQ(ref.size(), 3u);
  auto q = quantize(w, 64, 4);
  EXPECT_EQ(q.scales.dtype(), Dtype::BFloat16);
  EXPECT_TRUE(array_equal(q.wq, ref.at("wq")));
  EXPECT_TRUE(array_equal(q.scales, astype(ref.at("s"), Dtype::BFloat16)));
  EXPECT_TRUE(array_equal(*q.biases, astype(ref.at("b"), Dtype::BFloat16)));
  EXPECT_EQ(dequantize(q.wq, q.scales, q.biases, 64, 4).dtype(), Dtype::BFloat16);
}

TEST(Fp8, E4M3Vectors) {
  const std::pair<float, uint8_t> enc[] = {
      {0.3f, 0x2A}, {1.0625f, 0x38}, {1.1875f, 0x3A}, {-2.5f, 0xC2}, {std::ldexp(1.f, -9), 0x01},
      {std::ldexp(1.f, -10), 0x00}, {0.003f, 0x02}, {460.f, 0x7E}, {470.f, 0x7E}, {1e6f, 0x7E},
      {std::nanf(""), 0x7E}, {448.f, 0x7E}, {-1e6f, 0xFE}, {0.015625f, 0x08}};
  for (auto [v, code] : enc) EXPECT_EQ(to_fp8_e4m3(v), code) << v;
  const std::pair<uint8_t, float> dec[] = {{0x07, 0.013671875f}, {0x08, 0.015625f}, {0x3F, 1.875f},
                                           {0x7F, 480.f},        {0xFF, -480.f}};
  for (auto [code, v] : dec) EXPECT_EQ(from_fp8_e4m3(code), v) << int(code);
  EXPECT_TRUE(std::signbit(from_fp8_e4m3(0x80)));
  EXPECT_EQ(from_fp8_e4m3(0x80), 0.0f);
  // Every finite code survives a round trip.
  for (int c = 0; c < 256; ++c) {
    if ((c & 0x7F) == 0x7F) continue;
    EXPECT_EQ(to_fp8_e4m3(from_fp8_e4m3(static_cast<uint8_t>(c))), c == 0x80 ? 0x80 : c) << c;
  }
}

TEST(Quantize, Mxfp4Vector) {
  Array w = Array({1.5f, 0.375f, -0.05f, 0.875f, 1.75f, 2.5f, 3.f, -3.f, 1.2f, -0.15f, 0.25f,
                   0.5f, -1.f, 2.f, -2.5f, 0.f, 0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.7f, 0.8f, 0.9f,
                   -0.6f, -0.7f, -0.8f, -0.9f, 1.1f, 1.3f, -1.4f, 2.9f},
                  {1, 32});
  auto q = quantize(w, std::nullopt, std::nullopt, QuantizationMode::Mxfp4);
  EXPECT_FALSE(q.biases.has_value());
  EXPECT_EQ(q.scales.dtype(), Dtype::UInt8);
  EXPECT_EQ(q.scales.item<int>(), 0x7E);
  EXPECT_EQ(words_of(q.wq), (std::vector<uint32_t>{0xF7653015, 0x0E6C2194, 0x43322110, 0x7D54CBBA}));
  Array d = dequantize(q.wq, q.scales, std::nullopt, std::nullopt, std::nullopt,
                       QuantizationMode::Mxfp4);
  EXPECT_EQ(d.dtype(), Dtype::BFloat16);
  EXPECT_EQ(d.to_vector<float>()[0], 1.5f);
  EXPECT_EQ(d.to_vector<float>()[2], 0.0f);
  EXPECT_FALSE(std::signbit(d.to_vector<float>()[2]));  // -0.05 became +0
}

TEST(Quantize, Nvfp4VectorAndGlobalScale) {
  Array w = Array({3.3f, -0.2f, 0.28f, 0.84f, -1.4f, 2.f, -3.3f, 0.f, 1.f, 1.7f, -0.6f, 2.53f,
                   0.1f, -2.2f, 0.5f, -0.9f},
                  {1, 16});
  auto q = quantize(w, std::nullopt, std::nullopt, QuantizationMode::Nvfp4);
  EXPECT_EQ(q.scales.item<int>(), 0x31);
  EXPECT_EQ(words_of(q.wq), (std::vector<uint32_t>{0x0F6C3197, 0xB2E06A54}));
  Array d = dequantize(q.wq, q.scales, std::nullopt, 16, 4, QuantizationMode::Nvfp4,
                       std::nullopt, Dtype::Float32);
  EXPECT_EQ(d.to_vector<float>()[0], 6.0f * 0.5625f);

  // With a global scale g the stored scale is E4M3(s·2688/g) and decoding multiplies by g/2688.
  const float g = 4.0f;
  auto qg = quantize(w, 16, 4, QuantizationMode::Nvfp4, Array(g));
  EXPECT_EQ(qg.scales.item<int>(), to_fp8_e4m3(0.55f * 2688.0f / g));
  Array dg = dequantize(qg.wq, qg.scales, std::nullopt, 16, 4, QuantizationMode::Nvfp4, Array(g),
                        Dtype::Float32);
  EXPECT_LT(max_abs_diff(dg, w), kNvfp4RoundTripOfMax * 3.3);
  // An all-zero group gives 0/0 elements, which become code 0.
  auto qz = quantize(zeros({1, 16}), 16, 4, QuantizationMode::Nvfp4);
  EXPECT_EQ(words_of(qz.wq), (std::vector<uint32_t>{0, 0}));
}

// Independent fp references: the nearest FP4 entry by table search (first minimum), and E4M3 by
// searching all finite codes (ties to the even code).
const char* kNumpyFp = R"(
fp4 = np.array([0, .5, 1, 1.5, 2, 3, 4, 6, -0., -.5, -1, -1.5, -2, -3, -4, -6], np.float32)
def e4m3_values():
    c = np.arange(256)
    e = (c >> 3) & 15; m = c & 7
    mag = np.where(e == 0, m / 8.0 * 2.0**-6, 2.0**(e - 7) * (1 + m / 8.0))
    return np.where(c & 128, -mag, mag)
E4 = e4m3_values()
def to_e4m3(v):
    v = np.asarray(v, np.float64).reshape(-1)
    out = np.zeros(v.shape, np.uint8)
    finite = [c for c in range(256) if (c & 127) != 127 and c != 128]
    vals = E4[finite]
    for i, x in enumerate(v):
        if np.isnan(x) or abs(x) >= 448: out[i] = 0x7E | (0x80 if np.signbit(x) else 0); continue
        d = np.abs(vals - x); best = np.flatnonzero(d == d.min())
        cands = [finite[j] for j in best]
        out[i] = min(cands, key=lambda c: (c & 1, c))
    return out
def pack(codes, b):
    R = codes.shape[0]
    bits = ((codes.astype(np.uint64)[:, :, None] >> np.arange(b, dtype=np.uint64)) & 1).astype(np.uint8).reshape(R, -1)
    return np.packbits(bits, axis=1, bitorder='little').view(np.uint32)
def fpq(w, mode, g=None):
    R, K = w.shape
    G = 16 if mode == 'nv' else 32
    wg = w.reshape(R, K // G, G).astype(np.float32)
    M = np.float32(448 if mode == 'mx8' else 6)
    s = (np.abs(wg).max(-1) / M).astype(np.float32)
    if mode == 'nv':
        enc = np.float32(2688 / g) if g else np.float32(1)
        sb = to_e4m3(s * enc).reshape(s.shape)
        v = (wg / E4[sb][..., None].astype(np.float32)) * enc
    else:
        with np.errstate(divide='ignore'):
            e = np.where(s == 0, 0, np.rint(np.log2(np.where(s == 0, 1, s)))).astype(np.int32)
        sb = (e + 127).astype(np.uint8)
        v = wg / np.float32(2.0) ** e[..., None].astype(np.float32)
    v = v.reshape(R, K)
    if mode == 'mx8':
        codes = to_e4m3(v).reshape(R, K); b = 8
    else:
        codes = np.abs(v[..., None] - fp4).argmin(-1); b = 4
    return pack(codes, b), sb
)";

TEST(Quantize, FpModesMatchNumpy) {
  Array w = test_array({2, 64}, 21) * Array(3.0f);
  auto ref = run_oracle({{"w", w}}, std::string(kNumpyFp) +
                        "q4, s4 = fpq(w, 'mx4')\nq8, s8 = fpq(w, 'mx8')\nqn, sn = fpq(w, 'nv')\n"
                        "qg, sg = fpq(w, 'nv', 4.0)\n",
                        {"q4", "s4", "q8", "s8", "qn", "sn", "qg", "sg"});
  ASSERT_EQ(ref.size(), 8u);
  struct Case {
    QuantizationMode mode;
    const char* q;
    const char* s;
    std::optional<Array> g;
    double bound;
  };
  const Case cases[] = {{QuantizationMode::Mxfp4, "q4", "s4", std::nullopt, kMxfp4RoundTripOfMax},
                        {QuantizationMode::Mxfp8, "q8", "s8", std::nullopt, kMxfp8RoundTripOfMax},
                        {QuantizationMode::Nvfp4, "qn", "sn", std::nullopt, kNvfp4RoundTripOfMax},
                        {QuantizationMode::Nvfp4, "qg", "sg", Array(4.0f), kNvfp4RoundTripOfMax}};
  for (const auto& c : cases) {
    auto q = quantize(w, std::nullopt, std::nullopt, c.mode, c.g);
    EXPECT_TRUE(array_equal(q.wq, ref.at(c.q))) << c.q;
    EXPECT_TRUE(array_equal(q.scales, ref.at(c.s))) << c.s;
    Array d = dequantize(q.wq, q.scales, std::nullopt, std::nullopt, std::nullopt, c.mode, c.g,
                         Dtype::Float32);
    EXPECT_LT(max_abs_diff(d, w), c.bound * 3.0 + 1e-6) << c.q;
  }
}

TEST(QuantizedMatmul, EqualsMatmulWithDequantizedWeight) {
  struct Case {
    QuantizationMode mode;
    int group, bits;
  };
  std::vector<Case> cases;
  for (int b : {2, 3, 4, 5, 6, 8}) cases.push_back({QuantizationMode::Affine, 64, b});
  cases.push_back({QuantizationMode::Affine, 32, 3});
  cases.push_back({QuantizationMode::Affine, 128, 5});
  cases.push_back({QuantizationMode::Mxfp4, 32, 4});
  cases.push_back({QuantizationMode::Mxfp8, 32, 8});
  cases.push_back({QuantizationMode::Nvfp4, 16, 4});
  Array x = test_array({2, 3, 128}, 31);
  Array w_nk = test_array({96, 128}, 32);  // transpose = true: [N, K]
  Array w_kn = test_array({128, 256}, 33);  // transpose = false: [K, N], grouped along N
  for (const auto& c : cases) {
    const std::string name = std::string(to_string(c.mode)) + std::to_string(c.bits) + "/" +
                             std::to_string(c.group);
    for (bool transpose : {true, false}) {
      const Array& w = transpose ? w_nk : w_kn;
      auto q = quantize(w, c.group, c.bits, c.mode);
      Array wd = dequantize(q.wq, q.scales, q.biases, c.group, c.bits, c.mode, std::nullopt,
                            Dtype::Float32);
      Array want = matmul(x, transpose ? tensor::transpose(wd) : wd);
      Array got = quantized_matmul(x, q.wq, q.scales, q.biases, transpose, c.group, c.bits, c.mode);
      EXPECT_EQ(got.shape(), (Shape{2, 3, transpose ? 96 : 256})) << name;
      EXPECT_EQ(got.dtype(), Dtype::Float32) << name;
      EXPECT_LT(max_abs_diff(got, want), 1e-4) << name << " transpose " << transpose;
      // A single row takes the decoding path.
      Array x1 = take(reshape(x, {6, 128}), 4, 0);
      Array got1 = quantized_matmul(x1, q.wq, q.scales, q.biases, transpose, c.group, c.bits, c.mode);
      EXPECT_LT(max_abs_diff(got1, matmul(x1, transpose ? tensor::transpose(wd) : wd)), 1e-4)
          << name << " row, transpose " << transpose;
    }
  }
}

TEST(QuantizedMatmul, DecodingRowsForEveryGroupOfTheVectorPath) {
  // The 4- and 8-bit decoding kernel reads one group per vector run, so every group size meets
  // a different vector width; up to three rows and a strided x take the same path.
  // K = 192 gives an odd number of groups of 64 (wide vectors take groups in pairs).
  for (int K : {256, 192}) {
    Array w = test_array({37, K}, 34);
    Array xs = test_array({3, 2 * K}, 35);
    for (int bits : {4, 8}) {
      for (int group : {32, 64, 128}) {
        if (K % group != 0) continue;
        auto q = quantize(w, group, bits);
        Array wd = dequantize(q.wq, q.scales, q.biases, group, bits, QuantizationMode::Affine,
                              std::nullopt, Dtype::Float32);
        for (int rows : {1, 2, 3}) {
          Array x = slice(xs, {0, 0}, {rows, 2 * K}, {1, 2});  // every other column
          Array got = quantized_matmul(x, q.wq, q.scales, q.biases, true, group, bits);
          EXPECT_LT(max_abs_diff(got, matmul(x, transpose(wd))), 1e-4)
              << "K " << K << ", " << bits << " bits, group " << group << ", " << rows << " rows";
        }
      }
    }
  }
}

TEST(QuantizedMatmul, BatchesAndDtypes) {
  // Batched weights broadcast against x's leading axes.
  Array x = test_array({2, 1, 4, 64}, 41);
  Array w = test_array({3, 32, 64}, 42);
  auto q = quantize(w, 64, 4);
  Array got = quantized_matmul(x, q.wq, q.scales, q.biases, true, 64, 4);
  EXPECT_EQ(got.shape(), (Shape{2, 3, 4, 32}));
  Array wd = dequantize(q.wq, q.scales, q.biases, 64, 4);
  EXPECT_LT(max_abs_diff(got, matmul(x, swapaxes(wd, -1, -2))), 1e-4);
  // float16 activations with float32 scales promote to float32; bf16 scales keep x's bf16.
  Array xh = astype(test_array({3, 64}, 43), Dtype::Float16);
  EXPECT_EQ(quantized_matmul(xh, take(q.wq, 0, 0), take(q.scales, 0, 0), take(*q.biases, 0, 0)).dtype(),
            Dtype::Float32);
  auto qb = quantize(astype(take(w, 0, 0), Dtype::BFloat16), 64, 4);
  Array xb = astype(test_array({3, 64}, 44), Dtype::BFloat16);
  Array yb = quantized_matmul(xb, qb.wq, qb.scales, qb.biases);
  EXPECT_EQ(yb.dtype(), Dtype::BFloat16);
  Array ref = matmul(astype(xb, Dtype::Float32),
                     transpose(dequantize(qb.wq, qb.scales, qb.biases, 64, 4, QuantizationMode::Affine,
                                          std::nullopt, Dtype::Float32)));
  EXPECT_LT(max_abs_diff(yb, ref), 0.05);
  // A 1-D x gives a 1-D result.
  EXPECT_EQ(quantized_matmul(test_array({64}, 45), qb.wq, qb.scales, qb.biases).shape(), (Shape{32}));
  // The fp modes keep x's dtype.
  auto qf = quantize(take(w, 0, 0), std::nullopt, std::nullopt, QuantizationMode::Mxfp4);
  EXPECT_EQ(quantized_matmul(xb, qf.wq, qf.scales, std::nullopt, true, std::nullopt, std::nullopt,
                             QuantizationMode::Mxfp4).dtype(),
            Dtype::BFloat16);
}

using testing::error_of;

TEST(Quantize, ValidationMessages) {
  Array w = zeros({4, 64});
  EXPECT_EQ(error_of([] { quantization_mode("fp3"); }), "[quantize] Invalid quantization mode 'fp3'.");
  EXPECT_EQ(quantization_mode("mxfp8"), QuantizationMode::Mxfp8);
  EXPECT_EQ(error_of([] { quantize(zeros({4, 64}, Dtype::Int32)); }),
            "[quantize] Only real floating types can be quantized but w has type int32.");
  EXPECT_EQ(error_of([] { quantize(zeros({64})); }),
            "[quantize] The matrix to be quantized must have at least 2 dimension but it has only 1.");
  EXPECT_EQ(error_of([] { quantize(zeros({4, 48}), 32); }).rfind(
                "[quantize] The last dimension of the matrix needs to be divisible by the "
                "quantization group size 32.", 0),
            0u);
  EXPECT_EQ(error_of([&] { quantize(w, 16, 4); }),
            "[quantize] The requested group size 16 is not supported. The supported group sizes "
            "are 32, 64, and 128.");
  EXPECT_EQ(error_of([&] { quantize(w, 64, 7); }).rfind("[quantize] The requested number of bits 7", 0), 0u);
  EXPECT_EQ(error_of([&] { quantize(w, 32, 4, QuantizationMode::Nvfp4); }),
            "[quantize] nvfp4 quantization requires group size 16 but got 32.");
  EXPECT_EQ(error_of([&] { quantize(w, 32, 8, QuantizationMode::Mxfp4); }),
            "[quantize] mxfp4 quantization requires bits to be 4 but got 8.");
  EXPECT_NE(error_of([&] { quantize(w, 32, 4, QuantizationMode::Mxfp4, Array(1.0f)); }), "no error");
  EXPECT_NE(error_of([&] { quantize(w, 16, 4, QuantizationMode::Nvfp4, Array(1.0, Dtype::Float64)); }).find("float32"),
            std::string::npos);
  EXPECT_NE(error_of([&] { quantize(w, 16, 4, QuantizationMode::Nvfp4, ones({2})); }), "no error");

  auto q = quantize(w, 64, 4);
  EXPECT_EQ(error_of([&] { dequantize(q.wq, q.scales, std::nullopt, 64, 4); }),
            "[dequantize] Biases must be provided for affine quantization.");
  EXPECT_NE(error_of([&] { dequantize(q.wq, q.scales, q.biases, 32, 4); }).find("[dequantize] The shape of the scales"),
            std::string::npos);
  EXPECT_NE(error_of([&] { dequantize(astype(q.wq, Dtype::Int32), q.scales, q.biases, 64, 4); }).find("uint32"),
            std::string::npos);
  EXPECT_NE(error_of([&] { dequantize(q.wq, slice(q.scales, {0, 0}, {2, 1}), q.biases, 64, 4); }).find("does not match"),
            std::string::npos);
  auto f = quantize(w, 16, 4, QuantizationMode::Nvfp4);
  EXPECT_EQ(error_of([&] { quantized_matmul(zeros({1, 64}), f.wq, f.scales, ones({4, 4}), true, 16, 4, QuantizationMode::Nvfp4); }),
            "[quantized_matmul] Biases must be null for quantization mode 'nvfp4'.");
  EXPECT_EQ(error_of([&] { quantized_matmul(zeros({1, 64}), f.wq, astype(f.scales, Dtype::Float32), std::nullopt, true, 16, 4, QuantizationMode::Nvfp4); })
                .rfind("[quantized_matmul] Scale type must be uint8", 0),
            0u);
  EXPECT_EQ(error_of([&] { quantized_matmul(zeros({1, 32}), q.wq, q.scales, q.biases); })
                .rfind("[quantized_matmul] Last dimension of first input with shape (..., 32) does "
                       "not match the expanded quantized matrix (4,64)", 0),
            0u);
}

}  // namespace
}  // namespace tensor
