#pragma once

// Matrix-vector products for the products with one row or one column, which read the matrix
// once as it lies and are bound by the rate at which it streams. x is contiguous; the results
// are stored as out[i · incy] = alpha · sum + beta · out[i · incy] (out is not read when beta
// is 0).

#include <cstdint>

namespace tensor::cpu {

/// Weight element types the kernels read directly.
enum class GemvWeight { Float32, Float16, BFloat16 };

/// dst[i] = src[i] as float32 for i < n, both contiguous.
void widen_to_f32(GemvWeight type, const void* src, float* dst, int64_t n);

/// out[i] for i in [0, rows): Σ_k w[i · ld + k] · x[k], k in [0, K).
void gemv_rows(GemvWeight type, const void* w, int64_t ld, const float* x, int64_t rows,
               int64_t K, float alpha, float beta, float* out, int64_t incy);

/// out[j] for j in [0, cols): Σ_k x[k] · w[k · ld + j], k in [0, K).
void gemv_cols(GemvWeight type, const void* w, int64_t ld, const float* x, int64_t K,
               int64_t cols, float alpha, float beta, float* out, int64_t incy);

/// out[o · incy] for o in [0, outputs): the rows kernel over rows of mat (ld apart, `inner`
/// long), or with `trans` the columns kernel over `inner` rows of mat. Split over the thread
/// pool unless `serial` or the product is small.
void matvec(GemvWeight type, const void* mat, int64_t ld, bool trans, const float* x,
            int64_t inner, int64_t outputs, float alpha, float beta, float* out, int64_t incy,
            bool serial = false);

/// The same for a few rows of x at once ([rows, inner], contiguous) into out [rows, outputs]:
/// the matrix is walked in blocks that stay in cache while every row of x passes over them, so
/// it streams from memory once however many rows there are.
void matvec_rows(GemvWeight type, const void* mat, int64_t ld, bool trans, const float* x,
                 int64_t rows, int64_t inner, int64_t outputs, float alpha, float beta,
                 float* out);

}  // namespace tensor::cpu
