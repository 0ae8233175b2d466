#include "Tensor/backend/cpu/fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/fft_plan.h"

namespace tensor::cpu {

namespace fftk {

namespace {

// exp(-2πi·num/den), exact on the quarter turns.
std::pair<double, double> unit_root(int64_t num, int64_t den) {
  num %= den;
  if (num * 4 % den == 0) {
    switch (num * 4 / den) {
      case 0: return {1.0, 0.0};
      case 1: return {0.0, -1.0};
      case 2: return {-1.0, 0.0};
      default: return {0.0, 1.0};
    }
  }
  const double a = -2.0 * M_PI * static_cast<double>(num) / static_cast<double>(den);
  return {std::cos(a), std::sin(a)};
}

std::shared_ptr<const ComplexPlan> make_complex_plan(int n) {
  if (n < 2 || n > kMaxBatchedLength) return nullptr;
  std::vector<int> radices;
  int rest = n;
  while (rest % 4 == 0) {
    radices.push_back(4);
    rest /= 4;
  }
  for (int p = 2; p <= kMaxRadix && rest > 1; ++p) {
    while (rest % p == 0) {
      radices.push_back(p);
      rest /= p;
    }
  }
  if (rest != 1) return nullptr;  // a prime factor beyond the generic butterfly's reach
  auto plan = std::make_shared<ComplexPlan>();
  plan->n = n;
  int len = n;
  for (int p : radices) {
    Stage st;
    st.radix = p;
    st.m = len / p;
    st.tw_re.resize(static_cast<size_t>(st.m) * (p - 1));
    st.tw_im.resize(st.tw_re.size());
    for (int j = 0; j < st.m; ++j) {
      for (int k = 1; k < p; ++k) {
        auto [re, im] = unit_root(static_cast<int64_t>(j) * k, len);
        st.tw_re[static_cast<size_t>(j * (p - 1) + k - 1)] = static_cast<float>(re);
        st.tw_im[static_cast<size_t>(j * (p - 1) + k - 1)] = static_cast<float>(im);
      }
    }
    for (int t = 0; t < p; ++t) {
      auto [re, im] = unit_root(t, p);
      st.root_re.push_back(static_cast<float>(re));
      st.root_im.push_back(static_cast<float>(im));
    }
    plan->stages.push_back(std::move(st));
    len /= p;
  }
  return plan;
}

// Plans are few (one per length a model uses) and small; the cache is bounded anyway.
template <typename Plan>
class PlanCache {
 public:
  template <typename Make>
  std::shared_ptr<const Plan> get(int n, Make&& make) {
    std::lock_guard lock(mutex_);
    auto it = plans_.find(n);
    if (it != plans_.end()) return it->second;
    if (plans_.size() >= 64) plans_.clear();
    auto plan = make(n);
    plans_.emplace(n, plan);
    return plan;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::shared_ptr<const Plan>> plans_;
};

}  // namespace

std::shared_ptr<const ComplexPlan> complex_plan(int n) {
  static PlanCache<ComplexPlan> cache;
  return cache.get(n, make_complex_plan);
}

std::shared_ptr<const RealPlan> real_plan(int n) {
  static PlanCache<RealPlan> cache;
  return cache.get(n, [](int len) -> std::shared_ptr<const RealPlan> {
    if (len < 4 || len % 2 != 0) return nullptr;
    auto half = complex_plan(len / 2);
    if (!half) return nullptr;
    auto plan = std::make_shared<RealPlan>();
    plan->n = len;
    plan->half = std::move(half);
    for (int k = 0; k <= len / 2; ++k) {
      auto [re, im] = unit_root(k, len);
      plan->w_re.push_back(static_cast<float>(re));
      plan->w_im.push_back(static_cast<float>(im));
    }
    return plan;
  });
}

}  // namespace fftk

namespace {

// Bluestein's chirp-z transform for lengths with a prime factor beyond the butterflies: the
// transform as a circular convolution of power-of-two length, computed in double. A generic
// butterfly over a prime p sums p float terms per bin, so its error grows with p; this one's
// does not, and it costs O(n log n) instead of O(n·p).
using cdouble = std::complex<double>;

struct ChirpPlan {
  int n = 0;
  int m = 0;                   // power of two >= 2n - 1
  std::vector<cdouble> chirp;  // exp(-iπ k²/n), k < n
  std::vector<cdouble> kernel; // transform of the conjugate chirp, wrapped over m, divided by m
  std::vector<cdouble> roots;  // exp(-2πi j/m), j < m/2
  std::vector<int> reversed;   // bit-reversal permutation of m
};

// In-place forward transform of length plan.m (radix 2).
void transform_pow2(const ChirpPlan& plan, cdouble* a) {
  const int m = plan.m;
  for (int i = 0; i < m; ++i) {
    const int j = plan.reversed[static_cast<size_t>(i)];
    if (i < j) std::swap(a[i], a[j]);
  }
  for (int len = 2; len <= m; len <<= 1) {
    const int half = len / 2, step = m / len;
    for (int s = 0; s < m; s += len) {
      for (int j = 0; j < half; ++j) {
        const cdouble t = a[s + j + half] * plan.roots[static_cast<size_t>(j * step)];
        a[s + j + half] = a[s + j] - t;
        a[s + j] += t;
      }
    }
  }
}

bool has_large_prime_factor(int n) {
  int rest = n;
  for (int p = 2; p <= fftk::kMaxRadix && rest > 1; ++p) {
    while (rest % p == 0) rest /= p;
  }
  return rest > 1;
}

std::shared_ptr<const ChirpPlan> make_chirp_plan(int n) {
  auto plan = std::make_shared<ChirpPlan>();
  plan->n = n;
  int m = 1, bits = 0;
  while (m < 2 * n - 1) {
    m <<= 1;
    ++bits;
  }
  plan->m = m;
  plan->reversed.resize(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    plan->reversed[static_cast<size_t>(i)] = r;
  }
  for (int j = 0; j < m / 2; ++j) {
    auto [re, im] = fftk::unit_root(j, m);
    plan->roots.emplace_back(re, im);
  }
  const int64_t two_n = 2 * static_cast<int64_t>(n);
  for (int64_t k = 0; k < n; ++k) {
    auto [re, im] = fftk::unit_root(k * k % two_n, two_n);  // k² mod 2n keeps the phase exact
    plan->chirp.emplace_back(re, im);
  }
  plan->kernel.assign(static_cast<size_t>(m), cdouble(0.0, 0.0));
  for (int k = 0; k < n; ++k) {
    const cdouble c = std::conj(plan->chirp[static_cast<size_t>(k)]);
    plan->kernel[static_cast<size_t>(k)] = c;
    if (k > 0) plan->kernel[static_cast<size_t>(m - k)] = c;
  }
  transform_pow2(*plan, plan->kernel.data());
  for (auto& v : plan->kernel) v /= static_cast<double>(m);
  return plan;
}

std::shared_ptr<const ChirpPlan> chirp_plan(int n) {
  static fftk::PlanCache<ChirpPlan> cache;
  return cache.get(n, make_chirp_plan);
}

// One row: out[k] = X[k] for k < n. The inverse is conj(forward(conj(x))).
void chirp_row(const ChirpPlan& plan, const complex64_t* in, complex64_t* out, bool inverse,
               std::vector<cdouble>& work) {
  const int n = plan.n, m = plan.m;
  work.assign(static_cast<size_t>(m), cdouble(0.0, 0.0));
  for (int k = 0; k < n; ++k) {
    cdouble x(in[k].real(), in[k].imag());
    if (inverse) x = std::conj(x);
    work[static_cast<size_t>(k)] = x * plan.chirp[static_cast<size_t>(k)];
  }
  transform_pow2(plan, work.data());
  for (int k = 0; k < m; ++k) {
    work[static_cast<size_t>(k)] = std::conj(work[static_cast<size_t>(k)] * plan.kernel[static_cast<size_t>(k)]);
  }
  transform_pow2(plan, work.data());  // conj, transform, conj: the inverse transform
  for (int k = 0; k < n; ++k) {
    cdouble y = std::conj(work[static_cast<size_t>(k)]) * plan.chirp[static_cast<size_t>(k)];
    if (inverse) y = std::conj(y);
    out[k] = complex64_t(static_cast<float>(y.real()), static_cast<float>(y.imag()));
  }
}

static_assert(sizeof(kiss_fft_cpx) == sizeof(complex64_t));

// kiss_fft's state for the row-at-a-time fallback. kiss_fftr writes scratch inside its state,
// so each worker builds its own.
struct KissPlan {
  KissPlan(int n, bool inverse) : cfg(kiss_fft_alloc(n, inverse ? 1 : 0, nullptr, nullptr)) {
    if (!cfg) throw std::bad_alloc();
  }
  ~KissPlan() { kiss_fft_free(cfg); }
  KissPlan(const KissPlan&) = delete;
  KissPlan& operator=(const KissPlan&) = delete;
  kiss_fft_cfg cfg;
};

struct KissRealPlan {
  KissRealPlan(int n, bool inverse) : cfg(kiss_fftr_alloc(n, inverse ? 1 : 0, nullptr, nullptr)) {
    if (!cfg) throw std::bad_alloc();
  }
  ~KissRealPlan() { kiss_fftr_free(cfg); }
  KissRealPlan(const KissRealPlan&) = delete;
  KissRealPlan& operator=(const KissRealPlan&) = delete;
  kiss_fftr_cfg cfg;
};

// Rows split across the pool in whole batches of the batched kernels.
template <typename F>
void for_row_batches(int64_t rows, int n, F&& f) {
  const int64_t b = fftk::batch_rows();
  const int64_t batches = (rows + b - 1) / b;
  parallel_for(batches, [&](int64_t b0, int64_t b1) { f(b0 * b, std::min(rows, b1 * b)); },
               std::max<int64_t>(1, 16384 / (b * n)));
}

// Transforms `rows` rows of length n from src (row stride n), one row at a time.
template <typename Emit>
void rows_one_at_a_time(const complex64_t* src, int64_t rows, int n, bool inverse, Emit&& emit) {
  if (n == 1) {
    for (int64_t r = 0; r < rows; ++r) emit(r, src + r);
    return;
  }
  if (has_large_prime_factor(n)) {
    auto plan = chirp_plan(n);
    parallel_for(rows, [&](int64_t r0, int64_t r1) {
      std::vector<cdouble> work;
      std::vector<complex64_t> row(static_cast<size_t>(n));
      for (int64_t r = r0; r < r1; ++r) {
        chirp_row(*plan, src + r * n, row.data(), inverse, work);
        emit(r, row.data());
      }
    }, std::max<int64_t>(1, 4096 / n));
    return;
  }
  KissPlan plan(n, inverse);  // kiss_fft with distinct input and output only reads its state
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
  const complex64_t* src = in.data<complex64_t>();
  complex64_t* o = out.data<complex64_t>();
  if (n == 0 || rows == 0) return;
  if (auto plan = fftk::complex_plan(n)) {
    for_row_batches(rows, n, [&](int64_t r0, int64_t r1) {
      fftk::complex_rows(*plan, src, o, m, r0, r1, inverse, scale);
    });
    return;
  }
  rows_one_at_a_time(src, rows, n, inverse, [&](int64_t r, const complex64_t* row) {
    complex64_t* dst = o + r * m;
    for (int k = 0; k < m; ++k) dst[k] = row[k] * scale;
  });
}

void rfft_rows(const Array& in, Array& out) {
  const int n = in.shape(-1), h = out.shape(-1);  // h = n/2 + 1
  const int64_t rows = n ? in.size() / n : 0;
  const float* src = in.data<float>();
  complex64_t* o = out.data<complex64_t>();
  if (n == 0 || rows == 0) return;
  const int64_t grain = std::max<int64_t>(1, 16384 / n);
  if (auto plan = fftk::real_plan(n)) {
    for_row_batches(rows, n, [&](int64_t r0, int64_t r1) { fftk::real_rows(*plan, src, o, r0, r1); });
    return;
  }
  if (auto plan = fftk::complex_plan(n)) {  // odd lengths: the first half of a complex transform
    parallel_for(rows, [&](int64_t r0, int64_t r1) {
      std::vector<complex64_t> part(static_cast<size_t>((r1 - r0) * n));
      for (size_t i = 0; i < part.size(); ++i) part[i] = src[r0 * n + static_cast<int64_t>(i)];
      fftk::complex_rows(*plan, part.data(), o + r0 * h, h, 0, r1 - r0, false, 1.0f);
    }, grain);
    return;
  }
  if (n % 2 == 0 && n >= 4 && !has_large_prime_factor(n)) {
    parallel_for(rows, [&](int64_t r0, int64_t r1) {
      KissRealPlan plan(n, false);
      for (int64_t r = r0; r < r1; ++r) {
        kiss_fftr(plan.cfg, src + r * n, reinterpret_cast<kiss_fft_cpx*>(o + r * h));
      }
    }, grain);
    return;
  }
  std::vector<complex64_t> full(static_cast<size_t>(rows * n));
  std::copy(src, src + rows * n, full.begin());
  rows_one_at_a_time(full.data(), rows, n, false,
            [&](int64_t r, const complex64_t* row) { std::copy(row, row + h, o + r * h); });
}

void irfft_rows(const Array& in, Array& out, float scale) {
  const int n = out.shape(-1), h = in.shape(-1);  // h = n/2 + 1
  const int64_t rows = h ? in.size() / h : 0;
  const complex64_t* src = in.data<complex64_t>();
  float* o = out.data<float>();
  if (rows == 0) return;
  if (auto plan = fftk::real_plan(n)) {
    for_row_batches(rows, n, [&](int64_t r0, int64_t r1) {
      fftk::real_inverse_rows(*plan, src, o, r0, r1, scale);
    });
    return;
  }
  if (n % 2 == 0 && n >= 4 && !has_large_prime_factor(n)) {
    parallel_for(rows, [&](int64_t r0, int64_t r1) {
      KissRealPlan plan(n, true);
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
  if (auto plan = fftk::complex_plan(n)) {
    std::vector<complex64_t> spectrum(full.size());
    for_row_batches(rows, n, [&](int64_t r0, int64_t r1) {
      fftk::complex_rows(*plan, full.data(), spectrum.data(), n, r0, r1, true, scale);
    });
    for (size_t i = 0; i < full.size(); ++i) o[i] = spectrum[i].real();
    return;
  }
  rows_one_at_a_time(full.data(), rows, n, true, [&](int64_t r, const complex64_t* row) {
    float* dst = o + r * n;
    for (int k = 0; k < n; ++k) dst[k] = row[k].real() * scale;
  });
}

}  // namespace tensor::cpu
