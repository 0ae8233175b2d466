#include "Tensor/backend/cpu/quantized.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <vector>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/gemm.h"

namespace tensor {

namespace {

constexpr std::array<float, 16> kFp4Values = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                             -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

}  // namespace

float from_fp4_e2m1(uint8_t code) { return kFp4Values[code & 15]; }

float from_fp8_e4m3(uint8_t code) {
  const int e = (code >> 3) & 15, m = code & 7;
  const float mag = e == 0 ? std::ldexp(static_cast<float>(m), -9)
                           : std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
  return (code & 0x80) ? -mag : mag;
}

uint8_t to_fp8_e4m3(float v) {
  const uint8_t sign = std::signbit(v) ? 0x80 : 0x00;
  const float a = std::fabs(v);
  if (std::isnan(v) || a >= 448.0f) return sign | 0x7E;
  if (a < 0.015625f) {
    // Subnormal range, steps of 2^-9; rounding up to 8 gives the smallest normal, code 0x08.
    return sign | static_cast<uint8_t>(std::nearbyint(a * 512.0f));
  }
  int e;
  const float frac = std::frexp(a, &e);  // a = frac·2^e, frac in [0.5, 1)
  int exp = e - 1;                       // a = (2·frac)·2^exp
  int m = static_cast<int>(std::nearbyint((2.0f * frac - 1.0f) * 8.0f));
  if (m == 8) {
    m = 0;
    ++exp;
  }
  const int code = ((exp + 7) << 3) | m;
  return sign | static_cast<uint8_t>(std::min(code, 0x7E));
}

namespace cpu {

namespace {

// A group of packed values as it sits in a row; the word count is fixed by the format.
template <int Bits, int Group>
struct PackedGroup {
  uint32_t words[Group * Bits / 32];
};
static_assert(sizeof(PackedGroup<3, 32>) == 12);
static_assert(sizeof(PackedGroup<5, 32>) == 20);
static_assert(sizeof(PackedGroup<6, 64>) == 48);
static_assert(sizeof(PackedGroup<4, 16>) == 8);   // nvfp4
static_assert(sizeof(PackedGroup<8, 32>) == 32);  // mxfp8

// Element j of a bitstream occupies bits [j·bits, (j+1)·bits), LSB first across words.
inline void put_bits(uint32_t* row, int64_t j, int bits, uint32_t q) {
  const int64_t t = j * bits;
  const int64_t w = t >> 5;
  const int sh = static_cast<int>(t & 31);
  row[w] |= q << sh;
  if (sh + bits > 32) row[w + 1] |= q >> (32 - sh);
}

inline uint32_t get_bits(const uint32_t* row, int64_t j, int bits) {
  const int64_t t = j * bits;
  const int64_t w = t >> 5;
  const int sh = static_cast<int>(t & 31);
  uint64_t v = row[w] >> sh;
  if (sh + bits > 32) v |= static_cast<uint64_t>(row[w + 1]) << (32 - sh);
  return static_cast<uint32_t>(v) & ((1u << bits) - 1u);
}

// Unpacks `n` consecutive elements starting at element j0.
inline void unpack_run(const uint32_t* row, int64_t j0, int64_t n, int bits, uint32_t* q) {
  const int per = 32 / bits;
  if ((bits == 4 || bits == 8 || bits == 2) && j0 % per == 0 && n % per == 0) {
    const uint32_t mask = (1u << bits) - 1u;
    const uint32_t* w = row + j0 / per;
    for (int64_t i = 0; i < n; i += per) {
      uint32_t word = w[i / per];
      for (int k = 0; k < per; ++k) {
        q[i + k] = word & mask;
        word >>= bits;
      }
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) q[i] = get_bits(row, j0 + i, bits);
}

template <typename T>
void affine_quantize_typed(const Array& w, Array& wq, Array& scales, Array& biases, int group,
                           int bits) {
  const int64_t K = w.shape(-1), rows = w.size() / std::max<int64_t>(K, 1);
  const int64_t words = K * bits / 32, groups = K / group;
  const T* src = w.data<T>();
  uint32_t* dst = wq.data<uint32_t>();
  T* sc = scales.data<T>();
  T* bi = biases.data<T>();
  std::memset(dst, 0, static_cast<size_t>(rows * words) * sizeof(uint32_t));
  const float n = static_cast<float>((1 << bits) - 1);
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      uint32_t* row = dst + r * words;
      for (int64_t g = 0; g < groups; ++g) {
        const T* x = src + r * K + g * group;
        float mx = -INFINITY, mn = INFINITY;
        for (int i = 0; i < group; ++i) {
          const float v = static_cast<float>(x[i]);
          mx = std::max(mx, v);
          mn = std::min(mn, v);
        }
        float s = std::max((mx - mn) / n, 1e-7f);
        float edge;
        if (std::fabs(mn) > std::fabs(mx)) {
          edge = mn;
        } else {
          edge = mx;
          s = -s;
        }
        const float q0 = std::nearbyint(edge / s);
        float b = 0.0f;
        if (q0 != 0.0f) {
          s = edge / q0;
          b = edge;
        }
        for (int i = 0; i < group; ++i) {
          const float qf = std::nearbyint((static_cast<float>(x[i]) - b) / s);
          const uint32_t q = qf >= 0.0f ? static_cast<uint32_t>(std::min(qf, n)) : 0u;
          put_bits(row, g * group + i, bits, q);
        }
        sc[r * groups + g] = static_cast<T>(s);
        bi[r * groups + g] = static_cast<T>(b);
      }
    }
  }, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(K, 1)));
}

inline uint8_t nearest_fp4(float v) {
  // First minimum wins, so ties go to the lower code and -0 is never chosen.
  uint8_t best = 0;
  float dist = std::fabs(v - kFp4Values[0]);
  for (uint8_t c = 1; c < 16; ++c) {
    const float d = std::fabs(v - kFp4Values[c]);
    if (d < dist) {
      dist = d;
      best = c;
    }
  }
  return best;
}

template <typename T>
void fp_quantize_typed(const Array& w, Array& wq, Array& scales, QuantizationMode mode,
                       float encode) {
  const auto& tr = quantization_traits(mode);
  const int group = tr.default_group_size, bits = tr.default_bits;
  const int64_t K = w.shape(-1), rows = w.size() / std::max<int64_t>(K, 1);
  const int64_t words = K * bits / 32, groups = K / group;
  const T* src = w.data<T>();
  uint32_t* dst = wq.data<uint32_t>();
  uint8_t* sc = scales.data<uint8_t>();
  std::memset(dst, 0, static_cast<size_t>(rows * words) * sizeof(uint32_t));
  const float M = tr.max_code_value;
  for (int64_t r = 0; r < rows; ++r) {
    uint32_t* row = dst + r * words;
    for (int64_t g = 0; g < groups; ++g) {
      const T* x = src + r * K + g * group;
      float a = 0.0f;
      for (int i = 0; i < group; ++i) a = std::max(a, std::fabs(static_cast<float>(x[i])));
      // The scale is formed in w's dtype, as the reference does.
      const float s = static_cast<float>(static_cast<T>(a / M));
      float div = 1.0f;  // v = w / div · enc (nvfp4) or w · 2^-e (mx)
      float inv = 1.0f;
      if (mode == QuantizationMode::Nvfp4) {
        const uint8_t byte = to_fp8_e4m3(s * encode);
        sc[r * groups + g] = byte;
        div = from_fp8_e4m3(byte);
      } else {
        int e = 0;
        if (s != 0.0f) {
          const float l = static_cast<float>(static_cast<T>(std::log2(s)));
          e = static_cast<int>(std::nearbyint(l));
        }
        e = std::clamp(e, -127, 127);
        sc[r * groups + g] = static_cast<uint8_t>(e + 127);
        inv = std::ldexp(1.0f, -e);
      }
      for (int i = 0; i < group; ++i) {
        const float xi = static_cast<float>(x[i]);
        const float v =
            mode == QuantizationMode::Nvfp4
                ? static_cast<float>(static_cast<T>(
                      static_cast<float>(static_cast<T>(xi / div)) * encode))
                : static_cast<float>(static_cast<T>(xi * inv));
        const uint32_t code = bits == 4 ? nearest_fp4(v) : to_fp8_e4m3(v);
        put_bits(row, g * group + i, bits, code);
      }
    }
  }
}

}  // namespace

void affine_quantize(const Array& w, Array& wq, Array& scales, Array& biases, int group,
                     int bits) {
  dispatch_float_types(w.dtype(), "quantize", [&](auto tag) {
    affine_quantize_typed<typename decltype(tag)::type>(w, wq, scales, biases, group, bits);
  });
}

void fp_quantize(const Array& w, Array& wq, Array& scales, QuantizationMode mode, float encode) {
  dispatch_float_types(w.dtype(), "quantize", [&](auto tag) {
    fp_quantize_typed<typename decltype(tag)::type>(w, wq, scales, mode, encode);
  });
}

Array decoded_scales(const Array& scales, QuantizationMode mode, float decode) {
  if (mode == QuantizationMode::Affine) return contiguous(astype(scales, Dtype::Float32));
  Array s = contiguous(scales);
  Array out = Array::allocate(s.shape(), Dtype::Float32);
  const uint8_t* b = s.data<uint8_t>();
  float* o = out.data<float>();
  for (int64_t i = 0; i < s.size(); ++i) {
    o[i] = mode == QuantizationMode::Nvfp4 ? from_fp8_e4m3(b[i]) * decode
                                           : std::ldexp(1.0f, static_cast<int>(b[i]) - 127);
  }
  return out;
}

namespace {

// Decodes `n` codes of one group into floats: q·s + b (affine) or value(code)·s.
inline void decode_group(const uint32_t* q, int n, QuantizationMode mode, float s, float b,
                         float* out) {
  switch (mode) {
    case QuantizationMode::Affine:
      for (int i = 0; i < n; ++i) out[i] = static_cast<float>(q[i]) * s + b;
      break;
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Nvfp4:
      for (int i = 0; i < n; ++i) out[i] = kFp4Values[q[i]] * s;
      break;
    case QuantizationMode::Mxfp8:
      for (int i = 0; i < n; ++i) out[i] = from_fp8_e4m3(static_cast<uint8_t>(q[i])) * s;
      break;
  }
}

// Whether dequantize_affine_words serves (mode, group, bits).
bool affine_words(QuantizationMode mode, int group, int bits) {
  return mode == QuantizationMode::Affine && (bits == 2 || bits == 4 || bits == 8) &&
         group % (32 / bits) == 0;
}

// Affine rows r0..r1 at 2, 4 or 8 bits, whole words per group, through the vector kernel; with
// `accumulate` they are added to what out holds.
void dequantize_affine_words(const PackedMatrix& w, int group, int bits, int64_t r0, int64_t r1,
                             float* out, bool accumulate) {
  const int64_t words = w.cols * bits / 32, groups = w.cols / group;
  for (int64_t r = r0; r < r1; ++r) {
    widen_affine_row(bits, w.words + r * words, w.cols, group, w.scales + r * groups,
                     w.biases ? w.biases + r * groups : nullptr, out + (r - r0) * w.cols,
                     accumulate);
  }
}

// Rows r0..r1 of a packed matrix as float32, row stride `cols`.
void dequantize_f32(const PackedMatrix& w, QuantizationMode mode, int group, int bits, int64_t r0,
                    int64_t r1, float* out) {
  if (affine_words(mode, group, bits)) {
    dequantize_affine_words(w, group, bits, r0, r1, out, false);
    return;
  }
  const int64_t words = w.cols * bits / 32, groups = w.cols / group;
  std::vector<uint32_t> q(static_cast<size_t>(group));
  for (int64_t r = r0; r < r1; ++r) {
    const uint32_t* row = w.words + r * words;
    for (int64_t g = 0; g < groups; ++g) {
      unpack_run(row, g * group, group, bits, q.data());
      decode_group(q.data(), group, mode, w.scales[r * groups + g],
                   w.biases ? w.biases[r * groups + g] : 0.0f, out + (r - r0) * w.cols + g * group);
    }
  }
}

template <typename T>
void dequantize_rows_typed(const Array& wq, const Array& scales, const Array* biases,
                           QuantizationMode mode, int group, int bits, Array& out) {
  const int64_t C = out.shape(-1), rows = out.size() / std::max<int64_t>(C, 1);
  const int64_t words = C * bits / 32, groups = C / group;
  const uint32_t* wp = wq.data<uint32_t>();
  const float* sp = scales.data<float>();
  const float* bp = biases ? biases->data<float>() : nullptr;
  T* o = out.data<T>();
  std::vector<uint32_t> q(static_cast<size_t>(group));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t g = 0; g < groups; ++g) {
      unpack_run(wp + r * words, g * group, group, bits, q.data());
      const float s = static_cast<float>(static_cast<T>(sp[r * groups + g]));
      T* dst = o + r * C + g * group;
      if (mode == QuantizationMode::Affine) {
        const float b = bp[r * groups + g];
        for (int i = 0; i < group; ++i) {
          const float qs = static_cast<float>(static_cast<T>(static_cast<float>(q[i]) * s));
          dst[i] = static_cast<T>(qs + b);
        }
      } else {
        for (int i = 0; i < group; ++i) {
          const float v = bits == 4 ? kFp4Values[q[i]] : from_fp8_e4m3(static_cast<uint8_t>(q[i]));
          dst[i] = static_cast<T>(v * s);
        }
      }
    }
  }
}

}  // namespace

void dequantize_rows(const Array& wq, const Array& scales, const Array* biases,
                     QuantizationMode mode, int group, int bits, Array& out) {
  dispatch_float_types(out.dtype(), "dequantize", [&](auto tag) {
    dequantize_rows_typed<typename decltype(tag)::type>(wq, scales, biases, mode, group, bits, out);
  });
}

namespace {

// Few rows of x (decoding): one pass over the packed words per output, s·Σx·q + b·Σx per group,
// without materialising dequantized weights.
void quantized_matvec(const float* x, int64_t M, int64_t K, const PackedMatrix& w,
                      QuantizationMode mode, int group, int bits, float* out) {
  const int64_t N = w.rows, groups = K / group, words = K * bits / 32;
  const bool affine = mode == QuantizationMode::Affine;
  if (affine && (bits == 4 || bits == 8)) {
    affine_matvec(x, M, AffineRows{w.words, w.scales, w.biases, K, group, bits}, N, out);
    return;
  }
  std::vector<float> xsum(affine ? static_cast<size_t>(M * groups) : 0);
  for (int64_t m = 0; affine && m < M; ++m) {
    for (int64_t g = 0; g < groups; ++g) {
      float s = 0.0f;
      for (int i = 0; i < group; ++i) s += x[m * K + g * group + i];
      xsum[static_cast<size_t>(m * groups + g)] = s;
    }
  }
  parallel_for(N, [&](int64_t n0, int64_t n1) {
    std::vector<uint32_t> q(static_cast<size_t>(group));
    std::vector<float> v(static_cast<size_t>(group));
    std::vector<float> acc(static_cast<size_t>(M));
    for (int64_t n = n0; n < n1; ++n) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const uint32_t* row = w.words + n * words;
      for (int64_t g = 0; g < groups; ++g) {
        unpack_run(row, g * group, group, bits, q.data());
        if (affine) {
          for (int i = 0; i < group; ++i) v[static_cast<size_t>(i)] = static_cast<float>(q[static_cast<size_t>(i)]);
        } else {
          decode_group(q.data(), group, mode, 1.0f, 0.0f, v.data());
        }
        const float s = w.scales[n * groups + g];
        const float b = affine ? w.biases[n * groups + g] : 0.0f;
        for (int64_t m = 0; m < M; ++m) {
          const float* xm = x + m * K + g * group;
          float dot = 0.0f;
          for (int i = 0; i < group; ++i) dot += xm[i] * v[static_cast<size_t>(i)];
          acc[static_cast<size_t>(m)] += s * dot + (affine ? b * xsum[static_cast<size_t>(m * groups + g)] : 0.0f);
        }
      }
      for (int64_t m = 0; m < M; ++m) out[m * N + n] = acc[static_cast<size_t>(m)];
    }
  }, std::max<int64_t>(1, 32768 / std::max<int64_t>(K, 1)));
}

}  // namespace

void quantized_matmul_2d(const float* x, int64_t M, int64_t K, const PackedMatrix& w,
                         bool transpose, QuantizationMode mode, int group, int bits, float* out) {
  if (transpose && M < 4) {
    quantized_matvec(x, M, K, w, mode, group, bits, out);
    return;
  }
  // Dequantize a block of rows to float32 on the thread that multiplies it; the block stays in
  // cache.
  constexpr int64_t kTileRows = 64;
  if (transpose) {
    matmul_row_source(
        x, M, K, K, w.rows,
        [&](int64_t n0, int64_t n1, float* dst) {
          dequantize_f32(w, mode, group, bits, n0, n1, dst);
        },
        out, w.rows, 1.0f, 0.0f);
  } else {
    const int64_t N = w.cols;
    std::vector<float> tile(static_cast<size_t>(std::min(kTileRows, K) * N));
    if (K == 0) std::fill(out, out + M * N, 0.0f);
    for (int64_t k0 = 0; k0 < K; k0 += kTileRows) {
      const int64_t tk = std::min(kTileRows, K - k0);
      dequantize_f32(w, mode, group, bits, k0, k0 + tk, tile.data());
      matmul<float>(x + k0, tile.data(), out, M, N, tk, false, K, false, N, N, 1.0f,
                    k0 == 0 ? 0.0f : 1.0f);
    }
  }
}

void quantized_matmul_sum_2d(const float* x, int64_t M, int64_t K,
                             const std::vector<PackedMatrix>& planes, int group, int bits,
                             float* out) {
  const int64_t N = planes.front().rows;
  const QuantizationMode mode = QuantizationMode::Affine;
  if (M < 4) {
    // Decoding rows are bound by reading the words, which each plane's pass reads once anyway.
    quantized_matvec(x, M, K, planes.front(), mode, group, bits, out);
    std::vector<float> part(static_cast<size_t>(M * N));
    for (size_t p = 1; p < planes.size(); ++p) {
      quantized_matvec(x, M, K, planes[p], mode, group, bits, part.data());
      for (int64_t i = 0; i < M * N; ++i) out[i] += part[static_cast<size_t>(i)];
    }
    return;
  }
  // Each block of rows is the sum of the planes' dequantized rows, made on the thread that
  // multiplies it.
  matmul_row_source(
      x, M, K, K, N,
      [&](int64_t n0, int64_t n1, float* dst) {
        dequantize_f32(planes.front(), mode, group, bits, n0, n1, dst);
        if (affine_words(mode, group, bits)) {
          for (size_t p = 1; p < planes.size(); ++p)
            dequantize_affine_words(planes[p], group, bits, n0, n1, dst, true);
          return;
        }
        thread_local std::vector<float> part;
        part.resize(static_cast<size_t>((n1 - n0) * K));
        for (size_t p = 1; p < planes.size(); ++p) {
          dequantize_f32(planes[p], mode, group, bits, n0, n1, part.data());
          for (size_t i = 0; i < part.size(); ++i) dst[i] += part[i];
        }
      },
      out, N, 1.0f, 0.0f);
}

}  // namespace cpu
}  // namespace tensor
