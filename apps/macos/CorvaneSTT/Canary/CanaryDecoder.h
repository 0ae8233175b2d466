#pragma once

// Canary's transformer decoder: token embedding plus a fixed sinusoidal table, pre-norm blocks
// of self-attention, cross-attention over the encoder output and a ReLU feed-forward.

#include <optional>
#include <utility>
#include <vector>

#include "CorvaneSTT/Canary/CanaryConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// The fixed sinusoidal positions, divided by √dimensions; holds no parameters.
class CanaryFixedPositionalEncoding {
 public:
  CanaryFixedPositionalEncoding(int dimensions, int maxLength);
  /// Rows startPosition ..< startPosition + length, positions past the table repeating its last
  /// row, as [batch, length, dimensions]. Throws std::invalid_argument for a start at or past the
  /// table's end, which has no row to repeat.
  tensor::Array operator()(int batchSize, int length, int startPosition, tensor::Dtype dtype) const;

  tensor::Array table;
};

class CanaryAttention : public tensor::nn::Module {
 public:
  CanaryAttention(int dimensions, int numHeads);
  /// Queries [B, n, width] over the source [B, m, width]; an additive mask broadcastable to
  /// [B, heads, n, m].
  tensor::Array operator()(const tensor::Array& queries, const tensor::Array& keyValue,
                           const std::optional<tensor::Array>& mask);
  /// The source's keys and values, [B, heads, m, headDim] each.
  std::pair<tensor::Array, tensor::Array> keysAndValues(const tensor::Array& source);
  /// Queries over keys and values already projected.
  tensor::Array attend(const tensor::Array& queries, const tensor::Array& keys,
                       const tensor::Array& values, const std::optional<tensor::Array>& mask);

  int numHeads;
  int headDim;
  float scale;
  tensor::nn::Child<tensor::nn::UnaryLayer> qProj, kProj, vProj, outProj;
};

/// The encoder side of every block's cross-attention. Decoding runs the decoder once per token
/// over the same encoder output, so its projections are made once per chunk.
struct CanaryEncoderMemory {
  std::vector<std::pair<tensor::Array, tensor::Array>> keysAndValues;  // per block
  std::optional<tensor::Array> mask;  // additive, [B, 1, 1, frames]
};

class CanaryDecoderBlock : public tensor::nn::Module {
 public:
  explicit CanaryDecoderBlock(const CanaryDecoderConfig& config);
  /// encoderMask [B, frames] holds 1 for valid frames; selfMask is additive.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& encoderOutput,
                           const std::optional<tensor::Array>& encoderMask,
                           const std::optional<tensor::Array>& selfMask);
  tensor::Array operator()(const tensor::Array& x,
                           const std::pair<tensor::Array, tensor::Array>& encoderKeysAndValues,
                           const std::optional<tensor::Array>& crossMask,
                           const std::optional<tensor::Array>& selfMask);

  tensor::nn::Child<tensor::nn::LayerNorm> selfAttentionNorm;
  tensor::nn::Child<CanaryAttention> selfAttention;
  tensor::nn::Child<tensor::nn::LayerNorm> crossAttentionNorm;
  tensor::nn::Child<CanaryAttention> crossAttention;
  tensor::nn::Child<tensor::nn::LayerNorm> feedForwardNorm;
  tensor::nn::Child<tensor::nn::UnaryLayer> feedForward1, feedForward2;
};

class CanaryDecoder : public tensor::nn::Module {
 public:
  /// Blocks of config.hiddenSize; the embedding, table, outer norms and head of hiddenSize D,
  /// which the configuration makes equal.
  CanaryDecoder(const CanaryDecoderConfig& config, int vocabSize, int hiddenSize);
  /// Ids [B, n] -> logits [B, n, vocabSize].
  tensor::Array operator()(const tensor::Array& ids, const tensor::Array& encoderOutput,
                           const std::optional<tensor::Array>& encoderMask, int startPosition);
  tensor::Array operator()(const tensor::Array& ids, const CanaryEncoderMemory& memory,
                           int startPosition);
  CanaryEncoderMemory encoderMemory(const tensor::Array& encoderOutput,
                                    const std::optional<tensor::Array>& encoderMask);

  tensor::nn::Child<tensor::nn::Embedding> embedding;
  CanaryFixedPositionalEncoding positionEmbedding;
  tensor::nn::Child<tensor::nn::LayerNorm> embeddingLayerNorm;
  tensor::nn::List<CanaryDecoderBlock> blocks;
  tensor::nn::Child<tensor::nn::LayerNorm> finalNorm;
  tensor::nn::Child<tensor::nn::UnaryLayer> outputProjection;
};

}  // namespace corvane
