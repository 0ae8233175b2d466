#pragma once

#include <map>
#include <optional>
#include <string>

#include "Tensor/NN/Quantized.h"

namespace corvane {

/// An nvfp4 linear layer of a ModelOpt checkpoint: the quantized product of the E4M3 block scales
/// times a global scale, stored either as a multiplier ("weight_scale_2") or as a divisor
/// ("weight_global_scale"), after an optional per-input activation pre-scale
/// ("pre_quant_scale"). Computed in float32 and returned in the input's type. All parameters are
/// frozen.
class ModelOptLinear : public tensor::nn::QuantizedLinear {
 public:
  /// Takes over the weight, bias and scales of an nvfp4 `layer`; `globalKey` names where the
  /// global scale was found and so whether it multiplies or divides.
  ModelOptLinear(const tensor::nn::QuantizedLinear& layer, const tensor::Array& globalScale,
                 const std::string& globalKey, std::optional<tensor::Array> preScale);

  tensor::Array operator()(const tensor::Array& x) override;
  /// (out, in): in is the scales' last axis times 16.
  std::pair<int, int> shape() const override;

  std::optional<tensor::Array> scale2;
  std::optional<tensor::Array> global;
  std::optional<tensor::Array> pre;
};

namespace ModelOpt {

/// Replaces each leaf module for which `filter` gives settings by its quantized form (modules
/// that cannot be quantized are left alone).
void quantize(tensor::nn::Module& model, const tensor::nn::QuantizationFilter& filter);

/// Replaces every nvfp4 quantized linear whose prepared weights carry a global scale by a
/// ModelOptLinear. Checks every module first, so a failure (ModelOptError) leaves the model
/// untouched. Stacked expert layers are not supported here and are reported as needing a
/// quantized linear.
void installScaledLinears(tensor::nn::Module& model,
                          const std::map<std::string, tensor::Array>& weights);

}  // namespace ModelOpt

}  // namespace corvane
