// libFuzzer main for an OmniVoice repository's "config.json" and "audio_tokenizer/config.json":
// reading any bytes fails cleanly, and a configuration validation accepts has sizes the networks
// can be built with.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::OmniVoiceConfig::decode(root);
    (void)config.encode().dump();
    try {
      config.validate();
      if (config.audioMaskId < 0 || config.audioMaskId >= config.audioVocabSize ||
          config.numAudioCodebook < 1 || config.audioVocabSize * config.llmConfig.hiddenSize > INT_MAX)
        std::abort();
    } catch (const corvane::AudioGenerationError&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  try {
    const auto tokenizer = corvane::OmniVoiceAudioTokenizerConfig::decode(root);
    (void)tokenizer.encode().dump();
    for (const bool semantic : {false, true}) {
      try {
        tokenizer.validate(semantic);
        if (tokenizer.semanticFrameStride() < 1 || tokenizer.nCodebooks < 1 || tokenizer.nCodebooks > 256) std::abort();
      } catch (const corvane::AudioGenerationError&) {
      }
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
