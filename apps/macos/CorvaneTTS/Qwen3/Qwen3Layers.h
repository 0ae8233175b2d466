#pragma once

// The layers of the Qwen3 decoder: grouped-query attention with per-head query and key norms
// before the rotation, the gated feed-forward, the pre-norm block and the embedding-plus-layers
// stack. Parameters are found by the Hugging Face Qwen3 keys.

#include <functional>
#include <map>
#include <string>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneTTS/Qwen3/Qwen3Configuration.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/NN/Positional.h"

namespace corvane {

class Qwen3Attention : public tensor::nn::Module {
 public:
  /// Validates the configuration first (std::invalid_argument naming the key).
  explicit Qwen3Attention(const Qwen3Configuration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  Qwen3Configuration args;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> wq, wk, wv, wo;
  tensor::nn::Child<tensor::nn::RMSNorm> qNorm, kNorm;
  tensor::nn::RoPE rope;
};

/// down_proj(silu(gate_proj(x)) * up_proj(x)), the same body as Qwen2's.
using Qwen3MLP = Qwen2MLP;

class Qwen3TransformerBlock : public tensor::nn::Module {
 public:
  explicit Qwen3TransformerBlock(const Qwen3Configuration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<Qwen3Attention> attention;
  tensor::nn::Child<Qwen3MLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Qwen3ModelInner : public tensor::nn::Module {
 public:
  explicit Qwen3ModelInner(const Qwen3Configuration& args);
  /// Hidden states after the final norm; the mask mode comes from the first cache.
  tensor::Array operator()(const tensor::Array& ids, KVCacheList* cache);
  /// The layers and the final norm on ready embeddings with the given mask mode.
  tensor::Array layersAndNorm(const tensor::Array& embeddings, KVCacheList* cache,
                              const AttentionMaskMode& mask);

  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<Qwen3TransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

/// Quantizes in place the layers the checkpoint stores quantized: a layer at path P (relative to
/// `module`, which `prefix` names in the weight keys) when `weights` holds P + ".scales" and the
/// table yields a quantization for P; affine unless the table names a mode.
void quantizeStoredLayers(tensor::nn::Module& module,
                          const BaseConfiguration::PerLayerQuantization& table,
                          const std::map<std::string, tensor::Array>& weights,
                          const std::string& prefix = "");

/// A readable line of the per-layer table, for the loader's diagnostics.
std::string describe(const BaseConfiguration::PerLayerQuantization& table);

}  // namespace corvane
