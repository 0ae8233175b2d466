#include "Tensor/NN/Conv.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Tensor/Conv.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/Random.h"

namespace tensor::nn {

namespace {

void check_groups(const char* layer, int in, int out, int groups) {
  if (groups <= 0 || in % groups != 0 || out % groups != 0) {
    throw std::invalid_argument(std::string("[") + layer + "] The channels (" + std::to_string(in) +
                                ", " + std::to_string(out) + ") must be divisible by the groups (" +
                                std::to_string(groups) + ").");
  }
}

Array init_weight(const Shape& shape, int fan_in) {
  float scale = std::sqrt(1.0f / static_cast<float>(fan_in));
  return random::deferred_uniform(-scale, scale, shape);
}

}  // namespace

Conv1d::Conv1d(int in_channels, int out_channels, int kernel_size, int stride_, int padding_,
               int dilation_, int groups_, Bias bias_)
    : stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
  check_groups("Conv1d", in_channels, out_channels, groups_);
  weight = init_weight({out_channels, kernel_size, in_channels / groups_},
                       in_channels / groups_ * kernel_size);
  if (bias_ == Bias::Yes) bias = zeros({out_channels});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array Conv1d::operator()(const Array& x) {
  Array y = conv1d(x, weight, stride, padding, dilation, groups);
  return bias ? y + *bias : y;
}

Conv2d::Conv2d(int in_channels, int out_channels, Pair kernel_size, Pair stride_, Pair padding_,
               Pair dilation_, int groups_, Bias bias_)
    : stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
  check_groups("Conv2d", in_channels, out_channels, groups_);
  weight = init_weight({out_channels, kernel_size.first, kernel_size.second, in_channels / groups_},
                       in_channels / groups_ * kernel_size.first * kernel_size.second);
  if (bias_ == Bias::Yes) bias = zeros({out_channels});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array Conv2d::operator()(const Array& x) {
  Array y = conv2d(x, weight, stride, padding, dilation, groups);
  return bias ? y + *bias : y;
}

ConvTransposed1d::ConvTransposed1d(int in_channels, int out_channels, int kernel_size, int stride_,
                                   int padding_, int output_padding_, int dilation_, int groups_,
                                   Bias bias_)
    : stride(stride_),
      padding(padding_),
      output_padding(output_padding_),
      dilation(dilation_),
      groups(groups_) {
  check_groups("ConvTransposed1d", in_channels, out_channels, groups_);
  weight = init_weight({out_channels, kernel_size, in_channels / groups_},
                       in_channels / groups_ * kernel_size);
  if (bias_ == Bias::Yes) bias = zeros({out_channels});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array ConvTransposed1d::operator()(const Array& x) {
  Array y = conv_transpose1d(x, weight, stride, padding, dilation, output_padding, groups);
  return bias ? y + *bias : y;
}

}  // namespace tensor::nn
