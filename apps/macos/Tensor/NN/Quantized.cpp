#include "Tensor/NN/Quantized.h"

#include <mutex>

#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace tensor::nn {

QuantizedWeight QuantizedWeight::quantize(const Array& float_weight, const QuantizationSpec& spec) {
  const QuantizationMode mode = quantization_mode(spec.mode);
  const auto& t = quantization_traits(mode);
  const int group = spec.group_size.value_or(t.default_group_size);
  const int bits = spec.bits.value_or(t.default_bits);
  if (!float_weight.pending()) {
    QuantizedMatrix q = tensor::quantize(float_weight, group, bits, mode);
    return {std::move(q.wq), std::move(q.scales), std::move(q.biases), group, bits, mode};
  }
  // Initial values not drawn yet (a layer quantized before its checkpoint is loaded): the
  // quantized arrays are deferred too, so loading replaces them without the float weight ever
  // being drawn. The settings are checked at once, on a matrix of no rows.
  Shape empty = float_weight.shape();
  if (empty.size() >= 2) empty[empty.size() - 2] = 0;
  QuantizedMatrix probe = tensor::quantize(zeros(empty, float_weight.dtype()), group, bits, mode);
  struct Shared {
    std::once_flag once;
    Array source;
    std::optional<QuantizedMatrix> result;
    const QuantizedMatrix& get(int g, int b, QuantizationMode m) {
      std::call_once(once, [&] {
        result = tensor::quantize(source, g, b, m);
        source = Array();
      });
      return *result;
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->source = float_weight;
  auto rows = [&](const Array& a) {
    Shape s = a.shape();
    s[s.size() - 2] = float_weight.shape(-2);
    return s;
  };
  auto part = [&](const Array& like, auto pick) {
    return Array::deferred(rows(like), like.dtype(), [shared, group, bits, mode, pick] {
      return pick(shared->get(group, bits, mode));
    });
  };
  QuantizedWeight w{part(probe.wq, [](const QuantizedMatrix& q) { return q.wq; }),
                    part(probe.scales, [](const QuantizedMatrix& q) { return q.scales; }),
                    std::nullopt, group, bits, mode};
  if (probe.biases) {
    w.biases = part(*probe.biases, [](const QuantizedMatrix& q) { return *q.biases; });
  }
  return w;
}

std::shared_ptr<Module> Linear::to_quantized(const QuantizationSpec& spec) const {
  return std::make_shared<QuantizedLinear>(weight, bias, spec);
}

std::shared_ptr<Module> Embedding::to_quantized(const QuantizationSpec& spec) const {
  return std::make_shared<QuantizedEmbedding>(weight, spec);
}

QuantizedLinear::QuantizedLinear(const Array& float_weight, std::optional<Array> bias_,
                                 const QuantizationSpec& spec)
    : QuantizedLayer(QuantizedWeight::quantize(float_weight, spec), std::move(bias_)) {
  freeze();
}

QuantizedLinear::QuantizedLinear(Array weight_, Array scales_, std::optional<Array> biases_,
                                 std::optional<Array> bias_, int group_size, int bits,
                                 QuantizationMode mode)
    : QuantizedLayer(QuantizedWeight{std::move(weight_), std::move(scales_), std::move(biases_),
                                     group_size, bits, mode},
                     std::move(bias_)) {}

Array QuantizedLinear::operator()(const Array& x) {
  Array y = quantized_matmul(x, weight, scales, biases, true, group_size(), bits(), mode());
  if (bias) y = y + *bias;
  return y;
}

std::pair<int, int> QuantizedLinear::shape() const {
  return {weight.shape(0), weight.shape(1) * 32 / bits()};
}

QuantizedEmbedding::QuantizedEmbedding(const Array& float_weight, const QuantizationSpec& spec)
    : QuantizedLayer(QuantizedWeight::quantize(float_weight, spec)) {
  freeze();
}

QuantizedEmbedding::QuantizedEmbedding(Array weight_, Array scales_, std::optional<Array> biases_,
                                       int group_size, int bits, QuantizationMode mode)
    : QuantizedLayer(QuantizedWeight{std::move(weight_), std::move(scales_), std::move(biases_),
                                     group_size, bits, mode}) {}

Array QuantizedEmbedding::operator()(const Array& ids) {
  Array flat = reshape(ids, {-1});
  std::optional<Array> b;
  if (biases) b = take(*biases, flat, 0);
  Array rows =
      dequantize(take(weight, flat, 0), take(scales, flat, 0), b, group_size(), bits(), mode());
  Shape shape = ids.shape();
  shape.push_back(rows.shape(-1));
  return reshape(rows, shape);
}

Array QuantizedEmbedding::as_linear(const Array& x) {
  return quantized_matmul(x, weight, scales, biases, true, group_size(), bits(), mode());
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
