#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane {

/// A forward reader over protocol-buffers wire data, in place. Every read is bounds-checked
/// against the remaining bytes before anything is taken, so a truncated or hostile file ends in a
/// SentencePieceModelError, never in an overread or an allocation sized by the file.
class SentencePieceProtobufReader {
 public:
  explicit SentencePieceProtobufReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool atEnd() const { return position_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - position_; }

  /// At most ten bytes; bits past bit 63 are dropped. Throws malformedVarint.
  std::uint64_t readVarint();
  /// A length-prefixed value; the returned view points into the reader's data.
  /// Throws truncatedField when the length exceeds what remains.
  std::span<const std::uint8_t> readLengthDelimited();
  /// Four bytes, little-endian. Throws truncatedField.
  std::uint32_t readFixed32();
  /// Skips one field value of the given wire type; wire types 3, 4, 6 and 7 (groups and
  /// undefined) throw unsupportedWireType.
  void skip(std::uint64_t wireType);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

}  // namespace corvane
