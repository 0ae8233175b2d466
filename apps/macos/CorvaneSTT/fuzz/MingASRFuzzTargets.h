#pragma once

// The configuration reader of a Ming ASR folder and the Whisper configuration it builds on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "CorvaneSTT/MingASR/MingASRConfig.h"
#include "CorvaneSTT/Whisper/WhisperConfig.h"

namespace corvane::fuzz {

inline void mingASRConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    MingASRConfig c = MingASRConfig::decode(json);
    const std::string written = c.encode().dump();
    // A rank or gate written as absent reads back as its default; floats beyond range as null.
    if (written.find("null") == std::string::npos && c.textConfig.qLoraRank && c.textConfig.attentionGate) {
      MingASRConfig again = MingASRConfig::decode(nlohmann::json::parse(written));
      again.perLayerQuantization = c.perLayerQuantization;
      if (!(again == c)) __builtin_trap();
    }
    c.validate();
    const auto& t = c.textConfig;
    const auto& a = c.audioConfig;
    // What passes can be built and run: no zero divisor, groups that can supply the experts, a
    // chunk the positional table covers, a decay that never grows.
    if (t.layerGroupSize < 1 || t.numExperts % t.nGroup != 0 ||
        t.topKGroup * (t.numExperts / t.nGroup) < t.numExpertsPerToken || a.hiddenSize % a.numAttentionHeads != 0 ||
        a.chunkFrames > 2 * a.maxSourcePositions || c.audioTokenId >= t.vocabSize ||
        a.resolvedDownsamplePaddings().size() != a.downsampleKernels.size() ||
        (t.kdaSafeGate && !(t.kdaLowerBound <= 0)))
      __builtin_trap();
    (void)t.isFullAttentionLayer(t.numHiddenLayers - 1);
    (void)a.whisperConfig();
  } catch (const std::exception&) {
  }
}

inline void whisperConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const WhisperConfig c = WhisperConfig::decode(json);
    if (!(WhisperConfig::decode(nlohmann::json::parse(c.encode().dump())) == c)) __builtin_trap();
  } catch (const std::exception&) {
  }
}

/// Every name given back is one ".safetensors" file of the folder itself, listed once, in order.
inline void mingWeightIndexTarget(const std::uint8_t* data, std::size_t size) {
  try {
    const auto names = mingIndexShards(std::string(reinterpret_cast<const char*>(data), size));
    const std::set<std::string> distinct(names.begin(), names.end());
    if (distinct.size() != names.size() || !std::is_sorted(names.begin(), names.end())) __builtin_trap();
    for (const auto& n : names)
      if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n.size() < 12 ||
          n.compare(n.size() - 12, 12, ".safetensors") != 0)
        __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
