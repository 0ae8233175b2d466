#include <cblas.h>
#include <dnnl.h>

#include <algorithm>
#include <type_traits>

#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/gemm.h"

namespace tensor::cpu {

namespace {

inline int blas_int(int64_t v) { return static_cast<int>(std::max<int64_t>(v, 1)); }

// Below this many multiply-adds a product runs on the calling thread.
constexpr int64_t kSerialWork = int64_t{1} << 18;

template <typename T>
struct Blas;
template <>
struct Blas<float> {
  static constexpr auto gemm = cblas_sgemm;
  static constexpr auto gemv = cblas_sgemv;
};
template <>
struct Blas<double> {
  static constexpr auto gemm = cblas_dgemm;
  static constexpr auto gemv = cblas_dgemv;
};

extern "C" void omp_set_num_threads(int);

template <typename T>
void gemm_block(const T* a, const T* b, T* out, int64_t M, int64_t N, int64_t K, bool at,
                int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha, float beta) {
  if constexpr (std::is_same_v<T, float>) {
    // oneDNN's sgemm uses the widest vectors the machine has. It would start an OpenMP team per
    // call; the blocks already run in parallel, so each thread keeps it to itself.
    thread_local bool single = [] {
      omp_set_num_threads(1);
      return true;
    }();
    (void)single;
    if (dnnl_sgemm(at ? 'T' : 'N', bt ? 'T' : 'N', M, N, K, alpha, a, std::max<int64_t>(lda, 1), b,
                   std::max<int64_t>(ldb, 1), beta, out, std::max<int64_t>(ldc, 1)) ==
        dnnl_success) {
      return;
    }
  }
  Blas<T>::gemm(CblasRowMajor, at ? CblasTrans : CblasNoTrans, bt ? CblasTrans : CblasNoTrans,
                static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), alpha, a,
                blas_int(lda), b, blas_int(ldb), beta, out, blas_int(ldc));
}

// BLAS runs single-threaded (see Parallel.cpp); large products are cut into blocks of output
// rows or columns, one BLAS call per block on the shared pool. A single row or column goes to
// gemv, which reads the matrix once instead of packing it.
template <typename T>
void blas_matmul(const T* a, const T* b, T* out, int64_t M, int64_t N, int64_t K, bool at,
                 int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha, float beta) {
  const bool serial = M * N * K < kSerialWork || thread_count() <= 1;
  if (M == 1 || N == 1) {
    // out = alpha · op(A) · x + beta · out, as one matrix-vector product.
    const T* mat;
    const T* vec;
    int64_t rows, cols, ld, incx, incy;
    bool trans;
    if (M == 1) {  // a row times op(b): out[j] = Σ_k a[k] · op(b)[k, j]
      mat = b;
      vec = a;
      incx = at ? lda : 1;
      incy = 1;
      rows = bt ? N : K;
      cols = bt ? K : N;
      ld = ldb;
      trans = !bt;
    } else {  // op(a) times a column: out[i] = Σ_k op(a)[i, k] · b[k]
      mat = a;
      vec = b;
      incx = bt ? 1 : ldb;
      incy = ldc;
      rows = at ? K : M;
      cols = at ? M : K;
      ld = lda;
      trans = at;
    }
    const int64_t outputs = trans ? cols : rows;
    auto run = [&](int64_t o0, int64_t o1) {
      // The block of outputs o0..o1 is a block of rows (no transpose) or of columns.
      const T* m = trans ? mat + o0 : mat + o0 * ld;
      const int64_t r = trans ? rows : o1 - o0, c = trans ? o1 - o0 : cols;
      Blas<T>::gemv(CblasRowMajor, trans ? CblasTrans : CblasNoTrans, blas_int(r), blas_int(c),
                    alpha, m, blas_int(ld), vec, static_cast<int>(incx), beta, out + o0 * incy,
                    static_cast<int>(incy));
    };
    if (serial || K == 0) {
      if (K == 0) {
        for (int64_t i = 0; i < outputs; ++i) {
          T& o = out[i * incy];
          o = beta == 0.0f ? T(0) : static_cast<T>(beta * o);
        }
        return;
      }
      run(0, outputs);
    } else {
      parallel_for(outputs, run, std::max<int64_t>(16, (int64_t{1} << 15) / std::max<int64_t>(K, 1)));
    }
    return;
  }
  if (serial) {
    gemm_block(a, b, out, M, N, K, at, lda, bt, ldb, ldc, alpha, beta);
    return;
  }
  if (N >= M) {
    // Column blocks of at least 64 keep each call's packing of `a` small next to its work.
    parallel_for(
        N,
        [&](int64_t n0, int64_t n1) {
          const T* bb = bt ? b + n0 * ldb : b + n0;
          gemm_block(a, bb, out + n0, M, n1 - n0, K, at, lda, bt, ldb, ldc, alpha, beta);
        },
        64);
  } else {
    parallel_for(
        M,
        [&](int64_t m0, int64_t m1) {
          const T* ab = at ? a + m0 : a + m0 * lda;
          gemm_block(ab, b, out + m0 * ldc, m1 - m0, N, K, at, lda, bt, ldb, ldc, alpha, beta);
        },
        32);
  }
}

}  // namespace

template <>
void matmul<float>(const float* a, const float* b, float* out, int64_t M, int64_t N, int64_t K,
                   bool a_transposed, int64_t lda, bool b_transposed, int64_t ldb, int64_t ldc,
                   float alpha, float beta) {
  blas_matmul<float>(a, b, out, M, N, K, a_transposed, lda, b_transposed, ldb, ldc, alpha, beta);
}

template <>
void matmul<double>(const double* a, const double* b, double* out, int64_t M, int64_t N,
                    int64_t K, bool a_transposed, int64_t lda, bool b_transposed, int64_t ldb,
                    int64_t ldc, float alpha, float beta) {
  blas_matmul<double>(a, b, out, M, N, K, a_transposed, lda, b_transposed, ldb, ldc, alpha, beta);
}

}  // namespace tensor::cpu
