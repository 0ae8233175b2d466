#pragma once

// The code predictor: a small causal transformer that fills in codes 1 ... G-1 of a frame from
// the talker's last hidden state and the codes chosen before them. Its codec embeddings live in
// the talker's width; a projection maps them to its own width when the two differ.

#include <optional>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModelConfig.h"
#include "CorvaneTTS/Qwen3TTSTalker/Qwen3TTSRotary.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class CodePredictorAttention : public tensor::nn::Module {
 public:
  explicit CodePredictorAttention(const Qwen3TTSTalkerCodePredictorConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const std::optional<tensor::Array>& mask,
                           KVCache* cache);

  int numHeads, numKvHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  tensor::nn::Child<tensor::nn::RMSNorm> qNorm, kNorm;
};

class CodePredictorMLP : public tensor::nn::Module {
 public:
  explicit CodePredictorMLP(const Qwen3TTSTalkerCodePredictorConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gateProj, upProj, downProj;
};

class CodePredictorDecoderLayer : public tensor::nn::Module {
 public:
  explicit CodePredictorDecoderLayer(const Qwen3TTSTalkerCodePredictorConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const std::optional<tensor::Array>& mask,
                           KVCache* cache);

  tensor::nn::Child<CodePredictorAttention> selfAttn;
  tensor::nn::Child<CodePredictorMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

class CodePredictorModel : public tensor::nn::Module {
 public:
  /// `embeddingWidth` is the talker's hidden size, the width of the codec embeddings.
  CodePredictorModel(const Qwen3TTSTalkerCodePredictorConfig& config, int embeddingWidth);
  /// Hidden states [B, L, D] after the final norm of projected embeddings x [B, L, D].
  /// Positions continue from the first cache's offset; without a mask, L >= 2 is causal.
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& positionIds = std::nullopt,
                           const std::optional<tensor::Array>& mask = std::nullopt,
                           KVCacheList* cache = nullptr);
  KVCacheList makeCache() const;

  Qwen3TTSTalkerCodePredictorConfig config;
  tensor::nn::List<tensor::nn::Embedding> codecEmbedding;
  tensor::nn::List<CodePredictorDecoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  Qwen3TTSRotaryEmbedding rotaryEmb;
};

class Qwen3TTSCodePredictor : public tensor::nn::Module {
 public:
  /// Validates the configuration (std::invalid_argument naming the key) before building.
  Qwen3TTSCodePredictor(const Qwen3TTSTalkerCodePredictorConfig& config, int talkerHiddenSize);

  Qwen3TTSTalkerCodePredictorConfig config;
  int numCodeGroups;
  int talkerHiddenSize;
  /// Empty when the talker's width equals the code predictor's.
  tensor::nn::Child<tensor::nn::Linear> projection;
  tensor::nn::Child<CodePredictorModel> model;
  tensor::nn::List<tensor::nn::Linear> lmHead;
};

}  // namespace corvane
