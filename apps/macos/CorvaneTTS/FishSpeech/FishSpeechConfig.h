#pragma once

// The configuration of a Fish Speech S2 voice: the slow text transformer ("text_config"), the
// fast codebook transformer ("audio_decoder_config"), the special token ids and the
// quantization. Every top-level key has a default; a section that is present must be complete.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

struct FishTextConfig {
  std::string modelType = "fish_qwen3";
  std::int64_t vocabSize = 155776;
  std::int64_t nLayer = 36;
  std::int64_t nHead = 32;
  std::int64_t dim = 2560;
  std::int64_t intermediateSize = 9728;
  std::int64_t nLocalHeads = 8;
  std::int64_t headDim = 128;
  float ropeBase = 1000000.0f;
  float normEps = 1e-6f;
  std::int64_t maxSeqLen = 32768;
  float dropout = 0.0f;
  bool tieWordEmbeddings = true;
  bool attentionQKVBias = false;
  bool attentionOBias = false;
  bool attentionQKNorm = true;
  bool useGradientCheckpointing = false;
  float initializerRange = 0.019764235f;

  /// nLocalHeads when positive, else nHead.
  std::int64_t kvHeads() const { return nLocalHeads >= 1 ? nLocalHeads : nHead; }
  bool operator==(const FishTextConfig&) const = default;
  /// Every key required; a missing or mistyped one throws DecodingError.
  static FishTextConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
};

struct FishAudioDecoderConfig : FishTextConfig {
  std::int64_t textDim = 2560;
  std::int64_t numCodebooks = 10;

  /// The published fast transformer's section.
  FishAudioDecoderConfig();
  bool operator==(const FishAudioDecoderConfig&) const = default;
  static FishAudioDecoderConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
};

struct FishSpeechConfig {
  std::string modelType = "fish_speech";
  std::optional<std::string> modelPath;
  std::string dtype = "bfloat16";
  std::int64_t padTokenID = 151669;
  std::int64_t eosTokenID = 151645;
  std::int64_t audioPadTokenID = 151677;
  std::int64_t semanticStartTokenID = 151678;
  std::int64_t semanticEndTokenID = 155773;
  std::int64_t sampleRate = 44100;
  FishTextConfig textConfig;
  FishAudioDecoderConfig audioDecoderConfig;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  bool operator==(const FishSpeechConfig&) const = default;
  /// Refuses, with AudioGenerationError::invalidInput naming the key, sizes the network cannot be
  /// built with: non-positive ones, query heads not a multiple of the key/value heads, odd head
  /// widths, layer counts above 4096 and shape products beyond int32.
  void validate() const;
  /// Throws DecodingError for a mistyped key or an incomplete section.
  static FishSpeechConfig decode(const nlohmann::json& object);
  static FishSpeechConfig decode(std::string_view jsonText);
};

}  // namespace corvane
