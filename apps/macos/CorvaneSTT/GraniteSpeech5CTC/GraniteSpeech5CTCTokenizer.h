#pragma once

// Granite Speech 5 CTC's id-to-text decoding from the complete vocabulary of "tokenizer.json".

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

namespace corvane {

class GraniteSpeech5CTCTokenizer {
 public:
  /// Reads "tokenizer.json" of the folder. A missing or unreadable file throws
  /// std::filesystem_error, text that is not JSON nlohmann's parse error.
  GraniteSpeech5CTCTokenizer(const std::filesystem::path& directory, int64_t vocabSize);
  /// Throws STTError::invalidInput "Granite tokenizer must contain a complete contiguous BPE
  /// vocabulary" unless "model.vocab" maps exactly `vocabSize` pieces to the ids 0 ..<
  /// vocabSize. The special ids are those of "added_tokens" entries marked special; a malformed
  /// list gives none.
  GraniteSpeech5CTCTokenizer(const nlohmann::json& document, int64_t vocabSize);

  /// Special ids are skipped (bytes pending on both sides of one still join); "<0xHH>" pieces
  /// collect bytes, turned into UTF-8 text (invalid sequences as U+FFFD) before the next other
  /// piece and at the end; other pieces are appended with "▁" as a space; the result is trimmed.
  std::string decode(const std::vector<int64_t>& ids) const;

  /// Indexed by id.
  std::vector<std::string> vocabulary;
  std::set<int64_t> special;
};

}  // namespace corvane
