#pragma once

// T3, the GPT-2 form of the turbo voice: learned absolute positions, a biased speech head, a
// top-k filter and no guidance.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneTTS/Chatterbox/T3Model.h"

namespace corvane {

class T3GPT2Attention : public tensor::nn::Module {
 public:
  explicit T3GPT2Attention(const GPT2BackboneConfig& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);
  int nHead, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> cAttn, cProj;
};

class T3GPT2MLP : public tensor::nn::Module {
 public:
  explicit T3GPT2MLP(const GPT2BackboneConfig& config);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> cFc, cProj;
};

class T3GPT2Block : public tensor::nn::Module {
 public:
  explicit T3GPT2Block(const GPT2BackboneConfig& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);
  tensor::nn::Child<tensor::nn::LayerNorm> ln1;
  tensor::nn::Child<T3GPT2Attention> attention;
  tensor::nn::Child<tensor::nn::LayerNorm> ln2;
  tensor::nn::Child<T3GPT2MLP> mlp;
};

class T3GPT2Inner : public tensor::nn::Module {
 public:
  explicit T3GPT2Inner(const GPT2BackboneConfig& config);
  /// Adds the position rows from the first cache's offset; refuses positions past nCtx.
  tensor::Array operator()(const tensor::Array& x,
                           const std::vector<std::shared_ptr<KVCache>>& caches);
  tensor::nn::Child<tensor::nn::Embedding> wte, wpe;
  tensor::nn::List<T3GPT2Block> h;
  tensor::nn::Child<tensor::nn::LayerNorm> lnF;
};

class T3GPT2Model : public T3Base {
 public:
  T3GPT2Model(const T3Configuration& hp, const GPT2BackboneConfig& gpt2Config,
              const ChatterboxSizes& sizes = {});

  int numLayers() const { return static_cast<int>(gpt2Config.nLayer); }
  std::vector<std::shared_ptr<KVCache>> makeCache() const;
  tensor::Array prepareConditioning(T3Cond& cond);
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights) {
    return weights;
  }
  /// [1, N] Int32 of the drawn tokens, without start and stop. A prompt (prefix, text, start)
  /// that does not fit the position table is refused; the limit is capped at the table's end.
  tensor::Array inference(T3Cond& t3Cond, const tensor::Array& textTokens, int maxNewTokens,
                          float temperature, int topK, float topP, float repetitionPenalty);

  GPT2BackboneConfig gpt2Config;
  int dim;
  tensor::nn::Child<T3GPT2Inner> tfmr;
  tensor::nn::Child<T3CondEnc> condEnc;
  tensor::nn::Child<tensor::nn::Embedding> textEmb, speechEmb;
  tensor::nn::Child<LearnedPositionEmbeddings> textPosEmb, speechPosEmb;
  tensor::nn::Child<tensor::nn::Linear> textHead, speechHead;
};

}  // namespace corvane
