#pragma once

// The readers of a MiMo ASR folder: "config.json" and "mlx_manifest.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/MiMoASR/MiMoASRConfig.h"

namespace corvane::fuzz {

inline void mimoASRConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    MiMoASRConfig c = MiMoASRConfig::decode(json);
    // What is written reads back the same (the quantization is not written); a number beyond
    // float's range is written as null and read back as the default.
    const std::string written = c.encode().dump();
    if (written.find("null") == std::string::npos) {
      MiMoASRConfig again = MiMoASRConfig::decode(nlohmann::json::parse(written));
      again.perLayerQuantization = c.perLayerQuantization;
      if (!(again == c)) __builtin_trap();
    }
    c.validate();
    // What passes can be built and run: whole lists, ids inside their tables, a bounded number
    // of local steps and tables small enough to allocate.
    const auto channels = static_cast<std::size_t>(c.audioChannels);
    if (c.delayPattern.size() != channels || c.speechVocabSizes.size() != channels ||
        c.speechEmptyIds.size() != channels || c.localStepCount() > 256 || c.groupSize < 1)
      __builtin_trap();
    for (std::size_t i = 0; i < channels; ++i)
      if (c.speechEmptyIds[i] < 0 || c.speechEmptyIds[i] >= c.speechVocabSizes[i]) __builtin_trap();
    const auto& b = c.languageModel;
    if (static_cast<std::int64_t>(b.vocabularySize) * b.hiddenSize > (std::int64_t{1} << 35) ||
        b.hiddenSize % b.attentionHeads != 0 || b.attentionHeads % b.kvHeads != 0 ||
        c.emptyId >= b.vocabularySize || c.inputLocalDim % c.inputLocalHeads != 0)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

inline void mimoManifestTarget(const std::uint8_t* data, std::size_t size) {
  try {
    const MiMoManifest m = MiMoManifest::decode(std::string(reinterpret_cast<const char*>(data), size));
    if (m.audioTokenizerRepo) {
      const std::size_t slash = m.audioTokenizerRepo->find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 >= m.audioTokenizerRepo->size()) __builtin_trap();
    }
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace corvane::fuzz
