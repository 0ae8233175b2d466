#pragma once

// The readers of a Moonshine folder's outside text: "config.json" and "tokenizer.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvaneSTT/Moonshine/MoonshineConfig.h"
#include "CorvaneSTT/Moonshine/MoonshineTokenizer.h"

namespace corvane::fuzz {

inline void moonshineConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const MoonshineConfig c = MoonshineConfig::decode(json);
    // What decodes can be built: heads split the width, key-value heads the heads, the rotary
    // width fits a head, the end and start ids name rows of the vocabulary.
    const auto stack = [&](int64_t heads, int64_t kv) {
      return c.hiddenSize % heads == 0 && heads % kv == 0 &&
             moonshineRotaryDim(c.hiddenSize / heads, c.partialRotaryFactor) <=
                 c.hiddenSize / heads;
    };
    if (!stack(c.encoderNumAttentionHeads, c.encoderNumKeyValueHeads) ||
        !stack(c.decoderNumAttentionHeads, c.decoderNumKeyValueHeads) || c.eosTokenId < 0 ||
        c.eosTokenId >= c.vocabSize || c.decoderStartTokenId < 0 ||
        c.decoderStartTokenId >= c.vocabSize)
      __builtin_trap();
    (void)MoonshineConfig::decode(nlohmann::json::parse(c.encode().dump()));
  } catch (const std::exception&) {
  }
}

inline void moonshineTokenizerTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const MoonshineTokenizer t(json);
    std::vector<int64_t> ids;
    for (const auto& [id, token] : t.idToToken) ids.push_back(id);
    (void)t.decode(ids);
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
