#include "CorvaneCore/Quantization/ModelOptLinear.h"

#include "CorvaneCore/Quantization/ModelOpt.h"
#include "Tensor/Tensor.h"

#include <typeinfo>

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

ModelOptExpertLinear::ModelOptExpertLinear(const QuantizedExpertLinear& layer, const Array& globalScale,
                                           const std::string& globalKey, std::optional<Array> preScale)
    : ExpertLinear(layer.weight), scales(layer.scales), pre(std::move(preScale)) {
  if (globalKey == "weight_global_scale")
    global = globalScale;
  else
    scale2 = globalScale;
  register_parameter("scales", scales);
  register_parameter("weight_scale_2", scale2);
  register_parameter("weight_global_scale", global);
  register_parameter("pre_quant_scale", pre);
  freeze();
}

Array ModelOptExpertLinear::operator()(const Array& x, const Array& indices, bool sorted) {
  Array h = tensor::astype(x, tensor::float32);
  if (pre) {
    Array p = tensor::astype(*pre, tensor::float32);
    if (p.ndim() == 2) p = tensor::expand_dims(tensor::take(p, indices, 0), -2);
    h = h * p;
  }
  Array y = tensor::gather_qmm(h, weight, scales, std::nullopt, std::nullopt, indices, true,
                               kGroupSize, kBits, tensor::QuantizationMode::Nvfp4, sorted);
  Array g = global ? *global : *scale2;
  if (g.size() > 1)
    g = tensor::expand_dims(tensor::take(tensor::reshape(g, {weight.shape(0), -1}), indices, 0), -2);
  y = global ? y / g : y * g;
  return tensor::astype(y, x.dtype());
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

    const std::string key = scale2 ? "weight_scale_2" : "weight_global_scale";
    std::optional<Array> preScale = pre ? std::optional<Array>(*pre) : std::nullopt;
    auto checkPre = [&](const tensor::Shape& expected, int inputs) {
      if (pre && (!tensor::is_inexact(pre->dtype()) ||
                  (pre->shape() != expected && pre->shape() != tensor::Shape{inputs})))
        throw ModelOptError("Invalid NVFP4 pre-quant scale: " + path);
    };
    if (auto* linear = dynamic_cast<nn::QuantizedLinear*>(module.get())) {
      if (linear->mode() != tensor::QuantizationMode::Nvfp4)
        throw ModelOptError("NVFP4 scales require a quantized linear: " + path);
      const int inputs = linear->shape().second;
      if (globalScale->size() != 1) throw ModelOptError("Invalid NVFP4 global scale: " + path);
      checkPre({inputs}, inputs);
      replacements[path] = std::make_shared<ModelOptLinear>(*linear, *globalScale, key, preScale);
      continue;
    }
    auto* experts = dynamic_cast<QuantizedExpertLinear*>(module.get());
    if (experts && typeid(*experts) == typeid(QuantizedExpertLinear) &&
        experts->mode() == tensor::QuantizationMode::Nvfp4) {
      const int count = experts->weight.shape(0);
      const int inputs = experts->scales.shape(-1) * experts->groupSize();
      if (globalScale->size() != 1 && globalScale->size() != count)
        throw ModelOptError("Invalid NVFP4 expert scale: " + path);
      checkPre({count, inputs}, inputs);
      replacements[path] = std::make_shared<ModelOptExpertLinear>(*experts, *globalScale, key, preScale);
      continue;
    }
    throw ModelOptError("NVFP4 scales require a quantized linear: " + path);
  }
  model.update_modules(replacements);
}

}  // namespace ModelOpt

}  // namespace corvane
