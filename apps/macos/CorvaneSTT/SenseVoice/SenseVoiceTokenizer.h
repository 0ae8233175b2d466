#pragma once

// SenseVoice's text side: a SentencePiece tokenizer from "tokenizer.json" (or a ".model" file),
// else the pieces of "tokens.json", else decimal ids.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"

namespace corvane {

class SenseVoiceTokenizer {
 public:
  /// "tokenizer.json", else the first ".model" file by name, for the SentencePiece member;
  /// "tokens.json" for the token list. Listing, reading and format errors throw.
  static SenseVoiceTokenizer load(const std::filesystem::path& folder);
  /// A JSON array of strings; the JSON parser's error or a DecodingError otherwise.
  static std::vector<std::string> parseTokenList(std::string_view json);

  /// The SentencePiece decoding; else the listed pieces of ids in range joined, "▁" as a space,
  /// horizontal whitespace trimmed; else the ids in decimal joined by spaces.
  std::string decode(const std::vector<int32_t>& ids) const;

  std::optional<SentencePieceTokenizer> tokenizer;
  std::optional<std::vector<std::string>> tokenList;
};

/// Ids in decimal joined by single spaces.
std::string senseVoiceDecimalText(const std::vector<int32_t>& ids);

}  // namespace corvane
