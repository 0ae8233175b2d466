#include "Tensor/NN/Quantized.h"

#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace tensor::nn {

namespace {

struct Resolved {
  int group_size;
  int bits;
  QuantizationMode mode;
};

Resolved resolve(const QuantizationSpec& spec) {
  QuantizationMode mode = quantization_mode(spec.mode);
  const auto& t = quantization_traits(mode);
  return {spec.group_size.value_or(t.default_group_size), spec.bits.value_or(t.default_bits), mode};
}

}  // namespace

std::shared_ptr<Module> Linear::to_quantized(const QuantizationSpec& spec) const {
  return std::make_shared<QuantizedLinear>(weight, bias, spec);
}

std::shared_ptr<Module> Embedding::to_quantized(const QuantizationSpec& spec) const {
  return std::make_shared<QuantizedEmbedding>(weight, spec);
}

QuantizedLinear::QuantizedLinear(const Array& float_weight, std::optional<Array> bias_,
                                 const QuantizationSpec& spec)
    : Linear(Array(), std::move(bias_)) {
  Resolved r = resolve(spec);
  QuantizedMatrix q = tensor::quantize(float_weight, r.group_size, r.bits, r.mode);
  weight = q.wq;
  scales = q.scales;
  biases = q.biases;
  group_size_ = r.group_size;
  bits_ = r.bits;
  mode_ = r.mode;
  register_quantized();
  freeze();
}

QuantizedLinear::QuantizedLinear(Array weight_, Array scales_, std::optional<Array> biases_,
                                 std::optional<Array> bias_, int group_size, int bits,
                                 QuantizationMode mode)
    : Linear(std::move(weight_), std::move(bias_)),
      scales(std::move(scales_)),
      biases(std::move(biases_)),
      group_size_(group_size),
      bits_(bits),
      mode_(mode) {
  register_quantized();
}

void QuantizedLinear::register_quantized() {
  register_parameter("scales", scales);
  register_parameter("biases", biases);
}

Array QuantizedLinear::operator()(const Array& x) {
  Array y = quantized_matmul(x, weight, scales, biases, true, group_size_, bits_, mode_);
  if (bias) y = y + *bias;
  return y;
}

std::pair<int, int> QuantizedLinear::shape() const {
  return {weight.shape(0), weight.shape(1) * 32 / bits_};
}

void QuantizedLinear::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys,
                               bool strict) {
  Linear::unfreeze(recursive, keys, strict);
  freeze(false);
}

QuantizedEmbedding::QuantizedEmbedding(const Array& float_weight, const QuantizationSpec& spec)
    : Embedding(Array()) {
  Resolved r = resolve(spec);
  QuantizedMatrix q = tensor::quantize(float_weight, r.group_size, r.bits, r.mode);
  weight = q.wq;
  scales = q.scales;
  biases = q.biases;
  group_size_ = r.group_size;
  bits_ = r.bits;
  mode_ = r.mode;
  register_quantized();
  freeze();
}

QuantizedEmbedding::QuantizedEmbedding(Array weight_, Array scales_, std::optional<Array> biases_,
                                       int group_size, int bits, QuantizationMode mode)
    : Embedding(std::move(weight_)),
      scales(std::move(scales_)),
      biases(std::move(biases_)),
      group_size_(group_size),
      bits_(bits),
      mode_(mode) {
  register_quantized();
}

void QuantizedEmbedding::register_quantized() {
  register_parameter("scales", scales);
  register_parameter("biases", biases);
}

Array QuantizedEmbedding::operator()(const Array& ids) {
  Array flat = reshape(ids, {-1});
  std::optional<Array> b;
  if (biases) b = take(*biases, flat, 0);
  Array rows =
      dequantize(take(weight, flat, 0), take(scales, flat, 0), b, group_size_, bits_, mode_);
  Shape shape = ids.shape();
  shape.push_back(rows.shape(-1));
  return reshape(rows, shape);
}

Array QuantizedEmbedding::as_linear(const Array& x) {
  return quantized_matmul(x, weight, scales, biases, true, group_size_, bits_, mode_);
}

void QuantizedEmbedding::unfreeze(bool recursive,
                                  const std::optional<std::vector<std::string>>& keys,
                                  bool strict) {
  Embedding::unfreeze(recursive, keys, strict);
  freeze(false);
}

void quantize(Module& model, const QuantizationFilter& filter) {
  for (const auto& [path, leaf] : model.leaf_modules()) {
    std::optional<QuantizationSpec> spec = filter(path, *leaf);
    if (!spec) continue;
    if (auto q = leaf->to_quantized(*spec)) model.set_module(path, std::move(q));
  }
}

void quantize(Module& model, const QuantizationSpec& spec,
              const std::function<bool(const std::string&, const Module&)>& predicate) {
  quantize(model, [&](const std::string& path, const Module& m) -> std::optional<QuantizationSpec> {
    if (predicate && !predicate(path, m)) return std::nullopt;
    return spec;
  });
}

}  // namespace tensor::nn
