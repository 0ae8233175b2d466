#pragma once

// The "config.json" of an Echo voice folder, and the PCA state between the codec's latent space
// and the network's: loading it, encoding a reference recording, decoding sampled latents, and
// finding where the latents go flat.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneTTS/Echo/EchoTTSAudioCodec.h"
#include "Tensor/Array.h"

namespace corvane {

struct EchoDiTConfig {
  std::int64_t latentSize = 0;
  std::int64_t modelSize = 0;
  std::int64_t numLayers = 0;
  std::int64_t numHeads = 0;
  std::int64_t intermediateSize = 0;
  float normEps = 0;
  std::int64_t textVocabSize = 0;
  std::int64_t textModelSize = 0;
  std::int64_t textNumLayers = 0;
  std::int64_t textNumHeads = 0;
  std::int64_t textIntermediateSize = 0;
  std::int64_t speakerPatchSize = 0;
  std::int64_t speakerModelSize = 0;
  std::int64_t speakerNumLayers = 0;
  std::int64_t speakerNumHeads = 0;
  std::int64_t speakerIntermediateSize = 0;
  std::int64_t timestepEmbedSize = 0;
  std::int64_t adalnRank = 0;
  bool operator==(const EchoDiTConfig&) const = default;
};

struct EchoTTSSamplerConfig {
  std::int64_t numSteps = 0;
  float cfgScaleText = 0;
  float cfgScaleSpeaker = 0;
  float cfgMinT = 0;
  float cfgMaxT = 0;
  std::optional<float> truncationFactor;
  std::optional<float> rescaleK;
  std::optional<float> rescaleSigma;
  std::optional<float> speakerKVScale;
  std::optional<std::int64_t> speakerKVMaxLayers;
  std::optional<float> speakerKVMinT;
  std::int64_t sequenceLength = 0;
  bool operator==(const EchoTTSSamplerConfig&) const = default;
};

struct EchoTTSConfig {
  std::string modelType;
  std::int64_t sampleRate = 0;
  std::int64_t maxTextLength = 0;
  std::int64_t maxSpeakerLatentLength = 0;
  std::int64_t audioDownsampleFactor = 0;
  bool normalizeText = false;
  bool deleteBlockwiseModules = false;
  std::string pcaFilename;
  std::string fishCodecRepo;
  std::optional<std::string> modelPath;
  EchoDiTConfig dit;
  EchoTTSSamplerConfig sampler;
  bool operator==(const EchoTTSConfig&) const = default;

  /// Every key but the optional ones is required; unknown keys are ignored. DecodingError (with
  /// the key path) for a missing or mistyped value.
  static EchoTTSConfig decode(const nlohmann::json& root);
  /// The file's document decoded; the reader's or parser's error otherwise.
  static EchoTTSConfig load(const std::filesystem::path& file);
  /// Absent optionals are left out.
  nlohmann::ordered_json encode() const;
  /// Refuses, with invalidInput naming the key, values the network, the sampler or the
  /// reference encoding cannot run with: no heads or odd head widths, negative counts, sizes
  /// whose products leave the int range, and settings that are not finite.
  void validate() const;
};

struct EchoTTSPCAState {
  /// [K, C]: K principal directions over the codec's C latent channels.
  tensor::Array pcaComponents;
  /// C values.
  tensor::Array pcaMean;
  float latentScale = 1;
};

/// The file's "pca_components", "pca_mean" and "latent_scale"; modelNotInitialized when one is
/// missing, invalidInput naming the tensor for a shape other than [K, C], C values and one
/// finite non-zero scale (K checked when `latentSize` is given).
EchoTTSPCAState loadEchoPCAState(const std::filesystem::path& file,
                                 std::optional<int> latentSize = std::nullopt);
/// Refuses (invalidInput naming "pca_components") a state whose channels are not the codec's.
void checkEchoPCAWidth(const EchoTTSPCAState& state, int codecLatentDim);

/// Reference samples [B, N] to (speaker latents [B, L, K] float32, mask [1, L]): at most
/// maxFrames frames, encoded in zero-extended chunks of chunkSamples, cut to the frames real
/// samples cover and to whole patches.
std::pair<tensor::Array, tensor::Array> echoEncodeReference(
    EchoTTSAudioCodec& codec, const tensor::Array& pcaComponents, const tensor::Array& pcaMean,
    const tensor::Array& audio, int maxFrames, int chunkSamples, int samplesPerFrame,
    float latentScale, int patchSize);
/// Latents [B, T, K] to the codec's audio [B, 1, S], float32.
tensor::Array echoLatentsToAudio(EchoTTSAudioCodec& codec, const tensor::Array& pcaComponents,
                                 const tensor::Array& pcaMean, const tensor::Array& latents,
                                 float latentScale);
/// The first frame of latents [T, K] from which `window` frames (zeros past the end) have a
/// standard deviation below threshold and a mean within 0.1 of target; T when none.
int echoFlatteningPoint(const tensor::Array& latents, int window, float target, float threshold);
/// Audio [B, 1, S] cut to samplesPerFrame times the flattening point of latents [T, K].
tensor::Array echoTrimTrailingFlat(const tensor::Array& audio, const tensor::Array& latents,
                                   int samplesPerFrame);

}  // namespace corvane
