#pragma once

// The dimensions and fixed token ids of a Whisper checkpoint, read from the Hugging Face key
// names or the short names of OpenAI-format checkpoints. Families with a Whisper-style audio
// encoder describe it with one too, decoded or built field by field.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace corvane {

struct WhisperConfig {
  std::string modelType;
  int64_t vocabSize;
  int64_t numMelBins;
  int64_t dModel;
  int64_t encoderLayers;
  int64_t encoderAttentionHeads;
  int64_t encoderFfnDim;
  int64_t maxSourcePositions;
  int64_t decoderLayers;
  int64_t decoderAttentionHeads;
  int64_t decoderFfnDim;
  int64_t maxTargetPositions;
  int64_t bosTokenId;
  int64_t eosTokenId;
  int64_t padTokenId;
  int64_t decoderStartTokenId;
  bool scaleEmbedding;

  /// Every field given; the defaults apply only when decoding.
  WhisperConfig(std::string modelType, int64_t vocabSize, int64_t numMelBins, int64_t dModel,
                int64_t encoderLayers, int64_t encoderAttentionHeads, int64_t encoderFfnDim,
                int64_t maxSourcePositions, int64_t decoderLayers, int64_t decoderAttentionHeads,
                int64_t decoderFfnDim, int64_t maxTargetPositions, int64_t bosTokenId, int64_t eosTokenId,
                int64_t padTokenId, int64_t decoderStartTokenId, bool scaleEmbedding);

  /// A primary key wins over its short name; null counts as absent; a mistyped key that is
  /// read throws DecodingError.
  static WhisperConfig decode(const nlohmann::json& object, const std::string& path = "");
  /// The 17 primary keys in field order; never the short names.
  nlohmann::ordered_json encode() const;

  bool operator==(const WhisperConfig&) const = default;
};

}  // namespace corvane
