#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane {

/// A "tekken.json" that does not decode: missing required keys, values of the wrong type, or
/// counts this tokenizer cannot represent.
class TekkenFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The "pattern" of a "tekken.json" does not compile.
class TekkenPatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A model folder without "tekken.json": domain "TekkenTokenizer", code 1.
class TekkenTokenizerError : public std::runtime_error {
 public:
  explicit TekkenTokenizerError(const std::string& description) : std::runtime_error(description) {}
  std::string domain() const { return "TekkenTokenizer"; }
  int code() const { return 1; }
};

/// The parts of a "tekken.json" the tokenizer reads; other keys are ignored and null counts as
/// absent for the optional ones.
struct TekkenFile {
  struct VocabEntry {
    std::string tokenBytes;  // "token_bytes", standard base64
  };
  struct SpecialToken {
    std::optional<std::int64_t> rank;
  };
  struct Config {
    std::optional<std::int64_t> defaultNumSpecialTokens;
    std::optional<std::int64_t> defaultVocabSize;
    std::optional<std::string> pattern;  // ICU syntax
  };

  std::vector<VocabEntry> vocab;  // position = rank
  std::optional<Config> config;
  std::optional<std::vector<SpecialToken>> specialTokens;

  /// Throws nlohmann::json::parse_error for malformed JSON and TekkenFileError for a document of
  /// the wrong shape.
  static TekkenFile decode(std::string_view json);
};

/// Byte-level BPE over a "tekken.json" vocabulary: text is pre-split by the file's regular
/// expression, each chunk's bytes merged by rank, and every text identifier shifted past the
/// `nSpecial` special identifiers. Special tokens are never produced from text.
///
/// Encoding and decoding fill caches, so one tokenizer is used by one thread at a time.
class TekkenTokenizer {
 public:
  /// Reads and decodes the file; the read error (std::system_error), the JSON errors of
  /// TekkenFile::decode and TekkenPatternError pass through.
  static TekkenTokenizer fromTekkenURL(const std::filesystem::path& path);
  /// "tekken.json" in the folder, else TekkenTokenizerError.
  static TekkenTokenizer fromModelDirectory(const std::filesystem::path& directory);

  TekkenTokenizer(TekkenTokenizer&&) noexcept;
  TekkenTokenizer& operator=(TekkenTokenizer&&) noexcept;
  ~TekkenTokenizer();

  int nSpecial() const { return nSpecial_; }

  /// Identifiers of the text (invalid UTF-8 read as U+FFFD); text between pattern matches is
  /// not encoded. A byte that no usable vocabulary entry spells contributes nothing.
  std::vector<int> encode(std::string_view text);
  /// The identifiers' bytes as UTF-8 (invalid sequences as U+FFFD); special, negative and
  /// out-of-range identifiers contribute nothing.
  std::string decode(std::span<const int> tokenIds);
  /// The raw bytes of one identifier; empty for special and out-of-range identifiers.
  std::vector<std::uint8_t> tokenBytes(int id);

  /// The pre-split of encoding: the texts of the pattern's matches, left to right, or the whole
  /// text when the file has no pattern.
  std::vector<std::string> chunks(std::string_view text) const;

 private:
  struct Pattern;
  struct BytesHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  TekkenTokenizer() = default;
  const std::string& bytesOf(int id);
  void buildEncodingRanks();
  void encodeChunk(std::string_view chunk, std::vector<int>& out) const;

  std::vector<TekkenFile::VocabEntry> vocab_;
  int nSpecial_ = 1000;
  std::unordered_set<std::int64_t> specialIds_;
  std::unique_ptr<Pattern> pattern_;
  int encodingVocabSize_ = 0;
  // Built on first encoding: decoded bytes of each usable entry to its rank.
  std::optional<std::unordered_map<std::string, int, BytesHash, std::equal_to<>>> encodingRanks_;
  std::unordered_map<int, std::string> bytesCache_;
};

}  // namespace corvane
