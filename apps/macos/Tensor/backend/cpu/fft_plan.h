#pragma once

// Plans of the batched FFT kernels (fft_simd.cpp): the factorisation of a length and its
// twiddle tables, computed once per length and shared read-only by every worker.

#include <cstdint>
#include <memory>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::cpu::fftk {

/// Lengths the batched kernels take; longer ones (or ones with a huge prime factor) go through
/// the row-at-a-time fallback, as their work buffers would outgrow the caches.
inline constexpr int kMaxBatchedLength = 1 << 13;
inline constexpr int kMaxRadix = 64;

struct Stage {
  int radix = 0;
  int m = 0;  // sub-length after this stage: len = radix · m
  // w^(j·k) for j < m, 1 <= k < radix, w = exp(-2πi / (radix · m)), at [j·(radix-1) + k-1].
  std::vector<float> tw_re, tw_im;
  // exp(-2πi t / radix), t < radix: the roots the generic butterfly uses.
  std::vector<float> root_re, root_im;
};

/// Forward complex transform of length n, as Stockham stages.
struct ComplexPlan {
  int n = 0;
  std::vector<Stage> stages;
};

/// Real transform of even length n through a complex one of n/2.
struct RealPlan {
  int n = 0;
  std::shared_ptr<const ComplexPlan> half;
  std::vector<float> w_re, w_im;  // exp(-2πi k / n), k <= n/2
};

/// The cached plan of length n, or null when the batched kernels do not take n.
std::shared_ptr<const ComplexPlan> complex_plan(int n);
/// The same for an even real length n.
std::shared_ptr<const RealPlan> real_plan(int n);

// Row ranges [r0, r1) of row-contiguous data; the kernels process them in batches as wide as
// the machine's vectors.

/// out[r, k] = scale · X[k] for k < m (m <= n) where X is the transform of in[r, :n]
/// (conjugated twiddles when inverse).
void complex_rows(const ComplexPlan& plan, const complex64_t* in, complex64_t* out, int m,
                  int64_t r0, int64_t r1, bool inverse, float scale);
/// out[r, :n/2+1] = the non-negative bins of the transform of the real in[r, :n].
void real_rows(const RealPlan& plan, const float* in, complex64_t* out, int64_t r0, int64_t r1);
/// out[r, :n] = scale · (unnormalised inverse real transform of the half spectrum in[r, :n/2+1]).
void real_inverse_rows(const RealPlan& plan, const complex64_t* in, float* out, int64_t r0,
                       int64_t r1, float scale);

/// Rows per batch on this machine (the vector width in floats).
int64_t batch_rows();

}  // namespace tensor::cpu::fftk
