#include <cassert>
#include <cstring>
#include <vector>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Kernels.h"
#include "Tensor/backend/cpu/gemm.h"
#include "Tensor/backend/cpu/gemms/gemm_bf16.h"
#include "Tensor/backend/cpu/gemms/gemv.h"

namespace tensor::cpu {

namespace {

// How BLAS reads one [R, C] matrix of an operand without copying it.
struct MatrixLayout {
  bool ok = false;
  bool transposed = false;
  int64_t ld = 1;
};

MatrixLayout layout_of(int64_t rows, int64_t cols, int64_t row_stride, int64_t col_stride) {
  MatrixLayout l;
  if ((cols == 1 || col_stride == 1) && (rows == 1 || row_stride >= cols)) {
    l.ok = true;
    l.ld = rows == 1 ? cols : row_stride;
  } else if ((rows == 1 || row_stride == 1) && (cols == 1 || col_stride >= rows)) {
    l.ok = true;
    l.transposed = true;
    l.ld = cols == 1 ? rows : col_stride;
  }
  return l;
}

// Calls product(a, at, lda, b, bt, ldb, o, rows) for each matrix of a batched, broadcasting
// product (out of shape os, row-contiguous from o), or once when b is a single matrix and a's
// rows stack densely. With `unit_k`, one of the operands is given with unit stride along k.
template <typename In, typename Out, typename Product>
void for_each_matrix(const Array& a_in, const Array& b_in, const Shape& os, Out* o, bool unit_k,
                     Product&& product) {
  const int nd = static_cast<int>(os.size());
  const int64_t M = os[nd - 2], N = os[nd - 1], K = a_in.shape(-1);
  Shape a_full(os.begin(), os.end() - 2), b_full = a_full;
  a_full.push_back(static_cast<int>(M));
  a_full.push_back(static_cast<int>(K));
  b_full.push_back(static_cast<int>(K));
  b_full.push_back(static_cast<int>(N));

  Array a = a_in, b = b_in;
  MatrixLayout la = layout_of(M, K, a.strides().empty() ? 0 : a.strides()[a.ndim() - 2],
                              a.strides()[a.ndim() - 1]);
  MatrixLayout lb = layout_of(K, N, b.strides()[b.ndim() - 2], b.strides()[b.ndim() - 1]);
  if (!lb.ok) {
    b = contiguous(b);
    lb = layout_of(K, N, N, 1);
  }
  if (!la.ok || (unit_k && la.transposed && !lb.transposed)) {
    a = contiguous(a);
    la = layout_of(M, K, K, 1);
  }

  // One big product when b is a single matrix and a's rows are stacked densely.
  int64_t batch = 1;
  for (int d = 0; d < nd - 2; ++d) batch *= os[d];
  if (b.ndim() == 2 && a.flags().row_contiguous && !la.transposed && a.size() == batch * M * K) {
    product(a.data<In>(), false, K, b.data<In>(), lb.transposed, lb.ld, o, batch * M);
    return;
  }

  Array av = broadcast_to(a, a_full), bv = broadcast_to(b, b_full);
  const In* ap = av.data<In>();
  const In* bp = bv.data<In>();
  const int bd = nd - 2;
  Shape idx(bd, 0);
  for (int64_t m = 0; m < batch; ++m) {
    int64_t ao = 0, bo = 0;
    for (int d = 0; d < bd; ++d) {
      ao += idx[d] * av.strides()[d];
      bo += idx[d] * bv.strides()[d];
    }
    product(ap + ao, la.transposed, la.ld, bp + bo, lb.transposed, lb.ld, o + m * M * N, M);
    for (int d = bd - 1; d >= 0; --d) {
      if (++idx[d] < os[d]) break;
      idx[d] = 0;
    }
  }
}

template <typename T>
void matmul_typed(const Array& a, const Array& b, Array& out, float alpha, float beta) {
  const int nd = out.ndim();
  const int64_t N = out.shape()[nd - 1], K = a.shape(-1);
  T* o = out.data<T>();
  if (out.size() == 0) return;
  if (K == 0) {
    for (int64_t i = 0; i < out.size(); ++i)
      o[i] = beta == 0.0f ? T(0) : static_cast<T>(beta * o[i]);
    return;
  }
  for_each_matrix<T>(
      a, b, out.shape(), o, false,
      [&](const T* ap, bool at, int64_t lda, const T* bp, bool bt, int64_t ldb, T* op, int64_t M) {
        matmul<T>(ap, bp, op, M, N, K, at, lda, bt, ldb, N, alpha, beta);
      });
}

// bfloat16 operands of any layout and batch: read as bfloat16 by the pair kernels, summed in
// float32 and rounded once, straight into the output.
void bf16_product(const Array& a, const Array& b, Array& out, float alpha, float beta) {
  const int nd = out.ndim();
  const int64_t N = out.shape()[nd - 1], K = a.shape(-1);
  if (out.size() == 0) return;
  for_each_matrix<uint16_t>(
      a, b, out.shape(), out.data<uint16_t>(), true,
      [&](const uint16_t* ap, bool at, int64_t lda, const uint16_t* bp, bool bt, int64_t ldb,
          uint16_t* op,
          int64_t M) { gemm_bf16(ap, bp, op, true, M, N, K, at, lda, bt, ldb, N, alpha, beta); });
}

// Up to this many rows times one float16/bfloat16 matrix read the matrix as it lies, widened in
// registers; more rows go to the tiled products below.
constexpr int64_t kFewHalfRows = 8;

// A few rows times one float16/bfloat16 matrix (a decoder's projections, a streamed codec's
// convolutions): the matrix is read as it lies and widened in registers, instead of being
// converted whole to float32 first.
bool half_rows_product(const Array& a, const Array& b, Array& out, float alpha, float beta) {
  const int64_t K = a.shape(-1), N = b.shape(-1);
  if (K == 0 || N == 0 || a.size() % K != 0 || b.size() != K * N) return false;
  const int64_t M = a.size() / K;
  if (M < 1 || M > kFewHalfRows || out.size() != M * N) return false;
  const int nd = b.ndim();
  const MatrixLayout lb = layout_of(K, N, b.strides()[nd - 2], b.strides()[nd - 1]);
  if (!lb.ok) return false;
  Array x = contiguous(astype(a, Dtype::Float32));
  Array o32 = beta == 0.0f ? Array::allocate(out.shape(), Dtype::Float32)
                           : contiguous(astype(out, Dtype::Float32));
  const GemvWeight type = b.dtype() == Dtype::Float16 ? GemvWeight::Float16 : GemvWeight::BFloat16;
  // Stored [N, K] (a transposed view, as a linear layer's weight): one dot product per row.
  // Stored [K, N]: rows of the matrix scaled by x and summed.
  matvec_rows(type, b.raw_data(), lb.ld, !lb.transposed, x.data<float>(), M, K, N, alpha, beta,
              o32.data<float>());
  copy_into(o32, out);
  return true;
}

// More rows times float16 matrices (an encoder's projections over a whole utterance, attention
// over a batch of heads): each matrix is widened to float32 a block of rows at a time, on the
// thread that multiplies the block, instead of being converted whole, in its strided layout,
// first.
void f16_product(const Array& a, const Array& b, Array& out, float alpha, float beta) {
  const int nd = out.ndim();
  const int64_t N = out.shape()[nd - 1], K = a.shape(-1);
  if (out.size() == 0) return;
  Array o32 = beta == 0.0f ? Array::allocate(out.shape(), Dtype::Float32)
                           : contiguous(astype(out, Dtype::Float32));
  constexpr GemvWeight type = GemvWeight::Float16;
  std::vector<float> x;
  for_each_matrix<uint16_t>(
      a, b, out.shape(), o32.data<float>(), false,
      [&](const uint16_t* ap, bool at, int64_t lda, const uint16_t* bp, bool bt, int64_t ldb,
          float* op, int64_t M) {
        x.resize(static_cast<size_t>(M * K));
        if (at) {  // op(a)[m, k] = a[k·lda + m]: rows of a widened, then spread over x's rows
          std::vector<float> run(static_cast<size_t>(M));
          for (int64_t k = 0; k < K; ++k) {
            widen_to_f32(type, ap + k * lda, run.data(), M);
            for (int64_t m = 0; m < M; ++m) x[static_cast<size_t>(m * K + k)] = run[m];
          }
        } else {
          for (int64_t m = 0; m < M; ++m) widen_to_f32(type, ap + m * lda, x.data() + m * K, K);
        }
        RowSource rows;
        if (bt) {
          // Stored [N, K]: each row of w is a run of the matrix.
          rows = [&](int64_t n0, int64_t n1, float* dst) {
            for (int64_t n = n0; n < n1; ++n)
              widen_to_f32(type, bp + n * ldb, dst + (n - n0) * K, K);
          };
        } else {
          // Stored [K, N]: runs of each row of the matrix are widened, then spread over w's rows.
          rows = [&](int64_t n0, int64_t n1, float* dst) {
            thread_local std::vector<float> run;
            run.resize(static_cast<size_t>(n1 - n0));
            for (int64_t k = 0; k < K; ++k) {
              widen_to_f32(type, bp + k * ldb + n0, run.data(), n1 - n0);
              for (int64_t j = 0; j < n1 - n0; ++j) dst[j * K + k] = run[static_cast<size_t>(j)];
            }
          };
        }
        matmul_row_source(x.data(), M, K, K, N, rows, op, N, alpha, beta);
      });
  copy_into(o32, out);
}

}  // namespace

void matmul_into(const Array& a, const Array& b, Array& out, float alpha, float beta) {
  assert(a.dtype() == b.dtype() && a.dtype() == out.dtype());
  assert(out.flags().row_contiguous);
  const Dtype t = out.dtype();
  if (t == Dtype::Float16 || t == Dtype::BFloat16) {
    if (half_rows_product(a, b, out, alpha, beta)) return;
    if (t == Dtype::BFloat16) {
      bf16_product(a, b, out, alpha, beta);
    } else {
      f16_product(a, b, out, alpha, beta);
    }
    return;
  }
  dispatch_real_types(t, "matmul", [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool> || is_half_v<T>) {
      detail::unsupported_dtype("matmul", t);
    } else {
      matmul_typed<T>(a, b, out, alpha, beta);
    }
  });
}

}  // namespace tensor::cpu
