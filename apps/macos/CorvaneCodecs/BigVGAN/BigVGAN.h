#pragma once

// The BigVGAN mel-to-waveform vocoder: learned up-sampling stages, each followed by parallel
// anti-aliased residual (AMP) blocks whose outputs are averaged. It has no loader of its own: the
// model that owns it converts a checkpoint with sanitize(weights:) and applies it with update().

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/BigVGAN/BigVGANActivation.h"
#include "CorvaneCodecs/BigVGAN/BigVGANConfig.h"
#include "CorvaneCodecs/BigVGAN/BigVGANConv.h"
#include "CorvaneCodecs/Common/CodecCommon.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class BigVGANAMPBlock1 : public tensor::nn::UnaryLayer {
 public:
  BigVGANAMPBlock1(int channels, bool snakeLogscale, BigVGANActivationType activation, int kernelSize,
                   const std::vector<int>& dilation);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<BigVGANWNConv1d> convs1, convs2;
  tensor::nn::List<BigVGANActivation1d> activations;
};

class BigVGANAMPBlock2 : public tensor::nn::UnaryLayer {
 public:
  BigVGANAMPBlock2(int channels, bool snakeLogscale, BigVGANActivationType activation, int kernelSize,
                   const std::vector<int>& dilation);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<BigVGANWNConv1d> convs;
  tensor::nn::List<BigVGANActivation1d> activations;
};

/// One up-sampling stage; its convolution sits under the key "0".
class BigVGANUpsampleStage : public tensor::nn::UnaryLayer {
 public:
  explicit BigVGANUpsampleStage(std::shared_ptr<BigVGANWNConvTranspose1d> conv);
  tensor::Array operator()(const tensor::Array& x) override { return conv(x); }

  tensor::nn::Child<BigVGANWNConvTranspose1d> conv;
};

class BigVGAN : public tensor::nn::Module, public AudioDecoderModel<tensor::Array> {
 public:
  /// Throws std::invalid_argument naming the field for a configuration the vocoder cannot run:
  /// rates, kernel sizes, dilations or widths below 1, fewer kernel sizes than rates or dilation
  /// lists than resblock kernel sizes, no resblock kernel size, 64 or more stages, an up-sampling
  /// kernel shorter than its rate, or a stage left with no channel.
  explicit BigVGAN(const BigVGANConfig& config);

  /// Mel spectrogram [batch, numMels, frames] → waveform [batch, 1, samples] in [−1, 1].
  /// Throws std::invalid_argument for another rank or mel count.
  tensor::Array operator()(const tensor::Array& mel);

  std::optional<double> codecSampleRate() const override { return std::nullopt; }
  tensor::Array decodeAudio(const tensor::Array& mel) override { return (*this)(mel); }

  /// A checkpoint in the training layout converted to this tree's: "num_batches_tracked" entries
  /// dropped, kernels [out, in, k] and transposed kernels [in, out, k] laid out as [out, k, in]
  /// where the shape differs from the parameter's; keys never change.
  std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights) const;

  /// The resampling filters' keys: designed at construction, so a checkpoint may lack them.
  std::vector<std::string> filterKeys() const;

  BigVGANConfig config;
  int numKernels, numUpsamples;
  tensor::nn::Child<BigVGANWNConv1d> convPre;
  tensor::nn::List<BigVGANUpsampleStage> ups;
  tensor::nn::List<tensor::nn::UnaryLayer> resblocks;
  tensor::nn::Child<BigVGANActivation1d> activationPost;
  tensor::nn::Child<BigVGANWNConv1d> convPost;
};

static_assert(isAudioDecoderModel<BigVGAN>);

}  // namespace corvane
