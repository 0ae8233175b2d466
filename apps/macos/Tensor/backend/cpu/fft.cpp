#include "Tensor/backend/cpu/fft.h"

#include <kiss_fft.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Tensor/backend/cpu/Parallel.h"

namespace tensor::cpu {

namespace {

static_assert(sizeof(kiss_fft_cpx) == sizeof(complex64_t));

struct Plan {
  explicit Plan(int n, bool inverse) : cfg(kiss_fft_alloc(n, inverse ? 1 : 0, nullptr, nullptr)) {
    if (!cfg) throw std::bad_alloc();
  }
  ~Plan() { kiss_fft_free(cfg); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  kiss_fft_cfg cfg;
};

// Transforms `rows` rows of length n from src (row stride n) into work, one row at a time.
template <typename Emit>
void transform_rows(const complex64_t* src, int64_t rows, int n, bool inverse, Emit&& emit) {
  if (n == 1) {
    for (int64_t r = 0; r < rows; ++r) emit(r, src + r);
    return;
  }
  Plan plan(n, inverse);  // read-only during kiss_fft, so the workers share it
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    std::vector<complex64_t> work(static_cast<size_t>(n));
    for (int64_t r = r0; r < r1; ++r) {
      kiss_fft(plan.cfg, reinterpret_cast<const kiss_fft_cpx*>(src + r * n),
               reinterpret_cast<kiss_fft_cpx*>(work.data()));
      emit(r, work.data());
    }
  }, std::max<int64_t>(1, 16384 / n));
}

}  // namespace

void fft_rows(const Array& in, Array& out, bool inverse, float scale) {
  const int n = in.shape(-1), m = out.shape(-1);
  const int64_t rows = n ? in.size() / n : 0;
  complex64_t* o = out.data<complex64_t>();
  if (n == 0) return;
  transform_rows(in.data<complex64_t>(), rows, n, inverse, [&](int64_t r, const complex64_t* row) {
    complex64_t* dst = o + r * m;
    for (int k = 0; k < m; ++k) dst[k] = row[k] * scale;
  });
}

void irfft_rows(const Array& in, Array& out, float scale) {
  const int n = out.shape(-1), h = in.shape(-1);  // h = n/2 + 1
  const int64_t rows = h ? in.size() / h : 0;
  const complex64_t* src = in.data<complex64_t>();
  // The full Hermitian spectrum: X[n-k] = conj(X[k]).
  std::vector<complex64_t> full(static_cast<size_t>(rows * n));
  for (int64_t r = 0; r < rows; ++r) {
    const complex64_t* s = src + r * h;
    complex64_t* f = full.data() + r * n;
    for (int k = 0; k < h && k < n; ++k) f[k] = s[k];
    for (int k = h; k < n; ++k) f[k] = std::conj(s[n - k]);
  }
  float* o = out.data<float>();
  transform_rows(full.data(), rows, n, true, [&](int64_t r, const complex64_t* row) {
    float* dst = o + r * n;
    for (int k = 0; k < n; ++k) dst[k] = row[k].real() * scale;
  });
}

}  // namespace tensor::cpu
