#pragma once

// The Whisper audio encoder and its parts: multi-head attention, the pre-norm encoder layer and
// the convolutional stem with a learned position table. Families with a Whisper-style audio
// tower build these from a WhisperConfig of their own.

#include <optional>

#include "CorvaneSTT/Whisper/WhisperConfig.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

struct WhisperAttentionResult {
  tensor::Array output;
  /// The keys and values attended, cached ones first: [B, h, S0 + S, headDim].
  tensor::Array keys;
  tensor::Array values;
};

class WhisperAttention : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument unless `numHeads` is positive and divides `embedDim`.
  WhisperAttention(int embedDim, int numHeads);

  /// x [B, T, d] attends to `keyValueSource` [B, S, d] after the cached keys and values (used
  /// only when both are given).
  WhisperAttentionResult operator()(const tensor::Array& x, const tensor::Array& keyValueSource,
                                    const std::optional<tensor::Array>& cachedKeys = std::nullopt,
                                    const std::optional<tensor::Array>& cachedValues = std::nullopt,
                                    const tensor::fast::AttentionMask& mask = {});

  int embedDim;
  int numHeads;
  int headDim;
  float scaling;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
};

class WhisperEncoderLayer : public tensor::nn::Module {
 public:
  explicit WhisperEncoderLayer(const WhisperConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<WhisperAttention> selfAttn;
  tensor::nn::Child<tensor::nn::LayerNorm> selfAttnLayerNorm;
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
  tensor::nn::Child<tensor::nn::LayerNorm> finalLayerNorm;
};

class WhisperEncoder : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for sizes no encoder can be built with.
  explicit WhisperEncoder(const WhisperConfig& config);

  /// Features [B, T, numMelBins] -> audio states [B, (T - 1) / 2 + 1, dModel]. Throws
  /// std::invalid_argument for more frames than the position table covers.
  tensor::Array operator()(const tensor::Array& features);

  WhisperConfig config;
  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2;
  tensor::nn::Child<tensor::nn::Embedding> embedPositions;
  tensor::nn::List<WhisperEncoderLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
};

}  // namespace corvane
