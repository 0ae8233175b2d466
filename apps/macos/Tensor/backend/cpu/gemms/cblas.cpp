#include <cblas.h>
#include <dnnl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/gemm.h"
#include "Tensor/backend/cpu/gemms/gemm_simd.h"
#include "Tensor/backend/cpu/gemms/gemv.h"

namespace tensor::cpu {

namespace {
// Below this many multiply-adds a product runs on the calling thread.
constexpr int64_t kSerialWork = int64_t{1} << 18;
}  // namespace

void matvec(GemvWeight type, const void* mat, int64_t ld, bool trans, const float* x,
            int64_t inner, int64_t outputs, float alpha, float beta, float* out, int64_t incy,
            bool serial) {
  const size_t item = type == GemvWeight::Float32 ? 4 : 2;
  const char* m = static_cast<const char*>(mat);
  auto run = [&](int64_t o0, int64_t o1) {
    // The block of outputs o0..o1 is a block of rows, or of columns when transposed.
    if (trans) {
      gemv_cols(type, m + o0 * item, ld, x, inner, o1 - o0, alpha, beta, out + o0 * incy, incy);
    } else {
      gemv_rows(type, m + o0 * ld * item, ld, x, o1 - o0, inner, alpha, beta, out + o0 * incy,
                incy);
    }
  };
  if (serial || thread_count() <= 1 || outputs * inner < kSerialWork) {
    run(0, outputs);
    return;
  }
  if (!trans) {
    // Every thread takes runs of rows from a shared cursor, each run a share of what is left:
    // long runs first, so that each thread streams its weights in long contiguous pieces, and
    // runs down to about 64 KiB at the end, so that the threads finish together.
    const int64_t least = std::max<int64_t>(8, (int64_t{1} << 16) / (inner * item)) / 8 * 8;
    parallel_runs(outputs, least, run, 8);
    return;
  }
  // Columns: each task reads pieces of 256 columns of a range of rows, so that every row's
  // piece is a run of cache lines; ranges of rows add partial sums, summed at the end, when
  // there are too few column blocks for the threads.
  constexpr int64_t kColumns = 256, kMinRows = 64;
  const int64_t col_blocks = (outputs + kColumns - 1) / kColumns;
  const int64_t splits = std::clamp<int64_t>((2 * thread_count() + col_blocks - 1) / col_blocks,
                                             1, std::max<int64_t>(1, inner / kMinRows));
  if (splits == 1) {
    parallel_for(outputs, run, kColumns);
    return;
  }
  const int64_t rows_per = (inner + splits - 1) / splits;
  std::vector<float> partial(static_cast<size_t>(splits * outputs));
  parallel_for(
      col_blocks * splits,
      [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t s = t / col_blocks, c0 = (t % col_blocks) * kColumns;
          const int64_t c1 = std::min(outputs, c0 + kColumns);
          const int64_t k0 = s * rows_per, k1 = std::min(inner, k0 + rows_per);
          gemv_cols(type, m + (k0 * ld + c0) * item, ld, x + k0, k1 - k0, c1 - c0, 1.0f, 0.0f,
                    partial.data() + s * outputs + c0, 1);
        }
      },
      1);
  for (int64_t o = 0; o < outputs; ++o) {
    float sum = 0.0f;
    for (int64_t s = 0; s < splits; ++s) sum += partial[static_cast<size_t>(s * outputs + o)];
    float& y = out[o * incy];
    y = beta == 0.0f ? alpha * sum : alpha * sum + beta * y;
  }
}

void matvec_rows(GemvWeight type, const void* mat, int64_t ld, bool trans, const float* x,
                 int64_t rows, int64_t inner, int64_t outputs, float alpha, float beta,
                 float* out) {
  if (rows == 1) {
    matvec(type, mat, ld, trans, x, inner, outputs, alpha, beta, out, 1);
    return;
  }
  const size_t item = type == GemvWeight::Float32 ? 4 : 2;
  const char* m = static_cast<const char*>(mat);
  const bool serial = thread_count() <= 1 || rows * outputs * inner < kSerialWork;
  if (!trans) {
    // Blocks of about 64 K weights (128 KiB at 16 bits) of whole rows.
    const int64_t block = std::max<int64_t>(16, (int64_t{1} << 16) / std::max<int64_t>(1, inner));
    auto run = [&](int64_t o0, int64_t o1) {
      for (int64_t b0 = o0; b0 < o1; b0 += block) {
        const int64_t bn = std::min(block, o1 - b0);
        for (int64_t r = 0; r < rows; ++r) {
          gemv_rows(type, m + b0 * ld * item, ld, x + r * inner, bn, inner, alpha, beta,
                    out + r * outputs + b0, 1);
        }
      }
    };
    if (serial) {
      run(0, outputs);
    } else {
      parallel_for(outputs, run, block);
    }
    return;
  }
  // Columns: tiles of 256 columns by 256 rows of the matrix; the tiles of one column block add
  // into its outputs one after another.
  constexpr int64_t kColumns = 256, kRows = 256;
  auto run = [&](int64_t c0, int64_t c1) {
    for (int64_t b0 = c0; b0 < c1; b0 += kColumns) {
      const int64_t cn = std::min(kColumns, c1 - b0);
      for (int64_t k0 = 0; k0 < inner; k0 += kRows) {
        const int64_t kn = std::min(kRows, inner - k0);
        for (int64_t r = 0; r < rows; ++r) {
          gemv_cols(type, m + (k0 * ld + b0) * item, ld, x + r * inner + k0, kn, cn, alpha,
                    k0 == 0 ? beta : 1.0f, out + r * outputs + b0, 1);
        }
      }
    }
  };
  if (serial) {
    run(0, outputs);
  } else {
    parallel_for(outputs, run, kColumns);
  }
}

namespace {

inline int blas_int(int64_t v) { return static_cast<int>(std::max<int64_t>(v, 1)); }

// A small 64-byte aligned scratch buffer.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  ~AlignedFloats() { std::free(p_); }
  float* reset(int64_t n) {
    std::free(p_);
    const size_t bytes = (static_cast<size_t>(n) * sizeof(float) + 63) / 64 * 64;
    p_ = static_cast<float*>(std::aligned_alloc(64, std::max<size_t>(bytes, 64)));
    if (!p_) throw std::bad_alloc();
    return p_;
  }

 private:
  float* p_ = nullptr;
};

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
// rows or columns, one BLAS call per block on the shared pool. A single row or column goes to a
// matrix-vector kernel, which reads the matrix once instead of packing it.
template <typename T>
void blas_matmul(const T* a, const T* b, T* out, int64_t M, int64_t N, int64_t K, bool at,
                 int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha, float beta) {
  // thread_count() also starts the pool, which keeps BLAS to one thread, before BLAS runs.
  const bool serial = thread_count() <= 1 || M * N * K < kSerialWork;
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
    const int64_t inner = trans ? rows : cols;
    if (K == 0) {
      for (int64_t i = 0; i < outputs; ++i) {
        T& o = out[i * incy];
        o = beta == 0.0f ? T(0) : static_cast<T>(beta * o);
      }
      return;
    }
    if constexpr (std::is_same_v<T, float>) {
      // The kernels read x densely and in whole cache lines: a strided or misaligned x is
      // copied once (it is small next to the matrix).
      AlignedFloats dense;
      if (incx != 1 || reinterpret_cast<uintptr_t>(vec) % 64 != 0) {
        float* d = dense.reset(inner);
        for (int64_t k = 0; k < inner; ++k) d[k] = vec[k * incx];
        vec = d;
      }
      matvec(GemvWeight::Float32, mat, ld, trans, vec, inner, outputs, alpha, beta, out, incy,
             serial);
    } else {
      auto run = [&](int64_t o0, int64_t o1) {
        // The block of outputs o0..o1 is a block of rows (no transpose) or of columns.
        const T* m = trans ? mat + o0 : mat + o0 * ld;
        const int64_t r = trans ? rows : o1 - o0, c = trans ? o1 - o0 : cols;
        Blas<T>::gemv(CblasRowMajor, trans ? CblasTrans : CblasNoTrans, blas_int(r), blas_int(c),
                      alpha, m, blas_int(ld), vec, static_cast<int>(incx), beta, out + o0 * incy,
                      static_cast<int>(incy));
      };
      if (serial) {
        run(0, outputs);
      } else {
        parallel_for(outputs, run, std::max<int64_t>(16, (int64_t{1} << 15) / inner));
      }
    }
    return;
  }
  if constexpr (std::is_same_v<T, float>) {
    // Ours runs at about 1.4 times oneDNN's rate from 12 to 64 rows and falls behind its
    // blocking from about 160 (one thread, 1024 x 1024 weights).
    if (M >= 12 && M < 160) {
      gemm_f32(a, b, out, M, N, K, at, lda, bt, ldb, ldc, alpha, beta);
      return;
    }
  }
  if (serial) {
    gemm_block(a, b, out, M, N, K, at, lda, bt, ldb, ldc, alpha, beta);
    return;
  }
  // Tiles of output, about one per thread: sgemm's speed drops sharply on blocks narrower than
  // 128 columns or shorter than 64 rows, and every call packs its share of both operands again,
  // so the larger side is halved until there are enough tiles.
  const int threads = thread_count();
  int64_t mb = M, nb = N;
  auto tiles = [&] { return ((M + mb - 1) / mb) * ((N + nb - 1) / nb); };
  while (tiles() < threads) {
    const bool n_ok = nb >= 2 * 128, m_ok = mb >= 2 * 64;
    if (n_ok && (nb >= mb || !m_ok)) {
      nb = (nb + 1) / 2;
    } else if (m_ok) {
      mb = (mb + 1) / 2;
    } else if (nb >= 2 * 32) {
      nb = (nb + 1) / 2;
    } else if (mb >= 2 * 16) {
      mb = (mb + 1) / 2;
    } else {
      break;
    }
  }
  const int64_t n_tiles = (N + nb - 1) / nb;
  parallel_for(
      tiles(),
      [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t m0 = (t / n_tiles) * mb, n0 = (t % n_tiles) * nb;
          const int64_t m = std::min(mb, M - m0), n = std::min(nb, N - n0);
          const T* ab = at ? a + m0 : a + m0 * lda;
          const T* bb = bt ? b + n0 * ldb : b + n0;
          gemm_block(ab, bb, out + m0 * ldc + n0, m, n, K, at, lda, bt, ldb, ldc, alpha, beta);
        }
      },
      1);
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

void matmul_row_source(const float* a, int64_t M, int64_t K, int64_t lda, int64_t N,
                       const RowSource& rows, float* out, int64_t ldc, float alpha, float beta) {
  if (M == 0 || N == 0) return;
  if (K == 0) {
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t n = 0; n < N; ++n) {
        float& o = out[m * ldc + n];
        o = beta == 0.0f ? 0.0f : beta * o;
      }
    }
    return;
  }
  // Blocks of about 512 KiB of widened rows, which stay in a core's second-level cache.
  const int64_t nb = std::clamp<int64_t>((int64_t{1} << 17) / K / 16 * 16, 16, 256);
  if (M >= 12 && M < 160) {
    gemm_f32_row_source(a, M, K, lda, N, nb, rows, out, ldc, alpha, beta);
    return;
  }
  // Other row counts: one product per block on the thread that widened it; oneDNN's speed
  // needs blocks of at least 128 columns.
  const int64_t wide = std::max<int64_t>(nb, 128);
  parallel_runs((N + wide - 1) / wide, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> w;
    w.resize(static_cast<size_t>(wide * K));
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t n0 = t * wide, n = std::min(wide, N - n0);
      rows(n0, n0 + n, w.data());
      matmul<float>(a, w.data(), out + n0, M, n, K, false, lda, true, K, ldc, alpha, beta);
    }
  });
}

}  // namespace tensor::cpu
