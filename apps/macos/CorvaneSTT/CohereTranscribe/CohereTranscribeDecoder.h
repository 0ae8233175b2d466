#pragma once

// Cohere Transcribe's transformer decoder: fixed sinusoidal positions, pre-norm layers of
// self-attention, cross-attention and a feed-forward block, and the caches callers thread
// through the steps.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneSTT/CohereTranscribe/CohereTranscribeConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

struct CohereTranscribeDecoderLayerKVCache {
  std::optional<tensor::Array> selfKeys, selfValues, crossKeys, crossValues;
  bool isCrossUpdated = false;
};

struct CohereTranscribeDecoderKVCache {
  std::vector<CohereTranscribeDecoderLayerKVCache> layers;
  int64_t sequenceLength = 0;
};

namespace cohere {

/// The table of positions 0 ..< maxSequenceLength, divided by √hiddenSize.
class FixedPositionalEncoding {
 public:
  FixedPositionalEncoding(int hiddenSize, int maxSequenceLength);
  /// Positions [B, n] -> rows [B, n, hiddenSize].
  tensor::Array operator()(const tensor::Array& positions) const;
  int hiddenSize, maxSequenceLength;
  tensor::Array posEnc;
};

class DecoderAttention : public tensor::nn::Module {
 public:
  DecoderAttention(int hiddenSize, int numHeads, int layerIdx);
  /// Self-attention appends this call's keys and values to the entry's; cross-attention computes
  /// them from the context once and reuses them while the entry says so.
  std::pair<tensor::Array, CohereTranscribeDecoderLayerKVCache> operator()(
      const tensor::Array& x, const std::optional<tensor::Array>& context,
      const std::optional<tensor::Array>& mask,
      const std::optional<CohereTranscribeDecoderLayerKVCache>& cache, bool isCrossAttention);

  int hiddenSize, numHeads, headDim, layerIdx;
  float scale;
  tensor::nn::Child<tensor::nn::UnaryLayer> qkvProj, outProj;
};

class DecoderFeedForward : public tensor::nn::Module {
 public:
  DecoderFeedForward(int hiddenSize, int innerSize, const std::string& hiddenAct);
  tensor::Array operator()(const tensor::Array& x);
  std::string hiddenAct;
  tensor::nn::Child<tensor::nn::UnaryLayer> denseIn, denseOut;
};

class TransformerDecoderLayer : public tensor::nn::Module {
 public:
  TransformerDecoderLayer(const CohereTranscribeTextDecoderConfig& config, int layerIdx);
  std::pair<tensor::Array, CohereTranscribeDecoderLayerKVCache> operator()(
      const tensor::Array& x, const std::optional<tensor::Array>& encoderStates,
      const std::optional<tensor::Array>& selfMask, const std::optional<tensor::Array>& crossMask,
      const std::optional<CohereTranscribeDecoderLayerKVCache>& cache);

  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm1, layerNorm2, layerNorm3;
  tensor::nn::Child<DecoderAttention> firstSubLayer, secondSubLayer;
  tensor::nn::Child<DecoderFeedForward> thirdSubLayer;
};

class TransformerDecoderEmbedding : public tensor::nn::Module {
 public:
  TransformerDecoderEmbedding(int vocabSize, const CohereTranscribeTextDecoderConfig& config);
  /// Tokens and positions [B, n] -> [B, n, hiddenSize].
  tensor::Array operator()(const tensor::Array& tokens, const tensor::Array& positions);
  tensor::nn::Child<tensor::nn::Embedding> tokenEmbedding;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  FixedPositionalEncoding positionEmbedding;
};

class TransformerDecoderCore : public tensor::nn::Module {
 public:
  explicit TransformerDecoderCore(const CohereTranscribeTextDecoderConfig& config);
  tensor::nn::List<TransformerDecoderLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> finalLayerNorm;
};

class TransformerDecoderWrapper : public tensor::nn::Module {
 public:
  explicit TransformerDecoderWrapper(const CohereTranscribeConfig& config);
  /// One pass: embedding, every layer with its entry, the final norm. Returns the normalised
  /// hidden states [B, n, hiddenSize] and the updated cache.
  std::pair<tensor::Array, CohereTranscribeDecoderKVCache> operator()(
      const tensor::Array& tokens, const tensor::Array& positions,
      const tensor::Array& encoderStates, const std::optional<tensor::Array>& selfMask,
      const CohereTranscribeDecoderKVCache& cache);
  tensor::nn::Child<TransformerDecoderEmbedding> embedding;
  tensor::nn::Child<TransformerDecoderCore> core;
};

}  // namespace cohere
}  // namespace corvane
