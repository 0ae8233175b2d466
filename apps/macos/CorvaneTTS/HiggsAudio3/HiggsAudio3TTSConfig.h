#pragma once

// The "config.json" of a Higgs Audio 3 checkpoint: the Qwen3 backbone's settings and the audio
// side (codebooks per frame, codes per codebook, the two stream markers, the delay pattern).

#include <nlohmann/json_fwd.hpp>

#include "CorvaneTTS/MossQwen3/MossQwen3Config.h"

namespace corvane {

struct HiggsAudio3TTSConfig {
  enum class CodingKeys {
    textConfig,
    audioEncoderConfig,
    audioNumCodebooks,
    audioCodebookSize,
    audioBOCTokenID,
    audioEOCTokenID,
    useDelayPattern,
    sampleRate,
  };
  enum class AudioKeys { numCodebooks, vocabSize, useDelayPattern };
  static const char* rawValue(CodingKeys key);
  static const char* rawValue(AudioKeys key);

  MossQwen3Config textConfig;
  int audioNumCodebooks = 8;
  int audioCodebookSize = 1026;
  int audioBOCTokenID = 1024;
  int audioEOCTokenID = 1025;
  bool useDelayPattern = true;
  int sampleRate = 24000;

  HiggsAudio3TTSConfig(MossQwen3Config textConfig, int audioNumCodebooks, int audioCodebookSize,
                       int audioBOCTokenID, int audioEOCTokenID, bool useDelayPattern,
                       int sampleRate);

  /// Reads the keys with the nested "audio_encoder_config" as fallback; a wrong type or a
  /// missing "text_config" throws the DecodingError naming the key. No range checks here.
  static HiggsAudio3TTSConfig decode(const nlohmann::json& json);

  /// The limits the model needs before anything is allocated: K at least 1, V at least 3, BOC
  /// and EOC inside [0, V), a K·V·hidden table that fits, and the backbone's sizes. Throws
  /// AudioGenerationError.invalidInput naming the key.
  void validate() const;
};

}  // namespace corvane
