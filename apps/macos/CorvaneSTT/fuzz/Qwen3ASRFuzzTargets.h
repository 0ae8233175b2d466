#pragma once

// The reader of a Qwen3-ASR (or forced-aligner) folder's "config.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane::fuzz {

inline void qwen3ASRConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    Qwen3ASRConfig c = Qwen3ASRConfig::decode(json);
    // What is written reads back the same (the quantization table is not written); a number
    // beyond float's range is written as null and read back as the default.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos) {
      Qwen3ASRConfig again = Qwen3ASRConfig::decode(nlohmann::json::parse(written));
      again.perLayerQuantization = c.perLayerQuantization;
      if (!(again == c)) __builtin_trap();
    }
    c.validate();
    // What passes the checks can be built and run: no zero divisor, no slice past the table.
    const auto& a = c.audioConfig;
    const auto& t = c.textConfig;
    if (a.dModel % 2 != 0 || a.dModel % a.encoderAttentionHeads != 0 || a.nWindow < 1 ||
        (2 * a.nWindow + 7) / 8 > a.maxSourcePositions || t.headDim % 2 != 0 ||
        t.numAttentionHeads % t.numKeyValueHeads != 0 || a.outputDim != t.hiddenSize ||
        c.audioTokenId < 0 || c.audioTokenId > INT32_MAX)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
