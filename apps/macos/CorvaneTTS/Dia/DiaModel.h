#pragma once

// The Dia encoder-decoder network: a text encoder over a fixed row of bytes, and an audio decoder
// that reads one frame of codebook codes per step, attends to earlier frames through grouped-
// query self-attention with a cache and to the encoder output through cross-attention whose keys
// and values are made once, and writes logits for every channel of the next frame. Projections
// keep separate head axes in their weights.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneTTS/Dia/DiaConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// A contraction of the input's `axis` with the leading axes of `weight` [inShapes...,
/// outFeatures...].
class DiaDenseGeneral : public tensor::nn::Module {
 public:
  DiaDenseGeneral(std::vector<int> inShapes, std::vector<int> outFeatures, std::vector<int> axis);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array weight;
  std::vector<int> axis;

 private:
  std::vector<int> inShapes_, outFeatures_;
};

/// Rotation of the two halves of each head by angles position / timescale.
class DiaRotaryEmbedding : public tensor::nn::Module {
 public:
  DiaRotaryEmbedding(int embeddingDims, int minTimescale, int maxTimescale);
  /// x [B, T, N, H] with integer positions [B, T] (or one position broadcast).
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& position);

  int embeddingDims;
  std::vector<float> timescale;
};

/// Keys and values of one attention, [B, heads, T, head width].
class DiaKVCache {
 public:
  DiaKVCache() = default;
  DiaKVCache(std::optional<tensor::Array> k, std::optional<tensor::Array> v)
      : k(std::move(k)), v(std::move(v)) {}
  void prefill(const tensor::Array& keys, const tensor::Array& values);
  /// Appends along the time axis and returns everything held.
  std::pair<tensor::Array, tensor::Array> updateAndFetch(const tensor::Array& keys,
                                                         const tensor::Array& values);

  std::optional<tensor::Array> k, v;
};

class DiaAttention : public tensor::nn::Module {
 public:
  DiaAttention(const DiaConfig& config, int qEmbedDim, int kvEmbedDim, int numQueryHeads,
               int numKVHeads, int headDim, bool isCrossAttn, int outEmbedDim);
  /// Unscaled attention; a mask (true = attend) leaves -1e9 where it is false. Cross-attention
  /// takes its keys and values from the cache (std::invalid_argument when it is empty).
  tensor::Array operator()(const tensor::Array& xq, const tensor::Array& xkv,
                           const tensor::Array& qPositions,
                           const std::optional<tensor::Array>& kvPositions,
                           const std::optional<tensor::Array>& attnMask, DiaKVCache* cache,
                           bool prefill);

  int numQueryHeads, numKVHeads, headDim;
  bool isCrossAttn;
  int numGqaGroups;
  tensor::nn::Child<DiaDenseGeneral> qProj, kProj, vProj, oProj;
  tensor::nn::Child<DiaRotaryEmbedding> rotaryEmb;
};

class DiaMlpBlock : public tensor::nn::Module {
 public:
  DiaMlpBlock(int embedDim, int intermediateDim, std::vector<std::string> activations);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<DiaDenseGeneral> wiFused, wo;
  std::vector<std::string> activations;
};

/// The named activation: "silu"/"swish", "gelu" (tanh form), "relu", anything else the identity.
tensor::Array diaActivation(const std::string& name, const tensor::Array& x);

class DiaEncoderLayer : public tensor::nn::Module {
 public:
  explicit DiaEncoderLayer(const DiaConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& srcPositions,
                           const std::optional<tensor::Array>& attnMask);

  tensor::nn::Child<tensor::nn::RMSNorm> preSaNorm;
  tensor::nn::Child<DiaAttention> selfAttention;
  tensor::nn::Child<tensor::nn::RMSNorm> postSaNorm;
  tensor::nn::Child<DiaMlpBlock> mlp;
};

class DiaEncoder : public tensor::nn::Module {
 public:
  explicit DiaEncoder(const DiaConfig& config);
  /// Token ids [B, S] to [B, S, E].
  tensor::Array operator()(const tensor::Array& ids, const tensor::Array& srcPositions,
                           const std::optional<tensor::Array>& attnMask);

  tensor::nn::Child<tensor::nn::Embedding> embedding;
  tensor::nn::List<DiaEncoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

class DiaDecoderLayer : public tensor::nn::Module {
 public:
  explicit DiaDecoderLayer(const DiaConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& encoderOut,
                           const tensor::Array& tgtPositions,
                           const std::optional<tensor::Array>& srcPositions,
                           const std::optional<tensor::Array>& selfAttnMask,
                           const std::optional<tensor::Array>& crossAttnMask,
                           DiaKVCache* selfAttnCache, DiaKVCache* crossAttnCache, bool prefill);

  tensor::nn::Child<tensor::nn::RMSNorm> preSaNorm, preCaNorm, preMlpNorm;
  tensor::nn::Child<DiaAttention> selfAttention, crossAttention;
  tensor::nn::Child<DiaMlpBlock> mlp;
};

using DiaKVCacheList = std::vector<std::shared_ptr<DiaKVCache>>;

class DiaDecoder : public tensor::nn::Module {
 public:
  explicit DiaDecoder(const DiaConfig& config);
  /// One cache per layer with the cross-attention keys (rotated) and values of the encoder output.
  DiaKVCacheList precomputeCrossAttentionKV(const tensor::Array& encoderOut,
                                            const std::optional<tensor::Array>& srcPositions);
  /// The whole sequence of frames [B, T, C]: fills (replaces) the self-attention caches.
  /// Logits [B, T, C, V] float32.
  tensor::Array operator()(const tensor::Array& ids, const tensor::Array& encoderOut,
                           const tensor::Array& tgtPositions,
                           const std::optional<tensor::Array>& srcPositions,
                           const std::optional<tensor::Array>& selfAttnMask,
                           const std::optional<tensor::Array>& crossAttnMask,
                           const DiaKVCacheList& selfAttentionCache,
                           const DiaKVCacheList& crossAttentionCache);
  /// One step [B, 1, C] appended to the self-attention caches; no mask.
  tensor::Array decodeStep(const tensor::Array& ids, const tensor::Array& tgtPos,
                           const tensor::Array& encoderOut,
                           const std::optional<tensor::Array>& crossAttnMask,
                           const DiaKVCacheList& selfAttentionCache,
                           const DiaKVCacheList& crossAttentionCache);

  tensor::nn::List<tensor::nn::Embedding> embeddings;
  tensor::nn::List<DiaDecoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<DiaDenseGeneral> logitsDense;
  int numChannels, numLayers;

 private:
  tensor::Array embed(const tensor::Array& ids);
  tensor::Array run(const tensor::Array& ids, const tensor::Array& encoderOut,
                    const tensor::Array& tgtPositions,
                    const std::optional<tensor::Array>& srcPositions,
                    const std::optional<tensor::Array>& selfAttnMask,
                    const std::optional<tensor::Array>& crossAttnMask,
                    const DiaKVCacheList& selfAttentionCache,
                    const DiaKVCacheList& crossAttentionCache, bool prefill);
};

class DiaModel : public tensor::nn::Module {
 public:
  /// Validates the configuration first (AudioGenerationError.invalidInput naming the field).
  explicit DiaModel(const DiaConfig& config);

  DiaConfig config;
  tensor::nn::Child<DiaEncoder> encoder;
  tensor::nn::Child<DiaDecoder> decoder;
};

}  // namespace corvane
