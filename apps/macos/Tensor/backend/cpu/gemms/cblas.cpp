#include <cblas.h>

#include <algorithm>

#include "Tensor/backend/cpu/gemm.h"

namespace tensor::cpu {

namespace {

inline int blas_int(int64_t v) { return static_cast<int>(std::max<int64_t>(v, 1)); }

}  // namespace

template <>
void matmul<float>(const float* a, const float* b, float* out, int64_t M, int64_t N, int64_t K,
                   bool a_transposed, int64_t lda, bool b_transposed, int64_t ldb, int64_t ldc,
                   float alpha, float beta) {
  cblas_sgemm(CblasRowMajor, a_transposed ? CblasTrans : CblasNoTrans,
              b_transposed ? CblasTrans : CblasNoTrans, static_cast<int>(M), static_cast<int>(N),
              static_cast<int>(K), alpha, a, blas_int(lda), b, blas_int(ldb), beta, out,
              blas_int(ldc));
}

template <>
void matmul<double>(const double* a, const double* b, double* out, int64_t M, int64_t N,
                    int64_t K, bool a_transposed, int64_t lda, bool b_transposed, int64_t ldb,
                    int64_t ldc, float alpha, float beta) {
  cblas_dgemm(CblasRowMajor, a_transposed ? CblasTrans : CblasNoTrans,
              b_transposed ? CblasTrans : CblasNoTrans, static_cast<int>(M), static_cast<int>(N),
              static_cast<int>(K), alpha, a, blas_int(lda), b, blas_int(ldb), beta, out,
              blas_int(ldc));
}

}  // namespace tensor::cpu
