#pragma once

// The waveform VAE of the LongCat voice: strided convolutions with dilated residual units and
// Snake or ELU activations, with parameter-free shortcuts that average or duplicate channels
// around each resampling stage. Channels last: a waveform is [1, samples, 1], a latent
// [1, frames, latentDim].

#include <optional>

#include "CorvaneTTS/LongCat/LongCatConfiguration.h"
#include "Tensor/NN/Module.h"
#include "Tensor/Tensor.h"

namespace corvane {

class LongCatSnake : public tensor::nn::UnaryLayer {
 public:
  explicit LongCatSnake(int channels);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array alpha, beta;
};

/// ELU with alpha 1.
class LongCatActivation : public tensor::nn::UnaryLayer {
 public:
  tensor::Array operator()(const tensor::Array& x) override;
};

class LongCatConv : public tensor::nn::UnaryLayer {
 public:
  enum class Direction { forward, transposed };
  LongCatConv(int input, int output, int kernel, int stride, int padding, int dilation,
              bool bias = true, Direction direction = Direction::forward);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight;
  std::optional<tensor::Array> bias;
  int stride, padding, dilation;
  bool transposed;
};

class LongCatShortcut : public tensor::nn::UnaryLayer {
 public:
  LongCatShortcut(int input, int output, int factor, bool upsample);
  tensor::Array operator()(const tensor::Array& x) override;
  int input, output, factor;
  bool upsample;
};

class LongCatResidualUnit : public tensor::nn::UnaryLayer {
 public:
  LongCatResidualUnit(const LongCatVAEConfiguration& config, int channels, int dilation);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> layers;
};

class LongCatVAEBlock : public tensor::nn::UnaryLayer {
 public:
  enum class Direction { down, up };
  LongCatVAEBlock(const LongCatVAEConfiguration& config, int input, int output, int stride,
                  Direction direction);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> layers;
  std::shared_ptr<LongCatShortcut> res;
};

class LongCatVAEEncoder : public tensor::nn::UnaryLayer {
 public:
  explicit LongCatVAEEncoder(const LongCatVAEConfiguration& config);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> layers;
  std::shared_ptr<LongCatShortcut> shortcut;
};

class LongCatVAEDecoder : public tensor::nn::UnaryLayer {
 public:
  explicit LongCatVAEDecoder(const LongCatVAEConfiguration& config);
  /// [1, frames, latentDim] to [1, frames × ratio, inChannels].
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> layers;
  std::shared_ptr<LongCatShortcut> shortcut;
  bool finalTanh;
};

class LongCatVAE : public tensor::nn::Module {
 public:
  explicit LongCatVAE(const LongCatVAEConfiguration& config);
  /// The sampling encode of a waveform [1, samples, 1]: (mean + noise × std) / scale, with a
  /// fresh standard normal draw when no noise is given.
  tensor::Array encode(const tensor::Array& waveform,
                       const std::optional<tensor::Array>& noise = std::nullopt);
  tensor::nn::Child<LongCatVAEEncoder> encoder;
  tensor::nn::Child<LongCatVAEDecoder> decoder;
  LongCatVAEConfiguration config;
};

/// c_i = channels × m_i with m = [1] followed by the multipliers.
std::vector<int> longCatChannelLadder(const LongCatVAEConfiguration& config);

}  // namespace corvane
