#pragma once

// The three networks of the Voxtral voice, built from one shared block: the backbone language
// model (rotary attention on a key-value cache), the acoustic head (a three-token bidirectional
// transformer solved by guided flow matching) and the audio decoder (convolution stages with
// distance-slope attention in a causal window).

#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/VoxtralTTS/VoxtralTTSConfiguration.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Sizes and options of one block in one of its three settings.
struct VoxtralTTSBlockSettings {
  int dim = 0, heads = 0, kvHeads = 0, headDim = 0, hiddenDim = 0;
  float normEps = 1e-5f;
  bool biases = false;
  /// Rotary base; absent: no rotary embedding.
  std::optional<float> ropeTheta;
  /// Query and key norm epsilon; absent: no such norms.
  std::optional<float> qkNormEps;
  /// Initial branch scale; absent: no branch scales.
  std::optional<float> layerScaleInit;
  bool fusedActivation = false;
};

/// w2(silu(w1(x)) · w3(x)).
class VoxtralTTSFeedForward : public tensor::nn::UnaryLayer {
 public:
  VoxtralTTSFeedForward(int dim, int hidden, bool biases, bool fused);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> w1, w2, w3;
  bool fusedActivation;
};

class VoxtralTTSAttention : public tensor::nn::Module {
 public:
  explicit VoxtralTTSAttention(const VoxtralTTSBlockSettings& settings);
  /// x [B, L, width] -> [B, L, width]. With a rotary embedding: rotated at the cache's offset and
  /// attended over the cache under `mask`. Else with slopes: each position sees itself and the
  /// `window` before it in this call, biased by slope · (key − query). Else bidirectional.
  tensor::Array operator()(const tensor::Array& x, KVCache* cache, const AttentionMaskMode& mask,
                           const std::optional<tensor::Array>& slopes, int window);

  tensor::nn::Child<tensor::nn::Linear> wq, wk, wv, wo;
  tensor::nn::Child<tensor::nn::RMSNorm> qNorm, kNorm;
  int heads, kvHeads, headDim;
  std::optional<float> ropeTheta;
};

class VoxtralTTSBlock : public tensor::nn::Module {
 public:
  explicit VoxtralTTSBlock(const VoxtralTTSBlockSettings& settings);
  tensor::Array operator()(const tensor::Array& x, KVCache* cache, const AttentionMaskMode& mask,
                           const std::optional<tensor::Array>& slopes, int window);

  tensor::nn::Child<VoxtralTTSAttention> attention;
  tensor::nn::Child<VoxtralTTSFeedForward> feedForward;
  tensor::nn::Child<tensor::nn::RMSNorm> attentionNorm, ffnNorm;
  std::optional<tensor::Array> attentionScale, ffnScale;
};

class VoxtralTTSBackbone : public tensor::nn::Module {
 public:
  explicit VoxtralTTSBackbone(const VoxtralTTSConfiguration& configuration);
  /// Embeddings [B, L, dim] -> final-normed states [B, L, dim]; one cache per block.
  tensor::Array operator()(const tensor::Array& embeddings, const KVCacheList& caches);

  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<VoxtralTTSBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

class VoxtralTTSAcousticHead : public tensor::nn::Module {
 public:
  explicit VoxtralTTSAcousticHead(const VoxtralTTSConfiguration& configuration);
  /// h [B, dim] -> greedy semantic indices [B] in 1 ... semanticSize + 1.
  tensor::Array semanticCodes(const tensor::Array& h);
  /// x [N, C], conditioning [N, dim], time t -> velocity [N, C].
  tensor::Array velocity(const tensor::Array& x, const tensor::Array& conditioning, float time);
  /// h [B, dim] -> int32 codes [B, 1 + C]: the semantic code, then each acoustic level + 2.
  /// `noise` [B, C] is used as it stands; without it, normal noise times sigmaMax.
  tensor::Array decodeFrame(const tensor::Array& h, int steps,
                            const std::optional<tensor::Array>& noise, float guidanceScale);

  tensor::nn::Child<tensor::nn::Linear> inputProjection, llmProjection, timeProjection,
      semanticOutput, acousticOutput;
  tensor::nn::List<VoxtralTTSBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  VoxtralTTSConfiguration configuration;
  tensor::Array frequencies;
};

class VoxtralTTSConv : public tensor::nn::Module {
 public:
  /// Stride 1: weight [out, in, kernel], causal. Stride 2 or more: weight [in, out, kernel],
  /// transposed (upsampling).
  VoxtralTTSConv(int first, int second, int kernel, int stride, std::string padding);
  /// x [B, T, in] -> [B, T, out] (stride 1) or [B, stride · T, out].
  tensor::Array operator()(const tensor::Array& x);
  /// x [B, T, C] -> [B, T + count, C]: copies of the first step ("replicate") or the reflection
  /// x[count] ... x[1] (anything else), short inputs zero-extended for the reflection only.
  tensor::Array padCausal(const tensor::Array& x, int count) const;

  tensor::Array weight;
  int stride;
  std::string padding;
};

class VoxtralTTSDecoderTransformer : public tensor::nn::Module {
 public:
  VoxtralTTSDecoderTransformer(const VoxtralTTSBlockSettings& settings, int blocks);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& slopes, int window);

  tensor::nn::List<VoxtralTTSBlock> layers;
};

class VoxtralTTSDecoderStage : public tensor::nn::Module {
 public:
  VoxtralTTSDecoderStage(const VoxtralTTSConfiguration& configuration, std::size_t index);

  tensor::nn::Child<VoxtralTTSConv> conv;
  tensor::nn::Child<VoxtralTTSDecoderTransformer> transformer;
};

/// The distance slopes of n heads: 2^(−8i/p) for a power of two p, the rest interleaved from 2p.
std::vector<float> alibiSlopes(int heads);

class VoxtralTTSAudioDecoder : public tensor::nn::Module {
 public:
  explicit VoxtralTTSAudioDecoder(const VoxtralTTSConfiguration& configuration);
  /// Codes [B, T, 1 + C] -> samples [B, T · samplesPerFrame] in the weights' type.
  tensor::Array operator()(const tensor::Array& codes);
  /// Codes [B, T, 1 + C] -> features [B, T, semanticDim + C].
  tensor::Array embedCodes(const tensor::Array& codes);
  /// The attention window of stage i: 2, 4, 8, then 16.
  static int stageWindow(std::size_t i);

  tensor::Array clusterUsage, embeddingSum;
  tensor::nn::List<VoxtralTTSDecoderStage> stages;
  tensor::nn::Child<VoxtralTTSConv> outputProjection;
  VoxtralTTSConfiguration configuration;
  tensor::Array slopes;
};

}  // namespace corvane
