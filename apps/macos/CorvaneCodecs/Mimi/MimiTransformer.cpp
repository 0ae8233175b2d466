#include "CorvaneCodecs/Mimi/MimiTransformer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
using tensor::nn::Linear;

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument("[TransformerConfig] " + message);
}

// Zero weights until the checkpoint arrives (see StreamableConv.h).
std::shared_ptr<Linear> linear(int in, int out, bool bias) {
  return tensor::nn::make<Linear>(tensor::zeros({out, in}),
                                  bias ? std::optional<Array>(tensor::zeros({out})) : std::nullopt);
}

}  // namespace

void TransformerConfig::validate() const {
  if (kvRepeat != 1) refuse("kvRepeat must be 1, got " + std::to_string(kvRepeat) + ".");
  if (useConvBlock) refuse("useConvBlock is not supported.");
  if (crossAttention) refuse("crossAttention is not supported.");
  if (numHeads < 1) refuse("numHeads must be at least 1, got " + std::to_string(numHeads) + ".");
  if (dModel < 1 || dModel % numHeads != 0) {
    refuse("dModel " + std::to_string(dModel) + " is not a multiple of numHeads " +
           std::to_string(numHeads) + ".");
  }
  if (positionalEmbedding == "rope" && headDim() % 2 != 0) {
    refuse("rotary embedding needs an even head width, got " + std::to_string(headDim()) + ".");
  }
  if (numLayers < 0)
    refuse("numLayers must not be negative, got " + std::to_string(numLayers) + ".");
  if (dimFeedforward < 1) {
    refuse("dimFeedforward must be at least 1, got " + std::to_string(dimFeedforward) + ".");
  }
  if (gelu != "erf" && gelu != "tanh") refuse("unsupported gelu " + gelu);
  if (norm != "layer_norm" && norm != "rms_norm") {
    throw std::invalid_argument("unsupported norm type " + norm);
  }
}

void emptyCaches(KVCacheList& caches) {
  for (auto& c : caches) c = std::make_shared<KVCacheSimple>();
}

Attention::Attention(const TransformerConfig& cfg_)
    : cfg((cfg_.validate(), cfg_)),
      in_proj(linear(cfg_.dModel, 3 * cfg_.dModel, cfg_.biasAttn)),
      out_proj(linear(cfg_.dModel, cfg_.dModel, cfg_.biasAttn)),
      rope(cfg_.positionalEmbedding == "rope"),
      scale(static_cast<float>(1.0 / std::sqrt(static_cast<double>(cfg_.headDim())))) {
  register_module("in_proj", in_proj);
  register_module("out_proj", out_proj);
}

Array Attention::operator()(const Array& x, KVCache& cache, const std::optional<Array>& mask) {
  if (x.ndim() != 3) throw std::invalid_argument("[Attention] Expected [B, T, C] input.");
  const int batch = x.shape(0);
  const int t = x.shape(1);
  const int heads = cfg.numHeads;
  const int headDim = cfg.headDim();
  Array qkv = tensor::reshape(in_proj(x), {batch, t, 3, heads, headDim});
  Array q = tensor::swapaxes(tensor::take(qkv, 0, 2), 1, 2);
  Array k = tensor::swapaxes(tensor::take(qkv, 1, 2), 1, 2);
  Array v = tensor::swapaxes(tensor::take(qkv, 2, 2), 1, 2);
  if (rope) {
    const int offset = static_cast<int>(cache.offset());
    const float base = static_cast<float>(cfg.maxPeriod);
    q = tensor::fast::rope(q, headDim, true, base, 1.0f, offset);
    k = tensor::fast::rope(k, headDim, true, base, 1.0f, offset);
  }
  auto [keys, values] = cache.update(k, v);
  const int total = keys.shape(2);
  const int kept = cfg.context < 1 ? t : std::min(t + cfg.context - 1, total);
  if (kept < total) {
    // The cache keeps the whole history; only the window is attended.
    keys = tensor::slice(keys, {0, 0, total - kept, 0}, {batch, heads, total, headDim});
    values = tensor::slice(values, {0, 0, total - kept, 0}, {batch, heads, total, values.shape(3)});
  }
  tensor::fast::AttentionMask m;
  if (mask) {
    m = tensor::fast::AttentionMask(*mask);
  } else if (!cfg.causal) {
    m = {};
  } else if (cfg.context >= 1 && t >= 2 && cfg.context < kept) {
    // The window cuts into the causal region: query t sees key j iff j <= kept − T + t and
    // kept − T + t − j < context.
    Array rows = tensor::reshape(tensor::arange(kept - t, kept), {t, 1});
    Array cols = tensor::reshape(tensor::arange(0, kept), {1, kept});
    m = tensor::fast::AttentionMask(
        tensor::logical_and(rows >= cols, rows < cols + Array(cfg.context)));
  } else {
    m = createAttentionMask(x, &cache, std::nullopt, false).toFast();
  }
  Array o = tensor::fast::scaled_dot_product_attention(q, keys, values, scale, m);
  o = tensor::reshape(tensor::swapaxes(o, 1, 2), {batch, t, cfg.dModel});
  return out_proj(o);
}

LayerScale::LayerScale(int dim) : scale(tensor::ones({dim})) {
  register_parameter("scale", scale);
}

Array LayerScale::operator()(const Array& x) {
  return x * scale;
}

MlpGating::MlpGating(const TransformerConfig& cfg) {
  const int hidden =
      cfg.dimFeedforward == 4 * cfg.dModel ? 11 * cfg.dModel / 4 : 2 * cfg.dimFeedforward / 3;
  linear_in = linear(cfg.dModel, 2 * hidden, cfg.biasFF);
  linear_out = linear(hidden, cfg.dModel, cfg.biasFF);
  register_module("linear_in", linear_in);
  register_module("linear_out", linear_out);
}

Array MlpGating::operator()(const Array& x) {
  Array z = linear_in(x);
  const int hidden = z.shape(-1) / 2;
  tensor::Shape halves(z.shape().begin(), z.shape().end() - 1);
  halves.push_back(2);
  halves.push_back(hidden);
  z = tensor::reshape(z, halves);
  Array g = tensor::take(z, 0, z.ndim() - 2);
  Array u = tensor::take(z, 1, z.ndim() - 2);
  return linear_out(tensor::nn::silu(g) * u);
}

MlpNoGating::MlpNoGating(const TransformerConfig& cfg)
    : _useExactGELU(cfg.gelu == "erf"),
      linear1(linear(cfg.dModel, cfg.dimFeedforward, cfg.biasFF)),
      linear2(linear(cfg.dimFeedforward, cfg.dModel, cfg.biasFF)) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array MlpNoGating::operator()(const Array& x) {
  Array h = linear1(x);
  return linear2(_useExactGELU ? tensor::nn::gelu(h) : tensor::nn::gelu_approx(h));
}

TransformerLayer::TransformerLayer(const TransformerConfig& cfg)
    : self_attn(tensor::nn::make<Attention>(cfg)) {
  if (cfg.gating) {
    gating = tensor::nn::make<MlpGating>(cfg);
  } else {
    gating = tensor::nn::make<MlpNoGating>(cfg);
  }
  if (cfg.norm == "layer_norm") {
    norm1 = tensor::nn::make<tensor::nn::LayerNorm>(cfg.dModel, 1e-5f);
    norm2 = tensor::nn::make<tensor::nn::LayerNorm>(cfg.dModel, 1e-5f);
  } else {
    norm1 = tensor::nn::make<tensor::nn::RMSNorm>(cfg.dModel, 1e-8f);
    norm2 = tensor::nn::make<tensor::nn::RMSNorm>(cfg.dModel, 1e-8f);
  }
  if (cfg.layerScale) {
    layer_scale_1 = tensor::nn::make<LayerScale>(cfg.dModel);
    layer_scale_2 = tensor::nn::make<LayerScale>(cfg.dModel);
  } else {
    layer_scale_1 = tensor::nn::make<Id>();
    layer_scale_2 = tensor::nn::make<Id>();
  }
  register_module("gating", gating);
  register_module("norm1", norm1);
  register_module("norm2", norm2);
  register_module("layer_scale_1", layer_scale_1);
  register_module("layer_scale_2", layer_scale_2);
  register_module("self_attn", self_attn);
}

Array TransformerLayer::operator()(const Array& x, KVCache& cache) {
  Array y = x + layer_scale_1((*self_attn)(norm1(x), cache));
  return y + layer_scale_2(gating(norm2(y)));
}

Transformer::Transformer(const TransformerConfig& cfg_) : cfg((cfg_.validate(), cfg_)) {
  for (int i = 0; i < cfg.numLayers; ++i) layers.push_back(tensor::nn::make<TransformerLayer>(cfg));
  register_module("layers", layers);
}

Array Transformer::operator()(const Array& x, const KVCacheList& cache) {
  Array y = x;
  const size_t n = std::min(layers.size(), cache.size());
  for (size_t i = 0; i < n; ++i) y = layers[i](y, *cache[i]);
  return y;
}

KVCacheList Transformer::makeCache() const {
  KVCacheList caches;
  for (size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

ProjectedTransformer::ProjectedTransformer(const TransformerConfig& cfg, int inputDim,
                                           const std::vector<int>& outputDims)
    : convLayout(cfg.convLayout), transformer(tensor::nn::make<Transformer>(cfg)) {
  if (inputDim != cfg.dModel) {
    input_proj = linear(inputDim, cfg.dModel, false);
  }
  for (int w : outputDims) {
    if (w == cfg.dModel) {
      output_projs.push_back(tensor::nn::make<Id>());
    } else {
      output_projs.push_back(linear(cfg.dModel, w, false));
    }
  }
  register_module("transformer", transformer);
  register_module("input_proj", input_proj);
  register_module("output_projs", output_projs);
}

std::vector<Array> ProjectedTransformer::operator()(const Array& xIn, const KVCacheList& cache) {
  if (xIn.ndim() != 3) {
    throw std::invalid_argument("[ProjectedTransformer] Expected an input with three axes.");
  }
  Array x = convLayout ? tensor::swapaxes(xIn, 1, 2) : xIn;
  if (x.shape(1) == 0) {
    // Nothing to attend: a stream step that completed no frame leaves the caches alone.
    std::vector<Array> outputs;
    for (const auto& p : output_projs) {
      if (auto* linear = dynamic_cast<Linear*>(p.get())) {
        outputs.push_back(tensor::zeros(convLayout
                                            ? tensor::Shape{x.shape(0), linear->shape().first, 0}
                                            : tensor::Shape{x.shape(0), 0, linear->shape().first}));
      }
    }
    if (outputs.empty()) outputs.push_back(xIn);
    return outputs;
  }
  if (input_proj) x = input_proj(x);
  x = (*transformer)(x, cache);
  auto layout = [&](const Array& y) { return convLayout ? tensor::swapaxes(y, 1, 2) : y; };
  std::vector<Array> outputs;
  for (const auto& p : output_projs) {
    if (dynamic_cast<Linear*>(p.get())) outputs.push_back(layout((*p)(x)));
  }
  if (outputs.empty()) outputs.push_back(layout(x));
  return outputs;
}

}  // namespace corvane
