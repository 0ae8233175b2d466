#include "CorvaneSTT/Sonark2/Sonark2PackedLinear.h"

#include <map>

#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "Tensor/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

using namespace tensor;

Sonark2PackedLinear::Sonark2PackedLinear(int in, int out, bool withBias)
    : inputDimensions(in), outputDimensions(out) {
  register_parameter("base_q", base_q);
  register_parameter("residual_q", residual_q);
  register_parameter("row_lo", row_lo);
  register_parameter("row_hi", row_hi);
  if (out < 1 || in < 1 || in % 128 != 0)
    throw Sonark2Error::invalidPackedWeight("Expected an input width that is a multiple of 128 and an output width of at least 1");
  base_q = zeros({out, in / 16}, uint32);
  residual_q = zeros({out, in / 16}, uint32);
  row_lo = zeros({out}, float16);
  row_hi = zeros({out}, float16);
  if (withBias) bias = zeros({out}, bfloat16);
  register_parameter("bias", bias);
}

void Sonark2PackedLinear::prepareScales() {
  const Array lo = astype(row_lo, float32);
  const Array hi = astype(row_hi, float32);
  const Shape groups = {outputDimensions, inputDimensions / 128};
  const Array baseScales = contiguous(broadcast_to(reshape(lo, {outputDimensions, 1}), groups));
  const Array residualScales = contiguous(broadcast_to(reshape(subtract(hi, lo), {outputDimensions, 1}), groups));
  // Code 1 stands for zero: each plane dequantizes as scale * (code - 1).
  planes_ = {QuantizedMatrix{base_q, baseScales, negative(baseScales)},
             QuantizedMatrix{residual_q, residualScales, negative(residualScales)}};
}

Array Sonark2PackedLinear::operator()(const Array& x) {
  if (planes_.empty())
    throw Sonark2Error::invalidPackedWeight("The layer's scales were not prepared after loading");
  // Both planes share one product: each weight tile is the sum of the two dequantized planes.
  Array y = quantized_matmul_sum(astype(x, float32), planes_, 128, 2);
  if (bias) y = add(y, astype(*bias, float32));
  return astype(y, x.dtype());
}

std::vector<std::shared_ptr<Sonark2PackedLinear>> ParakeetModel::installPackedLinears(
    const Sonark2Config& config) {
  std::vector<std::shared_ptr<Sonark2PackedLinear>> layers;
  std::map<std::string, std::shared_ptr<tensor::nn::Module>> tree;
  for (const auto& module : config.modules) {
    if (module.shape.size() < 2 || module.shape[0] < 1 || module.shape[1] < 1 ||
        module.shape[0] > INT32_MAX || module.shape[1] > INT32_MAX)
      throw Sonark2Error::invalidPackedWeight("Invalid shape of " + module.name);
    const bool linearPos = module.name.size() >= 10 && module.name.compare(module.name.size() - 10, 10, "linear_pos") == 0;
    auto layer = std::make_shared<Sonark2PackedLinear>(static_cast<int>(module.shape[1]),
                                                       static_cast<int>(module.shape[0]),
                                                       config.parakeet.encoder.useBias && !linearPos);
    tree[module.name] = layer;
    layers.push_back(std::move(layer));
  }
  update_modules(tree);
  return layers;
}

}  // namespace corvane
