#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace corvane {

/// The error of the tokenizer-JSON constructors.
class TokenizerError : public std::exception {
 public:
  enum class Kind { invalidJSON, missingField };

  static TokenizerError invalidJSON(std::string text) {
    return TokenizerError(Kind::invalidJSON, std::move(text));
  }
  static TokenizerError missingField(std::string fieldPath) {
    return TokenizerError(Kind::missingField, std::move(fieldPath));
  }

  Kind kind() const { return kind_; }
  /// The text, or the path of the missing field.
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  TokenizerError(Kind kind, std::string detail)
      : kind_(kind),
        detail_(std::move(detail)),
        description_((kind == Kind::invalidJSON ? "Invalid JSON: " : "Missing field: ") + detail_) {
  }

  Kind kind_;
  std::string detail_;
  std::string description_;
};

/// The error of the SentencePiece model-file constructors.
class SentencePieceModelError : public std::exception {
 public:
  enum class Kind { unsupportedWireType, malformedVarint, truncatedField, missingVocabulary };

  static SentencePieceModelError unsupportedWireType(std::uint64_t wireType) {
    return SentencePieceModelError(
        Kind::unsupportedWireType, wireType,
        "Unsupported SentencePiece protobuf wire type: " + std::to_string(wireType));
  }
  static SentencePieceModelError malformedVarint() {
    return SentencePieceModelError(Kind::malformedVarint, 0,
                                   "Malformed SentencePiece protobuf varint");
  }
  static SentencePieceModelError truncatedField() {
    return SentencePieceModelError(Kind::truncatedField, 0,
                                   "Truncated SentencePiece protobuf field");
  }
  static SentencePieceModelError missingVocabulary() {
    return SentencePieceModelError(Kind::missingVocabulary, 0,
                                   "SentencePiece model did not contain any vocabulary pieces");
  }

  Kind kind() const { return kind_; }
  /// The offending wire type for unsupportedWireType, else 0.
  std::uint64_t wireType() const { return wireType_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  SentencePieceModelError(Kind kind, std::uint64_t wireType, std::string description)
      : kind_(kind), wireType_(wireType), description_(std::move(description)) {}

  Kind kind_;
  std::uint64_t wireType_;
  std::string description_;
};

}  // namespace corvane
