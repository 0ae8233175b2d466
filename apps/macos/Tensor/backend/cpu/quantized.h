#pragma once

// Kernels of the quantized family. The ops in Tensor/Quantized.cpp check every argument; these
// take row-contiguous arrays and only compute.

#include <cstdint>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/Quantized.h"

namespace tensor::cpu {

/// w [rows, K] floating; wq uint32 [rows, K·bits/32]; scales, biases [rows, K/group] of w's dtype.
void affine_quantize(const Array& w, Array& wq, Array& scales, Array& biases, int group, int bits);

/// w [rows, K] floating; wq uint32; scales uint8. `encode` is 2688/global_scale for nvfp4 with a
/// global scale, else 1.
void fp_quantize(const Array& w, Array& wq, Array& scales, QuantizationMode mode, float encode);

/// Group scales as float32 (same shape): affine scales converted, fp scale bytes decoded
/// (E8M0, or E4M3 times `decode` = global_scale/2688 for nvfp4).
Array decoded_scales(const Array& scales, QuantizationMode mode, float decode);

/// out [rows, C] of any floating dtype from wq [rows, C·bits/32] and float32 group scales
/// (and biases for affine). Affine computes T(T(q·s) + b) in out's dtype.
void dequantize_rows(const Array& wq, const Array& scales, const Array* biases,
                     QuantizationMode mode, int group, int bits, Array& out);

/// out[M, N] (float32, row-contiguous) = x[M, K] @ Wᵀ or x @ W for one packed matrix given
/// by pointers to its row-contiguous words, float32 scales and biases (null for fp modes).
struct PackedMatrix {
  const uint32_t* words;
  const float* scales;
  const float* biases;
  int64_t rows, cols;  // of the unpacked matrix
};

/// An affine-quantized matrix packed along K (4 or 8 bits), with float32 scales and biases
/// [rows, K/group].
struct AffineRows {
  const uint32_t* words;
  const float* scales;
  const float* biases;
  int64_t K;
  int group;
  int bits;
};
/// out[m, n] = Σ_k x[m, k] · w[n, k] for the M rows of x (row-contiguous, M small) and the N
/// rows of the matrix, vectorised and spread over the thread pool. Float accumulation per
/// group: scale · Σ x·q + bias · Σ x.
void affine_matvec(const float* x, int64_t M, const AffineRows& a, int64_t N, float* out);

/// One row of affine codes (2, 4 or 8 bits, `cols` of them, groups of whole words) as float32
/// q·scale + bias per group, written to out, or added to it with `accumulate`.
void widen_affine_row(int bits, const uint32_t* words, int64_t cols, int group, const float* scales,
                      const float* biases, float* out, bool accumulate);

void quantized_matmul_2d(const float* x, int64_t M, int64_t K, const PackedMatrix& w,
                         bool transpose, QuantizationMode mode, int group, int bits, float* out);

/// out[M, N] = Σ_p x @ W_pᵀ for affine matrices of one shape packed along K: each tile of rows
/// is the sum of the planes' dequantized tiles, so there is one product whatever the count.
void quantized_matmul_sum_2d(const float* x, int64_t M, int64_t K,
                             const std::vector<PackedMatrix>& planes, int group, int bits,
                             float* out);

}  // namespace tensor::cpu
