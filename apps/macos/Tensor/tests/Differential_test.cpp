// Seeded random cases against numpy: random dtypes and shapes, seen through random layouts
// (transposed, stepped and reversed slices, broadcasts with zero strides, overlapping windows),
// through elementwise, reduction, scan, sort, indexing, shape and in-place update ops. A failure
// prints the numpy expression of the case, so it can be replayed by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::run_oracle;

constexpr uint32_t kSeed = 20261216;
constexpr int kCases = 320;

struct DifferentialCase {
  std::string expr;          // numpy, over the input names of the case
  std::vector<Array> got;    // ours, one per output
  int outputs = 1;           // the expression yields a list when more than one
  double rtol = 0;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Dtype dtype() {
    static const Dtype types[] = {float32, float64, float16, int32, int8, uint8, int64, bool_};
    return types[pick(static_cast<int>(std::size(types)))];
  }

  Shape shape() {
    Shape s(static_cast<size_t>(1 + pick(3)));
    for (int& d : s) d = 1 + pick(5);
    return s;
  }

  Array values(const Shape& shape, Dtype t) {
    int64_t n = 1;
    for (int d : shape) n *= d;
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) {
      if (t == bool_) x = pick(2);
      else if (t == uint8) x = pick(41);
      else if (is_integral(t)) x = pick(41) - 20;
      else x = std::uniform_real_distribution<double>(-3.0, 3.0)(rng_);
    }
    return Array(v, shape, t);
  }

 private:
  std::mt19937 rng_;
};

// A layout over a fresh base: ours and numpy's spelling of it.
struct Layout {
  std::function<Array(const Array&)> view;
  std::string py;  // with {} for the base
};

Layout random_layout(Generator& g, const Array& base) {
  switch (g.pick(5)) {
    case 0: return {[](const Array& b) { return b; }, "{}"};
    case 1: return {[](const Array& b) { return transpose(b); }, "{}.transpose()"};
    case 2:
      if (g.pick(2)) {
        return {[](const Array& b) { return b[{Slice(std::nullopt, std::nullopt, 2)}]; },
                "{}[::2]"};
      }
      return {[](const Array& b) { return b[{ellipsis, Slice(std::nullopt, std::nullopt, -1)}]; },
              "{}[..., ::-1]"};
    case 3: {  // a zero stride: the base repeated along a new leading axis
      Shape s = base.shape();
      s.insert(s.begin(), 3);
      return {[s](const Array& b) { return broadcast_to(b, s); },
              "np.broadcast_to({}, (3,) + {}.shape)"};
    }
    default: {  // windows of the flattened base that overlap by all but one element
      const int n = static_cast<int>(base.size());
      const int w = std::min(3, n);
      const int k = n - w + 1;
      return {[k, w](const Array& b) { return as_strided(flatten(b), {k, w}, {1, 1}); },
              "np.lib.stride_tricks.as_strided({}.reshape(-1), (" + std::to_string(k) + ", " +
                  std::to_string(w) + "), ({}.itemsize, {}.itemsize))"};
    }
  }
}

std::string fill(std::string pattern, const std::string& name) {
  for (size_t p; (p = pattern.find("{}")) != std::string::npos;) pattern.replace(p, 2, name);
  return pattern;
}

double rtol_of(Dtype t) {
  switch (t) {
    case Dtype::Float16: return 2e-3;
    case Dtype::BFloat16: return 1e-2;
    case Dtype::Float32: return 2e-6;
    case Dtype::Float64: return 1e-12;
    default: return 0;
  }
}

// One random case on the view `v` of input `name` (dtype t); may add further inputs.
DifferentialCase random_case(Generator& g, const Layout& layout, const Array& base, const std::string& name,
                 std::map<std::string, Array>& inputs) {
  const Dtype t = base.dtype();
  const bool fl = is_floating(t);
  Array v = layout.view(base);
  const std::string pv = fill(layout.py, name);
  const int ax = g.pick(v.ndim());
  const std::string sax = std::to_string(ax);
  DifferentialCase c;
  c.rtol = rtol_of(t);
  switch (g.pick(14)) {
    case 0:  // unary
      if (fl) {
        static const char* names[] = {"exp", "tanh", "sin", "abs", "negative", "square"};
        const int k = g.pick(6);
        Array r = k == 0 ? exp(v) : k == 1 ? tanh(v) : k == 2 ? sin(v) : k == 3 ? abs(v)
                  : k == 4 ? negative(v) : square(v);
        c.got = {r};
        c.expr = std::string("np.") + names[k] + "(" + pv + ")";
      } else if (t == bool_) {
        c.got = {logical_not(v)};
        c.expr = "np.logical_not(" + pv + ")";
      } else {
        c.got = {abs(v)};
        c.expr = "np.abs(" + pv + ")";
      }
      return c;
    case 1: {  // binary with itself reversed: both operands views of one buffer
      Array r = v[{Slice(std::nullopt, std::nullopt, -1)}];
      if (t == bool_) {
        c.got = {logical_and(v, r)};
        c.expr = "np.logical_and(" + pv + ", " + pv + "[::-1])";
      } else {
        c.got = {multiply(v, r)};
        c.expr = "np.multiply(" + pv + ", " + pv + "[::-1])";
      }
      return c;
    }
    case 2: {  // a weak scalar, within the dtype's range
      if (t == bool_) break;
      const int s = 1 + g.pick(4);
      const std::string ss = "np.array(" + std::to_string(s) + ", dtype=" + pv + ".dtype)";
      switch (g.pick(3)) {
        case 0: c.got = {add(v, Array(s))}; c.expr = pv + " + " + ss; break;
        case 1: c.got = {subtract(Array(s), v)}; c.expr = ss + " - " + pv; break;
        default: c.got = {maximum(v, Array(s))}; c.expr = "np.maximum(" + pv + ", " + ss + ")";
      }
      return c;
    }
    case 3: {  // true division: at least float
      if (t == bool_) break;
      c.got = {divide(v, add(abs(v), Array(1)))};
      c.expr = pv + " / (np.abs(" + pv + ") + np.array(1, dtype=" + pv + ".dtype))";
      c.rtol = std::max(rtol_of(at_least_float(t)), c.rtol);
      return c;
    }
    case 4: {  // reductions; half sums accumulate in the half type
      const int k = g.pick(4);
      static const char* names[] = {"sum", "max", "min", "mean"};
      if (t == bool_ && k != 0) break;
      Array r = k == 0 ? sum(v, ax) : k == 1 ? max(v, ax) : k == 2 ? min(v, ax) : mean(v, ax);
      c.got = {r};
      c.expr = std::string("np.") + names[k] + "(" + pv + ", axis=" + sax + ")";
      if (t == float16) c.rtol = 1e-2;
      if (k == 3) c.rtol = std::max(c.rtol, rtol_of(float32));
      return c;
    }
    case 5:
      c.got = {argmax(v, ax)};
      c.expr = "np.argmax(" + pv + ", axis=" + sax + ")";
      c.rtol = 0;
      return c;
    case 6:
      c.got = {cumsum(v, ax)};  // accumulated in the input dtype (bool: int32), wrapping
      c.expr = "np.cumsum(" + pv + ", axis=" + sax + ", dtype=(np.int32 if " + pv +
               ".dtype == bool else " + pv + ".dtype))";
      if (t == float16) c.rtol = 1e-2;
      return c;
    case 7:
      c.got = {sort(v, ax)};
      c.expr = "np.sort(" + pv + ", axis=" + sax + ")";
      return c;
    case 8: {  // softmax over the last axis, against float64
      if (!fl) break;
      c.got = {softmax(v, -1, true)};
      c.expr = "(lambda e: e / e.sum(-1, keepdims=True))(np.exp(" + pv + ".astype(np.float64) - " +
               pv + ".astype(np.float64).max(-1, keepdims=True)))";
      c.rtol = std::max(c.rtol, 1e-6) * 4;
      return c;
    }
    case 9: {  // casts, correctly rounded and truncated
      static const Dtype to[] = {float16, float32, float64, int32, int8};
      Dtype d = to[g.pick(5)];
      if (fl && d == int8) d = int32;
      c.got = {astype(v, d)};
      c.expr = pv + ".astype(np." + std::string(dtype_name(d)) + ")";
      c.rtol = 0;
      return c;
    }
    case 10: {  // slice_update of a donated view: the write must reach only its own indices
      const int n0 = v.shape(0);
      const int lo = g.pick(n0), hi = lo + 1 + g.pick(n0 - lo);
      Shape start(static_cast<size_t>(v.ndim()), 0), stop = v.shape();
      start[0] = lo;
      stop[0] = hi;
      Array upd = astype(Array(7), t);
      Array d = layout.view(copy(base));  // the view is the only handle on its buffer
      d = slice_update(std::move(d), upd, start, stop);
      c.got = {d};
      c.expr = "(lambda c: (c.__setitem__(slice(" + std::to_string(lo) + ", " +
               std::to_string(hi) + "), 7), c)[1])(np.array(" + pv + "))";
      c.rtol = 0;
      return c;
    }
    case 11: {  // the same through Array::set at one integer index
      const int i = g.pick(v.shape(0));
      Array d = layout.view(copy(base));
      d.set({i}, astype(Array(5), t));
      c.got = {d};
      c.expr = "(lambda c: (c.__setitem__(" + std::to_string(i) + ", 5), c)[1])(np.array(" + pv +
               "))";
      c.rtol = 0;
      return c;
    }
    case 12: {  // take with indices that wrap once
      const int n = v.shape(ax);
      std::vector<int> idx(static_cast<size_t>(1 + g.pick(4)));
      for (int& x : idx) x = g.pick(2 * n) - n;
      Array ia(idx);
      const std::string iname = "i" + name;
      inputs[iname] = ia;
      c.got = {take(v, ia, ax)};
      c.expr = "np.take(" + pv + ", " + iname + ", axis=" + sax + ")";
      c.rtol = 0;
      return c;
    }
    default: {  // split at random indices, some stepping back
      const int n = v.shape(ax);
      Shape idx(static_cast<size_t>(1 + g.pick(3)));
      for (int& x : idx) x = g.pick(2 * n + 3) - n - 1;
      auto parts = split(v, idx, ax);
      c.got = parts;
      c.outputs = static_cast<int>(parts.size());
      std::string list = "[";
      for (int x : idx) list += std::to_string(x) + ",";
      c.expr = "np.split(" + pv + ", " + list + "], axis=" + sax + ")";
      c.rtol = 0;
      return c;
    }
  }
  // The op did not apply to this dtype: a copy of the view, through the strided copy kernel.
  c.got = {contiguous(v)};
  c.expr = "np.ascontiguousarray(" + pv + ")";
  c.rtol = 0;
  return c;
}

TEST(Differential, RandomCasesMatchNumpy) {
  Generator g(kSeed);
  std::map<std::string, Array> inputs;
  std::vector<DifferentialCase> cases;
  std::string script;
  std::vector<std::string> outs;
  for (int i = 0; i < kCases; ++i) {
    const std::string name = "b" + std::to_string(i);
    const Dtype t = g.dtype();
    Array base = g.values(g.shape(), t);
    inputs[name] = base;
    Layout layout = random_layout(g, base);
    DifferentialCase c = random_case(g, layout, base, name, inputs);
    const std::string r = "r" + std::to_string(i);
    script += r + " = " + c.expr + "\n";
    if (c.outputs == 1) script += r + " = [" + r + "]\n";
    for (int k = 0; k < c.outputs; ++k) {
      const std::string o = r + "_" + std::to_string(k);
      script += o + " = np.asarray(" + r + "[" + std::to_string(k) + "]).astype(np.float64)\n";
      outs.push_back(o);
    }
    cases.push_back(std::move(c));
  }
  auto ref = run_oracle(inputs, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const DifferentialCase& c = cases[i];
    ASSERT_EQ(static_cast<int>(c.got.size()), c.outputs);
    for (int k = 0; k < c.outputs; ++k) {
      const Array& want = ref.at("r" + std::to_string(i) + "_" + std::to_string(k));
      const Array& got = c.got[static_cast<size_t>(k)];
      SCOPED_TRACE("case " + std::to_string(i) + " (" + std::string(dtype_name(got.dtype())) +
                   "): " + c.expr);
      ASSERT_EQ(got.shape(), want.shape());
      auto x = astype(got, float64).to_vector<double>();
      auto y = want.to_vector<double>();
      double scale = 1;
      for (double w : y) scale = std::max(scale, std::abs(w));
      for (size_t j = 0; j < x.size(); ++j) {
        EXPECT_LE(std::abs(x[j] - y[j]), c.rtol * scale) << "element " << j;
      }
    }
  }
}

}  // namespace
}  // namespace tensor
