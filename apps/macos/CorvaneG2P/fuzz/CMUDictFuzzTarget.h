#pragma once

// Fuzz entry point of the CMU dictionary parser: any bytes as dictionary text. The libFuzzer
// main and the in-test mutation fuzzer both call it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CorvaneG2P/CMUDict.h"

namespace corvane::fuzz {

/// Returns the number of entries parsed.
inline std::size_t cmuDictTarget(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto all = CMUDictParser::parse(text, false);
  const auto primary = CMUDictParser::parse(text, true);
  if (primary.size() > all.size()) __builtin_trap();
  for (const auto& e : all)
    for (const auto& p : e.arpabet)
      if (p.empty() || p.find(' ') != std::string::npos) __builtin_trap();
  return all.size();
}

}  // namespace corvane::fuzz
