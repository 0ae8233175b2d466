#pragma once

// The reader of a LASR folder's "config.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

#include "CorvaneSTT/Lasr/LasrConfig.h"

namespace corvane::fuzz {

inline void lasrConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const LasrCTCConfig c = LasrCTCConfig::decode(json);
    const LasrEncoderConfig& e = c.encoderConfig;
    // What decodes can be built and run: heads split the width into even head widths,
    // key-value heads split the heads, both residual lists have two weights, the blank is a
    // row of the head and every size is positive.
    if (e.hiddenSize < 1 || e.numAttentionHeads < 1 || e.numKeyValueHeads < 1 ||
        e.hiddenSize % e.numAttentionHeads != 0 || e.numAttentionHeads % e.numKeyValueHeads != 0 ||
        e.headDim() % 2 != 0 || e.convResidualWeights.size() < 2 ||
        e.feedForwardResidualWeights.size() < 2 || e.convKernelSize < 1 ||
        e.subsamplingConvKernelSize < 1 || e.subsamplingConvStride < 1 || e.numMelBins < 1 ||
        e.subsamplingConvChannels < 1 || e.intermediateSize < 1 || e.numHiddenLayers < 1 ||
        !(e.ropeTheta > 0) || c.padTokenId < 0 || c.padTokenId >= c.vocabSize)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
