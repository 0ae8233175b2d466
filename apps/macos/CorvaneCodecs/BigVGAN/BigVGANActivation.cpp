#include "CorvaneCodecs/BigVGAN/BigVGANActivation.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "Tensor/Conv.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"

namespace corvane {

using tensor::Array;

namespace {

double besselI0(double x) {
  const double q = x * x / 4.0;
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 40; ++k) {
    term = term * q / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

void requireAtLeastOne(int v, const char* what) {
  if (v < 1) throw std::invalid_argument(std::string(what) + " must be at least 1, got " + std::to_string(v));
}

// The filter as a depthwise kernel [channels, k, 1].
Array depthwise(const Array& filter, int channels) {
  return tensor::broadcast_to(filter, {channels, filter.shape()[1], 1});
}

}  // namespace

std::vector<float> bigVGANKaiserWindow(int length, double beta) {
  if (length <= 1) return {1.0f};
  std::vector<float> w(static_cast<size_t>(length));
  const double m = (length - 1) / 2.0;
  const double denominator = besselI0(beta);
  for (int n = 0; n < length; ++n) {
    const double r = (n - m) / m;
    w[static_cast<size_t>(n)] = static_cast<float>(besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / denominator);
  }
  return w;
}

Array bigVGANKaiserSincFilter1d(int kernelSize, double cutoff, double halfWidth) {
  requireAtLeastOne(kernelSize, "kernelSize");
  const int half = kernelSize / 2;
  const double m = kernelSize < 4 ? 0.0 : half - 1;
  const double attenuation = 2.285 * m * M_PI * (4.0 * halfWidth) + 7.95;
  double beta = 0.0;
  if (attenuation > 50.0) {
    beta = 0.1102 * (attenuation - 8.7);
  } else if (attenuation >= 21.0) {
    beta = 0.5842 * std::pow(attenuation - 21.0, 0.4) + 0.07886 * (attenuation - 21.0);
  }
  const std::vector<float> window = bigVGANKaiserWindow(kernelSize, beta);
  std::vector<float> taps(static_cast<size_t>(kernelSize), 0.0f);
  if (cutoff > 0) {
    float total = 0.0f;
    for (int n = 0; n < kernelSize; ++n) {
      const double t = kernelSize % 2 == 0 ? n - half + 0.5 : n - half;
      const double u = 2.0 * cutoff * t;
      const double sinc = std::fabs(u) < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      taps[static_cast<size_t>(n)] = static_cast<float>(2.0 * cutoff * window[static_cast<size_t>(n)] * sinc);
      total += taps[static_cast<size_t>(n)];
    }
    const float divisor = total > 1e-12f ? total : 1e-12f;
    for (float& tap : taps) tap /= divisor;
  }
  return Array(taps, {1, kernelSize, 1});
}

BigVGANPeriodicActivation::BigVGANPeriodicActivation(int channels, bool alphaLogscale_, bool useBeta_)
    : alphaLogscale(alphaLogscale_), useBeta(useBeta_),
      alpha(alphaLogscale_ ? tensor::zeros({channels}) : tensor::ones({channels})) {
  if (useBeta) beta = alphaLogscale ? tensor::zeros({channels}) : tensor::ones({channels});
  register_parameter("alpha", alpha);
  register_parameter("beta", beta);
}

Array BigVGANPeriodicActivation::operator()(const Array& x) {
  dac::requireRank(x, 3, "The activation's input [batch, time, channels]");
  const int channels = static_cast<int>(alpha.size());
  Array a = tensor::reshape(alpha, {1, 1, channels});
  Array b = useBeta ? tensor::reshape(beta ? *beta : alpha, {1, 1, channels}) : a;
  if (alphaLogscale) {
    a = tensor::exp(a);
    b = tensor::exp(b);
  }
  return x + (Array(1.0f) / (b + Array(1e-9f))) * tensor::square(tensor::sin(x * a));
}

BigVGANUpSample1d::BigVGANUpSample1d(int ratio_, std::optional<int> kernelSize_) : ratio(ratio_) {
  requireAtLeastOne(ratio, "ratio");
  kernelSize = kernelSize_.value_or(6 * ratio);
  requireAtLeastOne(kernelSize, "kernelSize");
  stride = ratio;
  pad = kernelSize / ratio - 1;
  padLeft = pad * ratio + (kernelSize - ratio) / 2;
  padRight = pad * ratio + (kernelSize - ratio + 1) / 2;
  filter = bigVGANKaiserSincFilter1d(kernelSize, 0.5 / ratio, 0.6 / ratio);
  register_parameter("filter", filter);
}

Array BigVGANUpSample1d::operator()(const Array& x) {
  dac::requireRank(x, 3, "The up-sampler's input [batch, time, channels]");
  const int channels = x.shape()[2];
  Array y = x;
  if (pad > 0) y = tensor::pad(x, {1}, {pad}, {pad}, Array(0), tensor::PadMode::Edge);
  y = tensor::conv_transpose1d(y, depthwise(filter, channels), stride, 0, 1, 0, channels);
  y = y * Array(static_cast<float>(ratio));
  const int length = y.shape()[1];
  if (padLeft >= length - padRight) return y;
  return tensor::slice(y, {0, padLeft, 0}, {y.shape()[0], length - padRight, channels});
}

BigVGANLowPassFilter1d::BigVGANLowPassFilter1d(double cutoff, double halfWidth, int stride_, bool padding_,
                                               tensor::PadMode paddingMode_, int kernelSize)
    : stride(stride_), padding(padding_), paddingMode(paddingMode_) {
  requireAtLeastOne(stride, "stride");
  requireAtLeastOne(kernelSize, "kernelSize");
  padLeft = kernelSize % 2 == 0 ? kernelSize / 2 - 1 : kernelSize / 2;
  padRight = kernelSize / 2;
  filter = bigVGANKaiserSincFilter1d(kernelSize, cutoff, halfWidth);
  register_parameter("filter", filter);
}

Array BigVGANLowPassFilter1d::operator()(const Array& x) {
  dac::requireRank(x, 3, "The low-pass filter's input [batch, time, channels]");
  const int channels = x.shape()[2];
  Array y = x;
  if (padding && (padLeft > 0 || padRight > 0)) {
    y = tensor::pad(x, {1}, {padLeft}, {padRight}, Array(0), paddingMode);
  }
  return tensor::conv1d(y, depthwise(filter, channels), stride, 0, 1, channels);
}

BigVGANDownSample1d::BigVGANDownSample1d(int ratio, std::optional<int> kernelSize) {
  requireAtLeastOne(ratio, "ratio");
  lowpass = tensor::nn::make<BigVGANLowPassFilter1d>(0.5 / ratio, 0.6 / ratio, ratio, true, tensor::PadMode::Edge,
                                                     kernelSize.value_or(6 * ratio));
  register_module("lowpass", lowpass);
}

BigVGANActivation1d::BigVGANActivation1d(int channels, BigVGANActivationType activation, bool snakeLogscale,
                                         int upRatio, int downRatio, int upKernelSize, int downKernelSize)
    : act(channels, snakeLogscale, activation == BigVGANActivationType::snakebeta),
      upsample(upRatio, std::optional<int>(upKernelSize)),
      downsample(downRatio, std::optional<int>(downKernelSize)) {
  register_module("act", act);
  register_module("upsample", upsample);
  register_module("downsample", downsample);
}

Array BigVGANActivation1d::operator()(const Array& x) { return downsample(act(upsample(x))); }

}  // namespace corvane
