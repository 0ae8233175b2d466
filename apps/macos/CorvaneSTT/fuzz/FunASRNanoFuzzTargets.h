#pragma once

// The reader of a Fun-ASR-Nano folder's "config.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/FunASRNano/FunASRNanoConfig.h"

namespace corvane::fuzz {

inline void funASRNanoConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const FunASRNanoConfig c = FunASRNanoConfig::decode(json);
    // What is written reads back the same; a number beyond float's range is written as null.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos &&
        !(FunASRNanoConfig::decode(nlohmann::json::parse(written)) == c))
      __builtin_trap();
    c.validate();
    // What passes the checks frames audio and builds every layer: no zero divisor, widths that
    // match from stage to stage.
    const auto& f = c.frontend;
    const auto& a = c.audioAdaptor;
    const auto& t = c.textConfig;
    if (f.fs * f.frameLength / 1000 < 2 || f.fs * f.frameShift / 1000 < 1 || f.fs <= 40 ||
        f.nMels * f.lfrM != c.inputSize || a.downsampleRate < 1 || a.attentionHeads < 1 ||
        t.hiddenSize % a.attentionHeads != 0 || t.hiddenSize / 4 < 1 || a.ffnDim < 1 ||
        a.encoderDim != c.audioEncoder.outputSize || !t.tieWordEmbeddings ||
        c.audioEncoder.outputSize % c.audioEncoder.attentionHeads != 0)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
