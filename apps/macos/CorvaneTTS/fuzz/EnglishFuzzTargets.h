#pragma once

// Fuzz entry points of the English phonemizer's text handling: markup preprocessing with
// tagging and subtokens, and number reading. They accept any bytes and must neither crash nor
// throw; the libFuzzer mains and the in-test mutation fuzzers call them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "CorvaneTTS/EnglishG2P/EnglishG2P.h"
#include "CorvaneTTS/EnglishG2P/EnglishTagger.h"

namespace corvane::fuzz {

/// Preprocesses the text, tags it and splits the tokens; returns the number of words.
inline std::size_t tokenisationTarget(EnglishTagger& tagger, const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto [clean, features] = EnglishG2P::preprocess(text);
  std::vector<MTokenRef> tokens;
  for (const TaggedUnit& u : tagger.tag(clean)) {
    if (u.range.end > clean.size() || u.range.begin > u.range.end) __builtin_trap();
    tokens.push_back(std::make_shared<MToken>(clean.substr(u.range.begin, u.range.size()), u.range, u.tag));
  }
  for (const auto& f : features)
    if (f.tokenRange.end > clean.size()) __builtin_trap();
  return EnglishG2P::retokenize(tokens).size();
}

/// Reads the text as a number token, head and not, with each currency and flag set.
inline int numberTarget(const Lexicon& lexicon, const std::uint8_t* data, std::size_t size) {
  const std::string word(reinterpret_cast<const char*>(data), size);
  int answered = 0;
  for (bool head : {true, false}) {
    if (!lexicon.looksLikeNumber(word, head)) continue;
    for (const char* currency : {"", "$", "£"}) {
      for (const char* flags : {"", "n", "a&"}) {
        const auto c = *currency ? std::optional<std::string>(currency) : std::nullopt;
        answered += lexicon.numberPhonemes(word, c, head, flags).phonemes.has_value();
      }
    }
  }
  MToken token(word, {0, word.size()}, std::string(NLTagNumber));
  answered += lexicon.phonemes(token, {}).phonemes.has_value();
  return answered;
}

}  // namespace corvane::fuzz
