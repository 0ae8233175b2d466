#pragma once

// The readers of a Granite Speech 5 CTC folder's outside text: "config.json" with its check, and
// the vocabulary of "tokenizer.json".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCConfig.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCTokenizer.h"

namespace corvane::fuzz {

inline void granite5CTCConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const GraniteSpeech5CTCConfig c = GraniteSpeech5CTCConfig::decode(json);
    // What decodes encodes back to the same record.
    if (!(GraniteSpeech5CTCConfig::decode(nlohmann::json::parse(c.encode().dump())) == c))
      __builtin_trap();
    c.validate();
    // What passes the check can be built: heads split the width, the position table covers a
    // block, every subsampling layer is inside the stack.
    const auto& e = c.encoderConfig;
    if (e.numAttentionHeads * e.headDim != e.hiddenSize ||
        e.maxPositionEmbeddings < e.contextSize - 1 || e.subsampleLayers.size() > 16 ||
        c.padTokenId < 0 || c.padTokenId >= c.vocabSize)
      __builtin_trap();
    for (int64_t layer : e.subsampleLayers)
      if (layer < 0 || layer >= e.numHiddenLayers) __builtin_trap();
  } catch (const std::exception&) {
  }
}

inline void granite5CTCTokenizerTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    int64_t vocabSize = 0;
    if (json.is_object())
      if (auto m = json.find("model"); m != json.end() && m->is_object())
        if (auto v = m->find("vocab"); v != m->end() && v->is_object())
          vocabSize = static_cast<int64_t>(v->size());
    const GraniteSpeech5CTCTokenizer t(json, vocabSize);
    std::vector<int64_t> ids;
    for (int64_t id = -1; id <= vocabSize; ++id) ids.push_back(id);
    (void)t.decode(ids);
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::fuzz
