#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <hwy/targets.h>

#include "Tensor/FFT.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

// float32 transforms of unit-scale data: the error grows with log n; relative to the largest
// output magnitude this bound holds for every length used here.
constexpr double kRelativeTolerance = 2e-6;

double peak(const Array& a) {
  return std::max(1.0, static_cast<double>(max(abs(a)).item<float>()));
}

struct SpectrumCase {
  std::string op;
  Shape shape;
  int n;     // 0: default
  int axis;
};

TEST(FFT, MatchesNumpyForAnyLength) {
  const std::vector<SpectrumCase> cases = {
      {"fft", {2, 400}, 0, -1},   {"fft", {512}, 0, -1},      {"fft", {960}, 0, 0},
      {"fft", {1920}, 0, -1},     {"fft", {3, 7}, 0, -1},     {"fft", {1}, 0, -1},
      {"fft", {7, 3}, 0, 0},      {"fft", {10}, 16, -1},      {"fft", {10}, 6, -1},
      {"ifft", {2, 400}, 0, -1},  {"ifft", {960}, 0, -1},     {"ifft", {7}, 0, -1},
      {"ifft", {5, 4}, 9, 0},     {"rfft", {2, 400}, 0, -1},  {"rfft", {1920}, 0, -1},
      {"rfft", {7}, 0, -1},       {"rfft", {1}, 0, -1},       {"rfft", {6, 5}, 0, 0},
      {"rfft", {12}, 20, -1},     {"rfft", {12}, 9, -1},      {"irfft", {201}, 0, -1},
      {"irfft", {2, 481}, 0, -1}, {"irfft", {4}, 7, -1},      {"irfft", {961}, 1920, -1},
      {"irfft", {5, 3}, 0, 0},    {"irfft", {9}, 6, -1},      {"irfft", {3}, 30, -1},
      // Many rows, so that they are batched, split across threads and end in a short batch;
      // lengths covering every butterfly (2, 3, 4, 5, other primes) and the fallbacks (prime
      // factors beyond the butterflies, very long rows).
      {"rfft", {37, 400}, 0, -1}, {"irfft", {37, 201}, 400, -1}, {"fft", {19, 60}, 0, -1},
      {"ifft", {17, 200}, 0, -1}, {"fft", {33, 77}, 0, -1},      {"rfft", {21, 122}, 0, -1},
      {"irfft", {9, 62}, 122, -1}, {"rfft", {5, 134}, 0, -1},    {"irfft", {5, 68}, 134, -1},
      {"fft", {3, 127}, 0, -1},   {"rfft", {11, 127}, 0, -1},    {"rfft", {2, 20000}, 0, -1},
      {"fft", {40, 3, 2}, 0, 0},  {"irfft", {6, 33}, 0, 0},
  };
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string k = std::to_string(i);
    Array re = test_array(c.shape, 200 + static_cast<uint32_t>(i));
    Array x = re;
    if (c.op != "rfft") {
      Array im = test_array(c.shape, 300 + static_cast<uint32_t>(i));
      x = astype(re, Dtype::Complex64) + astype(im, Dtype::Complex64) * Array(complex64_t(0.0f, 1.0f));
    }
    in["x" + k] = x;
    script += "r" + k + " = np.fft." + c.op + "(x" + k + ".astype(np.complex128 if x" + k +
              ".dtype.kind == 'c' else np.float64), " + (c.n ? std::to_string(c.n) : "None") +
              ", " + std::to_string(c.axis) + ")\n";
    outs.push_back("r" + k);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), cases.size());
  // Every vector target this machine runs (the kernels differ per target, e.g. in the
  // transposes), not only the best one.
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
  hwy::SetSupportedTargetsForTest(target);
  SCOPED_TRACE(hwy::TargetName(target));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string k = std::to_string(i);
    const Array& x = in.at("x" + k);
    std::optional<int> n = c.n ? std::optional<int>(c.n) : std::nullopt;
    Array got = c.op == "fft"    ? fft::fft(x, n, c.axis)
                : c.op == "ifft" ? fft::ifft(x, n, c.axis)
                : c.op == "rfft" ? fft::rfft(x, n, c.axis)
                                 : fft::irfft(x, n, c.axis);
    const Array& want = ref.at("r" + k);
    EXPECT_EQ(got.dtype(), c.op == "irfft" ? Dtype::Float32 : Dtype::Complex64) << c.op << k;
    const double err = max_abs_diff(got, astype(want, got.dtype()));
    EXPECT_LT(err / peak(want), kRelativeTolerance) << c.op << " case " << k;
  }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Lengths with a large prime factor: the error relative to the spectrum's RMS stays at a few
// float32 epsilons whatever the factor (a generic butterfly's grows with it, to ~100 ε at 8191).
TEST(FFT, LargePrimeFactorsStayAccurate) {
  struct SpectrumCase {
    std::string op;
    int rows, n;
  };
  const SpectrumCase cases[] = {
      {"fft", 3, 1021},  {"fft", 2, 2042},   {"fft", 1, 4093},  {"fft", 1, 8191},
      {"ifft", 2, 1021}, {"ifft", 1, 8191},  {"rfft", 2, 2042}, {"rfft", 2, 3063},
      {"rfft", 1, 16382}, {"irfft", 2, 2042}, {"irfft", 1, 1021}, {"fft", 4, 67},
      {"fft", 4, 13},    {"fft", 2, 960},    // the butterflies, for comparison
  };
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string k = std::to_string(i);
    const int len = c.op == "irfft" ? c.n / 2 + 1 : c.n;
    Array x = test_array({c.rows, len}, 500 + static_cast<uint32_t>(i));
    if (c.op != "rfft") {
      x = astype(x, Dtype::Complex64) +
          astype(test_array({c.rows, len}, 600 + static_cast<uint32_t>(i)), Dtype::Complex64) *
              Array(complex64_t(0.0f, 1.0f));
    }
    in["x" + k] = x;
    script += "r" + k + " = np.fft." + c.op + "(x" + k + ".astype(np.complex128 if x" + k +
              ".dtype.kind == 'c' else np.float64), " + std::to_string(c.n) + ")\n" +
              "re" + k + " = r" + k + ".real.copy()\nim" + k + " = np.imag(r" + k + ").copy()\n";
    outs.push_back("re" + k);
    outs.push_back("im" + k);
  }
  // Real and imaginary parts in float64, so that the reference adds no rounding of its own.
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), 2 * std::size(cases));
  const double eps = std::numeric_limits<float>::epsilon();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Array& x = in.at("x" + std::to_string(i));
    Array got = c.op == "fft"    ? fft::fft(x)
                : c.op == "ifft" ? fft::ifft(x)
                : c.op == "rfft" ? fft::rfft(x)
                                 : fft::irfft(x, c.n);
    const Array& re = ref.at("re" + std::to_string(i));
    const Array& im = ref.at("im" + std::to_string(i));
    const double rms = std::sqrt(mean(add(square(re), square(im))).item<double>());
    const double err = std::max(max_abs_diff(real(got), re),
                                got.dtype() == Dtype::Complex64 ? max_abs_diff(imag(got), im) : 0.0);
    EXPECT_LT(err / rms, 3 * eps) << c.op << " " << c.n;
    RecordProperty(c.op + "_" + std::to_string(c.n) + "_eps", std::to_string(err / rms / eps));
  }
  // The DC bin of a constant signal is the sum of its samples.
  for (int n : {1021, 4093, 8191}) {
    const float dc = real(fft::fft(astype(ones({n}), Dtype::Complex64))[0]).item<float>();
    EXPECT_LT(std::abs(dc - static_cast<float>(n)) / n, 2 * eps) << n;
  }
}

TEST(FFT, RoundTripsAndNonContiguousInput) {
  Array x = test_array({6, 960}, 9);
  Array back = fft::irfft(fft::rfft(x), 960);
  EXPECT_LT(max_abs_diff(back, x), 1e-5);
  // Odd length: the default n would be even, so n must be passed.
  Array y = test_array({7}, 10);
  EXPECT_LT(max_abs_diff(fft::irfft(fft::rfft(y), 7), y), 1e-6);
  Array z = astype(test_array({3, 400}, 11), Dtype::Complex64);
  EXPECT_LT(max_abs_diff(fft::ifft(fft::fft(z)), z), 1e-5);
  // A transposed view transforms like its contiguous copy.
  Array t = transpose(test_array({400, 3}, 12));
  EXPECT_LT(max_abs_diff(fft::rfft(t), fft::rfft(contiguous(t))), 0.0 + 1e-7);
  // A unit impulse has a flat spectrum.
  Array imp = zeros({8});
  imp = slice_update(imp, Array({1.0f}), {0}, {1});
  EXPECT_LT(max_abs_diff(fft::rfft(imp), astype(ones({5}), Dtype::Complex64)), 1e-7);
}

TEST(FFT, RejectsBadSizes) {
  auto msg = [](auto f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(msg([] { fft::rfft(zeros({8}), 0); }).rfind("[fftn] Invalid FFT output size requested", 0), 0u);
  EXPECT_EQ(msg([] { fft::irfft(astype(zeros({1}), Dtype::Complex64)); }).rfind("[fftn]", 0), 0u);
  EXPECT_NE(msg([] { fft::fft(zeros({8}), std::nullopt, 1); }), "no error");
  EXPECT_NE(msg([] { fft::fft(Array(1.0f)); }), "no error");
}

}  // namespace
}  // namespace tensor
