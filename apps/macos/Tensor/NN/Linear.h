#pragma once

// Linear, Identity and Embedding layers (MLX parameter layout).

#include <optional>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

/// Passes its input through; has no parameters.
class Identity : public UnaryLayer {
 public:
  Array operator()(const Array& x) override { return x; }
};

/// y = x·Wᵀ + b with `weight` [out, in] and `bias` [out]. Weights start uniform in
/// ±1/√in (so does the bias).
class Linear : public UnaryLayer {
 public:
  enum class Bias { Yes, No };
  Linear(int input_dims, int output_dims, Bias bias = Bias::Yes);
  /// A layer over given arrays (weight [out, in], optional bias [out]).
  explicit Linear(Array weight, std::optional<Array> bias = std::nullopt);

  Array operator()(const Array& x) override;
  /// (out, in) as the layer maps it.
  virtual std::pair<int, int> shape() const;
  /// A QuantizedLinear of this layer's weight (see Quantized.h).
  std::shared_ptr<Module> to_quantized(const QuantizationSpec& spec) const override;

  Array weight;
  std::optional<Array> bias;

 protected:
  void register_all();
};

/// A lookup table `weight` [count, dims]; y = weight[ids] with shape ids.shape + [dims].
class Embedding : public Module {
 public:
  Embedding(int embedding_count, int dimensions);
  explicit Embedding(Array weight);

  virtual Array operator()(const Array& ids);
  /// x·weightᵀ: the table used as an output projection (a tied head).
  virtual Array as_linear(const Array& x);
  /// A QuantizedEmbedding of this table (see Quantized.h).
  std::shared_ptr<Module> to_quantized(const QuantizationSpec& spec) const override;

  Array weight;
};

}  // namespace tensor::nn
