#include <algorithm>

#include <hwy/targets.h>

#include "Tensor/tests/Fixtures.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::axes_arg;
using testing::json;
using testing::OpFn;

TEST(OpsReduce, MatchesReference) {
  std::map<std::string, OpFn> ops;
#define REDUCE(fn)                                                          \
  ops[#fn] = [](const std::vector<Array>& in, const json& args) {           \
    return fn(in[0], axes_arg(args, in[0]), args.value("keepdims", false)); \
  };
  REDUCE(sum) REDUCE(prod) REDUCE(max) REDUCE(min) REDUCE(mean) REDUCE(all) REDUCE(any)
  REDUCE(logsumexp)
#undef REDUCE
  ops["var"] = [](const std::vector<Array>& in, const json& args) {
    return var(in[0], axes_arg(args, in[0]), args.value("keepdims", false), args.value("ddof", 0));
  };
  ops["std"] = [](const std::vector<Array>& in, const json& args) {
    return std(in[0], axes_arg(args, in[0]), args.value("keepdims", false), args.value("ddof", 0));
  };
  ops["argmax"] = [](const std::vector<Array>& in, const json& args) {
    bool keep = args.value("keepdims", false);
    return args.contains("axis") ? argmax(in[0], args["axis"].get<int>(), keep) : argmax(in[0], keep);
  };
  ops["argmin"] = [](const std::vector<Array>& in, const json& args) {
    bool keep = args.value("keepdims", false);
    return args.contains("axis") ? argmin(in[0], args["axis"].get<int>(), keep) : argmin(in[0], keep);
  };
  ops["softmax"] = [](const std::vector<Array>& in, const json& args) {
    return softmax(in[0], args["axes"].get<std::vector<int>>(), args["precise"].get<bool>());
  };
  ops["cumsum"] = [](const std::vector<Array>& in, const json& args) {
    return cumsum(in[0], args["axis"].get<int>(), args["reverse"].get<bool>(),
                  args["inclusive"].get<bool>());
  };
  ops["sort"] = [](const std::vector<Array>& in, const json& args) {
    return sort(in[0], args["axis"].get<int>());
  };
  ops["argsort"] = [](const std::vector<Array>& in, const json& args) {
    return argsort(in[0], args["axis"].get<int>());
  };
  EXPECT_GT(testing::run_cases(ops), 150);
}

TEST(OpsReduce, OutputTypes) {
  struct Case {
    Array got;
    Dtype want;
  };
  const Case cases[] = {
      {sum(Array({1, 2}, {2}, int8)), int32},      {sum(Array({1, 2}, {2}, uint16)), uint32},
      {sum(Array({1, 2}, {2}, int64)), int64},     {sum(Array({1, 2}, {2}, uint64)), uint64},
      {sum(Array({1, 2}, {2}, float16)), float16}, {mean(Array({1, 2})), float32},
      {mean(Array({1, 2}, {2}, bfloat16)), bfloat16}, {max(Array({1, 2}, {2}, int8)), int8},
      {var(Array({1, 2})), float32},               {argmax(Array({1, 2})), uint32},
      {all(Array({1, 2})), bool_},                 {logsumexp(Array({1, 2})), float32},
      {cumsum(Array({true, true})), int32},        {cumsum(Array({1, 2}, {2}, int8)), int8},
  };
  for (const auto& c : cases) EXPECT_EQ(dtype_name(c.got.dtype()), dtype_name(c.want));
}

TEST(OpsReduce, NonContiguousAndEmpty) {
  Array a = reshape(arange(0.0, 24.0, float32), {2, 3, 4});
  Array t = transpose(a, {2, 0, 1});  // (4, 2, 3), a view
  EXPECT_EQ(sum(t, {1, 2}).to_vector<float>(), (std::vector<float>{60, 66, 72, 78}));
  Array e = zeros({0, 3});
  EXPECT_EQ(sum(e, 0).to_vector<float>(), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(prod(e, 0).to_vector<float>(), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(all(e).item<bool>(), true);
  EXPECT_EQ(any(e).item<bool>(), false);
  EXPECT_EQ(sum(e, 1).shape(), (Shape{0}));
  EXPECT_THROW(max(e, 0), std::invalid_argument);
  EXPECT_THROW(argmax(e, 0), std::invalid_argument);
  EXPECT_THROW(logsumexp(e), std::invalid_argument);
  EXPECT_EQ(softmax(e, 1).shape(), (Shape{0, 3}));
  EXPECT_THROW(sum(a, 3), std::invalid_argument);
  EXPECT_THROW(sum(a, {0, 0}), std::invalid_argument);
  // Long rows reduce across threads.
  EXPECT_EQ(sum(ones({1 << 18}, int32)).item<int>(), 1 << 18);
  EXPECT_EQ(sum(ones({4, 1 << 17}, float32), 1).to_vector<float>(),
            (std::vector<float>(4, static_cast<float>(1 << 17))));
}

TEST(OpsReduce, MeanDoesNotOverflowTheInputType) {
  // The sums (70000 in float16, 3·2^30 in int32) overflow their types; the means do not.
  EXPECT_EQ(mean(ones({70000}, float16)).item<float>(), 1.0f);
  EXPECT_EQ(mean(ones({70000}, float16)).dtype(), float16);
  EXPECT_EQ(mean(full({3}, 1 << 30)).item<float>(), static_cast<float>(1 << 30));
  EXPECT_EQ(var(full({70000}, Array(300.0f, bfloat16))).item<float>(), 0.0f);
  EXPECT_EQ(var(full({70000}, Array(300.0f, bfloat16))).dtype(), bfloat16);
}

// Values whose running product stays in range while every other one alternates between a
// huge and a tiny magnitude: partial products of interleaved lanes (any even count) overflow
// on one lane and underflow on another.
TEST(OpsReduce, ProductFollowsTheRunningProduct) {
  // Hand-checked: each product is exactly representable on the way, and equals 1.
  EXPECT_EQ(prod(Array(std::vector<double>{1, 1e200, 1e-100, 1e-100, 1, 1e200, 1e-100, 1e-100},
                       {8}, float64)).item<double>(),
            1.0);
  EXPECT_NEAR(prod(Array(std::vector<float>{1, 1e30f, 1e-15f, 1e-15f, 1, 1e30f, 1e-15f, 1e-15f}))
                  .item<float>(),
              1.0f, 4 * 1.2e-7f);
  // Lengths around every vector width and tail, starting on either phase, against the
  // float64 product in order.
  const int lengths[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 15, 16, 17, 23, 24,
                         25, 31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129, 255, 256, 257,
                         1000};
  struct Row {
    Dtype t;
    int n, phase;
    Array x;
  };
  std::vector<Row> rows;
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (Dtype t : {float32, float64}) {
    const double big = t == float32 ? 1e20 : 1e200;
    for (int n : lengths) {
      for (int phase : {0, 1}) {
        auto u = testing::test_array({n}, static_cast<uint32_t>(n * 2 + phase)).to_vector<float>();
        std::vector<double> v(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) {
          const double m = (j + phase) % 2 == 0 ? big : 1.0 / big;
          v[j] = m * (1.0 + 0.1 * u[j]) * (u[j] < -0.8f ? -1.0 : 1.0);
        }
        const std::string k = "p" + std::to_string(rows.size());
        Array x = astype(Array(v, {n}, float64), t);
        rows.push_back({t, n, phase, x});
        in[k] = x;
        script += "r" + k + " = np.prod(" + k + ".astype(np.float64))\n";
        outs.push_back("r" + k);
      }
    }
  }
  auto ref = testing::run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const double want = ref.at("rp" + std::to_string(i)).item<double>();
    const double got = astype(prod(r.x), float64).item<double>();
    const double eps = r.t == float32 ? 0x1p-23 : 0x1p-52;
    ASSERT_TRUE(std::isfinite(want));
    EXPECT_NEAR(got, want, (r.n + 1) * eps * std::abs(want))
        << dtype_name(r.t) << " n=" << r.n << " phase " << r.phase;
    // The same values down a column of a [n, 3] array.
    Array cols = broadcast_to(reshape(r.x, {r.n, 1}), {r.n, 3});
    for (double c : astype(prod(cols, 0), float64).to_vector<double>()) {
      EXPECT_NEAR(c, want, (r.n + 1) * eps * std::abs(want)) << "column, n=" << r.n;
    }
  }
  // inf and 0 only where the whole product leaves the range; a running product that leaves
  // it and comes back is still the product. NaN where IEEE multiplication gives one.
  struct Edge {
    std::vector<double> v;
    double want;
  };
  const Edge edges[] = {
      {{1e200, 1e200, 1e200}, INFINITY},
      {{-1e200, 1e200, 1e200}, -INFINITY},
      {{1e-200, 1e-200, 1e-200}, 0.0},
      {{1e200, 1e200, 1e-200, 1e-200}, 1.0},
      {{1e-300, 1e-300, 1e300, 1e300}, 1.0},
      {{1e-310, 1e300}, 1e-10},  // a subnormal factor keeps its few digits
      {{0.0, 1e300, 1e300}, 0.0},
      {{0.0, INFINITY}, NAN},
      {{INFINITY, 1e-300, 1e-300}, INFINITY},
      {{2.0, NAN, 0.0}, NAN},
  };
  for (const Edge& e : edges) {
    const double got = prod(Array(e.v, {static_cast<int>(e.v.size())}, float64)).item<double>();
    if (std::isnan(e.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else if (std::isinf(e.want) || e.want == 0) {
      EXPECT_EQ(got, e.want);
    } else {
      EXPECT_NEAR(got, e.want, 1e-5 * std::abs(e.want)) << e.v[0] << " ...";
    }
  }
  EXPECT_EQ(prod(Array(std::vector<float>{1e30f, 1e30f, 1e-30f, 1e-30f})).item<float>(), 1.0f);
  EXPECT_EQ(prod(Array(std::vector<float>{1e30f, 1e30f})).item<float>(), INFINITY);
  EXPECT_EQ(prod(Array(std::vector<float>{1e-30f, 1e-30f})).item<float>(), 0.0f);
}

// float32 sums of long rows: each within a few float32 roundings of the exact value, and the
// reductions built on them (mean, var, std, logsumexp, softmax's denominator) with them. On
// every SIMD target the machine has.
TEST(OpsReduce, LongFloatSumsStayWithinAFewRoundings) {
  constexpr double eps = 0x1p-23;
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string tn = hwy::TargetName(target);
    for (int e = 16; e <= 22; ++e) {
      const int n = 1 << e;
      for (float c : {1.1f, -1.3380541f, 0.1f}) {
        Array x = full({n}, c);
        const double exact = static_cast<double>(n) * c;
        EXPECT_NEAR(sum(x).item<float>(), exact, 4 * eps * std::abs(exact)) << n << " x " << c << " on " << tn;
        EXPECT_NEAR(mean(x).item<float>(), c, 4 * eps * std::abs(c)) << n << " x " << c << " on " << tn;
        EXPECT_LE(std(x).item<float>(), 4 * eps * std::abs(c)) << n << " x " << c << " on " << tn;
      }
      // Rows of 0 and -1 in turn, one value past a whole number of vectors: exp gives 1 and 1/e.
      Array alt = negative(astype(arange(n + 1) % Array(2), float32));
      const double s = (n / 2 + 1) + n / 2 * std::exp(-1.0);
      EXPECT_NEAR(logsumexp(alt).item<float>(), std::log(s), 4 * eps * std::log(s)) << n << " on " << tn;
      auto p = softmax(alt, 0).to_vector<float>();
      EXPECT_NEAR(p[0], 1.0 / s, 4 * eps / s) << n << " on " << tn;
      EXPECT_NEAR(p[1], std::exp(-1.0) / s, 4 * eps / s) << n << " on " << tn;
    }
    // The cases of the report: the sum of a [768, 256] array of 1.1f, and the mean of one of
    // -1.3380541f.
    const double exact = 768.0 * 256.0 * 1.1f;
    EXPECT_NEAR(sum(full({768, 256}, 1.1f)).item<float>(), exact, 4 * eps * exact) << tn;
    EXPECT_NEAR(mean(full({768, 256}, -1.3380541f)).item<float>(), -1.3380541f,
                4 * eps * 1.3380541) << tn;
  }
  hwy::SetSupportedTargetsForTest(0);
}

// float32 reductions over random shapes and axes, of contiguous arrays and of strided views,
// against numpy in float64: within a few roundings of the scale of each result (Σ|x| for a
// sum, the variance itself for var).
TEST(OpsReduce, FloatReductionsMatchNumpyInFloat64) {
  struct Case {
    Shape shape;
    std::vector<int> axes;
    bool strided;  // every other element of a twice longer last axis
  };
  const Case cases[] = {
      {{3, 70000}, {1}, false},         {{3, 70000}, {1}, true},
      {{70000, 3}, {0}, false},         {{2, 9, 30001}, {0, 2}, true},
      {{257, 513}, {0}, false},         {{257, 513}, {0, 1}, true},
      {{5, 4, 6000}, {1, 2}, false},    {{1 << 18}, {0}, false},
      {{17, 3, 1025}, {0, 1, 2}, true}, {{600, 300}, {0}, true},
  };
  const char* ops[] = {"sum", "mean", "var", "std", "logsumexp"};
  std::map<std::string, Array> in;
  std::string script = "from numpy import sum, mean, var, std\n"
                       "def logsumexp(x, axis):\n"
                       "    m = x.max(axis=axis, keepdims=True)\n"
                       "    return np.log(np.exp(x - m).sum(axis=axis)) + np.squeeze(m, axis)\n";
  std::vector<std::string> outs;
  std::vector<Array> xs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Shape full_shape = c.shape;
    if (c.strided) full_shape.back() *= 2;
    // Positive values, so that Σ|x| is the size of the sum, with a spread of magnitudes.
    Array base = add(multiply(testing::test_array(full_shape, 900 + static_cast<uint32_t>(i)),
                              Array(0.5f)),
                     Array(0.75f));
    Array x = base;
    if (c.strided) {
      std::vector<Slice> sl(full_shape.size());
      sl.back() = Slice(0, full_shape.back(), 2);
      x = slice(base, sl);
    }
    xs.push_back(x);
    const std::string k = std::to_string(i);
    in["x" + k] = contiguous(x);
    std::string ax = "(";
    for (int a : c.axes) ax += std::to_string(a) + ",";
    ax += ")";
    script += "x" + k + " = x" + k + ".astype(np.float64)\n";
    for (const char* op : ops) {
      script += std::string(op) + k + " = " + op + "(x" + k + ", axis=" + ax + ")\n";
      outs.push_back(op + k);
    }
    script += "abs" + k + " = np.abs(x" + k + ").sum(axis=" + ax + ")\n";
    outs.push_back("abs" + k);
  }
  auto ref = testing::run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  constexpr double eps = 0x1p-23;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string k = std::to_string(i);
    const Array& x = xs[i];
    int64_t n = 1;
    for (int a : c.axes) n *= c.shape[a];
    const auto abs_sum = ref.at("abs" + k).to_vector<double>();
    for (const char* op : ops) {
      const std::string name = op;
      Array got = name == "sum"    ? sum(x, c.axes)
                  : name == "mean" ? mean(x, c.axes)
                  : name == "var"  ? var(x, c.axes)
                  : name == "std"  ? std(x, c.axes)
                                   : logsumexp(x, c.axes);
      const auto g = got.to_vector<double>();
      const auto w = ref.at(name + k).to_vector<double>();
      ASSERT_EQ(g.size(), w.size()) << name << " case " << i;
      double worst = 0;
      for (size_t j = 0; j < g.size(); ++j) {
        const double scale = name == "sum"         ? abs_sum[j]
                             : name == "mean"      ? abs_sum[j] / static_cast<double>(n)
                             : name == "logsumexp" ? std::max(1.0, std::abs(w[j]))
                                                   : std::abs(w[j]);
        worst = std::max(worst, std::abs(g[j] - w[j]) / scale / eps);
      }
      EXPECT_LT(worst, 8.0) << name << " case " << i << " (float32 roundings)";
    }
  }
}

TEST(OpsReduce, TopkPartitionAndArgpartition) {
  Array x({5.0f, 1.0f, 9.0f, 3.0f, 7.0f, 2.0f, 8.0f});
  auto top = topk(x, 3).to_vector<float>();
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(topk(x, 7).to_vector<float>(), x.to_vector<float>());
  EXPECT_EQ(topk(x, 0).size(), 0);
  EXPECT_THROW(topk(x, 8), std::invalid_argument);
  EXPECT_THROW(topk(x, -1), std::invalid_argument);
  for (int kth : {0, 3, -1, -7}) {
    auto p = partition(x, kth).to_vector<float>();
    int k = kth < 0 ? kth + 7 : kth;
    auto sorted = sort(x).to_vector<float>();
    EXPECT_EQ(p[k], sorted[k]) << kth;
    for (int i = 0; i < k; ++i) EXPECT_LE(p[i], p[k]);
    for (int i = k + 1; i < 7; ++i) EXPECT_GE(p[i], p[k]);
    auto idx = argpartition(x, kth).to_vector<uint32_t>();
    EXPECT_EQ(x.to_vector<float>()[idx[k]], sorted[k]);
  }
  EXPECT_THROW(partition(x, 7), std::invalid_argument);
  // Per-row topk along axis 0 of a 2-D array.
  Array m = Array({1, 9, 4, 2, 8, 6}, {3, 2});
  auto t0 = topk(m, 1, 0).to_vector<int>();
  EXPECT_EQ(t0, (std::vector<int>{8, 9}));
}

TEST(OpsReduce, SortIsStableAndPutsNaNLast) {
  Array x({2.0f, NAN, -1.0f, 2.0f, NAN, -INFINITY});
  auto s = sort(x).to_vector<float>();
  EXPECT_EQ(s[0], -INFINITY);
  EXPECT_EQ(s[1], -1.0f);
  EXPECT_EQ(s[3], 2.0f);
  EXPECT_TRUE(std::isnan(s[4]) && std::isnan(s[5]));
  EXPECT_EQ(argsort(x).to_vector<uint32_t>(), (std::vector<uint32_t>{5, 2, 0, 3, 1, 4}));
}

TEST(OpsReduce, SoftmaxPlainHalfDiffersOnlyByHalfRounding) {
  Array x = Array({1.0f, 2.0f, 3.0f, 4.0f}, {4}, float16);
  auto precise = softmax(x, -1, true).to_vector<float>();
  auto plain = softmax(x, -1, false).to_vector<float>();
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(precise[i], plain[i], 2e-3f);
  EXPECT_EQ(softmax(x, -1, true).dtype(), float16);
}

// Float32 rows of widths around the vector sizes, with scores far below the maximum (their
// exponential underflows to 0), -inf entries and rows of a strided view.
TEST(OpsReduce, SoftmaxRowsMatchNumpy) {
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (int d : {1, 15, 17, 1000}) {
    const std::string n = std::to_string(d);
    Array x = testing::test_array({3, d}, 40 + static_cast<uint32_t>(d)) * Array(30.0f);
    x = where(reshape(arange(d), {1, d}) % Array(5) == Array(3), Array(-INFINITY), x);
    in["x" + n] = x;
    script += "s" + n + " = np.exp(x" + n + ".astype(np.float64) - x" + n +
              ".max(-1, keepdims=True)); s" + n + " /= s" + n + ".sum(-1, keepdims=True)\n";
    outs.push_back("s" + n);
  }
  auto ref = testing::run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (int d : {1, 15, 17, 1000}) {
    const std::string n = std::to_string(d);
    EXPECT_LT(testing::max_abs_diff(softmax(in.at("x" + n), -1), ref.at("s" + n)), 1e-6) << d;
    // The same rows read through a transpose: softmax over axis 0 of the transposed view.
    EXPECT_LT(testing::max_abs_diff(swapaxes(softmax(swapaxes(in.at("x" + n), 0, 1), 0), 0, 1),
                                    ref.at("s" + n)), 1e-6) << d;
  }
  // A NaN anywhere in a row makes the whole row NaN.
  auto r = softmax(Array({1.0f, NAN, 2.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                          1.0f, 1.0f, 1.0f, 1.0f, 1.0f}), -1).to_vector<float>();
  for (float v : r) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace tensor
