#pragma once

// Moonshine's decoding of token ids into text from the BPE vocabulary of "tokenizer.json".

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

namespace corvane {

class MoonshineTokenizer {
 public:
  /// Reads "tokenizer.json" of the folder. A missing or unreadable file throws
  /// std::filesystem_error, text that is not JSON nlohmann's parse error, and a document
  /// without a non-empty "model.vocab" map of ids STTError::modelNotInitialized.
  explicit MoonshineTokenizer(const std::filesystem::path& modelDir);
  /// The same from a parsed document; a top level that is not an object counts as empty.
  explicit MoonshineTokenizer(const nlohmann::json& document);

  /// Special ids and ids without a piece are skipped; runs of "<0xHH>" byte pieces become
  /// UTF-8 text (bytes of no valid sequence dropped), "▁" a space; the ends are trimmed.
  std::string decode(const std::vector<int64_t>& ids) const;

  /// When two pieces share an id, the last in key order.
  std::map<int64_t, std::string> idToToken;
  std::set<int64_t> specialTokenIds;
};

}  // namespace corvane
