#pragma once

// The Ming language backbone: a hybrid decoder stack of delta-attention layers, which keep a
// fixed-size recurrent state per head, and latent-attention layers over a key-value cache, with
// a dense gated MLP in the first layers and a sparse mixture of experts after them. All decoding
// state lives outside the modules, one MingLayerState per layer for one generation. The Ming
// synthesis voices run these layers too.

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/LanguageModel/ExpertLinear.h"
#include "CorvaneSTT/MingASR/MingASRConfig.h"
#include "CorvaneSTT/Whisper/WhisperEncoder.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/NN/Positional.h"

namespace corvane {

/// The mutable decoding state of one layer.
struct MingLayerState {
  /// The last K - 1 projected inputs of the q, k and v short convolutions.
  std::array<std::optional<tensor::Array>, 3> convolution;
  /// The delta-rule state [B, H, D, D] in float32.
  std::optional<tensor::Array> recurrent;
  /// The cache of a latent-attention layer (a KVCacheSimple when created).
  std::shared_ptr<KVCache> attention;

  /// What the state holds now, for evaluation after a step.
  std::vector<tensor::Array> arrays() const;
};

/// x / sqrt(sum of squares over the last axis + 1e-6), in float32.
tensor::Array mingL2Normalize(const tensor::Array& x);

/// The gated delta rule over T steps: q, k, g [B, T, H, D] float32, v [B, T, H, D], beta
/// [B, T, H], state [B, H, D, D] float32 -> (y [B, T, H, D], new state), all float32.
std::pair<tensor::Array, tensor::Array> mingGatedDeltaUpdate(const tensor::Array& q, const tensor::Array& k,
                                                             const tensor::Array& v, const tensor::Array& g,
                                                             const tensor::Array& beta, const tensor::Array& state);

/// SiLU(gate) · up; a positive limit clamps SiLU(gate) from above and up to [-limit, limit].
tensor::Array mingSwiGLU(const tensor::Array& up, const tensor::Array& gate, std::optional<float> limit);

class MingAttention : public tensor::nn::Module {
 public:
  virtual tensor::Array operator()(const tensor::Array& x, MingLayerState& state) = 0;
};

class MingLatentAttention : public MingAttention {
 public:
  explicit MingLatentAttention(const MingTextConfig& config);
  tensor::Array operator()(const tensor::Array& x, MingLayerState& state) override;

  MingTextConfig config;
  tensor::nn::Child<tensor::nn::Linear> qProj, qA, qB, kvA, kvB, gate, dense;
  tensor::nn::Child<tensor::nn::RMSNorm> qNorm, kvNorm;
  tensor::nn::RoPE rope;
};

class MingDeltaAttention : public MingAttention {
 public:
  explicit MingDeltaAttention(const MingTextConfig& config);
  tensor::Array operator()(const tensor::Array& x, MingLayerState& state) override;

  MingTextConfig config;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, bProj, fProj, fA, fB, gProj, gA, gB, oProj;
  tensor::nn::Child<tensor::nn::Conv1d> qConv, kConv, vConv;
  tensor::nn::Child<tensor::nn::RMSNorm> oNorm;
  tensor::Array aLog;
  tensor::Array dtBias;
};

class MingFeedForward : public tensor::nn::Module {
 public:
  virtual tensor::Array operator()(const tensor::Array& x) = 0;
};

class MingMLP : public MingFeedForward {
 public:
  MingMLP(int dim, int hidden, std::optional<float> limit);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> gate, up, down;
  std::optional<float> limit;
};

class MingQuantizedSwitchLinear : public QuantizedExpertLinear {
 public:
  MingQuantizedSwitchLinear(const tensor::Array& floatWeight, int groupSize, int bits, tensor::QuantizationMode mode)
      : QuantizedExpertLinear(floatWeight, groupSize, bits, mode) {}
};

/// Every expert's weight stacked [E, output, input], applied with gather products.
class MingSwitchLinear : public ExpertLinear {
 public:
  MingSwitchLinear(int inputDims, int outputDims, int numExperts) : ExpertLinear(inputDims, outputDims, numExperts) {}
  std::shared_ptr<MingQuantizedSwitchLinear> toQuantized(int groupSize, int bits, tensor::QuantizationMode mode) const;
  std::shared_ptr<tensor::nn::Module> to_quantized(const tensor::nn::QuantizationSpec& spec) const override;
};

class MingSwitchMLP : public tensor::nn::Module {
 public:
  MingSwitchMLP(const MingTextConfig& config, std::optional<float> limit);
  /// x [B, T, D], indices [B, T, k] -> [B, T, k, D]; from 64 routing entries on, rows are sorted
  /// by expert for the products and put back afterwards.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices);

  tensor::nn::Child<ExpertLinear> gate, up, down;
  std::optional<float> limit;
};

class MingRouter : public tensor::nn::Module {
 public:
  explicit MingRouter(const MingTextConfig& config);
  /// Expert indices [B, T, k] (int32) and their weights [B, T, k] (float32).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x);

  MingTextConfig config;
  tensor::Array weight;
  tensor::Array expertBias;
};

class MingSparseMoE : public MingFeedForward {
 public:
  MingSparseMoE(const MingTextConfig& config, int64_t layerIndex);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<MingRouter> gate;
  tensor::nn::Child<MingSwitchMLP> experts;
  tensor::nn::Child<MingMLP> shared;
};

class MingDecoderLayer : public tensor::nn::Module {
 public:
  MingDecoderLayer(const MingTextConfig& config, int64_t layerIndex);
  tensor::Array operator()(const tensor::Array& x, MingLayerState& state);

  tensor::nn::Child<MingAttention> attention;
  tensor::nn::Child<tensor::nn::RMSNorm> inputNorm, postNorm;
  tensor::nn::Child<MingFeedForward> mlp;
};

class MingBackbone : public tensor::nn::Module {
 public:
  /// Expects a validated configuration.
  explicit MingBackbone(const MingASRConfig& config);

  std::vector<MingLayerState> makeStates() const;
  /// Hidden states [B, T, D] through every layer with its state, then the final norm.
  tensor::Array operator()(const tensor::Array& hidden, std::vector<MingLayerState>& states);

  tensor::nn::Child<tensor::nn::Embedding> embeddings;
  tensor::nn::List<MingDecoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<WhisperEncoder> audio;
};

}  // namespace corvane
