#pragma once

// The id block MiMo ASR reads before it answers: a user turn carrying the audio as speech
// groups and a transcription instruction, then the opening of the assistant turn with its
// language tag. Row 0 is the text stream, rows 1 ... C the speech channels.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneSTT/MiMoASR/MiMoASRConfig.h"
#include "Tensor/Array.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

struct MiMoASRPrompt {
  MiMoASRConfig config;
  std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer;

  /// "en", "zh" or absent, after lower-casing (no trimming).
  static std::optional<std::string> normalizedLanguage(const std::optional<std::string>& language);

  /// Codes (C, frames) as int32, the last frame repeated up to a whole number of groups. Throws
  /// STTError::invalidInput unless the codes have rank 2, C rows and at least one frame.
  tensor::Array paddedCodes(const tensor::Array& codes) const;
  /// n text ids over n groups: row 0 holds id k at position k·g and -100 elsewhere, the speech
  /// rows each channel's no-token id.
  tensor::Array textSegment(const std::vector<int>& ids) const;
  /// The whole prompt (1 + C, T) as int32; `language` is already normalised.
  tensor::Array inputIds(const tensor::Array& codes, const std::optional<std::string>& language) const;
};

}  // namespace corvane
