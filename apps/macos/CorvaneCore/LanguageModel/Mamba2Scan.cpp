#include "CorvaneCore/LanguageModel/Mamba2Scan.h"

#include <cmath>
#include <vector>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

// Each (batch, head, d) row of the state is independent: walk the steps keeping it local.
std::pair<Array, Array> scanKernel(const Array& x, const Array& decay, const Array& b,
                                   const Array& c, const Array& d, const Array& tau,
                                   const Array& initial) {
  const int B = x.shape(0), L = x.shape(1), H = x.shape(2), P = x.shape(3);
  const int G = b.shape(2), S = b.shape(3);
  const int headsPerGroup = H / G;
  const auto xs = tensor::astype(x, tensor::float32).to_vector<float>();
  const auto decays = tensor::astype(decay, tensor::float32).to_vector<float>();
  const auto bs = tensor::astype(b, tensor::float32).to_vector<float>();
  const auto cs = tensor::astype(c, tensor::float32).to_vector<float>();
  const auto ds = tensor::astype(d, tensor::float32).to_vector<float>();
  const auto taus = tensor::astype(tau, tensor::float32).to_vector<float>();
  std::vector<float> state = tensor::astype(initial, tensor::float32).to_vector<float>();
  std::vector<float> y(xs.size());
  for (int n = 0; n < B * H; ++n) {
    const int batch = n / H, head = n % H, group = head / headsPerGroup;
    for (int dd = 0; dd < P; ++dd) {
      float* row = state.data() + (static_cast<std::size_t>(n) * P + dd) * S;
      for (int t = 0; t < L; ++t) {
        const std::size_t th = (static_cast<std::size_t>(batch) * L + t) * H + head;
        const std::size_t tg = (static_cast<std::size_t>(batch) * L + t) * G + group;
        const float input = xs[th * P + dd];
        const float scale = input * taus[th];
        const float decayT = decays[th];
        const float* bt = bs.data() + tg * S;
        const float* ct = cs.data() + tg * S;
        float sum = 0;
        for (int s = 0; s < S; ++s) {
          row[s] = decayT * row[s] + scale * bt[s];
          sum += row[s] * ct[s];
        }
        y[th * P + dd] = sum + input * ds[head];
      }
    }
  }
  return {tensor::astype(Array(y, x.shape()), x.dtype()), Array(state, initial.shape())};
}

std::pair<Array, Array> scanFallback(const Array& x, const Array& decay, const Array& b,
                                     const Array& c, const Array& d, const Array& tau,
                                     const Array& initial) {
  const int L = x.shape(1), H = x.shape(2);
  const int G = b.shape(2);
  Array groupIndex = tensor::floor_divide(tensor::arange(0, H, 1), Array(H / G));
  Array state = initial;
  std::vector<Array> ys;
  for (int t = 0; t < L; ++t) {
    Array xt = tensor::astype(tensor::take(x, t, 1), tensor::float32);                     // [B,H,P]
    Array bt = tensor::astype(tensor::take(tensor::take(b, t, 1), groupIndex, 1), tensor::float32);  // [B,H,S]
    Array ct = tensor::astype(tensor::take(tensor::take(c, t, 1), groupIndex, 1), tensor::float32);
    Array decayT = tensor::expand_dims(tensor::take(decay, t, 1), {2, 3});                 // [B,H,1,1]
    Array tauT = tensor::expand_dims(tensor::take(tau, t, 1), 2);                          // [B,H,1]
    state = state * decayT +
            tensor::expand_dims(xt * tauT, 3) * tensor::expand_dims(bt, 2);
    Array yt = tensor::sum(state * tensor::expand_dims(ct, 2), -1) +
               xt * tensor::expand_dims(tensor::astype(d, tensor::float32), 1);
    ys.push_back(tensor::astype(yt, x.dtype()));
  }
  return {tensor::stack(ys, 1), state};
}

}  // namespace

std::pair<Array, Array> Mamba2Scan::run(const Array& x, const Array& aLog, const Array& b,
                                        const Array& c, const Array& d, const Array& dt,
                                        const Array& dtBias, const std::optional<Array>& state,
                                        float minimumTimeStep, float maximumTimeStep, Path path) {
  const int B = x.shape(0), L = x.shape(1), H = x.shape(2), P = x.shape(3);
  const int S = b.shape(3);
  Array tau = tensor::logaddexp(tensor::astype(dt, tensor::float32) + dtBias, Array(0.0f));
  if (minimumTimeStep > 0 || std::isfinite(maximumTimeStep))
    tau = tensor::clip(tau, Array(minimumTimeStep), Array(maximumTimeStep));
  Array a = (state && L == 1) ? tensor::exp(tensor::astype(aLog, tensor::float32)) : tensor::exp(aLog);
  Array decay = tensor::exp(-(a * tau));
  Array initial = state ? *state : tensor::zeros({B, H, P, S}, tensor::float32);
  if (path == Path::fallback) return scanFallback(x, decay, b, c, d, tau, initial);
  return scanKernel(x, decay, b, c, d, tau, initial);
}

}  // namespace corvane
