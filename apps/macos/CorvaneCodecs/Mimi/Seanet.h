#pragma once

// The convolutional halves of the Mimi codec: a waveform to latent frames and back, whole or
// chunk by chunk.

#include <optional>
#include <utility>
#include <vector>

#include "CorvaneCodecs/Mimi/StreamableConv.h"

namespace corvane {

struct SeanetConfig {
  int dimension = 512;
  int channels = 1;
  bool causal = true;
  int nfilters = 64;
  int nresidualLayers = 1;
  /// Stage strides in decoder order; the encoder takes them reversed.
  std::vector<int> ratios{8, 6, 5, 4};
  int ksize = 7;
  int residualKsize = 3;
  int lastKsize = 3;
  int dilationBase = 2;
  tensor::PadMode padMode = tensor::PadMode::Constant;
  bool trueSkip = true;
  int compress = 2;

  /// Throws std::invalid_argument naming the first value that cannot be built: a channel count
  /// or kernel below 1, a ratio below 1, `compress` below 1 or a negative `nresidualLayers`.
  void validate() const;
};

/// Adds two streams of possibly different lengths, holding the surplus of the longer one.
class StreamingAdd : public tensor::nn::Module {
 public:
  StreamingAdd() = default;
  tensor::Array step(const tensor::Array& lhs, const tensor::Array& rhs);
  void resetState();

  std::optional<tensor::Array> lhsHold;
  std::optional<tensor::Array> rhsHold;
};

class SeanetResnetBlock : public tensor::nn::Module {
 public:
  SeanetResnetBlock(const SeanetConfig& cfg, int dim,
                    const std::vector<std::pair<int, int>>& ksizesAndDilations);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  void resetState();

  tensor::nn::List<StreamableConv1d> block;
  tensor::nn::Child<StreamingAdd> streamingAdd;
  tensor::nn::Child<StreamableConv1d> shortcut;
};

class EncoderLayer : public tensor::nn::Module {
 public:
  EncoderLayer(const SeanetConfig& cfg, int ratio, int mult);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  void resetState();

  tensor::nn::List<SeanetResnetBlock> residuals;
  tensor::nn::Child<StreamableConv1d> downsample;
};

class DecoderLayer : public tensor::nn::Module {
 public:
  DecoderLayer(const SeanetConfig& cfg, int ratio, int mult);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  void resetState();

  tensor::nn::Child<StreamableConvTranspose1d> upsample;
  tensor::nn::List<SeanetResnetBlock> residuals;
};

/// Waveform [B, channels, T] -> latents [B, dimension, T / prod(ratios)].
class SeanetEncoder : public tensor::nn::Module {
 public:
  explicit SeanetEncoder(const SeanetConfig& cfg);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  void resetState();

  tensor::nn::Child<StreamableConv1d> init_conv1d;
  tensor::nn::List<EncoderLayer> layers;
  tensor::nn::Child<StreamableConv1d> final_conv1d;
};

/// Latents [B, dimension, T'] -> waveform [B, channels, T'·prod(ratios)].
class SeanetDecoder : public tensor::nn::Module {
 public:
  explicit SeanetDecoder(const SeanetConfig& cfg);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  void resetState();

  tensor::nn::Child<StreamableConv1d> init_conv1d;
  tensor::nn::List<DecoderLayer> layers;
  tensor::nn::Child<StreamableConv1d> final_conv1d;
};

class Seanet : public tensor::nn::Module {
 public:
  explicit Seanet(const SeanetConfig& cfg);
  tensor::Array encode(const tensor::Array& x) { return (*encoder)(x); }
  tensor::Array decode(const tensor::Array& x) { return (*decoder)(x); }

  tensor::nn::Child<SeanetEncoder> encoder;
  tensor::nn::Child<SeanetDecoder> decoder;
};

}  // namespace corvane
