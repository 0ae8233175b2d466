#pragma once

#include <map>
#include <optional>
#include <string>

#include "CorvaneCore/LanguageModel/ExpertLinear.h"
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

/// The stacked-expert form: per-expert packed nvfp4 weights [experts, out, in/8] with E4M3
/// scales [experts, out, in/16]; the global scale has one value or one per expert and the
/// pre-scale one row for all experts or one per expert.
class ModelOptExpertLinear : public ExpertLinear {
 public:
  ModelOptExpertLinear(const QuantizedExpertLinear& layer, const tensor::Array& globalScale,
                       const std::string& globalKey, std::optional<tensor::Array> preScale);

  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices,
                           bool sorted = false) override;
  std::shared_ptr<tensor::nn::Module> to_quantized(const tensor::nn::QuantizationSpec&) const override {
    return nullptr;
  }
  int groupSize() const { return 16; }
  int bits() const { return 4; }
  tensor::QuantizationMode mode() const { return tensor::QuantizationMode::Nvfp4; }

  tensor::Array scales;
  std::optional<tensor::Array> scale2;
  std::optional<tensor::Array> global;
  std::optional<tensor::Array> pre;
};

namespace ModelOpt {

/// Replaces each leaf module for which `filter` gives settings by its quantized form (modules
/// that cannot be quantized are left alone).
void quantize(tensor::nn::Module& model, const tensor::nn::QuantizationFilter& filter);

/// Replaces every nvfp4 quantized linear (or quantized expert layer) whose prepared weights carry
/// a global scale by a ModelOptLinear (or ModelOptExpertLinear). Checks every module first, so a
/// failure (ModelOptError) leaves the model untouched.
void installScaledLinears(tensor::nn::Module& model,
                          const std::map<std::string, tensor::Array>& weights);

}  // namespace ModelOpt

}  // namespace corvane
