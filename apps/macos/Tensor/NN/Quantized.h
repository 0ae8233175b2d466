#pragma once

// Quantized layers and model quantization. A quantized layer is a subclass of its float layer,
// so it fits the float layer's slot; its `weight` holds the packed uint32 words.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/NN/Linear.h"
#include "Tensor/Quantized.h"

namespace tensor::nn {

/// A quantized layer's packed weight with its group scales, biases and settings.
struct QuantizedWeight {
  Array weight;                 // uint32 [rows, cols·bits/32]
  Array scales;                 // [rows, cols/group]
  std::optional<Array> biases;  // affine only, like scales
  int group_size;
  int bits;
  QuantizationMode mode;
  std::optional<Array> global_scale;  // nvfp4 only: float32 scalar, see QuantizedLayer

  /// Quantizes a float matrix [rows, cols] with `spec`'s settings (the mode's defaults where
  /// unset).
  static QuantizedWeight quantize(const Array& float_weight, const QuantizationSpec& spec);
};

/// What the quantized layers share: `weight` holds the packed words, and the scales and biases
/// are parameters beside it. Layer is the float layer the quantized one stands in for.
template <class Layer>
class QuantizedLayer : public Layer {
 public:
  /// Already quantized: nullptr.
  std::shared_ptr<Module> to_quantized(const QuantizationSpec&) const override { return nullptr; }
  /// Unfreezes the children but keeps this layer's own arrays frozen.
  void unfreeze(bool recursive = true,
                const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override {
    Layer::unfreeze(recursive, keys, strict);
    this->freeze(false);
  }

  int group_size() const { return group_size_; }
  int bits() const { return bits_; }
  QuantizationMode mode() const { return mode_; }

  Array scales;
  std::optional<Array> biases;
  /// nvfp4 only (absent otherwise): the float32 scalar g by which the stored group scales were
  /// divided, times 2688. Products are unscaled first, then multiplied by g / 2688 in their own
  /// type, before any bias.
  std::optional<Array> global_scale;

 protected:
  /// `rest` are the float layer's constructor arguments after its weight.
  template <class... Rest>
  explicit QuantizedLayer(QuantizedWeight w, Rest&&... rest)
      : Layer(std::move(w.weight), std::forward<Rest>(rest)...),
        scales(std::move(w.scales)),
        biases(std::move(w.biases)),
        global_scale(std::move(w.global_scale)),
        group_size_(w.group_size),
        bits_(w.bits),
        mode_(w.mode) {
    this->register_parameter("scales", scales);
    this->register_parameter("biases", biases);
    this->register_parameter("global_scale", global_scale);
  }

  /// y · (global_scale / 2688) in y's type when there is a global scale, else y.
  Array apply_global_scale(const Array& y) const;

 private:
  int group_size_;
  int bits_;
  QuantizationMode mode_;
};

/// `weight` uint32 [out, in·bits/32], `scales` [out, in/group], `biases` like scales (affine
/// only), optional `bias` [out]. y = quantized_matmul(x, weight, ...) + bias.
class QuantizedLinear : public QuantizedLayer<Linear> {
 public:
  /// Quantizes a float weight [out, in] and freezes every parameter.
  QuantizedLinear(const Array& float_weight, std::optional<Array> bias,
                  const QuantizationSpec& spec);
  /// Wraps packed arrays as they are (not frozen), after checking that they form a packed matrix
  /// of the mode (std::invalid_argument otherwise).
  QuantizedLinear(Array weight, Array scales, std::optional<Array> biases,
                  std::optional<Array> bias, int group_size, int bits,
                  QuantizationMode mode = QuantizationMode::Affine,
                  std::optional<Array> global_scale = std::nullopt);

  Array operator()(const Array& x) override;
  /// (out, in) of the float matrix the layer stands for.
  std::pair<int, int> shape() const override;
};

/// `weight` uint32 [count, dims·bits/32], `scales`, `biases` [count, dims/group]. Looks up the
/// rows of the ids and dequantizes them: shape ids.shape + [dims].
class QuantizedEmbedding : public QuantizedLayer<Embedding> {
 public:
  /// Quantizes a float table [count, dims] and freezes every parameter.
  QuantizedEmbedding(const Array& float_weight, const QuantizationSpec& spec);
  /// Wraps packed arrays as they are (not frozen), checked like QuantizedLinear's.
  QuantizedEmbedding(Array weight, Array scales, std::optional<Array> biases, int group_size,
                     int bits, QuantizationMode mode = QuantizationMode::Affine,
                     std::optional<Array> global_scale = std::nullopt);

  Array operator()(const Array& ids) override;
  /// quantized_matmul(x, weight, ..., transpose = true): the tied output projection.
  Array as_linear(const Array& x) override;
};

/// Per-layer settings, or nullopt to leave the layer as it is.
using QuantizationFilter =
    std::function<std::optional<QuantizationSpec>(const std::string& path, const Module& module)>;

/// Replaces every leaf module for which `filter` gives settings by its quantized form, at the same
/// path. A leaf given settings that has no quantized form (to_quantized gives nullptr: a norm, an
/// already quantized layer) throws std::invalid_argument "[quantize] Unable to quantize model of
/// type ...", before any layer is replaced. Throws what quantize() throws, e.g. for an input
/// width that is not a multiple of the group size.
void quantize(Module& model, const QuantizationFilter& filter);
/// The same with one setting for every layer the predicate accepts. Without a predicate, every
/// leaf that has a quantized form (Linear, Embedding and their subclasses not yet quantized),
/// skipping the rest.
void quantize(
    Module& model, const QuantizationSpec& spec = {},
    const std::function<bool(const std::string& path, const Module& module)>& predicate = {});

}  // namespace tensor::nn
