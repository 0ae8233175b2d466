#include "Tensor/backend/cpu/fast.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/gemm.h"

namespace tensor::cpu {

namespace {

// The value a T would hold, in its compute type (rounds for the half types).
template <typename T>
inline compute_type_t<T> as_t(compute_type_t<T> v) {
  if constexpr (is_half_v<T>) return static_cast<float>(T(v));
  else return v;
}

template <typename Tx, typename To>
void rms_norm_typed(const Array& x, const Array* weight, float eps, Array& out) {
  const int64_t D = x.shape(-1), rows = D ? x.size() / D : 0;
  const Tx* xp = x.data<Tx>();
  const To* w = weight ? weight->data<To>() : nullptr;
  To* o = out.data<To>();
  const float inv_n = 1.0f / static_cast<float>(D);
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const Tx* row = xp + r * D;
      float ss = 0.0f;
      for (int64_t i = 0; i < D; ++i) {
        const float v = static_cast<float>(row[i]);
        ss += v * v;
      }
      const float n = 1.0f / std::sqrt(ss * inv_n + eps);
      To* dst = o + r * D;
      for (int64_t i = 0; i < D; ++i) {
        const To y = static_cast<To>(static_cast<float>(row[i]) * n);
        dst[i] = w ? static_cast<To>(static_cast<compute_type_t<To>>(y) *
                                     static_cast<compute_type_t<To>>(w[i]))
                   : y;
      }
    }
  }, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(D, 1)));
}

template <typename Tx, typename To>
void layer_norm_typed(const Array& x, const Array* weight, const Array* bias, float eps,
                      Array& out) {
  const int64_t D = x.shape(-1), rows = D ? x.size() / D : 0;
  const Tx* xp = x.data<Tx>();
  const To* w = weight ? weight->data<To>() : nullptr;
  const To* b = bias ? bias->data<To>() : nullptr;
  To* o = out.data<To>();
  const float inv_n = 1.0f / static_cast<float>(D);
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const Tx* row = xp + r * D;
      float s = 0.0f;
      for (int64_t i = 0; i < D; ++i) s += static_cast<float>(row[i]);
      const float mu = s * inv_n;
      float ss = 0.0f;
      for (int64_t i = 0; i < D; ++i) {
        const float c = static_cast<float>(row[i]) - mu;
        ss += c * c;
      }
      const float n = 1.0f / std::sqrt(ss * inv_n + eps);
      To* dst = o + r * D;
      using C = compute_type_t<To>;
      for (int64_t i = 0; i < D; ++i) {
        To y = static_cast<To>((static_cast<float>(row[i]) - mu) * n);
        if (w) y = static_cast<To>(static_cast<C>(y) * static_cast<C>(w[i]));
        if (b) y = static_cast<To>(static_cast<C>(y) + static_cast<C>(b[i]));
        dst[i] = y;
      }
    }
  }, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(D, 1)));
}

template <typename T>
void rope_typed(const Array& x, int dims, bool traditional, const std::vector<float>& rates,
                float scale, const std::vector<int64_t>& offsets, Array& out) {
  using C = compute_type_t<T>;
  const int B = x.shape(0), H = x.shape(1), L = x.shape(2), D = x.shape(3);
  const int half = dims / 2;
  const T* xp = x.data<T>();
  T* o = out.data<T>();
  std::vector<C> cs(static_cast<size_t>(half)), sn(static_cast<size_t>(half));
  for (int b = 0; b < B; ++b) {
    const int64_t off = offsets.size() == 1 ? offsets[0] : offsets[static_cast<size_t>(b)];
    for (int t = 0; t < L; ++t) {
      const float p = static_cast<float>(t + off) * scale;
      for (int i = 0; i < half; ++i) {
        const float theta = p * rates[static_cast<size_t>(i)];
        cs[static_cast<size_t>(i)] = as_t<T>(static_cast<C>(std::cos(theta)));
        sn[static_cast<size_t>(i)] = as_t<T>(static_cast<C>(std::sin(theta)));
      }
      for (int h = 0; h < H; ++h) {
        const int64_t base = ((static_cast<int64_t>(b) * H + h) * L + t) * D;
        const T* src = xp + base;
        T* dst = o + base;
        for (int i = 0; i < half; ++i) {
          const int i1 = traditional ? 2 * i : i;
          const int i2 = traditional ? 2 * i + 1 : i + half;
          const C x1 = static_cast<C>(src[i1]), x2 = static_cast<C>(src[i2]);
          const C c = cs[static_cast<size_t>(i)], s = sn[static_cast<size_t>(i)];
          dst[i1] = static_cast<T>(as_t<T>(x1 * c) - as_t<T>(x2 * s));
          dst[i2] = static_cast<T>(as_t<T>(x1 * s) + as_t<T>(x2 * c));
        }
        for (int i = dims; i < D; ++i) dst[i] = src[i];
      }
    }
  }
}

// The most negative finite value of T (numpy's finfo(T).min).
template <typename T>
double finfo_min() {
  if constexpr (std::is_same_v<T, float16_t>) return -65504.0;
  else if constexpr (std::is_same_v<T, bfloat16_t>) return static_cast<float>(bfloat16_t::from_bits(0xFF7F));
  else return static_cast<double>(std::numeric_limits<T>::lowest());
}

inline int64_t strided_offset(const Array& a, int64_t b, int64_t h, int64_t i) {
  const auto& s = a.strides();
  return b * s[0] + h * s[1] + i * s[2];
}

template <typename T>
void attention_typed(const Array& q, const Array& k, const Array& v, const AttentionArgs& args,
                     Array& out) {
  // Scores and weights are formed in C (float32, or float64 for float64 inputs) by BLAS and
  // rounded to T where the unfused form holds them in T.
  using C = std::conditional_t<std::is_same_v<T, double>, double, float>;
  const int B = q.shape(0), Hq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  const int Hkv = k.shape(1), Lk = k.shape(2), Dv = v.shape(3);
  const int rep = Hq / Hkv;
  const C fill = static_cast<C>(finfo_min<T>());
  const C scale = static_cast<C>(as_t<T>(static_cast<compute_type_t<T>>(args.scale)));
  const int64_t rows = static_cast<int64_t>(rep) * Lq;
  const T* qp = q.data<T>();
  const T* kp = k.data<T>();
  const T* vp = v.data<T>();
  T* op = out.data<T>();
  const bool* bm = args.bool_mask ? args.bool_mask->data<bool>() : nullptr;
  const float* am = args.add_mask ? args.add_mask->data<float>() : nullptr;
  const float* sinks = args.sinks ? args.sinks->data<float>() : nullptr;

  parallel_for(static_cast<int64_t>(B) * Hkv, [&](int64_t g0, int64_t g1) {
    std::vector<C> qs(static_cast<size_t>(rows * D)), ks(static_cast<size_t>(Lk) * D),
        vs(static_cast<size_t>(Lk) * Dv), S(static_cast<size_t>(rows * Lk)),
        O(static_cast<size_t>(rows * Dv));
    for (int64_t g = g0; g < g1; ++g) {
      const int64_t b = g / Hkv, kh = g % Hkv;
      const T* qb = qp + (b * Hq + kh * rep) * static_cast<int64_t>(Lq) * D;
      for (int64_t i = 0; i < rows * D; ++i) {
        qs[static_cast<size_t>(i)] = static_cast<C>(as_t<T>(scale * static_cast<C>(qb[i])));
      }
      const T* kb = kp + (b * Hkv + kh) * static_cast<int64_t>(Lk) * D;
      for (int64_t i = 0; i < static_cast<int64_t>(Lk) * D; ++i) ks[static_cast<size_t>(i)] = static_cast<C>(kb[i]);
      const T* vb = vp + (b * Hkv + kh) * static_cast<int64_t>(Lk) * Dv;
      for (int64_t i = 0; i < static_cast<int64_t>(Lk) * Dv; ++i) vs[static_cast<size_t>(i)] = static_cast<C>(vb[i]);
      matmul<C>(qs.data(), ks.data(), S.data(), rows, Lk, D, false, D, true, D, Lk, 1.0f, 0.0f);
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t h = kh * rep + r / Lq, i = r % Lq;
        C* s = S.data() + r * Lk;
        for (int j = 0; j < Lk; ++j) {
          C x = static_cast<C>(as_t<T>(s[j]));
          if (args.causal && j > i + (Lk - Lq)) x = fill;
          if (bm && !bm[strided_offset(*args.bool_mask, b, h, i) + j * args.bool_mask->strides()[3]]) x = fill;
          if (am) {
            x = static_cast<C>(as_t<T>(
                x + am[strided_offset(*args.add_mask, b, h, i) + j * args.add_mask->strides()[3]]));
          }
          s[j] = x;
        }
        // Softmax in float32 (precise), the sink as an extra logit, weights rounded to T.
        C m = sinks ? static_cast<C>(as_t<T>(sinks[h])) : -std::numeric_limits<C>::infinity();
        for (int j = 0; j < Lk; ++j) m = std::max(m, s[j]);
        C sum = sinks ? std::exp(static_cast<C>(as_t<T>(sinks[h])) - m) : C(0);
        for (int j = 0; j < Lk; ++j) {
          s[j] = std::exp(s[j] - m);
          sum += s[j];
        }
        const C inv = C(1) / sum;
        for (int j = 0; j < Lk; ++j) s[j] = static_cast<C>(as_t<T>(s[j] * inv));
      }
      matmul<C>(S.data(), vs.data(), O.data(), rows, Dv, Lk, false, Lk, false, Dv, Dv, 1.0f, 0.0f);
      T* ob = op + (b * Hq + kh * rep) * static_cast<int64_t>(Lq) * Dv;
      for (int64_t i = 0; i < rows * Dv; ++i) ob[i] = static_cast<T>(O[static_cast<size_t>(i)]);
    }
  }, 1);
}

}  // namespace

void rms_norm(const Array& x, const Array* weight, float eps, Array& out) {
  dispatch_float_types(x.dtype(), "rms_norm", [&](auto tx) {
    dispatch_float_types(out.dtype(), "rms_norm", [&](auto to) {
      rms_norm_typed<typename decltype(tx)::type, typename decltype(to)::type>(x, weight, eps, out);
    });
  });
}

void layer_norm(const Array& x, const Array* weight, const Array* bias, float eps, Array& out) {
  dispatch_float_types(x.dtype(), "layer_norm", [&](auto tx) {
    dispatch_float_types(out.dtype(), "layer_norm", [&](auto to) {
      layer_norm_typed<typename decltype(tx)::type, typename decltype(to)::type>(x, weight, bias,
                                                                                 eps, out);
    });
  });
}

void rope(const Array& x, int dims, bool traditional, const std::vector<float>& rates, float scale,
          const std::vector<int64_t>& offsets, Array& out) {
  dispatch_float_types(x.dtype(), "rope", [&](auto tag) {
    rope_typed<typename decltype(tag)::type>(x, dims, traditional, rates, scale, offsets, out);
  });
}

void attention(const Array& q, const Array& k, const Array& v, const AttentionArgs& args,
               Array& out) {
  dispatch_float_types(out.dtype(), "scaled_dot_product_attention", [&](auto tag) {
    attention_typed<typename decltype(tag)::type>(q, k, v, args, out);
  });
}

}  // namespace tensor::cpu
