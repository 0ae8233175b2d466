#include <cstdint>
#include <type_traits>

#include "Tensor/backend/cpu/gemm.h"

namespace tensor::cpu {

// Integer products wrap modulo 2^bits like numpy's; the sum is formed in uint64 so that signed
// overflow is defined, and truncated to T at the end.
template <typename T>
void matmul(const T* a, const T* b, T* out, int64_t M, int64_t N, int64_t K, bool a_transposed,
            int64_t lda, bool b_transposed, int64_t ldb, int64_t ldc, float alpha, float beta) {
  static_assert(std::is_integral_v<T>);
  const int64_t a_row = a_transposed ? 1 : lda, a_col = a_transposed ? lda : 1;
  const int64_t b_row = b_transposed ? 1 : ldb, b_col = b_transposed ? ldb : 1;
  const bool plain = alpha == 1.0f && beta == 0.0f;
  for (int64_t i = 0; i < M; ++i) {
    for (int64_t j = 0; j < N; ++j) {
      uint64_t acc = 0;
      for (int64_t k = 0; k < K; ++k) {
        acc += static_cast<uint64_t>(static_cast<int64_t>(a[i * a_row + k * a_col])) *
               static_cast<uint64_t>(static_cast<int64_t>(b[k * b_row + j * b_col]));
      }
      T& o = out[i * ldc + j];
      if (plain) {
        o = static_cast<T>(acc);
      } else {
        double v = alpha * static_cast<double>(static_cast<T>(acc));
        if (beta != 0.0f) v += beta * static_cast<double>(o);
        o = static_cast<T>(static_cast<int64_t>(v));
      }
    }
  }
}

#define TENSOR_INT_GEMM(T)                                                                     \
  template void matmul<T>(const T*, const T*, T*, int64_t, int64_t, int64_t, bool, int64_t, bool, \
                          int64_t, int64_t, float, float);
TENSOR_INT_GEMM(uint8_t)
TENSOR_INT_GEMM(uint16_t)
TENSOR_INT_GEMM(uint32_t)
TENSOR_INT_GEMM(uint64_t)
TENSOR_INT_GEMM(int8_t)
TENSOR_INT_GEMM(int16_t)
TENSOR_INT_GEMM(int32_t)
TENSOR_INT_GEMM(int64_t)
#undef TENSOR_INT_GEMM

}  // namespace tensor::cpu
