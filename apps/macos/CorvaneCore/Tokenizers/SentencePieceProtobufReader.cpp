#include "CorvaneCore/Tokenizers/SentencePieceProtobufReader.h"

#include "CorvaneCore/Tokenizers/SentencePieceErrors.h"

namespace corvane {

std::uint64_t SentencePieceProtobufReader::readVarint() {
  std::uint64_t result = 0;
  unsigned shift = 0;
  while (true) {
    if (position_ >= data_.size() || shift > 63) throw SentencePieceModelError::malformedVarint();
    std::uint8_t byte = data_[position_++];
    result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if (!(byte & 0x80)) return result;
  }
}

std::span<const std::uint8_t> SentencePieceProtobufReader::readLengthDelimited() {
  std::uint64_t length = readVarint();
  if (length > 0 && remaining() < length) throw SentencePieceModelError::truncatedField();
  auto value = data_.subspan(position_, static_cast<std::size_t>(length));
  position_ += static_cast<std::size_t>(length);
  return value;
}

std::uint32_t SentencePieceProtobufReader::readFixed32() {
  if (remaining() < 4) throw SentencePieceModelError::truncatedField();
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(data_[position_ + i]) << (8 * i);
  position_ += 4;
  return value;
}

void SentencePieceProtobufReader::skip(std::uint64_t wireType) {
  switch (wireType) {
    case 0:
      readVarint();
      return;
    case 1:
      if (remaining() < 8) throw SentencePieceModelError::truncatedField();
      position_ += 8;
      return;
    case 2:
      readLengthDelimited();
      return;
    case 5:
      readFixed32();
      return;
    default:
      throw SentencePieceModelError::unsupportedWireType(wireType);
  }
}

}  // namespace corvane
