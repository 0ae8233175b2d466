#pragma once

// The Fish S1 DAC codec: 44.1 kHz mono audio to one semantic and several residual code streams
// (one frame per hop x quantizer down-sampling) and back, or to its quantized latent.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCodecs/Common/CodecCommon.h"
#include "CorvaneCodecs/FishS1DAC/FishS1DACLayers.h"

namespace corvane {

struct HubCache;

struct FishS1DACBuildConfig {
  int encoderDim = 64;
  std::vector<int> encoderRates{2, 4, 8, 8};
  int latentDim = 1024;
  int decoderDim = 1536;
  std::vector<int> decoderRates{8, 8, 4, 2};
  int nCodebooks = 9;
  int codebookSize = 1024;
  int codebookDim = 8;
  int semanticCodebookSize = 4096;
  float quantizerDropout = 0.5f;
  std::vector<int> downsampleFactor{2, 2};
  std::optional<std::vector<int>> downsampleDims;
  int sampleRate = 44100;
  bool causal = true;
  std::vector<int> encoderTransformerLayers{0, 0, 0, 4};
  std::vector<int> decoderTransformerLayers{4, 0, 0, 0};
  int quantizerTransformerBlockSize = 4096;
  int quantizerTransformerLayers = 8;
  int quantizerTransformerHeads = 16;
  int quantizerTransformerDim = 1024;
  int quantizerTransformerIntermediateSize = 3072;
  int quantizerTransformerHeadDim = 64;
  int quantizerWindowSize = 128;
  int transformerBlockSize = 16384;
  int transformerHeadDim = 64;
  float transformerNormEps = 1e-5f;
  double transformerRopeBase = 10000.0;

  /// Keys in snake_case or lowerCamelCase; every one required but "downsample_dims". Throws
  /// DecodingError for a missing or mistyped key.
  static FishS1DACBuildConfig fromJSON(const nlohmann::json& json);
  /// One entry per field under its field name, `downsampleDims` only when present.
  std::string toJSON() const;
  /// Refuses (DecodingError naming the key) sizes that are not positive or would overflow, rate
  /// and transformer-layer lists of different lengths and down-sampling dimensions that end
  /// elsewhere than at the latent width.
  void validate() const;

  /// The settings of an encoder transformer stage (intermediate size rounded up to 256).
  FishS1DACModelArgs encoderTransformerSettings(int nLayer, int nHead, int dim, int intermediateSize) const;
  /// The settings of the quantizer's two transformers.
  FishS1DACModelArgs quantizerTransformerSettings() const;
};

/// Codes [B, 1 + n, F] (semantic row first), code frames per item and the input's samples.
struct FishS1EncodedAudio {
  tensor::Array codes;
  tensor::Array featureLengths;
  int64_t originalLength = 0;
};

class FishS1DAC : public tensor::nn::Module, public AudioCodecModel<FishS1EncodedAudio> {
 public:
  FishS1DAC(int encoderDim, const std::vector<int>& encoderRates, std::optional<int> latentDim,
            int decoderDim, const std::vector<int>& decoderRates,
            std::shared_ptr<FishS1DownsampleResidualVectorQuantize> quantizer, int sampleRate,
            bool causal, const std::vector<int>& encoderTransformerLayers,
            const std::vector<int>& decoderTransformerLayers,
            const FishS1TransformerConfigFactory& transformerConfigFactory);

  /// Audio [B, T], [B, 1, T] or [B, T, 1] -> [B, 1, T'] padded to whole hops. Throws
  /// FishS1DACError (code 3) for another sample rate or layout.
  tensor::Array preprocess(const tensor::Array& audio, std::optional<int> sampleRate = std::nullopt) const;
  /// (codes [B, 1 + n, F], featureLengths) with the input padded to whole code frames.
  std::pair<tensor::Array, tensor::Array> encode(const tensor::Array& audio,
                                                 const std::optional<tensor::Array>& audioLengths = std::nullopt,
                                                 std::optional<int> nQuantizers = std::nullopt);
  /// Codes [B, K, F] or [K, F] -> (audio [B, 1, T'] cut to the longest length, audioLengths).
  /// Throws FishS1DACError (code 3) for codes outside their codebooks.
  std::pair<tensor::Array, tensor::Array> decode(const tensor::Array& codes, const tensor::Array& featureLengths);
  /// The quantized latent [B, latentDim, F] at the code rate.
  tensor::Array encodeZQ(const tensor::Array& audio);
  tensor::Array decodeZQ(const tensor::Array& zq);

  std::optional<double> codecSampleRate() const override { return sampleRate; }
  FishS1EncodedAudio encodeAudio(const tensor::Array& audio) override;
  /// Audio [B, samples, 1], cut to the original length.
  tensor::Array decodeAudio(const FishS1EncodedAudio& encoded) override;

  /// Checkpoint names of the source framework to this module tree. Throws FishS1DACError
  /// (code 3) naming both when two names map onto one.
  static std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights);
  /// The folder's "config.json" (the default configuration, with a warning, when it does not
  /// decode) and the first of "codec.safetensors", "model.safetensors" and
  /// "pytorch_model.safetensors", every parameter verified. FishS1DACError code 2 without weights.
  static std::shared_ptr<FishS1DAC> fromModelDirectory(const std::filesystem::path& folder);
  /// FishS1DACError code 1 for an id that is not "namespace/name", before any request.
  static std::shared_ptr<FishS1DAC> fromPretrained(const std::string& repoId, const HubCache& cache);

  int encoderDim;
  std::vector<int> encoderRates;
  int latentDim;
  int decoderDim;
  std::vector<int> decoderRates;
  int sampleRate;
  int hopLength;
  /// Samples per code frame: the hop times every quantizer down-sampling factor.
  int frameLength;
  bool causal;
  tensor::nn::Child<FishS1Encoder> encoder;
  tensor::nn::Child<FishS1DownsampleResidualVectorQuantize> quantizer;
  tensor::nn::Child<FishS1Decoder> decoder;
};

static_assert(isAudioCodecModel<FishS1DAC>);

/// A codec with freshly initialised parameters. Throws DecodingError for a configuration that
/// validate() refuses.
std::shared_ptr<FishS1DAC> buildFishS1DAC(const FishS1DACBuildConfig& config);

}  // namespace corvane
