#pragma once

// FireRedASR2's vocabulary from "dict.txt" and the decoding of token ids into text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class FireRedASR2Tokenizer {
 public:
  /// Reads "dict.txt" of the folder; a missing or unreadable file throws std::filesystem_error,
  /// text that is not UTF-8 std::invalid_argument naming the file.
  explicit FireRedASR2Tokenizer(const std::filesystem::path& modelDirectory);
  explicit FireRedASR2Tokenizer(std::vector<std::string> vocabulary);

  /// The vocabulary of a "dict.txt" text: one entry per non-empty line (every Unicode line
  /// break counts), the line's first space-separated field, "<space>" and all-space lines
  /// standing for " ". Throws std::invalid_argument for invalid UTF-8.
  static std::vector<std::string> parseDictionary(std::string_view text);

  /// Ids outside the vocabulary are skipped; "▁" becomes a space, "<blank>" and "<sil>" vanish,
  /// the ends are trimmed and the text lower-cased.
  std::string decode(const std::vector<int64_t>& ids) const;

  std::vector<std::string> vocabulary;
};

}  // namespace corvane
