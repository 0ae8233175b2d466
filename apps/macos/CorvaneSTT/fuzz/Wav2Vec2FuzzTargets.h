#pragma once

// The readers of a Wav2Vec2/MMS folder's outside text: "config.json" and "vocab.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Config.h"

namespace corvane::fuzz {

inline void wav2vec2ConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const Wav2Vec2STTConfig c = Wav2Vec2STTConfig::decode(json);
    // What decodes can be built: strides and kernels for every layer built, heads and
    // positional groups that split the width, a blank inside the vocabulary.
    const auto layers = static_cast<size_t>(c.convLayerCount());
    if (c.numFeatExtractLayers < 0 || c.convStride.size() < layers ||
        c.convKernel.size() < layers || c.hiddenSize % c.numAttentionHeads != 0 ||
        c.hiddenSize % c.numConvPosEmbeddingGroups != 0 || c.padTokenId < 0 ||
        c.padTokenId >= c.vocabSize || c.receptiveField() < 1)
      __builtin_trap();
    if (!(Wav2Vec2STTConfig::decode(nlohmann::json::parse(c.encode().dump())) == c))
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

inline void wav2vec2VocabularyTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  const Wav2Vec2Vocabularies set = parseWav2Vec2Vocabularies(json);
  for (const auto& language : {std::optional<std::string>{}, std::optional<std::string>{"French"}}) {
    const Wav2Vec2Vocabulary chosen = selectWav2Vec2DefaultVocabulary(set, language);
    bool found = set.empty() && chosen.empty();
    for (const auto& [code, v] : set) found = found || v == chosen;
    if (!found) __builtin_trap();
  }
}

}  // namespace corvane::fuzz
