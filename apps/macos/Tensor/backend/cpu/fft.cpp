#include "Tensor/backend/cpu/fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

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

namespace {

// kiss_fftr's real transforms, for even lengths: half the work of a complex one.
struct RealPlan {
  RealPlan(int n, bool inverse) : cfg(kiss_fftr_alloc(n, inverse ? 1 : 0, nullptr, nullptr)) {
    if (!cfg) throw std::bad_alloc();
  }
  ~RealPlan() { kiss_fftr_free(cfg); }
  RealPlan(const RealPlan&) = delete;
  RealPlan& operator=(const RealPlan&) = delete;
  kiss_fftr_cfg cfg;
};

}  // namespace

void rfft_rows(const Array& in, Array& out) {
  const int n = in.shape(-1), h = out.shape(-1);  // h = n/2 + 1
  const int64_t rows = n ? in.size() / n : 0;
  const float* src = in.data<float>();
  complex64_t* o = out.data<complex64_t>();
  if (n == 0 || rows == 0) return;
  const int64_t grain = std::max<int64_t>(1, 16384 / n);
  if (n % 2 == 0 && n >= 4) {
    RealPlan plan(n, false);
    parallel_for(rows, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        kiss_fftr(plan.cfg, src + r * n, reinterpret_cast<kiss_fft_cpx*>(o + r * h));
      }
    }, grain);
    return;
  }
  // Odd lengths: a complex transform of the row, keeping its first half.
  Plan plan(n, false);
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    std::vector<complex64_t> row(static_cast<size_t>(n)), work(static_cast<size_t>(n));
    for (int64_t r = r0; r < r1; ++r) {
      for (int k = 0; k < n; ++k) row[static_cast<size_t>(k)] = complex64_t(src[r * n + k], 0.0f);
      if (n == 1) {
        work[0] = row[0];
      } else {
        kiss_fft(plan.cfg, reinterpret_cast<const kiss_fft_cpx*>(row.data()),
                 reinterpret_cast<kiss_fft_cpx*>(work.data()));
      }
      std::copy(work.begin(), work.begin() + h, o + r * h);
    }
  }, grain);
}

void irfft_rows(const Array& in, Array& out, float scale) {
  const int n = out.shape(-1), h = in.shape(-1);  // h = n/2 + 1
  const int64_t rows = h ? in.size() / h : 0;
  const complex64_t* src = in.data<complex64_t>();
  float* o = out.data<float>();
  if (n % 2 == 0 && n >= 4) {
    RealPlan plan(n, true);
    parallel_for(rows, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        float* dst = o + r * n;
        kiss_fftri(plan.cfg, reinterpret_cast<const kiss_fft_cpx*>(src + r * h), dst);
        for (int k = 0; k < n; ++k) dst[k] *= scale;
      }
    }, std::max<int64_t>(1, 16384 / n));
    return;
  }
  // The full Hermitian spectrum: X[n-k] = conj(X[k]).
  std::vector<complex64_t> full(static_cast<size_t>(rows * n));
  for (int64_t r = 0; r < rows; ++r) {
    const complex64_t* s = src + r * h;
    complex64_t* f = full.data() + r * n;
    for (int k = 0; k < h && k < n; ++k) f[k] = s[k];
    for (int k = h; k < n; ++k) f[k] = std::conj(s[n - k]);
  }
  transform_rows(full.data(), rows, n, true, [&](int64_t r, const complex64_t* row) {
    float* dst = o + r * n;
    for (int k = 0; k < n; ++k) dst[k] = row[k].real() * scale;
  });
}

}  // namespace tensor::cpu
