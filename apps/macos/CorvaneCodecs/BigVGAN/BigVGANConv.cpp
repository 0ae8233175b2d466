#include "CorvaneCodecs/BigVGAN/BigVGANConv.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Tensor/Conv.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace corvane {

using tensor::Array;

namespace {

void checkGroups(int inChannels, int outChannels, int groups) {
  if (groups < 1) throw std::invalid_argument("groups must be at least 1, got " + std::to_string(groups));
  if (inChannels % groups != 0 || outChannels % groups != 0) {
    throw std::invalid_argument("groups " + std::to_string(groups) + " must divide the channels " +
                                std::to_string(inChannels) + " and " + std::to_string(outChannels));
  }
}

Array norm(const Array& v, const std::vector<int>& axes) {
  return tensor::sqrt(tensor::sum(tensor::square(v), axes, true));
}

// A random kernel in [−b, b) with b = 1 / √(k · in / groups), split into magnitude and direction.
std::pair<Array, Array> initialKernel(int inChannels, int outChannels, int kernelSize, int groups,
                                      const std::vector<int>& normAxes) {
  const double bound = 1.0 / std::sqrt(static_cast<double>(kernelSize) * (inChannels / groups));
  Array k = tensor::random::uniform(Array(static_cast<float>(-bound)), Array(static_cast<float>(bound)),
                                    {outChannels, kernelSize, inChannels / groups});
  Array g = norm(k, normAxes);
  return {g, k / (g + Array(1e-12f))};
}

// In float64, rounded once: the kernel then is the float32 value nearest g·v/‖v‖, whatever order
// a float32 sum of squares would take.
Array weightNormalised(const Array& g, const Array& v, const std::vector<int>& axes) {
  const Array gd = tensor::astype(g, tensor::Dtype::Float64);
  const Array vd = tensor::astype(v, tensor::Dtype::Float64);
  return tensor::astype(gd * vd / (norm(vd, axes) + Array(1e-12)), tensor::Dtype::Float32);
}

}  // namespace

BigVGANWNConv1d::BigVGANWNConv1d(int inChannels, int outChannels, int kernelSize_, int stride_, int padding_,
                                 int dilation_, int groups_, bool withBias)
    : kernelSize(kernelSize_), stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
  checkGroups(inChannels, outChannels, groups);
  std::tie(weight_g, weight_v) = initialKernel(inChannels, outChannels, kernelSize, groups, {1, 2});
  if (withBias) bias = tensor::zeros({outChannels});
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array BigVGANWNConv1d::effectiveWeight() const { return weightNormalised(weight_g, weight_v, {1, 2}); }

Array BigVGANWNConv1d::operator()(const Array& x) {
  Array y = tensor::conv1d(x, effectiveWeight(), stride, padding, dilation, groups);
  return bias ? y + *bias : y;
}

BigVGANWNConvTranspose1d::BigVGANWNConvTranspose1d(int inChannels, int outChannels, int kernelSize_, int stride_,
                                                   int padding_, int dilation_, int outputPadding_, int groups_,
                                                   bool withBias)
    : kernelSize(kernelSize_),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      outputPadding(outputPadding_),
      groups(groups_) {
  checkGroups(inChannels, outChannels, groups);
  std::tie(weight_g, weight_v) = initialKernel(inChannels, outChannels, kernelSize, groups, {0, 1});
  if (withBias) bias = tensor::zeros({outChannels});
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array BigVGANWNConvTranspose1d::effectiveWeight() const { return weightNormalised(weight_g, weight_v, {0, 1}); }

Array BigVGANWNConvTranspose1d::operator()(const Array& x) {
  Array y = tensor::conv_transpose1d(x, effectiveWeight(), stride, padding, dilation, outputPadding, groups);
  return bias ? y + *bias : y;
}

}  // namespace corvane
