#include "CorvaneCore/LanguageModel/ExpertLinear.h"

#include <cmath>

#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

ExpertLinear::ExpertLinear(int input, int output, int experts)
    // Drawn when first read, as a checkpoint usually replaces it unread.
    : weight(Array::deferred({experts, output, input}, tensor::Dtype::Float32,
                             [unit = tensor::random::deferred_normal({experts, output, input}),
                              scale = std::sqrt(1.0f / static_cast<float>(input))] {
                               return unit * Array(scale);
                             })) {
  register_parameter("weight", weight);
}

ExpertLinear::ExpertLinear(Array w) : weight(std::move(w)) {
  register_parameter("weight", weight);
}

Array ExpertLinear::operator()(const Array& x, const Array& indices, bool sorted) {
  return tensor::gather_mm(x, tensor::swapaxes(weight, -1, -2), std::nullopt, indices, sorted);
}

std::shared_ptr<tensor::nn::Module> ExpertLinear::to_quantized(
    const tensor::nn::QuantizationSpec& spec) const {
  const auto mode = tensor::quantization_mode(spec.mode);
  const auto& traits = tensor::quantization_traits(mode);
  return std::make_shared<QuantizedExpertLinear>(
      weight, spec.group_size.value_or(traits.default_group_size),
      spec.bits.value_or(traits.default_bits), mode);
}

QuantizedExpertLinear::QuantizedExpertLinear(const Array& floatWeight, int groupSize, int bits,
                                             tensor::QuantizationMode mode)
    : ExpertLinear(Unregistered{}, Array()), groupSize_(groupSize), bits_(bits), mode_(mode) {
  // Stacks not drawn yet (quantized before a checkpoint is loaded) stay so: the packed arrays
  // are deferred too, and loading replaces them before anything is drawn or packed.
  auto q = tensor::nn::QuantizedWeight::quantize(
      floatWeight, {groupSize, bits, std::string(tensor::to_string(mode))});
  weight = q.weight;
  scales = q.scales;
  biases = q.biases;
  register_parameter("weight", weight);
  register_parameter("scales", scales);
  register_parameter("biases", biases);
  freeze();
}

QuantizedExpertLinear::QuantizedExpertLinear(Array packed, Array s, std::optional<Array> b,
                                             int groupSize, int bits, tensor::QuantizationMode mode)
    : ExpertLinear(Unregistered{}, std::move(packed)),
      scales(std::move(s)),
      biases(std::move(b)),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  tensor::check_quantized(weight, scales, biases, groupSize, bits, mode, "QuantizedExpertLinear");
  register_parameter("weight", weight);
  register_parameter("scales", scales);
  register_parameter("biases", biases);
}

Array QuantizedExpertLinear::operator()(const Array& x, const Array& indices, bool sorted) {
  return tensor::gather_qmm(x, weight, scales, biases, std::nullopt, indices, true, groupSize_,
                            bits_, mode_, sorted);
}

}  // namespace corvane
