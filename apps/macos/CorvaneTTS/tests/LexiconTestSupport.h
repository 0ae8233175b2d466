#pragma once

// The hand-written dictionary fixtures of tests/data/lexicon and helpers over them.

#include <cctype>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/Misaki/Lexicon.h"

namespace corvane::testing {

inline std::filesystem::path lexiconFixtures() { return std::filesystem::path(KESTRO_TEST_DATA_DIR) / "lexicon"; }

/// The gold phonemes of space-separated words of the American fixture, joined by spaces.
inline std::string goldPhonemes(const std::string& words) {
  static const nlohmann::json gold = [] {
    std::ifstream in(lexiconFixtures() / "us_gold.json");
    return nlohmann::json::parse(in);
  }();
  std::string out;
  std::size_t start = 0;
  while (start < words.size()) {
    std::size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    const std::string w = words.substr(start, end - start);
    std::string key = w;
    if (!gold.contains(key) && !key.empty()) key[0] = static_cast<char>(std::tolower(key[0]));
    out += (out.empty() ? "" : " ") + (gold.contains(key) ? gold[key].get<std::string>() : w);
    start = end + 1;
  }
  return out;
}

inline MToken token(std::string text, std::optional<std::string_view> tag = std::nullopt) {
  return MToken(std::move(text), {}, tag ? std::optional<NLTag>(std::string(*tag)) : std::nullopt);
}

}  // namespace corvane::testing
