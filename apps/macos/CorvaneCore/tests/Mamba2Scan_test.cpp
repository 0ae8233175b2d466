#include "CorvaneCore/LanguageModel/Mamba2Scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::testing::max_abs_diff;
using tensor::testing::run_oracle;
using Path = Mamba2Scan::Path;

struct Inputs {
  Array x, aLog, b, c, d, dt, dtBias, state;
};

Inputs inputs(int B, int L, int H, int P, int G, int S) {
  using tensor::testing::test_array;
  return {test_array({B, L, H, P}, 1), test_array({H}, 2) * Array(0.5f),
          test_array({B, L, G, S}, 3), test_array({B, L, G, S}, 4),
          test_array({H}, 5),          test_array({B, L, H}, 6) * Array(2.0f),
          test_array({H}, 7),          test_array({B, H, P, S}, 8)};
}

std::map<std::string, Array> oracle(const Inputs& in, float tmin, float tmax, bool withState) {
  std::map<std::string, Array> named{{"x", in.x},   {"a_log", in.aLog}, {"b", in.b},
                                     {"c", in.c},   {"d", in.d},        {"dt", in.dt},
                                     {"dt_bias", in.dtBias}};
  if (withState) named.emplace("state", in.state);
  return run_oracle(named,
                    "exec(open('" + std::string(KESTRO_TEST_DATA_DIR) + "/lm_reference.py').read())\n"
                    "y, h = mamba2_scan(x, a_log, b, c, d, dt, dt_bias, " +
                        std::string(withState ? "state" : "None") + ", " + std::to_string(tmin) + ", " +
                        (std::isfinite(tmax) ? std::to_string(tmax) : "float('inf')") + ")\n",
                    {"y", "h"});
}

TEST(Mamba2Scan, KernelAndFallbackMatchTheStepwiseRecurrence) {
  struct Case { int B, L, H, P, G, S; float tmin, tmax; bool withState; };
  const float inf = std::numeric_limits<float>::infinity();
  // S = 16 leaves most of a 32-wide state split empty; 8 heads over 2 groups map 0-3 and 4-7.
  for (const Case& k : std::vector<Case>{{2, 5, 8, 3, 2, 16, 0.0f, inf, false},
                                         {1, 4, 4, 2, 4, 40, 0.001f, 0.1f, true},
                                         {1, 1, 2, 2, 1, 8, 0.0f, 0.5f, true}}) {
    Inputs in = inputs(k.B, k.L, k.H, k.P, k.G, k.S);
    auto ref = oracle(in, k.tmin, k.tmax, k.withState);
    ASSERT_EQ(ref.size(), 2u);
    for (Path path : {Path::kernel, Path::fallback}) {
      auto [y, state] = Mamba2Scan::run(in.x, in.aLog, in.b, in.c, in.d, in.dt, in.dtBias,
                                        k.withState ? std::optional<Array>(in.state) : std::nullopt,
                                        k.tmin, k.tmax, path);
      EXPECT_EQ(y.shape(), in.x.shape());
      EXPECT_EQ(state.dtype(), tensor::float32);
      EXPECT_LT(max_abs_diff(y, ref.at("y")), 1e-4) << k.S << " " << int(path);
      EXPECT_LT(max_abs_diff(state, ref.at("h")), 1e-4) << k.S << " " << int(path);
    }
  }
}

TEST(Mamba2Scan, StepByStepEqualsOneChunk) {
  Inputs in = inputs(1, 6, 4, 2, 2, 8);
  auto [whole, wholeState] = Mamba2Scan::run(in.x, in.aLog, in.b, in.c, in.d, in.dt, in.dtBias,
                                             std::nullopt, 0.0f, std::numeric_limits<float>::infinity());
  std::optional<Array> state;
  for (int t = 0; t < 6; ++t) {
    auto at = [&](const Array& a) {
      tensor::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
      lo[1] = t;
      hi[1] = t + 1;
      return tensor::slice(a, lo, hi);
    };
    auto [y, next] = Mamba2Scan::run(at(in.x), in.aLog, at(in.b), at(in.c), in.d, at(in.dt), in.dtBias,
                                     state, 0.0f, std::numeric_limits<float>::infinity());
    EXPECT_LT(max_abs_diff(y, at(whole)), 1e-5) << t;
    state = next;
  }
  EXPECT_LT(max_abs_diff(*state, wholeState), 1e-5);
}

}  // namespace
}  // namespace corvane
