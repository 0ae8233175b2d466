#include "CorvaneCore/Quantization/ModelOptLinear.h"

#include "CorvaneCore/Quantization/ModelOpt.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {
constexpr int kGroupSize = 16;
constexpr int kBits = 4;
}  // namespace

ModelOptLinear::ModelOptLinear(const nn::QuantizedLinear& layer, const Array& globalScale,
                               const std::string& globalKey, std::optional<Array> preScale)
    : nn::QuantizedLinear(layer.weight, layer.scales, std::nullopt, layer.bias, kGroupSize, kBits,
                          tensor::QuantizationMode::Nvfp4),
      pre(std::move(preScale)) {
  if (globalKey == "weight_global_scale")
    global = globalScale;
  else
    scale2 = globalScale;
  register_parameter("weight_scale_2", scale2);
  register_parameter("weight_global_scale", global);
  register_parameter("pre_quant_scale", pre);
  freeze();
}

Array ModelOptLinear::operator()(const Array& x) {
  Array h = tensor::astype(x, tensor::float32);
  if (pre) h = h * tensor::astype(*pre, tensor::float32);
  Array y = tensor::quantized_matmul(h, weight, scales, std::nullopt, true, kGroupSize, kBits,
                                     tensor::QuantizationMode::Nvfp4);
  y = global ? y / *global : y * *scale2;
  y = tensor::astype(y, x.dtype());
  if (bias) y = y + *bias;
  return y;
}

std::pair<int, int> ModelOptLinear::shape() const {
  return {weight.shape(0), scales.shape(-1) * kGroupSize};
}

namespace ModelOpt {

void quantize(nn::Module& model, const nn::QuantizationFilter& filter) {
  std::map<std::string, std::shared_ptr<nn::Module>> replacements;
  for (const auto& [path, module] : model.leaf_modules()) {
    std::optional<nn::QuantizationSpec> spec = filter(path, *module);
    if (!spec) continue;
    if (auto quantized = module->to_quantized(*spec)) replacements[path] = quantized;
  }
  model.update_modules(replacements);
}

void installScaledLinears(nn::Module& model, const std::map<std::string, Array>& weights) {
  auto find = [&](const std::string& key) -> const Array* {
    auto it = weights.find(key);
    return it == weights.end() ? nullptr : &it->second;
  };
  std::map<std::string, std::shared_ptr<nn::Module>> replacements;
  for (const auto& [path, module] : model.leaf_modules()) {
    const Array* scale2 = find(path + ".weight_scale_2");
    const Array* global = find(path + ".weight_global_scale");
    if (!scale2 && !global) continue;
    const Array* globalScale = scale2 ? scale2 : global;
    if ((scale2 && global) || !tensor::is_inexact(globalScale->dtype()))
      throw ModelOptError("Conflicting NVFP4 scales: " + path);
    const Array* pre = find(path + ".pre_quant_scale");

    auto* linear = dynamic_cast<nn::QuantizedLinear*>(module.get());
    if (!linear || linear->mode() != tensor::QuantizationMode::Nvfp4)
      throw ModelOptError("NVFP4 scales require a quantized linear: " + path);
    int inputs = linear->shape().second;
    if (globalScale->size() != 1) throw ModelOptError("Invalid NVFP4 global scale: " + path);
    if (pre && (!tensor::is_inexact(pre->dtype()) || pre->shape() != tensor::Shape{inputs}))
      throw ModelOptError("Invalid NVFP4 pre-quant scale: " + path);
    replacements[path] = std::make_shared<ModelOptLinear>(
        *linear, *globalScale, scale2 ? "weight_scale_2" : "weight_global_scale",
        pre ? std::optional<Array>(*pre) : std::nullopt);
  }
  model.update_modules(replacements);
}

}  // namespace ModelOpt

}  // namespace corvane
