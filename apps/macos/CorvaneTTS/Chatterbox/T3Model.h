#pragma once

// T3, the Llama form: text tokens and a voice prefix to S3 speech tokens, with scaled rotary
// positions, classifier-free guidance and a cache per layer.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Chatterbox/ChatterboxConfiguration.h"
#include "CorvaneTTS/Chatterbox/T3CondEnc.h"
#include "Tensor/NN/NN.h"

namespace corvane {

class T3Llama3ScaledRoPE : public tensor::nn::Module {
 public:
  T3Llama3ScaledRoPE(int dims, const LlamaBackboneConfig& config);
  tensor::Array operator()(const tensor::Array& x, int offset) const;
  int dims;
  bool traditional = false;
  /// Periods of the dims / 2 pairs; "_" keeps them out of the parameters.
  tensor::Array freqs_;
};

class T3Attention : public tensor::nn::Module {
 public:
  explicit T3Attention(const LlamaBackboneConfig& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);
  float scale;
  int nHeads, nKVHeads, headDim;
  tensor::nn::Child<tensor::nn::Linear> wq, wk, wv, wo;
  tensor::nn::Child<T3Llama3ScaledRoPE> rope;
};

class T3MLP : public tensor::nn::Module {
 public:
  explicit T3MLP(const LlamaBackboneConfig& config);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> gate, down, up;
};

class T3TransformerBlock : public tensor::nn::Module {
 public:
  explicit T3TransformerBlock(const LlamaBackboneConfig& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);
  tensor::nn::Child<T3Attention> attention;
  tensor::nn::Child<T3MLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class T3LlamaInner : public tensor::nn::Module {
 public:
  explicit T3LlamaInner(const LlamaBackboneConfig& config);
  /// Input embeddings [B, L, D] through every block, then the final norm.
  tensor::Array operator()(const tensor::Array& embeddings,
                           const std::vector<std::shared_ptr<KVCache>>& caches);
  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<T3TransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

/// The parts both T3 forms share, so the pipeline can read the configuration of either.
class T3Base : public tensor::nn::Module {
 public:
  explicit T3Base(const T3Configuration& hp) : hp(hp) {}
  T3Configuration hp;
  /// Called with each step's logits [1, V] before the penalty; tests compare them.
  std::function<void(const tensor::Array&)> onStepLogits;
};

class T3Model : public T3Base {
 public:
  explicit T3Model(const T3Configuration& hp, const ChatterboxSizes& sizes = {});

  int numLayers() const { return static_cast<int>(llamaConfig.numHiddenLayers); }
  std::vector<std::shared_ptr<KVCache>> makeCache() const;
  /// The prefix [B, Lc, D]; embeds the prompt tokens into the record the first time.
  tensor::Array prepareConditioning(T3Cond& cond);
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// [1, N] Int32: the start token, the drawn tokens and the stop token when drawn. Stops at
  /// the next step once the calling task is cancelled. A text longer than the position table
  /// is refused; maxNewTokens is capped at the speech table's end.
  tensor::Array inference(T3Cond& t3Cond, const tensor::Array& textTokens, int maxNewTokens,
                          float temperature, float topP, float minP, float repetitionPenalty,
                          float cfgWeight);

  LlamaBackboneConfig llamaConfig;
  int dim;
  tensor::nn::Child<T3LlamaInner> tfmr;
  tensor::nn::Child<T3CondEnc> condEnc;
  tensor::nn::Child<tensor::nn::Embedding> textEmb, speechEmb;
  tensor::nn::Child<LearnedPositionEmbeddings> textPosEmb, speechPosEmb;
  tensor::nn::Child<tensor::nn::Linear> textHead, speechHead;
};

}  // namespace corvane
