#pragma once

// The reader of a Granite Speech NAR folder's "config.json" with its consistency check.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane::fuzz {

inline void graniteSpeechNARConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    GraniteSpeechNARConfig c = GraniteSpeechNARConfig::decode(json);
    // What is written reads back the same (the quantization table is not written); a number
    // beyond float's range is written as null and read back as the default.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos) {
      GraniteSpeechNARConfig again = GraniteSpeechNARConfig::decode(nlohmann::json::parse(written));
      again.perLayerQuantization = c.perLayerQuantization;
      if (!(again == c)) __builtin_trap();
    }
    c.validate();
    // What passes the check can be built and run: no zero divisor, no index outside a table.
    const auto& e = c.encoderConfig.conformer;
    const auto& p = c.projectorConfig;
    const auto& t = c.textConfig;
    if (e.contextSize < 1 || e.maxPosEmb < e.contextSize - 1 || e.inputDim != 160 ||
        c.encoderConfig.bpePoolingWindow < 1 || c.encoderConfig.selfConditioningLayer < 1 ||
        c.encoderConfig.selfConditioningLayer > e.numLayers || p.numHeads < 1 ||
        p.hiddenSize % p.numHeads != 0 || p.downsampleRate < 1 ||
        p.blockSize % p.downsampleRate != 0 ||
        p.numEncoderLayers != static_cast<int64_t>(c.encoderLayerIndices.size()) ||
        p.encoderDim != e.hiddenDim || t.hiddenSize != p.llmDim || t.numKeyValueHeads < 1 ||
        t.numAttentionHeads % t.numKeyValueHeads != 0 ||
        t.vocabSize != c.encoderConfig.bpeOutputDim || c.blankTokenId < 0 ||
        c.blankTokenId >= t.vocabSize || !t.tieWordEmbeddings)
      __builtin_trap();
    for (int64_t index : c.encoderLayerIndices)
      if (index < -(e.numLayers + 1) || index > e.numLayers) __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
