#pragma once

#include "Tensor/NN/Module.h"
#include "Tensor/Quantized.h"

namespace corvane {

/// Every expert's matrix stacked in one parameter `weight` [experts, output, input]; each input
/// row is multiplied by the transpose of the expert its index names.
class ExpertLinear : public tensor::nn::Module {
 public:
  /// Standard-normal weights scaled by sqrt(1 / input).
  ExpertLinear(int input, int output, int experts);
  explicit ExpertLinear(tensor::Array weight);

  /// x [..., input] with `indices` broadcasting against x's leading axes; `sorted` says the
  /// rows are ordered by expert (a speed hint).
  virtual tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices,
                                   bool sorted = false);
  /// A QuantizedExpertLinear of this weight in the requested mode (affine by default).
  std::shared_ptr<tensor::nn::Module> to_quantized(
      const tensor::nn::QuantizationSpec& spec) const override;

  tensor::Array weight;

 protected:
  struct Unregistered {};
  explicit ExpertLinear(Unregistered, tensor::Array weight) : weight(std::move(weight)) {}
};

/// The quantized form: packed `weight`, `scales` and (affine) `biases`, all frozen.
class QuantizedExpertLinear : public ExpertLinear {
 public:
  /// Quantizes the stacks; stacks whose initial values are not drawn yet give packed arrays
  /// that are computed only when first read, so quantizing before loading costs nothing.
  QuantizedExpertLinear(const tensor::Array& floatWeight, int groupSize, int bits,
                        tensor::QuantizationMode mode);

  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices,
                           bool sorted = false) override;
  std::shared_ptr<tensor::nn::Module> to_quantized(
      const tensor::nn::QuantizationSpec&) const override {
    return nullptr;
  }

  int groupSize() const { return groupSize_; }
  int bits() const { return bits_; }
  tensor::QuantizationMode mode() const { return mode_; }

  tensor::Array scales;
  std::optional<tensor::Array> biases;

 protected:
  /// Wraps packed arrays as they are (for subclasses that take over a loaded layer).
  QuantizedExpertLinear(tensor::Array packed, tensor::Array scales,
                        std::optional<tensor::Array> biases, int groupSize, int bits,
                        tensor::QuantizationMode mode);

 private:
  int groupSize_;
  int bits_;
  tensor::QuantizationMode mode_;
};

}  // namespace corvane
