#pragma once

// BigVGAN's periodic activation run at twice the signal's rate: Kaiser-sinc up-sampling, Snake or
// SnakeBeta, then low-pass filtering and decimation back. Signals are [batch, time, channels].

#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/BigVGAN/BigVGANConfig.h"
#include "Tensor/NN/Module.h"
#include "Tensor/OpsShape.h"

namespace corvane {

/// The symmetric Kaiser window of `length` points and shape `beta`.
std::vector<float> bigVGANKaiserWindow(int length, double beta);
/// A Kaiser-windowed sinc low-pass filter [1, kernelSize, 1] summing to 1 (all zeros for a cutoff
/// of 0 or below); cutoff and half width as fractions of the sample rate.
tensor::Array bigVGANKaiserSincFilter1d(int kernelSize, double cutoff, double halfWidth);

/// Snake x + sin²(a·x) / (b + 1e-9) with b = a, or SnakeBeta with its own b; both stored as
/// natural logarithms when `alphaLogscale`.
class BigVGANPeriodicActivation : public tensor::nn::UnaryLayer {
 public:
  BigVGANPeriodicActivation(int channels, bool alphaLogscale, bool useBeta);
  tensor::Array operator()(const tensor::Array& x) override;

  bool alphaLogscale, useBeta;
  tensor::Array alpha;
  std::optional<tensor::Array> beta;
};

/// Up-sampling by `ratio` with a Kaiser-sinc interpolation filter (default 6 · ratio taps).
class BigVGANUpSample1d : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument for a ratio or kernel size below 1.
  explicit BigVGANUpSample1d(int ratio, std::optional<int> kernelSize = std::nullopt);
  tensor::Array operator()(const tensor::Array& x) override;

  int ratio, kernelSize, stride, pad, padLeft, padRight;
  tensor::Array filter;
};

class BigVGANLowPassFilter1d : public tensor::nn::UnaryLayer {
 public:
  BigVGANLowPassFilter1d(double cutoff, double halfWidth, int stride, bool padding,
                         tensor::PadMode paddingMode, int kernelSize);
  tensor::Array operator()(const tensor::Array& x) override;

  int stride;
  bool padding;
  tensor::PadMode paddingMode;
  int padLeft, padRight;
  tensor::Array filter;
};

/// Low-pass filtering and decimation by `ratio`: T samples become ceil(T / ratio).
class BigVGANDownSample1d : public tensor::nn::UnaryLayer {
 public:
  explicit BigVGANDownSample1d(int ratio, std::optional<int> kernelSize = std::nullopt);
  tensor::Array operator()(const tensor::Array& x) override { return lowpass(x); }

  tensor::nn::Child<BigVGANLowPassFilter1d> lowpass;
};

class BigVGANActivation1d : public tensor::nn::UnaryLayer {
 public:
  BigVGANActivation1d(int channels, BigVGANActivationType activation, bool snakeLogscale, int upRatio,
                      int downRatio, int upKernelSize, int downKernelSize);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<BigVGANPeriodicActivation> act;
  tensor::nn::Child<BigVGANUpSample1d> upsample;
  tensor::nn::Child<BigVGANDownSample1d> downsample;
};

}  // namespace corvane
