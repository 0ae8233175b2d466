#pragma once

// The readers of a FireRedASR2 folder's outside text: "config.json", "cmvn.json" and "dict.txt".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "CorvaneSTT/FireRedASR2/FireRedASR2Config.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Tokenizer.h"

namespace corvane::fuzz {

inline void fireRedConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const FireRedASR2Config c = FireRedASR2Config::decode(json);
    // What decodes can be built and run: a frequency row left, widths split into heads, a
    // length-keeping kernel, start and end ids inside the vocabulary.
    if (c.idim < 7 || c.encoder.dModel % c.encoder.nHead != 0 ||
        c.decoder.dModel % c.decoder.nHead != 0 || c.encoder.kernelSize % 2 == 0 || c.sosID < 0 ||
        c.sosID >= c.odim || c.eosID < 0 || c.eosID >= c.odim)
      __builtin_trap();
    (void)FireRedASR2Config::decode(nlohmann::json::parse(c.encode().dump()));
  } catch (const std::exception&) {
  }
}

inline void fireRedCMVNTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    (void)FireRedASR2CMVN::decode(json);
  } catch (const std::exception&) {
  }
}

inline void fireRedDictionaryTarget(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const FireRedASR2Tokenizer t(FireRedASR2Tokenizer::parseDictionary(text));
    for (const auto& entry : t.vocabulary)
      if (entry.empty() || entry.find('\n') != std::string::npos) __builtin_trap();
    std::vector<int64_t> ids;
    for (size_t i = 0; i < t.vocabulary.size() + 2; ++i) ids.push_back(static_cast<int64_t>(i) - 1);
    (void)t.decode(ids);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace corvane::fuzz
