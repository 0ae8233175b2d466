#pragma once

// Sizes and control ids of the Voxtral voice, read from "config.json" in its flat or its nested
// ("multimodal") layout, and the per-model options of denoising and text sanitising.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

/// The module path a Voxtral checkpoint key names; keys no rule touches come back unchanged.
std::string normalizeVoxtralWeightKey(const std::string& key);

struct VoxtralTTSConfiguration {
  std::int64_t dim = 3072;
  std::int64_t layers = 26;
  std::int64_t headDim = 128;
  std::int64_t hiddenDim = 9216;
  std::int64_t heads = 32;
  std::int64_t kvHeads = 8;
  std::int64_t vocabularySize = 131072;
  float ropeTheta = 1000000.0f;
  float normEps = 1e-5f;
  bool useBiases = false;
  bool tiedEmbeddings = true;
  std::int64_t maxPositionEmbeddings = 128000;
  std::int64_t sampleRate = 24000;
  std::int64_t semanticSize = 8192;
  std::int64_t acousticSize = 21;
  std::int64_t acousticCodebooks = 36;
  float frameRate = 12.5f;
  std::int64_t acousticDim = 3072;
  std::int64_t acousticLayers = 3;
  std::int64_t acousticHeadDim = 128;
  std::int64_t acousticHiddenDim = 9216;
  std::int64_t acousticHeads = 32;
  std::int64_t acousticKVHeads = 8;
  float sigmaMax = 1.0f;
  std::int64_t tokenizerDim = 1024;
  std::int64_t tokenizerHiddenDim = 4096;
  std::int64_t tokenizerHeads = 8;
  std::int64_t tokenizerKVHeads = 8;
  std::int64_t tokenizerHeadDim = 128;
  std::int64_t patchSize = 240;
  std::int64_t patchKernel = 7;
  std::int64_t semanticDim = 256;
  std::int64_t tokenizerAcousticDim = 36;
  float tokenizerNormEps = 0.01f;
  float qkNormEps = 1e-6f;
  bool qkNorm = true;
  bool layerScale = true;
  float layerScaleInit = 0.01f;
  std::vector<std::int64_t> decoderLengths{2, 2, 2, 2};
  std::vector<std::int64_t> decoderKernels{3, 4, 4, 4};
  std::vector<std::int64_t> decoderStrides{1, 2, 2, 2};
  std::int64_t bosID = 1;
  std::int64_t audioID = 24;
  std::int64_t beginAudioID = 25;
  std::optional<BaseConfiguration::PerLayerQuantization> quantization;

  bool operator==(const VoxtralTTSConfiguration&) const = default;

  /// Decodes a parsed "config.json" object. Throws DecodingError (mistyped values, a missing
  /// "model_type"), and AudioGenerationError for a malformed decoder list or per-layer
  /// quantization entries that name one module twice.
  static VoxtralTTSConfiguration decode(const nlohmann::json& object);
  static VoxtralTTSConfiguration decode(std::string_view jsonText);

  /// Throws AudioGenerationError::invalidInput("Invalid Voxtral TTS architecture configuration").
  void validate() const;
  /// validate(), and every size the networks are built from fits a 32-bit index: products that
  /// overflow, a sample count per frame, audio-embedding rows or logit count beyond 2^31 − 1;
  /// and every offset audio code names a row of the audio embedding table.
  void validateBuildable() const;

  /// 128 · (⌊semanticSize / 128⌋ + 1).
  std::int64_t semanticLogitCount() const;
  /// Rows of the audio-code embedding table.
  std::int64_t audioEmbeddingRows() const;
  /// patchSize × the product of decoderStrides.
  std::int64_t samplesPerFrame() const;
};

/// Stored unchecked; the generation entry points check the ranges.
struct VoxtralTTSGenerationOptions {
  VoxtralTTSGenerationOptions(int denoisingSteps, float guidanceScale, bool sanitizeText)
      : denoisingSteps(denoisingSteps), guidanceScale(guidanceScale), sanitizeText(sanitizeText) {}
  int denoisingSteps;
  float guidanceScale;
  bool sanitizeText;
};

}  // namespace corvane
