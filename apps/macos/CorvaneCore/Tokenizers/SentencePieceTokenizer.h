#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Tokenizers/SentencePieceErrors.h"
#include "CorvaneCore/Tokenizers/SentencePieceTrie.h"

namespace corvane {

/// The kind of a vocabulary piece; the values are the model file's numbers.
enum class SentencePiecePieceType : int {
  normal = 1,
  unknown = 2,
  control = 3,
  userDefined = 4,
  unused = 5,
  byte = 6,
};

/// The segmentation algorithm; the values are the model file's numbers.
enum class SentencePieceModelType : int { unigram = 1, bpe = 2 };

/// One vocabulary piece. U+2581 in `token` marks the start of a word.
struct SentencePieceToken {
  std::string token;
  float score = 0;  // log-probability (unigram) or merge priority (BPE)
  SentencePiecePieceType type = SentencePiecePieceType::normal;

  bool operator==(const SentencePieceToken&) const = default;
};

/// Text to token identifiers and back for SentencePiece vocabularies (unigram or BPE), built from
/// a SentencePiece model file or a tokenizer JSON document. The identifier of a piece is its index
/// in `vocab()`.
///
/// Encoding builds two lookup tables on first use, so one tokenizer must not encode on two threads
/// at once; decoding and the lookups only read.
class SentencePieceTokenizer {
 public:
  /// From a parsed tokenizer JSON document. Throws TokenizerError.
  static SentencePieceTokenizer fromTokenizerJSON(const nlohmann::json& object);
  /// From the bytes of a tokenizer JSON document; the JSON parser's own error passes through.
  static SentencePieceTokenizer fromTokenizerJSONData(std::string_view data);
  /// From the bytes of a SentencePiece model file. Throws SentencePieceModelError.
  static SentencePieceTokenizer fromSentencePieceModelData(std::span<const std::uint8_t> data);
  /// Reads the whole file; a read failure throws std::system_error.
  static SentencePieceTokenizer fromTokenizerJSONURL(const std::filesystem::path& path);
  static SentencePieceTokenizer fromSentencePieceModelURL(const std::filesystem::path& path);

  int vocabularySize() const { return static_cast<int>(vocab_.size()); }
  const std::vector<SentencePieceToken>& vocab() const { return vocab_; }
  int unknownTokenId() const { return unknownTokenId_; }
  float unknownTokenScore() const { return unknownTokenScore_; }
  SentencePieceModelType modelType() const { return modelType_; }

  /// The identifier of the piece whose text has exactly these bytes (the later one of equal
  /// texts), or nothing.
  std::optional<int> tokenID(std::string_view text) const;
  /// The piece text of an identifier in range, or nothing.
  std::optional<std::string> token(int id) const;

  /// Segments `text` (invalid UTF-8 read as U+FFFD) with the model's algorithm; text no piece
  /// covers becomes byte pieces, or the unknown identifier once per byte. No begin/end markers.
  std::vector<int> encodeWithByteFallback(std::string_view text);
  /// Joins the pieces' texts (byte pieces as UTF-8), skipping control, unused and out-of-range
  /// identifiers, word markers as spaces, horizontal whitespace trimmed at both ends.
  std::string decode(std::span<const int> ids) const;

 private:
  struct BytesHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  SentencePieceTokenizer(std::vector<SentencePieceToken> vocab, int unknownTokenId,
                         SentencePieceModelType modelType);

  std::vector<int> encodeUnigram(const std::vector<char32_t>& scalars);
  std::vector<int> encodeBPE(const std::vector<char32_t>& scalars);
  void appendBytes(std::string_view bytes, std::vector<int>& out);
  const std::array<int, 256>& byteMap();

  std::vector<SentencePieceToken> vocab_;
  int unknownTokenId_ = 0;
  float unknownTokenScore_ = 0;
  SentencePieceModelType modelType_ = SentencePieceModelType::unigram;
  std::unordered_map<std::string, int, BytesHash, std::equal_to<>> tokensToIds_;
  Trie trie_;
  // Built on first use: the byte-piece identifier of each byte value (-1 when none), and the
  // user-defined piece texts in scalars, longest first.
  std::optional<std::array<int, 256>> byteMap_;
  struct AtomicPieces {
    std::vector<std::vector<char32_t>> texts;  // non-empty texts only: an empty one matches nothing
    std::unordered_map<char32_t, std::vector<int>> byFirstScalar;  // indexes into texts, in order
  };
  const AtomicPieces& bpeAtomicPieces();
  std::optional<AtomicPieces> bpeAtomicPieces_;
};

}  // namespace corvane
