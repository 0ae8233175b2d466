#pragma once

// The readers of a VibeVoice-ASR folder's "config.json" and "preprocessor_config.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRConfig.h"

namespace corvane::fuzz {

// What passed validation builds without overflow: the products the model relies on fit.
inline void vibeVoiceASRCheckBuilt(const VibeVoiceConfig& c) {
  for (const auto* t : {&c.acousticTokenizerConfig, &c.semanticTokenizerConfig})
    if (t->hopLength() != c.speechTokenCompressRatio ||
        t->encoderDepths.size() != t->encoderRatios.size() + 1)
      __builtin_trap();
  if (c.sampleRate < 1 || c.sampleRate > (int64_t{1} << 40)) __builtin_trap();
  if (c.chunkFrames &&
      (*c.chunkFrames + *c.lookaheadFrames) * c.speechTokenCompressRatio > (int64_t{1} << 31))
    __builtin_trap();
  const auto& d = c.decoderConfig;
  if (d.hiddenSize % d.attentionHeads != 0 || d.attentionHeads % d.kvHeads != 0) __builtin_trap();
}

inline void vibeVoiceASRConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    VibeVoiceConfig c = VibeVoiceConfig::decode(json);
    // What is written reads back the same (the quantization table is not written); numbers
    // beyond float's range are written as null.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos &&
        VibeVoiceConfig::decode(nlohmann::json::parse(written)).encode().dump() != written)
      __builtin_trap();
    validateConfiguration(c);
    vibeVoiceASRCheckBuilt(c);
  } catch (const std::exception&) {
  }
  // The same bytes as a preprocessor file over a valid configuration.
  try {
    VibeVoiceConfig c;
    applyPreprocessorOverrides(c, json);
    validateConfiguration(c);
    vibeVoiceASRCheckBuilt(c);
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
