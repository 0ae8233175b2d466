#pragma once

// The Llama stack of the CSM model: pre-norm blocks with grouped-query attention, the Llama-3
// scaled rotation of adjacent channel pairs from precomputed tables, and a final norm. It maps
// hidden states to hidden states; the CSM model embeds and projects around it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/LanguageModel/LanguageModel.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

struct CSMLlamaConfiguration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  std::optional<int> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RopeScaling> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;

  /// "num_key_value_heads" defaults to the head count; a "rope_scaling" without "factor", without
  /// a type, or with a type other than linear, dynamic or llama3 is a dataCorrupted DecodingError.
  static CSMLlamaConfiguration decode(const nlohmann::json& json);
  nlohmann::ordered_json encode() const;

  /// `headDimensions`, else hiddenSize / attentionHeads.
  int headDim() const;
  /// Refuses what the stack cannot be built with (std::invalid_argument naming the field).
  void validate() const;
};

/// The Llama-3 frequency-scaled rotation of adjacent channel pairs, from cosine and sine tables of
/// maxSeqLen rows; copies in other dtypes are made on first use and kept.
class CSMLlama3ScaledRoPE : public tensor::nn::Module {
 public:
  CSMLlama3ScaledRoPE(int dims, const CSMLlamaConfiguration& args);
  /// x [B, L, D] or [B, H, L, D] rotated from `offset` (none or negative: 0). Positions beyond
  /// maxSeqLen or a last axis other than dims throw std::invalid_argument.
  tensor::Array operator()(const tensor::Array& x, std::optional<int> offset = std::nullopt);

  int dims, d2;
  float base;
  int maxSeqLen;
  float scaleFactor, lowFreqFactor, highFreqFactor, oldContextLen;
  /// The scaled frequencies [d2] and the float32 tables [maxSeqLen, d2].
  tensor::Array frequencies;
  std::optional<tensor::Array> _cosF32, _sinF32;
  std::map<tensor::Dtype, tensor::Array> _cosByDType, _sinByDType;
  bool isCacheBuilt = false;
};

class CSMLlamaAttention : public tensor::nn::Module {
 public:
  explicit CSMLlamaAttention(const CSMLlamaConfiguration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  CSMLlamaConfiguration args;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> q_proj, k_proj, v_proj, o_proj;
  tensor::nn::Child<CSMLlama3ScaledRoPE> rope;
};

class CSMMLP : public tensor::nn::Module {
 public:
  explicit CSMMLP(const CSMLlamaConfiguration& args);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gate, down, up;
};

class CSMTransformerBlock : public tensor::nn::Module {
 public:
  explicit CSMTransformerBlock(const CSMLlamaConfiguration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<CSMLlamaAttention> attention;
  tensor::nn::Child<CSMMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class CSMLlamaModel : public tensor::nn::Module, public LLMModel, public KVCacheDimensionProvider {
 public:
  /// Validates the configuration first (std::invalid_argument naming the field).
  explicit CSMLlamaModel(const CSMLlamaConfiguration& args);

  /// Hidden states [B, T, hiddenSize] through the blocks and the final norm; each given cache
  /// grows by T.
  tensor::Array operator()(const tensor::Array& hidden, KVCacheList* cache) override;
  /// The stack takes hidden states, not token ids: refused.
  LMOutput operator()(const LMInput::Text& text, KVCacheList* cache,
                      const std::optional<LMOutput::State>& state) override;
  /// Drops the rotary inverse frequencies.
  WeightMap sanitize(WeightMap weights) override;
  using BaseLanguageModel::sanitize;
  std::vector<tensor::nn::Module*> loraLayers() override { return {}; }
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::string modelTypeName() const override { return "CSMLlamaModel"; }

  int vocabularySize;
  tensor::nn::List<CSMTransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace corvane
