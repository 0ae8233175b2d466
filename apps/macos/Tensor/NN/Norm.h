#pragma once

// Normalisation layers. Inputs are channels-last: the normalised features are the last axis.

#include <optional>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

/// Over the last axis, in float32: (x − μ)·rsqrt(var + eps), rounded to the result type, then
/// ·weight + bias. `weight` = ones and `bias` = zeros [dims] when affine (bias only with
/// Bias::Yes).
class LayerNorm : public UnaryLayer {
 public:
  enum class Affine { Yes, No };
  enum class Bias { Yes, No };
  explicit LayerNorm(int dims, float eps = 1e-5f, Affine affine = Affine::Yes,
                     Bias bias = Bias::Yes);
  Array operator()(const Array& x) override;

  std::optional<Array> weight;
  std::optional<Array> bias;

 private:
  float eps_;
};

/// x·rsqrt(mean(x²) + eps) in float32, rounded to the result type, then ·weight (ones [dims]).
class RMSNorm : public UnaryLayer {
 public:
  explicit RMSNorm(int dims, float eps = 1e-5f);
  Array operator()(const Array& x) override;

  Array weight;

 private:
  float eps_;
};

/// Group normalisation of [B, ..., dims] with `weight` = ones and `bias` = zeros [dims]. By
/// default channel c belongs to group c mod G (statistics in the input dtype); with
/// pytorch_compatible, group g holds channels [g·dims/G, (g+1)·dims/G).
class GroupNorm : public UnaryLayer {
 public:
  enum class Affine { Yes, No };
  GroupNorm(int group_count, int dims, float eps = 1e-5f, Affine affine = Affine::Yes,
            bool pytorch_compatible = false);
  Array operator()(const Array& x) override;

  std::optional<Array> weight;
  std::optional<Array> bias;

 private:
  int groups_;
  int dims_;
  float eps_;
  bool pytorch_compatible_;
};

/// Statistics over every axis except the first and the last, no parameters unless affine.
class InstanceNorm : public UnaryLayer {
 public:
  enum class Affine { Yes, No };
  explicit InstanceNorm(int dims, float eps = 1e-5f, Affine affine = Affine::No);
  Array operator()(const Array& x) override;

  std::optional<Array> weight;
  std::optional<Array> bias;

 private:
  float eps_;
};

/// Batch normalisation of channels-last input with 2 to 4 axes. In training mode (the initial
/// state) it normalises with the batch mean and biased variance over every axis but the last
/// and updates running_mean/running_var as (1 − momentum)·r + momentum·stat; after
/// train(false) it uses the running statistics. The running statistics are always frozen.
class BatchNorm : public UnaryLayer {
 public:
  enum class Affine { Yes, No };
  enum class TrackRunningStats { Yes, No };
  explicit BatchNorm(int feature_count, float eps = 1e-5f, float momentum = 0.1f,
                     Affine affine = Affine::Yes, TrackRunningStats track = TrackRunningStats::Yes);
  Array operator()(const Array& x) override;
  void unfreeze(bool recursive = true,
                const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override;

  std::optional<Array> weight;
  std::optional<Array> bias;
  std::optional<Array> running_mean;
  std::optional<Array> running_var;

 private:
  float eps_;
  float momentum_;
};

}  // namespace tensor::nn
