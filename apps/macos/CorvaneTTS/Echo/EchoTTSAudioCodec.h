#pragma once

// The latent codec of the Echo voice, and the Fish S1 DAC behind it.

#include <memory>

#include "Tensor/Array.h"

namespace corvane {

class FishS1DAC;

class EchoTTSAudioCodec {
 public:
  virtual ~EchoTTSAudioCodec() = default;
  /// Audio [1, 1, N] -> quantized latent [1, D, F].
  virtual tensor::Array encodeZQ(const tensor::Array& audio) = 0;
  /// Latent [B, D, F] float32 -> audio [B, 1, S].
  virtual tensor::Array decodeZQ(const tensor::Array& latent) = 0;
  /// D, the latent channels.
  virtual int latentDim() const = 0;
};

/// Forwards to a Fish S1 DAC, which the codec library builds without knowing this interface.
class EchoFishS1Codec : public EchoTTSAudioCodec {
 public:
  explicit EchoFishS1Codec(std::shared_ptr<FishS1DAC> codec);
  tensor::Array encodeZQ(const tensor::Array& audio) override;
  tensor::Array decodeZQ(const tensor::Array& latent) override;
  int latentDim() const override;

  std::shared_ptr<FishS1DAC> codec;
};

}  // namespace corvane
