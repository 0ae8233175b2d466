#include "Tensor/NN/Quantized.h"

#include <stdexcept>
#include <string>

#include <mutex>

#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace tensor::nn {

namespace {

// The ratio between nvfp4's two scale levels: the largest E4M3 value times the largest FP4 one.
constexpr float kNvfp4ScaleRange = 448.0f * 6.0f;

// The checks of a layer built from packed checkpoint arrays.
void check_layer(const QuantizedWeight& w, const char* layer) {
  check_quantized(w.weight, w.scales, w.biases, w.group_size, w.bits, w.mode, layer);
  if (!w.global_scale) return;
  if (w.mode != QuantizationMode::Nvfp4) {
    throw std::invalid_argument(std::string("[") + layer +
                                "] A global scale is only supported for nvfp4 quantization.");
  }
  if (w.global_scale->dtype() != Dtype::Float32 || w.global_scale->size() != 1) {
    throw std::invalid_argument(std::string("[") + layer +
                                "] The global scale must be a float32 scalar.");
  }
}

}  // namespace

template <class Layer>
Array QuantizedLayer<Layer>::apply_global_scale(const Array& y) const {
  if (!global_scale) return y;
  return astype(y * (astype(*global_scale, Dtype::Float32) / Array(kNvfp4ScaleRange)), y.dtype());
}
template class QuantizedLayer<Linear>;
template class QuantizedLayer<Embedding>;

QuantizedWeight QuantizedWeight::quantize(const Array& float_weight, const QuantizationSpec& spec) {
  const QuantizationMode mode = quantization_mode(spec.mode);
  const auto& t = quantization_traits(mode);
  const int group = spec.group_size.value_or(t.default_group_size);
  const int bits = spec.bits.value_or(t.default_bits);
  if (!float_weight.pending()) {
    QuantizedMatrix q = tensor::quantize(float_weight, group, bits, mode);
    return {std::move(q.wq), std::move(q.scales), std::move(q.biases), group, bits, mode, std::nullopt};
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
                    std::nullopt, group, bits, mode, std::nullopt};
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
                                 QuantizationMode mode, std::optional<Array> global_scale_)
    : QuantizedLayer(QuantizedWeight{std::move(weight_), std::move(scales_), std::move(biases_),
                                     group_size, bits, mode, std::move(global_scale_)},
                     std::move(bias_)) {
  check_layer({weight, scales, biases, group_size, bits, mode, global_scale}, "QuantizedLinear");
}

Array QuantizedLinear::operator()(const Array& x) {
  Array y = apply_global_scale(
      quantized_matmul(x, weight, scales, biases, true, group_size(), bits(), mode()));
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
                                       int group_size, int bits, QuantizationMode mode,
                                       std::optional<Array> global_scale_)
    : QuantizedLayer(QuantizedWeight{std::move(weight_), std::move(scales_), std::move(biases_),
                                     group_size, bits, mode, std::move(global_scale_)}) {
  check_layer({weight, scales, biases, group_size, bits, mode, global_scale},
              "QuantizedEmbedding");
}

Array QuantizedEmbedding::operator()(const Array& ids) {
  Array flat = reshape(ids, {-1});
  std::optional<Array> b;
  if (biases) b = take(*biases, flat, 0);
  // The fp modes dequantize to bfloat16 unless told otherwise; the table's own type is the
  // scales' for affine.
  Array rows = dequantize(take(weight, flat, 0), take(scales, flat, 0), b, group_size(), bits(),
                          mode(), global_scale);
  Shape shape = ids.shape();
  shape.push_back(rows.shape(-1));
  return reshape(rows, shape);
}

Array QuantizedEmbedding::as_linear(const Array& x) {
  return apply_global_scale(
      quantized_matmul(x, weight, scales, biases, true, group_size(), bits(), mode()));
}

namespace {

enum class Unquantizable { Skip, Throw };

void quantize_leaves(Module& model, const QuantizationFilter& filter, Unquantizable unquantizable) {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> replacements;
  for (const auto& [path, leaf] : model.leaf_modules()) {
    std::optional<QuantizationSpec> spec = filter(path, *leaf);
    if (!spec) continue;
    auto q = leaf->to_quantized(*spec);
    if (q) {
      replacements.emplace_back(path, std::move(q));
    } else if (unquantizable == Unquantizable::Throw) {
      throw std::invalid_argument("[quantize] Unable to quantize model of type " +
                                  leaf->type_name() + " at " + path);
    }
  }
  for (auto& [path, q] : replacements) model.set_module(path, std::move(q));
}

}  // namespace

void quantize(Module& model, const QuantizationFilter& filter) {
  quantize_leaves(model, filter, Unquantizable::Throw);
}

void quantize(Module& model, const QuantizationSpec& spec,
              const std::function<bool(const std::string&, const Module&)>& predicate) {
  quantize_leaves(
      model,
      [&](const std::string& path, const Module& m) -> std::optional<QuantizationSpec> {
        if (predicate && !predicate(path, m)) return std::nullopt;
        return spec;
      },
      predicate ? Unquantizable::Throw : Unquantizable::Skip);
}

}  // namespace tensor::nn
