#pragma once

// The recogniser's causal convolutional speech tokenizer encoder: mono samples to one latent
// frame per hop of samples. Tensors are channels last: [batch, time, channels].

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRConfig.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// One causal 1-D convolution: K − S frames of left padding and enough on the right for a
/// multiple of the stride, so T frames give ceil(T / S). The depthwise form sums shifted slices.
class VibeVoiceConv : public tensor::nn::Module {
 public:
  VibeVoiceConv(int inputChannels, int outputChannels, int kernelSize, int stride, bool depthwise,
                bool bias);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Conv1d> conv;
  int kernelSize;
  int stride;
  bool depthwise;
};

class VibeVoiceMixer : public tensor::nn::Module {
 public:
  VibeVoiceMixer(int dim, bool bias);
  tensor::Array operator()(const tensor::Array& x) { return (*conv)(x); }
  tensor::nn::Child<VibeVoiceConv> conv;
};

/// Linear, exact GELU, linear; long inputs go through in pieces of at most 2^23 hidden elements.
class VibeVoiceFFN : public tensor::nn::Module {
 public:
  VibeVoiceFFN(int dim, bool bias);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class VibeVoiceBlock : public tensor::nn::Module {
 public:
  VibeVoiceBlock(int dim, const VibeVoiceTokenizerConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::UnaryLayer> norm, ffnNorm;
  tensor::nn::Child<VibeVoiceMixer> mixer;
  tensor::nn::Child<VibeVoiceFFN> ffn;
  std::optional<tensor::Array> gamma, ffnGamma;
};

/// The blocks of one stage, keyed by their index so that a block reads "stages.<s>.<b>.".
class VibeVoiceStage : public tensor::nn::Module {
 public:
  VibeVoiceStage(int64_t depth, int dim, const VibeVoiceTokenizerConfig& config);
  std::size_t size() const { return blocks_.size(); }
  VibeVoiceBlock& operator[](std::size_t i) const { return **blocks_.at(i); }

 private:
  std::vector<std::unique_ptr<tensor::nn::Child<VibeVoiceBlock>>> blocks_;
};

class VibeVoiceEncoder : public tensor::nn::Module {
 public:
  /// `config` is expected to have passed validateConfiguration().
  explicit VibeVoiceEncoder(const VibeVoiceTokenizerConfig& config);
  /// Samples [B, T] to latents [B, ceil(T / hopLength), vaeDim] (not evaluated).
  tensor::Array operator()(const tensor::Array& audio);
  /// The same, window by window of floor(windowSamples / hopLength) frames, each with enough
  /// left context to cover the receptive field.
  tensor::Array encodeChunked(const tensor::Array& audio, int64_t windowSamples);

  tensor::nn::List<VibeVoiceConv> downsampleLayers;
  tensor::nn::List<VibeVoiceStage> stages;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<VibeVoiceConv> head;
  int64_t hopLength;
  int64_t receptiveField;
};

class VibeVoiceTokenizerEncoder : public tensor::nn::Module {
 public:
  explicit VibeVoiceTokenizerEncoder(const VibeVoiceTokenizerConfig& config);
  tensor::nn::Child<VibeVoiceEncoder> encoder;
};

}  // namespace corvane
