#pragma once

// The BiCodec's last stage: a DAC-style upsampler from conditioned feature frames to the
// waveform (input convolution, one Snake / transposed convolution / residual-unit block per
// rate, Snake, output convolution, tanh).

#include <vector>

#include "Tensor/NN/Module.h"

namespace corvane {

class SparkDecoderBlock : public tensor::nn::UnaryLayer {
 public:
  SparkDecoderBlock(int inputDim, int outputDim, int rate, int kernelSize);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<tensor::nn::UnaryLayer> block;
};

class SparkWaveGenerator : public tensor::nn::Module {
 public:
  /// One block per pair of `rates` and `kernelSizes`. Throws std::invalid_argument for more
  /// than 63 blocks, rates or kernels below 1, or channels that halve to nothing.
  SparkWaveGenerator(int inputChannel, int channels, const std::vector<int>& rates,
                     const std::vector<int>& kernelSizes, int dOut);
  /// Features [B, channels, T] -> waveform [B, dOut, samples].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<tensor::nn::UnaryLayer> model;
};

}  // namespace corvane
