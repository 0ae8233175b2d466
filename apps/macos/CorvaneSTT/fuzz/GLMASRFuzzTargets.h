#pragma once

// The reader of a GLM-ASR folder's "config.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/GLMASR/GLMASRConfig.h"

namespace corvane::fuzz {

inline void glmASRConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    GLMASRModelConfig c = GLMASRModelConfig::decode(json);
    // What is written reads back the same (the quantization is not written); a number beyond
    // float's range is written as null and read back as the default.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos) {
      GLMASRModelConfig again = GLMASRModelConfig::decode(nlohmann::json::parse(written));
      again.perLayerQuantization = c.perLayerQuantization;
      if (!(again == c)) __builtin_trap();
    }
    c.validate();
    // What passes the checks runs: heads that divide, an even rotated half, a merge the window
    // holds, a position table the window fits, grouped heads that divide.
    const auto& w = c.whisperConfig;
    const auto& l = c.lmConfig;
    const int64_t head = w.dModel / w.encoderAttentionHeads;
    if (w.dModel % w.encoderAttentionHeads != 0 || (c.useRope && (head / 2 < 2 || head / 2 % 2 != 0)) ||
        c.mergeFactor < 1 || c.mergeFactor > c.maxWhisperLength || c.maxWhisperLength <= 100 ||
        (!c.useRope && w.maxSourcePositions < c.maxWhisperLength) || l.resolvedHeadDim() < 2 ||
        l.resolvedHeadDim() % 2 != 0 || l.numAttentionHeads % l.numKeyValueHeads != 0 || l.vocabSize < 1)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
