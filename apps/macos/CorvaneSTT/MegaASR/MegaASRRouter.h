#pragma once

// Mega-ASR's audio-quality router: a small classifier over log-mel frames (two stride-2
// convolutions with batch norms, learned positions, pre-norm transformer layers, attention
// pooling) whose class 1 is "degraded". Its sizes are read off its sidecar's tensors.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class MegaRouterBatchNorm : public tensor::nn::Module {
 public:
  explicit MegaRouterBatchNorm(int n);
  /// Inference only: (x - mean) / sqrt(var + 1e-5) * weight + bias over the last axis.
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array weight, bias, mean, variance;
};

class MegaRouterFrontend : public tensor::nn::Module {
 public:
  MegaRouterFrontend(int channels, int width);
  /// [1, frames, 80] -> [1, T, width]: conv1, bn1, GELU, conv2, bn2, GELU.
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Conv1d> conv1;
  tensor::nn::Child<MegaRouterBatchNorm> bn1;
  tensor::nn::Child<tensor::nn::Conv1d> conv2;
  tensor::nn::Child<MegaRouterBatchNorm> bn2;
};

class MegaRouterPositions : public tensor::nn::Module {
 public:
  MegaRouterPositions(int maxFrames, int width);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array pe;
};

class MegaRouterAttention : public tensor::nn::Module {
 public:
  MegaRouterAttention(int width, int heads);
  tensor::Array operator()(const tensor::Array& x);

  int heads;
  int dimensions;
  tensor::nn::Child<tensor::nn::Linear> q, k, v, out;
};

class MegaRouterTransformerLayer : public tensor::nn::Module {
 public:
  MegaRouterTransformerLayer(int width, int feedForward, int heads);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::LayerNorm> norm1;
  tensor::nn::Child<MegaRouterAttention> attention;
  tensor::nn::Child<tensor::nn::LayerNorm> norm2;
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class MegaRouterTransformer : public tensor::nn::Module {
 public:
  MegaRouterTransformer(int layers, int width, int feedForward, int heads);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<MegaRouterTransformerLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
};

class MegaRouterPooling : public tensor::nn::Module {
 public:
  explicit MegaRouterPooling(int width);
  /// [B, L, D] -> [B, D], weighted by a softmax over time.
  tensor::Array operator()(const tensor::Array& h);

  tensor::nn::Child<tensor::nn::Linear> query;
};

class MegaRouterClassifier : public tensor::nn::Module {
 public:
  MegaRouterClassifier(int width, int hidden);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

struct MegaASRRoute {
  float degradedProbability = 0;
  /// At least one half; a NaN probability never switches the adapters in.
  bool usesLoRA() const { return degradedProbability >= 0.5f; }
};

namespace MegaASRFrontend {
/// 1-D 16 kHz samples -> [1 + n / 160, 80]: periodic Hann window, reflect-padded STFT, slaney
/// mel, (log10(max(mel, 1e-10)) + 4) / 4, no clamp against the maximum.
tensor::Array features(const tensor::Array& samples);
}  // namespace MegaASRFrontend

/// The sidecar's tensors under the router's module paths: counters dropped, the sequential
/// names replaced, each fused QKV tensor split in three. STTError::invalidInput "Malformed
/// router QKV tensor: <key>" for one whose first axis is not a multiple of 3.
std::map<std::string, tensor::Array> sanitizeRouterWeights(
    const std::map<std::string, tensor::Array>& weights);

class MegaASRAudioQualityRouter : public tensor::nn::Module {
 public:
  MegaASRAudioQualityRouter(int channels, int width, int feedForward, int hidden, int maxFrames,
                            int layers, int heads);

  /// Checks the sidecar (STTError::invalidInput "Malformed or unsupported Mega-ASR router
  /// sidecar", "Router Transformer layers must be contiguous"), builds the router its tensors
  /// describe and applies them strictly.
  static std::shared_ptr<MegaASRAudioQualityRouter> fromWeights(
      const std::map<std::string, tensor::Array>& weights, int64_t heads);

  /// The two class logits of mono samples or [samples, channels] (averaged). Audio longer than
  /// the position table is classified on its leading window that fits. Throws
  /// STTError::invalidInput for another rank and for 200 samples or fewer.
  tensor::Array logits(const tensor::Array& audio);
  MegaASRRoute route(const tensor::Array& audio);
  /// Samples of the longest leading window whose positions fit the table.
  int64_t maxSamples() const;

  int maxFrames() const { return maxFrames_; }

  tensor::nn::Child<MegaRouterFrontend> frontend;
  tensor::nn::Child<MegaRouterPositions> positions;
  tensor::nn::Child<MegaRouterTransformer> transformer;
  tensor::nn::Child<MegaRouterPooling> pooling;
  tensor::nn::Child<MegaRouterClassifier> classifier;

 private:
  int maxFrames_;
};

}  // namespace corvane
