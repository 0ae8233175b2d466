#pragma once

// The causal audio VAE of the VoxCPM voices: a Snake-activated convolutional encoder from mono
// audio to latent frames and a decoder back, optionally conditioned per block on the output
// sample rate. Every convolution pads on the left only. Arrays are channels last [B, T, C].
// It also carries its checkpoint adapter: weight-norm fusion, the renaming of sequentially
// numbered reference checkpoints and the convolution layouts.

#include <map>
#include <optional>
#include <string>

#include "CorvaneTTS/VoxCPM/VoxCPMConfig.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class VoxCausalConv1d : public tensor::nn::UnaryLayer {
 public:
  VoxCausalConv1d(int in, int out, int kernel, int stride, int dilation, int groups, int padVal,
                  bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
  int padVal;
};

class VoxCausalTransposeConv1d : public tensor::nn::UnaryLayer {
 public:
  VoxCausalTransposeConv1d(int in, int out, int kernel, int stride, int padVal, int outputPadding,
                           int builtOutputPadding);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::ConvTransposed1d> conv;
  int padVal, outputPadding;
};

class VoxSnake1d : public tensor::nn::UnaryLayer {
 public:
  explicit VoxSnake1d(int channels);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array alpha;
};

class VoxCausalResidualUnit : public tensor::nn::UnaryLayer {
 public:
  VoxCausalResidualUnit(int dim, int dilation, int groups);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<VoxSnake1d> snake1, snake2;
  tensor::nn::Child<VoxCausalConv1d> conv1, conv2;
};

class VoxCausalEncoderBlock : public tensor::nn::UnaryLayer {
 public:
  VoxCausalEncoderBlock(int outWidth, int inWidth, int stride, int groups);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<VoxCausalResidualUnit> res1, res2, res3;
  tensor::nn::Child<VoxSnake1d> snake;
  tensor::nn::Child<VoxCausalConv1d> conv;
};

class VoxCausalEncoder : public tensor::nn::UnaryLayer {
 public:
  explicit VoxCausalEncoder(const VoxCPM2AudioVAEConfig& config);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<VoxCausalConv1d> convIn, fcMu;
  tensor::nn::List<VoxCausalEncoderBlock> blocks;
};

class VoxNoiseBlock : public tensor::nn::UnaryLayer {
 public:
  explicit VoxNoiseBlock(int dim);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<VoxCausalConv1d> linear;
};

class VoxCausalDecoderBlock : public tensor::nn::UnaryLayer {
 public:
  VoxCausalDecoderBlock(int inWidth, int outWidth, int stride, int groups, bool noise,
                        bool transposeOutputPadding);
  tensor::Array operator()(const tensor::Array& x) override;
  int inputChannels;
  tensor::nn::Child<VoxSnake1d> snake;
  tensor::nn::Child<VoxCausalTransposeConv1d> convT;
  tensor::nn::Child<VoxNoiseBlock> noise;
  tensor::nn::Child<VoxCausalResidualUnit> res1, res2, res3;
};

class VoxSRCondLayer : public tensor::nn::Module {
 public:
  VoxSRCondLayer(int channels, int bins, const std::string& condType, int condDim, bool outLayer);
  /// x [B, T, C], k [1] int32 bin index.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& k);
  std::string condType;
  tensor::nn::Child<tensor::nn::Embedding> scaleEmbed, biasEmbed, condEmbed;
  tensor::nn::Child<VoxSnake1d> outSnake;
  tensor::nn::Child<VoxCausalConv1d> outConv;
  bool hasOutLayer;
};

class VoxSequential : public tensor::nn::UnaryLayer {
 public:
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::Module> layers;
  VoxSequential();
};

class VoxCausalDecoder : public tensor::nn::Module {
 public:
  VoxCausalDecoder(const VoxCPM2AudioVAEConfig& config, bool transposeOutputPadding);
  /// z [B, frames, latent] -> [B, samples, 1].
  tensor::Array operator()(const tensor::Array& z, const std::optional<tensor::Array>& sampleRate);
  /// The bin of each rate: how many boundaries it reaches.
  tensor::Array binIndex(const tensor::Array& sampleRate) const;

  tensor::nn::Child<tensor::nn::UnaryLayer> convIn;
  tensor::nn::List<VoxCausalDecoderBlock> blocks;
  tensor::nn::Child<VoxSnake1d> snakeOut;
  tensor::nn::Child<VoxCausalConv1d> convOut;
  tensor::nn::List<VoxSRCondLayer> srCondLayers;
  std::optional<tensor::Array> srBoundaries;
};

class VoxAudioVAE : public tensor::nn::Module {
 public:
  /// The configuration must have passed VoxCPM2AudioVAEConfig::validate.
  VoxAudioVAE(const VoxCPM2AudioVAEConfig& config, bool transposeOutputPadding);

  /// Mono audio [B, T], [B, T, 1] or [B, 1, T] at encodeSampleRate -> latents [B, frames, latent].
  tensor::Array encode(const tensor::Array& audio);
  /// Latents [B, frames, latent] -> waveform [B, samples], conditioned on `sampleRate` or on
  /// outSampleRate.
  tensor::Array decode(const tensor::Array& latents,
                       const std::optional<tensor::Array>& sampleRate = std::nullopt);
  /// Zeros at the end of axis 1 up to a multiple of hopLength.
  tensor::Array padToHopLength(const tensor::Array& audio) const;
  /// Checkpoint names relative to the VAE -> this module tree's names and layouts.
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// The reference checkpoints' sequential names -> module names; names it cannot convert come
  /// back unchanged.
  std::string renameSequentialKeys(const std::string& name) const;

  VoxCPM2AudioVAEConfig config;
  int hopLength, latentDim, encodeSampleRate, outSampleRate, chunkSize, decodeChunkSize;
  tensor::nn::Child<VoxCausalEncoder> encoder;
  tensor::nn::Child<VoxCausalDecoder> decoder;
};

}  // namespace corvane
