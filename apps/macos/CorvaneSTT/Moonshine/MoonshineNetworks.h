#pragma once

// Moonshine's two networks: a convolutional stem over raw samples and transformer layers in the
// encoder, causal self-attention and cross-attention in the decoder, both with partial rotary
// positions over interleaved pairs and grouped key-value heads.

#include <optional>
#include <string>

#include "CorvaneSTT/Moonshine/MoonshineConfig.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Rotation of the first rotaryDim features of each head, pair i at base^(−2i / rotaryDim).
class MoonshineRotaryEmbedding {
 public:
  MoonshineRotaryEmbedding(int rotaryDim, float base) : rotaryDim(rotaryDim), base(base) {}
  /// x [B, H, T, hd] with positions 0 ..< T.
  tensor::Array operator()(const tensor::Array& x) const;
  int rotaryDim;
  float base;
};

class MoonshineAttention : public tensor::nn::Module {
 public:
  MoonshineAttention(const MoonshineConfig& config, int numHeads, int numKVHeads, bool isCausal);
  /// Self-attention without a context (rotary, causal when the layer is), else
  /// cross-attention over the context without positions.
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& context = std::nullopt);

  int hiddenSize, numHeads, numKVHeads, numKVGroups, headDim, rotaryDim;
  float scale;
  bool isCausal;
  MoonshineRotaryEmbedding rotaryEmb;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
};

class MoonshineEncoderMLP : public tensor::nn::Module {
 public:
  MoonshineEncoderMLP(int hidden, int intermediate, const std::string& activation);
  tensor::Array operator()(const tensor::Array& x);
  bool silu;
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class MoonshineDecoderMLP : public tensor::nn::Module {
 public:
  MoonshineDecoderMLP(int hidden, int intermediate);
  /// fc2(SiLU(g) · a) for fc1's halves a and g.
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class MoonshineEncoderLayer : public tensor::nn::Module {
 public:
  explicit MoonshineEncoderLayer(const MoonshineConfig& config);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<MoonshineAttention> selfAttn;
  tensor::nn::Child<MoonshineEncoderMLP> mlp;
  tensor::nn::Child<tensor::nn::LayerNorm> inputLayerNorm, postAttentionLayerNorm;
};

class MoonshineDecoderLayer : public tensor::nn::Module {
 public:
  explicit MoonshineDecoderLayer(const MoonshineConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& encoderStates);
  tensor::nn::Child<MoonshineAttention> selfAttn, encoderAttn;
  tensor::nn::Child<MoonshineDecoderMLP> mlp;
  tensor::nn::Child<tensor::nn::LayerNorm> inputLayerNorm, postAttentionLayerNorm, finalLayerNorm;
};

class MoonshineEncoder : public tensor::nn::Module {
 public:
  explicit MoonshineEncoder(const MoonshineConfig& config);
  /// The stem of one frame per 384 samples (at least 895 for one), the layers, the final norm:
  /// samples [N] or [B, N] -> [B, frames, d].
  tensor::Array operator()(const tensor::Array& audio);
  /// The convolutional stem alone -> [B, frames, d].
  tensor::Array stem(const tensor::Array& audio);

  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2, conv3;
  tensor::nn::Child<tensor::nn::GroupNorm> groupnorm;
  tensor::nn::List<MoonshineEncoderLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
};

class MoonshineDecoder : public tensor::nn::Module {
 public:
  explicit MoonshineDecoder(const MoonshineConfig& config);
  /// tokens int32 [B, L] over encoder states -> hidden [B, L, d] after the final norm.
  tensor::Array operator()(const tensor::Array& tokens, const tensor::Array& encoderStates);

  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<MoonshineDecoderLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
};

}  // namespace corvane
