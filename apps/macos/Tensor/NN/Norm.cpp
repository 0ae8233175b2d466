#include "Tensor/NN/Norm.h"

#include "Tensor/Fast.h"
#include "Tensor/OpsCommon.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace tensor::nn {

LayerNorm::LayerNorm(int dims, float eps, Affine affine, Bias bias) : eps_(eps) {
  if (affine == Affine::Yes) {
    weight = ones({dims});
    if (bias == Bias::Yes) this->bias = zeros({dims});
  }
  register_parameter("weight", weight);
  register_parameter("bias", this->bias);
}

Array LayerNorm::operator()(const Array& x) {
  return fast::layer_norm(x, weight, bias, eps_);
}

RMSNorm::RMSNorm(int dims, float eps) : weight(ones({dims})), eps_(eps) {
  register_parameter("weight", weight);
}

Array RMSNorm::operator()(const Array& x) {
  return fast::rms_norm(x, weight, eps_);
}

GroupNorm::GroupNorm(int group_count, int dims, float eps, Affine affine, bool pytorch_compatible)
    : groups_(group_count), dims_(dims), eps_(eps), pytorch_compatible_(pytorch_compatible) {
  if (group_count <= 0 || dims % group_count != 0) {
    detail::fail("GroupNorm", "The number of groups must divide the dimensions.");
  }
  if (affine == Affine::Yes) {
    weight = ones({dims});
    bias = zeros({dims});
  }
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array GroupNorm::operator()(const Array& x) {
  if (x.ndim() < 2 || x.shape(-1) != dims_) {
    detail::fail("GroupNorm", "Expected input with last axis " + std::to_string(dims_) +
                                  ", got shape " + shape_to_string(x.shape()) + ".");
  }
  int batch = x.shape(0);
  Array y;
  if (pytorch_compatible_) {
    // Channels of one group are contiguous: gather each group's positions and channels into
    // one row and normalise it like layer_norm.
    int per = dims_ / groups_;
    Array g = swapaxes(reshape(x, {batch, -1, groups_, per}), 1, 2);
    Array rows = reshape(g, {batch, groups_, -1});
    Array n = fast::layer_norm(rows, std::nullopt, std::nullopt, eps_);
    n = swapaxes(reshape(n, {batch, groups_, -1, per}), 1, 2);
    y = reshape(n, x.shape());
  } else {
    // Channel c lands in column c mod G of the [B, -1, G] view.
    Array g = reshape(x, {batch, -1, groups_});
    Array mu = mean(g, 1, true);
    Array v = var(g, 1, true);
    y = reshape((g - mu) * rsqrt(v + eps_), x.shape());
  }
  if (weight) y = *weight * y + *bias;
  return y;
}

InstanceNorm::InstanceNorm(int dims, float eps, Affine affine) : eps_(eps) {
  if (affine == Affine::Yes) {
    weight = ones({dims});
    bias = zeros({dims});
  }
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array InstanceNorm::operator()(const Array& x) {
  std::vector<int> axes;
  for (int i = 1; i < x.ndim() - 1; ++i) axes.push_back(i);
  Array mu = mean(x, axes, true);
  Array v = var(x, axes, true);
  Array y = (x - mu) * rsqrt(v + eps_);
  if (weight) y = *weight * y + *bias;
  return y;
}

BatchNorm::BatchNorm(int feature_count, float eps, float momentum, Affine affine,
                     TrackRunningStats track)
    : eps_(eps), momentum_(momentum) {
  if (affine == Affine::Yes) {
    weight = ones({feature_count});
    bias = zeros({feature_count});
  }
  if (track == TrackRunningStats::Yes) {
    running_mean = zeros({feature_count});
    running_var = ones({feature_count});
  }
  register_parameter("weight", weight);
  register_parameter("bias", bias);
  register_parameter("running_mean", running_mean);
  register_parameter("running_var", running_var);
  if (running_mean) freeze(false, std::vector<std::string>{"running_mean", "running_var"});
}

void BatchNorm::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys,
                         bool strict) {
  Module::unfreeze(recursive, keys, strict);
  if (running_mean) freeze(false, std::vector<std::string>{"running_mean", "running_var"});
}

Array BatchNorm::operator()(const Array& x) {
  if (x.ndim() < 2 || x.ndim() > 4) {
    detail::fail("BatchNorm", "Input must have 2 to 4 dimensions, got shape " +
                                  shape_to_string(x.shape()) + ".");
  }
  Array mu, v;
  if (training() || !running_mean) {
    std::vector<int> axes;
    for (int i = 0; i < x.ndim() - 1; ++i) axes.push_back(i);
    mu = mean(x, axes);
    v = var(x, axes);
    if (training() && running_mean) {
      running_mean = (1.0f - momentum_) * *running_mean + momentum_ * mu;
      running_var = (1.0f - momentum_) * *running_var + momentum_ * v;
    }
  } else {
    mu = *running_mean;
    v = *running_var;
  }
  Array y = (x - mu) * rsqrt(v + eps_);
  if (weight) y = y * *weight + *bias;
  return y;
}

}  // namespace tensor::nn
