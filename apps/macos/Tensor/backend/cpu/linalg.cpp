#include "Tensor/backend/cpu/linalg.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Tensor/backend/cpu/Parallel.h"

namespace tensor::cpu {

void hadamard_rows(float* x, int64_t rows, int64_t n, float scale) {
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      float* v = x + r * n;
      for (int64_t half = 1; half < n; half *= 2) {
        for (int64_t i = 0; i < n; i += 2 * half) {
          for (int64_t j = i; j < i + half; ++j) {
            const float lo = v[j], hi = v[j + half];
            v[j] = lo + hi;
            v[j + half] = lo - hi;
          }
        }
      }
      for (int64_t i = 0; i < n; ++i) v[i] *= scale;
    }
  }, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(n, 1)));
}

void householder_qr(const float* a_in, int64_t M, int64_t N, float* q_out, float* r_out) {
  const int64_t K = std::min(M, N);
  // Double inside, so that the float32 results are rounded once.
  std::vector<double> a(a_in, a_in + M * N), q(static_cast<size_t>(M * M), 0.0), v(static_cast<size_t>(M));
  for (int64_t i = 0; i < M; ++i) q[static_cast<size_t>(i * M + i)] = 1.0;
  for (int64_t k = 0; k < K; ++k) {
    double below = 0.0;
    for (int64_t i = k + 1; i < M; ++i) below += a[static_cast<size_t>(i * N + k)] * a[static_cast<size_t>(i * N + k)];
    // LAPACK's choice: nothing below the diagonal means no reflection (R keeps a_kk's sign);
    // otherwise the reflected column becomes -sign(a_kk)·‖a_k‖ e_k.
    if (below == 0.0) continue;
    const double akk = a[static_cast<size_t>(k * N + k)];
    const double norm = std::sqrt(below + akk * akk);
    const double alpha = akk >= 0 ? -norm : norm;
    std::fill(v.begin(), v.end(), 0.0);
    for (int64_t i = k; i < M; ++i) v[static_cast<size_t>(i)] = a[static_cast<size_t>(i * N + k)];
    v[static_cast<size_t>(k)] -= alpha;
    double vv = 0.0;
    for (int64_t i = k; i < M; ++i) vv += v[static_cast<size_t>(i)] * v[static_cast<size_t>(i)];
    if (vv == 0.0) continue;
    for (int64_t j = k; j < N; ++j) {
      double dot = 0.0;
      for (int64_t i = k; i < M; ++i) dot += v[static_cast<size_t>(i)] * a[static_cast<size_t>(i * N + j)];
      const double f = 2.0 * dot / vv;
      for (int64_t i = k; i < M; ++i) a[static_cast<size_t>(i * N + j)] -= f * v[static_cast<size_t>(i)];
    }
    for (int64_t i = 0; i < M; ++i) {
      double dot = 0.0;
      for (int64_t j = k; j < M; ++j) dot += q[static_cast<size_t>(i * M + j)] * v[static_cast<size_t>(j)];
      const double f = 2.0 * dot / vv;
      for (int64_t j = k; j < M; ++j) q[static_cast<size_t>(i * M + j)] -= f * v[static_cast<size_t>(j)];
    }
  }
  for (int64_t i = 0; i < M; ++i) {
    for (int64_t j = 0; j < K; ++j) q_out[i * K + j] = static_cast<float>(q[static_cast<size_t>(i * M + j)]);
  }
  for (int64_t i = 0; i < K; ++i) {
    for (int64_t j = 0; j < N; ++j) {
      r_out[i * N + j] = j < i ? 0.0f : static_cast<float>(a[static_cast<size_t>(i * N + j)]);
    }
  }
}

}  // namespace tensor::cpu
