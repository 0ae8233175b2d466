#pragma once

// The reader of a Granite Speech folder's "config.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane::fuzz {

inline void graniteSpeechConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    GraniteSpeechModelConfig c = GraniteSpeechModelConfig::decode(json);
    // What is written reads back the same (the quantization table is not written); a number
    // beyond float's range is written as null and read back as the default.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos) {
      GraniteSpeechModelConfig again =
          GraniteSpeechModelConfig::decode(nlohmann::json::parse(written));
      again.perLayerQuantization = c.perLayerQuantization;
      if (!(again == c)) __builtin_trap();
    }
    c.validate();
    // What passes the checks can be built and run: no zero divisor, no index outside a table.
    const auto& e = c.encoderConfig;
    const auto& t = c.textConfig;
    if (e.contextSize < 1 || e.maxPosEmb < e.contextSize - 1 || c.downsampleRate < 1 ||
        c.windowSize < c.downsampleRate || c.projectorConfig.numAttentionHeads < 1 ||
        c.projectorConfig.hiddenSize % c.projectorConfig.numAttentionHeads != 0 ||
        t.numKeyValueHeads < 1 || t.hiddenSize % t.numAttentionHeads != 0 ||
        t.numAttentionHeads % t.numKeyValueHeads != 0 ||
        c.projectorConfig.encoderHiddenSize != e.outputWidth() || c.audioTokenIndex < 0 ||
        c.audioTokenIndex >= t.vocabSize)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
