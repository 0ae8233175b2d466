#include "Tensor/Random.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/OpsCommon.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/ElementOps.h"
#include "Tensor/backend/cpu/Parallel.h"

namespace tensor::random {

using detail::fail;

namespace {

uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Threefry-2x32 with 20 rounds.
void threefry(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1, uint32_t& o0, uint32_t& o1) {
  static constexpr int kRot[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  const uint32_t ks[3] = {k0, k1, 0x1bd11bdau ^ k0 ^ k1};
  uint32_t x0 = c0 + ks[0], x1 = c1 + ks[1];
  for (int r = 0; r < 20; ++r) {
    x0 += x1;
    x1 = rotl(x1, kRot[r % 8]);
    x1 ^= x0;
    if (r % 4 == 3) {
      uint32_t i = static_cast<uint32_t>(r / 4 + 1);
      x0 += ks[i % 3];
      x1 += ks[(i + 1) % 3] + i;
    }
  }
  o0 = x0;
  o1 = x1;
}

std::pair<uint32_t, uint32_t> key_words(const Array& key, std::string_view op) {
  if (key.dtype() != Dtype::UInt32 || key.shape() != Shape{2}) {
    fail(op, "A key must be a uint32 array of shape (2), not " +
                 std::string(dtype_name(key.dtype())) + " " + shape_to_string(key.shape()) + ".");
  }
  auto v = key.to_vector<uint32_t>();
  return {v[0], v[1]};
}

std::vector<uint32_t> raw_bits(const Array& key, int64_t n, std::string_view op) {
  auto [k0, k1] = key_words(key, op);
  std::vector<uint32_t> out(static_cast<size_t>(n + 1));
  for (int64_t i = 0; 2 * i < n; ++i) {
    threefry(k0, k1, static_cast<uint32_t>(i), static_cast<uint32_t>(static_cast<uint64_t>(i) >> 32),
             out[2 * i], out[2 * i + 1]);
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

struct GlobalState {
  std::mutex mutex;
  Array state;  // guarded by mutex
  GlobalState()
      : state(key(static_cast<uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count()))) {}
};

GlobalState& global() {
  static GlobalState g;
  return g;
}

thread_local RandomState* current_state = nullptr;

Array next_key(const KeyArg& key) {
  if (key) return *key;
  if (current_state) return current_state->next();
  auto& g = global();
  std::lock_guard lock(g.mutex);
  auto [keep, use] = split(g.state);
  g.state = keep;
  return use;
}

// Uniform doubles in [0, 1) with 32 random bits each.
std::vector<double> unit(const Shape& shape, const KeyArg& key, std::string_view op) {
  auto b = raw_bits(next_key(key), detail::shape_size(shape), op);
  std::vector<double> u(b.size());
  for (size_t i = 0; i < b.size(); ++i) u[i] = b[i] * (1.0 / 4294967296.0);
  return u;
}

std::vector<double> broadcast_values(const Array& a, const Shape& shape, std::string_view op,
                                     const char* what) {
  try {
    Shape s = broadcast_shapes(a.shape(), shape);
    if (s != shape) throw std::invalid_argument("");
    return broadcast_to(astype(a, Dtype::Float64), shape).to_vector<double>();
  } catch (const std::invalid_argument&) {
    fail(op, std::string("Cannot broadcast ") + what + " of shape " + shape_to_string(a.shape()) +
                 " into shape " + shape_to_string(shape) + ".");
  }
}

// A value just below `hi` in T's precision, for draws that rounding put on the open bound.
template <typename T>
T step_below(T t, double hi) {
  using C = compute_type_t<T>;
  if (!(hi > -std::numeric_limits<double>::infinity())) return t;
  for (int guard = 0; static_cast<double>(C(t)) >= hi && guard < 4; ++guard) {
    if constexpr (is_half_v<T>) {
      uint16_t b = t.bits;
      if ((b & 0x7fffu) == 0) b = 0x8001u;
      else if (b & 0x8000u) ++b;
      else --b;
      t = T::from_bits(b);
    } else {
      t = std::nextafter(t, -std::numeric_limits<T>::infinity());
    }
  }
  return t;
}

// Stores doubles as `dtype`, keeping every value strictly below `below` where given.
Array store(const std::vector<double>& v, const Shape& shape, Dtype dtype,
            const std::vector<double>* below = nullptr) {
  Array out = Array::allocate(shape, dtype);
  dispatch_float_types(dtype, "random", [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = out.data<T>();
    for (size_t i = 0; i < v.size(); ++i) {
      T t = convert<T>(v[i]);
      if (below) t = step_below(t, (*below)[i]);  // rounding may land on `high`
      p[i] = t;
    }
  });
  return out;
}

// out[i] = f(u_i) for the unit values u_i = bits_i / 2^32 of key's stream, written straight into
// the output over the pool. Element i always takes counter i / 2, word i % 2, so the values
// do not depend on how the loop is split.
template <typename F>
Array fill_from_unit(const Array& key, const Shape& shape, Dtype dtype, std::string_view op, F f) {
  // Plain variables rather than a structured binding: clang 14, which builds the fuzz targets,
  // cannot capture bindings in the lambdas below.
  const auto words = key_words(key, op);
  const uint32_t k0 = words.first, k1 = words.second;
  Array out = Array::allocate(shape, dtype);
  const int64_t n = out.size();
  dispatch_float_types(dtype, op, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = out.data<T>();
    cpu::parallel_for((n + 1) / 2, [&](int64_t c0, int64_t c1) {
      for (int64_t c = c0; c < c1; ++c) {
        uint32_t w[2];
        threefry(k0, k1, static_cast<uint32_t>(c),
                 static_cast<uint32_t>(static_cast<uint64_t>(c) >> 32), w[0], w[1]);
        for (int64_t j = 0; j < 2 && 2 * c + j < n; ++j) {
          p[2 * c + j] = f(tag, w[j] * (1.0 / 4294967296.0));
        }
      }
    }, 1 << 13);
  });
  return out;
}

bool is_scalar(const Array& a) { return a.size() == 1; }

void require_float(Dtype dtype, std::string_view op) {
  if (!is_floating(dtype)) {
    fail(op, "Can only generate random values of a floating type, not " +
                 std::string(dtype_name(dtype)) + ".");
  }
}

}  // namespace

Array key(uint64_t seed) {
  return Array({static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed & 0xffffffffu)},
               Shape{2});
}

Array split(const Array& key, int num) {
  if (num < 0) fail("split", "The number of keys must be non-negative.");
  auto b = raw_bits(key, 2 * static_cast<int64_t>(num), "split");
  return Array(b, Shape{num, 2});
}

std::pair<Array, Array> split(const Array& key) {
  auto b = raw_bits(key, 4, "split");
  return {Array({b[0], b[1]}, Shape{2}), Array({b[2], b[3]}, Shape{2})};
}

ScopedRandomState::ScopedRandomState(RandomState& state) : previous_(current_state) {
  current_state = &state;
}

ScopedRandomState::~ScopedRandomState() {
  current_state = previous_;
}

RandomState* current_random_state() {
  return current_state;
}

Array next_key() {
  return next_key(std::nullopt);
}

void seed(uint64_t s) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.state = key(s);
}

Array bits(const Shape& shape, const KeyArg& key) {
  return Array(raw_bits(next_key(key), detail::shape_size(shape), "bits"), shape);
}

Array uniform(const Array& low, const Array& high, const Shape& shape, Dtype dtype,
              const KeyArg& key) {
  require_float(dtype, "uniform");
  if (is_scalar(low) && is_scalar(high) && low.ndim() <= static_cast<int>(shape.size()) &&
      high.ndim() <= static_cast<int>(shape.size())) {
    // Bounds shared by every element: no per-element temporaries, and over the pool.
    const double lo = low.item<double>(), hi = high.item<double>();
    return fill_from_unit(next_key(key), shape, dtype, "uniform", [lo, hi](auto tag, double u) {
      using T = typename decltype(tag)::type;
      return step_below(convert<T>(lo + (hi - lo) * u), hi);
    });
  }
  auto lo = broadcast_values(low, shape, "uniform", "low");
  auto hi = broadcast_values(high, shape, "uniform", "high");
  auto u = unit(shape, key, "uniform");
  for (size_t i = 0; i < u.size(); ++i) u[i] = lo[i] + (hi[i] - lo[i]) * u[i];
  return store(u, shape, dtype, &hi);
}

Array uniform(const Shape& shape, Dtype dtype, const KeyArg& key) {
  return uniform(Array(0.0), Array(1.0), shape, dtype, key);
}

Array normal(const Shape& shape, Dtype dtype, float loc, float scale, const KeyArg& key) {
  require_float(dtype, "normal");
  return fill_from_unit(next_key(key), shape, dtype, "normal", [loc, scale](auto tag, double u) {
    using T = typename decltype(tag)::type;
    double v = 2.0 * u - 1.0;                      // [-1, 1)
    if (v <= -1.0) v = std::nextafter(-1.0, 0.0);  // open at -1
    return convert<T>(std::sqrt(2.0) * cpu::ops::erfinv_d(v) * scale + loc);
  });
}

Array deferred_uniform(float low, float high, const Shape& shape, Dtype dtype) {
  require_float(dtype, "uniform");
  Array k = next_key(std::nullopt);
  return Array::deferred(shape, dtype, [=] { return uniform(Array(low), Array(high), shape, dtype, k); });
}

Array deferred_normal(const Shape& shape, Dtype dtype, float loc, float scale) {
  require_float(dtype, "normal");
  Array k = next_key(std::nullopt);
  return Array::deferred(shape, dtype, [=] { return normal(shape, dtype, loc, scale, k); });
}

Array truncated_normal(const Array& lower, const Array& upper, const Shape& shape, Dtype dtype,
                       const KeyArg& key) {
  require_float(dtype, "truncated_normal");
  auto lo = broadcast_values(lower, shape, "truncated_normal", "lower");
  auto hi = broadcast_values(upper, shape, "truncated_normal", "upper");
  auto u = unit(shape, key, "truncated_normal");
  for (size_t i = 0; i < u.size(); ++i) {
    double a = std::erf(lo[i] / std::sqrt(2.0)), b = std::erf(hi[i] / std::sqrt(2.0));
    double v = a + (b - a) * u[i];
    v = std::clamp(v, std::nextafter(-1.0, 0.0), std::nextafter(1.0, 0.0));
    u[i] = std::clamp(std::sqrt(2.0) * cpu::ops::erfinv_d(v), lo[i], hi[i]);
  }
  return store(u, shape, dtype);
}

Array randint(const Array& low, const Array& high, const Shape& shape, Dtype dtype,
              const KeyArg& key) {
  if (!is_integral(dtype) || dtype == Dtype::Bool) {
    fail("randint", "Can only generate integers, not " + std::string(dtype_name(dtype)) + ".");
  }
  auto lo = broadcast_values(low, shape, "randint", "low");
  auto hi = broadcast_values(high, shape, "randint", "high");
  auto u = unit(shape, key, "randint");
  for (size_t i = 0; i < u.size(); ++i) {
    double span = std::floor(hi[i]) - std::ceil(lo[i]);
    double v = std::ceil(lo[i]) + std::floor(u[i] * span);
    u[i] = span > 0 ? std::min(v, std::floor(hi[i]) - 1) : std::ceil(lo[i]);
  }
  return astype(Array(u, shape), dtype);
}

Array bernoulli(const Array& p, const Shape& shape, const KeyArg& key) {
  if (!is_floating(p.dtype())) fail("bernoulli", "The probability must be a floating type.");
  auto pv = broadcast_values(p, shape, "bernoulli", "p");
  auto u = unit(shape, key, "bernoulli");
  std::vector<uint8_t> out(u.size());
  for (size_t i = 0; i < u.size(); ++i) out[i] = u[i] < pv[i];
  return Array::from_bytes(out.data(), out.size(), shape, Dtype::Bool);
}

Array bernoulli(const Array& p, const KeyArg& key) { return bernoulli(p, p.shape(), key); }
Array bernoulli(const KeyArg& key) { return bernoulli(Array(0.5f), Shape{}, key); }

Array gumbel(const Shape& shape, Dtype dtype, const KeyArg& key) {
  require_float(dtype, "gumbel");
  auto u = unit(shape, key, "gumbel");
  for (auto& x : u) {
    double v = std::max(x, std::numeric_limits<float>::min() * 1.0);  // (0, 1)
    x = -std::log(-std::log(v));
  }
  return store(u, shape, dtype);
}

Array laplace(const Shape& shape, Dtype dtype, float loc, float scale, const KeyArg& key) {
  require_float(dtype, "laplace");
  auto u = unit(shape, key, "laplace");
  for (auto& x : u) {
    double v = 2.0 * x - 1.0;
    if (v <= -1.0) v = std::nextafter(-1.0, 0.0);
    x = loc - scale * (v < 0 ? -1.0 : 1.0) * std::log1p(-std::abs(v));
  }
  return store(u, shape, dtype);
}

Array categorical(const Array& logits, int axis, const Shape& shape, const KeyArg& key) {
  int ax = detail::normalize_axis(axis, logits.ndim(), "categorical");
  Array moved = moveaxis(logits, ax, -1);
  Shape rest(moved.shape().begin(), moved.shape().end() - 1);
  Shape b;
  try {
    b = broadcast_shapes(shape, rest);
  } catch (const std::invalid_argument&) {
  }
  if (b != shape) {
    fail("categorical", "Shape " + shape_to_string(shape) +
                            " must broadcast the logits' shape without the axis, " +
                            shape_to_string(rest) + ".");
  }
  Shape noise_shape = shape;
  noise_shape.push_back(moved.shape().back());
  Array noisy = add(astype(moved, at_least_float(logits.dtype())),
                    gumbel(noise_shape, Dtype::Float32, key));
  return argmax(noisy, -1);
}

Array categorical(const Array& logits, int axis, const KeyArg& key) {
  int ax = detail::normalize_axis(axis, logits.ndim(), "categorical");
  Shape rest = logits.shape();
  rest.erase(rest.begin() + ax);
  return categorical(logits, ax, rest, key);
}

Array categorical(const Array& logits, int axis, int num_samples, const KeyArg& key) {
  int ax = detail::normalize_axis(axis, logits.ndim(), "categorical");
  if (num_samples < 0) fail("categorical", "The number of samples must be non-negative.");
  Array moved = expand_dims(moveaxis(logits, ax, -1), -2);  // [..., 1, n]
  Shape shape(moved.shape().begin(), moved.shape().end() - 1);
  shape.back() = num_samples;
  return categorical(moved, -1, shape, key);
}

Array permutation(int n, const KeyArg& key) {
  if (n < 0) fail("permutation", "The size must be non-negative.");
  return astype(argsort(bits({n}, key)), Dtype::Int32);
}

Array permutation(const Array& a, int axis, const KeyArg& key) {
  int ax = detail::normalize_axis(axis, a.ndim(), "permutation");
  return take(a, permutation(a.shape()[ax], key), ax);
}

}  // namespace tensor::random
