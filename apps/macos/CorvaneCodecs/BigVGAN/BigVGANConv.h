#pragma once

// Weight-normalised convolutions over channels-last signals [batch, time, channels]: the kernel
// is g · v / ‖v‖, rebuilt on every call from the magnitude `weight_g` and direction `weight_v`
// that checkpoints trained with weight normalisation store.

#include <optional>

#include "Tensor/NN/Module.h"

namespace corvane {

/// `weight_g` [out, 1, 1], `weight_v` [out, k, in / groups], `bias` [out] when built with one.
class BigVGANWNConv1d : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument for a group count below 1 or channels it does not divide.
  BigVGANWNConv1d(int inChannels, int outChannels, int kernelSize, int stride, int padding, int dilation,
                  int groups, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;
  /// The kernel the call convolves with, [out, k, in / groups].
  tensor::Array effectiveWeight() const;

  int kernelSize, stride, padding, dilation, groups;
  tensor::Array weight_g, weight_v;
  std::optional<tensor::Array> bias;
};

/// `weight_g` [1, 1, in / groups] (one magnitude per input channel), `weight_v` [out, k, in / groups].
class BigVGANWNConvTranspose1d : public tensor::nn::UnaryLayer {
 public:
  BigVGANWNConvTranspose1d(int inChannels, int outChannels, int kernelSize, int stride, int padding,
                           int dilation, int outputPadding, int groups, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array effectiveWeight() const;

  int kernelSize, stride, padding, dilation, outputPadding, groups;
  tensor::Array weight_g, weight_v;
  std::optional<tensor::Array> bias;
};

}  // namespace corvane
