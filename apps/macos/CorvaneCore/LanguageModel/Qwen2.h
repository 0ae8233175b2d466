#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/LanguageModel/LanguageModel.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/NN/Positional.h"

namespace corvane {

struct Qwen2Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  float ropeTheta = 1000000.0f;
  bool ropeTraditional = false;
  std::optional<std::map<std::string, StringOrNumber>> ropeScaling;
  bool tieWordEmbeddings = false;

  /// Decodes "config.json" keys; the seven size keys are required.
  static Qwen2Configuration decode(const nlohmann::json& json, const std::string& path = "");
  nlohmann::json encode() const;
  /// 1 / factor for linear scaling, else 1. Throws std::invalid_argument
  /// "ropeScaling.factor must be a float" when a linear factor is not a number.
  float ropeScale() const;
};

class Qwen2Attention : public tensor::nn::Module {
 public:
  explicit Qwen2Attention(const Qwen2Configuration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  Qwen2Configuration args;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> q_proj, k_proj, v_proj, o_proj;
  tensor::nn::RoPE rope;

 private:
  int headDim_;
};

class Qwen2MLP : public tensor::nn::UnaryLayer {
 public:
  Qwen2MLP(int dimensions, int hiddenDimensions);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::Linear> gate_proj, down_proj, up_proj;
};

class Qwen2TransformerBlock : public tensor::nn::Module {
 public:
  explicit Qwen2TransformerBlock(const Qwen2Configuration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);
  tensor::nn::Child<Qwen2Attention> self_attn;
  tensor::nn::Child<Qwen2MLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> input_layernorm, post_attention_layernorm;
};

/// The bare decoder stack that other families embed (with or without token embedding and final
/// norm, optionally with sliding-window attention from a given layer on).
class Qwen2ModelInner : public tensor::nn::Module {
 public:
  enum class Embedding { include, omit };
  enum class Norm { include, omit };
  /// Throws std::invalid_argument for non-positive heads or vocabulary or negative layers.
  Qwen2ModelInner(const Qwen2Configuration& args, Embedding embedding = Embedding::include,
                  Norm norm = Norm::include, std::optional<int> slidingWindow = std::nullopt,
                  int slidingLayerStart = 0);

  tensor::Array operator()(const tensor::Array& tokens, KVCacheList* cache);
  tensor::Array embed(const tensor::Array& tokens);
  /// The tied output: hidden states times the transposed embedding matrix.
  tensor::Array projectToVocabulary(const tensor::Array& hidden);
  tensor::Array forwardEmbeddings(const tensor::Array& embeddings, KVCacheList* cache);
  tensor::Array forwardEmbeddings(const tensor::Array& embeddings, KVCacheList* cache,
                                  const AttentionMaskMode& mask);

  tensor::nn::Child<tensor::nn::Embedding> embed_tokens;
  tensor::nn::List<Qwen2TransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  std::optional<int> slidingWindow;
  int slidingLayerStart;
};

class Qwen2Model : public tensor::nn::Module, public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Qwen2Model(const Qwen2Configuration& configuration);

  tensor::Array operator()(const tensor::Array& tokens, KVCacheList* cache) override;
  using LanguageModel::operator();
  tensor::Array embedTokens(const tensor::Array& tokens) { return model->embed(tokens); }
  tensor::Array forwardEmbeddings(const tensor::Array& embeddings, KVCacheList* cache);

  /// Drops the output head's keys when the embedding is tied, and rotary inverse frequencies.
  WeightMap sanitize(WeightMap weights) override;
  using BaseLanguageModel::sanitize;
  std::vector<tensor::nn::Module*> loraLayers() override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::string modelTypeName() const override { return "Qwen2Model"; }

  int vocabularySize;
  Qwen2Configuration configuration;
  tensor::nn::Child<Qwen2ModelInner> model;
  tensor::nn::Child<tensor::nn::Linear> lm_head;

 private:
  tensor::Array project(const tensor::Array& hidden);
  std::vector<int> kvHeads_;
};

}  // namespace corvane
