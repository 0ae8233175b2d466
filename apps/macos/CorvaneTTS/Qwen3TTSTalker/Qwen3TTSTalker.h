#pragma once

// The talker: the autoregressive transformer that predicts the first code of every frame from
// summed text and codec embeddings, with its text projection, codec head and code predictor.
// Checkpoint keys start with "talker."; `sanitize` strips that prefix.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSCodePredictor.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModelConfig.h"
#include "CorvaneTTS/Qwen3TTSTalker/Qwen3TTSRotary.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Frequencies [3, B, L, n] (temporal, height, width rows) to [B, L, n]: index i takes the
/// height row when i mod 3 = 1 and i < 3 s1, the width row when i mod 3 = 2 and i < 3 s2, else
/// the temporal row (s1, s2 the second and third section entries; at least three needed).
tensor::Array applyInterleavedMRoPE(const tensor::Array& freqs, const std::vector<int>& mropeSection);

class TalkerRotaryEmbedding : public tensor::nn::Module {
 public:
  explicit TalkerRotaryEmbedding(const Qwen3TTSTalkerConfig& config);
  /// (cos, sin) [B, L, dim] in x's dtype of positions [B, L] or [3, B, L].
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const tensor::Array& positionIds) const;

  int dim;
  int maxPositionEmbeddings;
  float base;
  std::vector<int> mropeSection;
  tensor::Array invFreq;
};

class TalkerAttention : public tensor::nn::Module {
 public:
  explicit TalkerAttention(const Qwen3TTSTalkerConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const std::optional<tensor::Array>& mask,
                           KVCache* cache);

  int numHeads, numKvHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  tensor::nn::Child<tensor::nn::RMSNorm> qNorm, kNorm;
};

class TalkerMLP : public tensor::nn::Module {
 public:
  explicit TalkerMLP(const Qwen3TTSTalkerConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gateProj, upProj, downProj;
};

/// fc2(silu(fc1(x))).
class ResizeMLP : public tensor::nn::Module {
 public:
  ResizeMLP(int inputSize, int innerSize, int outputSize);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class TalkerDecoderLayer : public tensor::nn::Module {
 public:
  explicit TalkerDecoderLayer(const Qwen3TTSTalkerConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const std::optional<tensor::Array>& mask,
                           KVCache* cache);

  tensor::nn::Child<TalkerAttention> selfAttn;
  tensor::nn::Child<TalkerMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

class Qwen3TTSTalkerModel : public tensor::nn::Module {
 public:
  explicit Qwen3TTSTalkerModel(const Qwen3TTSTalkerConfig& config);
  /// Hidden states [B, L, H] after the final norm of input embeddings [B, L, H]. Positions
  /// continue from the first cache's offset unless given ([B, L] or [3, B, L]); without a mask,
  /// L >= 2 attends causally (the last query sees every cached key).
  tensor::Array operator()(const tensor::Array& inputsEmbeds,
                           const std::optional<tensor::Array>& positionIds = std::nullopt,
                           const std::optional<tensor::Array>& mask = std::nullopt,
                           KVCacheList* cache = nullptr);
  KVCacheList makeCache() const;

  Qwen3TTSTalkerConfig config;
  tensor::nn::Child<tensor::nn::Embedding> codecEmbedding;
  tensor::nn::Child<tensor::nn::Embedding> textEmbedding;
  tensor::nn::List<TalkerDecoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  TalkerRotaryEmbedding rotaryEmb;
};

class Qwen3TTSTalkerForConditionalGeneration : public tensor::nn::Module {
 public:
  /// Validates the configuration (std::invalid_argument naming the key), then builds every
  /// module with deferred initial values.
  explicit Qwen3TTSTalkerForConditionalGeneration(const Qwen3TTSTalkerConfig& config);
  /// The entries under "talker.", without that prefix; everything else is dropped.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  Qwen3TTSTalkerConfig config;
  tensor::nn::Child<Qwen3TTSTalkerModel> model;
  tensor::nn::Child<ResizeMLP> textProjection;
  tensor::nn::Child<tensor::nn::Linear> codecHead;
  tensor::nn::Child<Qwen3TTSCodePredictor> codePredictor;
};

namespace qwen3tts {

/// The sampler settings of one generation: every code group uses them; the first code also
/// takes the repetition penalty.
struct CodecSampling {
  int topK = 50;
  float temperature = 0.9f;
  float topP = 1.0f;
  float minP = 0.0f;
};

/// The codes [1, G] of one frame: c0 [1, 1] followed by the code predictor's G - 1 codes, each
/// sampled from its head's logits. `caches` (the code predictor's, made once per generation)
/// are emptied first. `groupLogits`, when given, receives each head's last-position logits.
tensor::Array predictFrameCodes(Qwen3TTSTalkerForConditionalGeneration& talker,
                                const tensor::Array& hidden, const tensor::Array& c0,
                                KVCacheList& caches, const CodecSampling& sampling,
                                std::vector<tensor::Array>* groupLogits = nullptr);

/// The frame's summed codec embedding [1, 1, H]: the talker's table for code 0 plus the code
/// predictor's table i for code i + 1.
tensor::Array frameEmbedding(Qwen3TTSTalkerForConditionalGeneration& talker,
                             const tensor::Array& codes);

}  // namespace qwen3tts
}  // namespace corvane
