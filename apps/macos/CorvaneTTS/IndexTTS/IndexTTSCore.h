#pragma once

// The IndexTTS GPT-2 core: conditioning latents, the text's ids and a start mel code form the
// prompt; mel codes are then predicted one at a time over per-block key/value caches, and the
// final hidden state of every step is kept for the vocoder.

#include <memory>
#include <optional>
#include <vector>

#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/IndexTTS/IndexTTSConditioningEncoder.h"
#include "CorvaneTTS/IndexTTS/IndexTTSConfig.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

class IndexTTSLearnedPositionEncoding : public tensor::nn::Module {
 public:
  IndexTTSLearnedPositionEncoding(int rows, int width);
  /// Rows offset ... offset + n - 1 as [1, n, D].
  tensor::Array operator()(int n, int offset);
  tensor::nn::Child<tensor::nn::Embedding> emb;
};

class IndexTTSGPT2Attention : public tensor::nn::Module {
 public:
  IndexTTSGPT2Attention(int width, int heads);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);
  int embedDim, numHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> cAttn, cProj;
};

class IndexTTSGPT2MLP : public tensor::nn::Module {
 public:
  explicit IndexTTSGPT2MLP(int width);
  /// c_proj(gelu_tanh(c_fc(x))).
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> cFc, cProj;
};

class IndexTTSGPT2Block : public tensor::nn::Module {
 public:
  IndexTTSGPT2Block(int width, int heads);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);
  tensor::nn::Child<tensor::nn::LayerNorm> ln1, ln2;
  tensor::nn::Child<IndexTTSGPT2Attention> attention;
  tensor::nn::Child<IndexTTSGPT2MLP> mlp;
};

class IndexTTSGPT2Model : public tensor::nn::Module {
 public:
  IndexTTSGPT2Model(int width, int heads, int layers);
  /// Every block with the same mask (block i with caches[i] when given), then ln_f.
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask,
                           const std::vector<std::shared_ptr<KVCache>>* caches);
  tensor::nn::List<IndexTTSGPT2Block> h;
  tensor::nn::Child<tensor::nn::LayerNorm> lnF;
};

struct IndexTTSPreparedEmbedding {
  /// [1, C + T + 1, D].
  tensor::Array embeddings;
  /// T + 1: the text tokens with start and stop, and the start mel code.
  int textTokenCount = 0;
  int conditioningTokenCount = 0;
};

struct IndexTTSMelGeneration {
  /// The sampled codes without the stop code.
  std::vector<int> tokenIDs;
  /// [1, N, D]: the states that predicted each code (and the stop code, when it came).
  tensor::Array latentStates;
};

class IndexTTSCore : public tensor::nn::Module {
 public:
  /// Refuses (DecodingError naming the key) sizes the layers cannot be built with.
  explicit IndexTTSCore(const IndexTTSConfig& config);

  IndexTTSPreparedEmbedding prepareInputEmbedding(const std::vector<int>& textTokenIDs,
                                                  const tensor::Array& conditioningLatents);
  /// The same with the latents of getConditioning(referenceFeatures).
  IndexTTSPreparedEmbedding prepareInputEmbeddingFromFeatures(
      const std::vector<int>& textTokenIDs, const tensor::Array& referenceFeatures);
  /// Features [B, frames, inputSize] -> latents [B, conditionNumLatent, D].
  tensor::Array getConditioning(const tensor::Array& referenceFeatures);
  /// A limit above maxMelTokens + maxConditioningInputs is taken as that bound, so that no mel
  /// position past the table is read; below 1 nothing is generated.
  IndexTTSMelGeneration generateMelTokens(const std::vector<int>& textTokenIDs,
                                          const tensor::Array& conditioningLatents, int maxTokens,
                                          float temperature, float topP, int topK, float minP);
  /// Mel-code logits [B, L, V] at every position, without caches.
  tensor::Array logits(const tensor::Array& inputEmbeddings);

  /// The sampler of a step: TopPSampler with these settings above temperature 0, else none
  /// (greedy).
  static std::optional<TopPSampler> makeSampler(float temperature, float topP, int topK,
                                                float minP);
  /// The largest token limit the mel position table serves.
  int maxTokenLimit() const;

  IndexTTSConfig config;
  tensor::nn::Child<tensor::nn::Embedding> textEmbedding, melEmbedding;
  tensor::nn::Child<IndexTTSLearnedPositionEncoding> melPositionEmbedding, textPositionEmbedding;
  tensor::nn::Child<tensor::nn::Linear> textHead, melHead;
  tensor::nn::Child<IndexTTSConformerEncoder> conditioningEncoder;
  tensor::nn::Child<IndexTTSPerceiverResampler> perceiverEncoder;
  tensor::nn::Child<IndexTTSGPT2Model> gpt;
  tensor::nn::Child<tensor::nn::LayerNorm> finalNorm;

 private:
  tensor::Array hidden(const tensor::Array& x, const AttentionMaskMode& mask,
                       const std::vector<std::shared_ptr<KVCache>>* caches);
};

/// "[a, b, c]".
std::string indexTTSShapeText(const tensor::Shape& shape);

}  // namespace corvane
