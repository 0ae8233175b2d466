#include "CorvaneTTS/Confucius4/Confucius4Features.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "CorvaneTTS/Confucius4/Confucius4Weights.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

// Modified Bessel function of order 0 by its power series.
double besselI0(double x) {
  const double q = x * x / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k <= 80; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < 1e-16 * sum) break;
  }
  return sum;
}

}  // namespace

int64_t confucius4ResamplerTaps(int from, int to) {
  if (from == to) return 1;
  const int64_t g = std::gcd(static_cast<int64_t>(from), static_cast<int64_t>(to));
  const int64_t e = std::max<int64_t>(from / g, to / g);
  return 128 * e + 1;
}

std::vector<float> resampleSamples(const std::vector<float>& samples, int from, int to) {
  if (from == to || samples.empty()) return samples;
  const int64_t g = std::gcd(static_cast<int64_t>(from), static_cast<int64_t>(to));
  const int64_t down = from / g, up = to / g;
  const int64_t e = std::max(down, up);
  const int64_t half = 64 * e;
  const int64_t length = 128 * e + 1;
  const double cutoff = 0.9475937167399596 / static_cast<double>(e);
  const double beta = 14.769656459379492;
  const double i0beta = besselI0(beta);
  std::vector<double> taps(static_cast<size_t>(length));
  double total = 0;
  for (int64_t k = 0; k < length; ++k) {
    const double tau = static_cast<double>(k - half);
    const double x = cutoff * tau;
    const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    const double r = tau / static_cast<double>(half);
    const double kaiser = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0beta;
    taps[static_cast<size_t>(k)] = cutoff * sinc * kaiser;
    total += taps[static_cast<size_t>(k)];
  }
  for (double& t : taps) t *= static_cast<double>(up) / total;

  const int64_t count = static_cast<int64_t>(samples.size());
  const int64_t outCount = (down + count * up - 1) / down;
  std::vector<float> out(static_cast<size_t>(outCount));
  const auto floorDiv = [](int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
  };
  for (int64_t i = 0; i < outCount; ++i) {
    const int64_t v = half + i * down;
    const int64_t jLow = -floorDiv(-(v - (length - 1)), up);  // ⌈(v − 128e) / U⌉
    const int64_t jHigh = floorDiv(v, up);
    double acc = 0;
    for (int64_t j = jLow; j <= jHigh; ++j) {
      const int64_t idx = std::clamp<int64_t>(j, 0, count - 1);
      acc += taps[static_cast<size_t>(v - j * up)] * samples[static_cast<size_t>(idx)];
    }
    out[static_cast<size_t>(i)] = static_cast<float>(acc);
  }
  return out;
}

Array filterBankFeatures(const Array& samples, const Array& melFilters, const Array& window) {
  const Array x = tensor::contiguous(samples.astype(tensor::Dtype::Float32).flatten() * 32768.0f);
  const int n = static_cast<int>(x.size());
  const int f = (n - 400) / 160;
  const int frames = f + 1;
  Array fr = tensor::as_strided(x, {frames, 400}, {160, 1});
  fr = fr - tensor::mean(fr, 1, true);
  const Array head = tensor::slice(fr, {0, 0}, {frames, 1}) * 0.03f;
  const Array tail = tensor::slice(fr, {0, 1}, {frames, 400}) -
                     tensor::slice(fr, {0, 0}, {frames, 399}) * 0.97f;
  fr = tensor::concatenate({head, tail}, 1) * window;
  const Array spectrum = tensor::fft::rfft(fr, 512, 1);
  const Array re = tensor::real(spectrum), im = tensor::imag(spectrum);
  Array mel = tensor::matmul(re * re + im * im, melFilters);
  mel = tensor::log(tensor::maximum(mel, Array(1.192092955078125e-07f)));
  const Array centred = mel - tensor::mean(mel, 0, true);
  const Array s = tensor::sum(centred * centred, 0, true);
  mel = centred / tensor::sqrt(s / static_cast<float>(f) + 1e-7f);
  const int kept = frames / 2;
  mel = tensor::slice(mel, {0, 0}, {kept * 2, 80});
  return mel.reshape({1, kept, 160});
}

Array vocoderMelBasis() {
  constexpr int kPoints = 82, kBins = 513, kMels = 80;
  std::vector<double> hz(kPoints);
  for (int k = 0; k < kPoints; ++k) {
    const double m = k * 49.91059448015905 / 81.0;
    hz[k] = m < 14.999999999999998 ? m * 66.66666666666667
                                   : 1000.0 * std::exp((m - 14.999999999999998) * 0.06875177742094912);
  }
  std::vector<float> basis(static_cast<size_t>(kBins) * kMels);
  for (int i = 0; i < kBins; ++i) {
    const double freq = i * 22050.0 / 1024.0;
    for (int j = 0; j < kMels; ++j) {
      const double a = hz[j], b = hz[j + 1], c = hz[j + 2];
      const double w = std::max(0.0, std::min((freq - a) / (b - a), (c - freq) / (c - b)));
      basis[static_cast<size_t>(i) * kMels + j] = static_cast<float>(w * 2.0 / (c - a));
    }
  }
  return Array(basis, {kBins, kMels});
}

Array referenceMel(const Array& samples) {
  const auto resampled =
      resampleSamples(samples.astype(tensor::Dtype::Float32).flatten().to_vector<float>(), 16000,
                      22050);
  const int n = static_cast<int>(resampled.size());
  const Array padded =
      tensor::contiguous(reflectPad(Array(resampled, {1, n, 1}), 384).flatten());
  const int total = n + 768;
  const int frames = (total - 1024) / 256 + 1;
  std::vector<float> hann(1024);
  for (int k = 0; k < 1024; ++k) {
    hann[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * k / 1024.0));
  }
  const Array fr = tensor::as_strided(padded, {frames, 1024}, {256, 1}) * Array(hann);
  const Array spectrum = tensor::fft::rfft(fr, 1024, 1);
  const Array re = tensor::real(spectrum), im = tensor::imag(spectrum);
  const Array magnitude = tensor::sqrt(re * re + im * im + 1e-9f);
  const Array mel = tensor::matmul(magnitude, vocoderMelBasis());
  return tensor::expand_dims(tensor::log(tensor::maximum(mel, Array(1e-5f))), 0);
}

}  // namespace corvane
