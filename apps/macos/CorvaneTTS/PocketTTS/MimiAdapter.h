#pragma once

// The PocketTTS view of the Mimi codec: SEANet halves, projected transformers and frame-rate
// resamplers without the residual quantizer, decoding continuous latent frames to audio frame by
// frame and encoding audio prompts to latents. The encoder half is optional.

#include <optional>

#include "CorvaneCodecs/Mimi/MimiTransformer.h"
#include "CorvaneCodecs/Mimi/Seanet.h"
#include "CorvaneTTS/PocketTTS/PocketTTSConfig.h"

namespace corvane {

/// The latent projection to the decoder's width: a kernel-1 convolution without bias,
/// `output_proj.weight` [out, 1, in], applied channels-last.
class DummyQuantizer : public tensor::nn::Module {
 public:
  class Projection : public tensor::nn::UnaryLayer {
   public:
    Projection(int dimension, int outputDimension);
    /// [B, T, in] -> [B, T, out].
    tensor::Array operator()(const tensor::Array& x) override;
    tensor::Array weight;
  };
  DummyQuantizer(int dimension, int outputDimension);
  tensor::nn::Child<Projection> output_proj;
};

class MimiAdapter : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument when the encoder rate over the frame rate is not a whole
  /// number of at least 1.
  MimiAdapter(std::shared_ptr<SeanetEncoder> encoder, std::shared_ptr<SeanetDecoder> decoder,
              std::shared_ptr<DummyQuantizer> quantizer, double frameRate, double encoderFrameRate,
              int sampleRate, int channels, std::shared_ptr<ProjectedTransformer> encoderTransformer,
              std::shared_ptr<ProjectedTransformer> decoderTransformer, int dimension);
  /// `encoderEnabled` absent: the configuration's `encoder_enabled`.
  static std::shared_ptr<MimiAdapter> fromConfig(const PocketTTSMimiConfig& config,
                                                 std::optional<bool> encoderEnabled);

  int frameSize() const { return static_cast<int>(static_cast<double>(sampleRate) / frameRate); }
  bool hasEncoder() const { return static_cast<bool>(encoder) && static_cast<bool>(encoder_transformer); }
  void resetState();
  /// Audio [B, channels, N], zero-padded to whole frames -> latents [B, dimension, frames].
  tensor::Array encodeToLatent(const tensor::Array& audio);
  /// Latents [B, dimension, F] -> audio [B, channels, F · frameSize], from a fresh state.
  tensor::Array decodeFromLatent(const tensor::Array& latents);
  /// One frame [B, dimension, 1] -> [B, channels, frameSize], continuing the stream.
  tensor::Array decodeStep(const tensor::Array& latent);

  tensor::nn::Child<SeanetEncoder> encoder;
  tensor::nn::Child<SeanetDecoder> decoder;
  tensor::nn::Child<ProjectedTransformer> encoder_transformer;
  tensor::nn::Child<ProjectedTransformer> decoder_transformer;
  tensor::nn::Child<DummyQuantizer> quantizer;
  tensor::nn::Child<ConvDownsample1d> downsample;
  tensor::nn::Child<ConvTrUpsample1d> upsample;
  double frameRate;
  int sampleRate;
  int channels;
  double encoderFrameRate;
  int dimension;
  KVCacheList encoderCache;
  KVCacheList decoderCache;
};

}  // namespace corvane
