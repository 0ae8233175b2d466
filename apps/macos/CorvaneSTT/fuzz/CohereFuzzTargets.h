#pragma once

// The readers of a Cohere Transcribe folder's outside text: its configuration and the added
// tokens of "tokenizer_config.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

#include "CorvaneSTT/CohereTranscribe/CohereTranscribeConfig.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeTokenizer.h"

namespace corvane::fuzz {

inline void cohereConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const CohereTranscribeConfig config = CohereTranscribeConfig::decode(json);
    // What decodes can be built: widths split into heads, room for the prompt.
    if (config.encoder.dModel % config.encoder.nHeads != 0 ||
        config.decoder().maxSequenceLength < 9 || config.sampleRate < 1)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

inline void cohereTokenizerConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    for (const auto& [content, id] : CohereTokenizerConfig::decode(json).specialTokens())
      (void)content, (void)id;
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
