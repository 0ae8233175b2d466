#pragma once

// The reader of a Qwen2-Audio folder's "config.json" and the checks the loader runs on it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/Qwen2Audio/Qwen2AudioConfig.h"

namespace corvane::fuzz {

inline void qwen2AudioConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const Qwen2AudioConfig c = Qwen2AudioConfig::decode(json);
    // What is written reads back the same (the quantization is not written); a number beyond
    // float's range is written as null and read back as the default.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos) {
      const Qwen2AudioConfig again = Qwen2AudioConfig::decode(nlohmann::json::parse(written));
      if (!(again.audioConfig == c.audioConfig) ||
          again.textConfig.encode() != c.textConfig.encode() ||
          again.audioTokenId != c.audioTokenId || again.eosTokenId != c.eosTokenId ||
          again.modelType != c.modelType)
        __builtin_trap();
    }
    c.checkConsistency();
    // What passes the checks builds: heads that divide, an even width for the position table,
    // ids inside the vocabulary, and a window that fits in 32 bits.
    const auto& a = c.audioConfig;
    const auto& t = c.textConfig;
    if (a.dModel < 4 || a.dModel % 2 != 0 || a.dModel % a.encoderAttentionHeads != 0 ||
        t.hiddenSize % t.attentionHeads != 0 || t.attentionHeads % t.kvHeads != 0 ||
        c.audioTokenId < 0 || c.audioTokenId >= t.vocabularySize ||
        a.maxSourcePositions * 320 > INT32_MAX)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
