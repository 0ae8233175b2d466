#include "Platform/Foundation/Http.h"

namespace kestro {

LineSplitter::LineSplitter(Endings endings, std::size_t maxLineBytes)
    : endings_(endings), maxLineBytes_(maxLineBytes) {}

Result<void> LineSplitter::push(std::string_view bytes,
                                const std::function<void(std::string_view)>& line) {
  bool overflowed = false;
  for (std::size_t i = 0; i < bytes.size();) {
    // A CR at the end of the previous chunk and an LF at the start of this one are one ending.
    if (afterCarriageReturn_) {
      afterCarriageReturn_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    std::size_t end = i;
    while (end < bytes.size() && bytes[end] != '\n' &&
           !(endings_ == Endings::any && bytes[end] == '\r'))
      ++end;
    const std::string_view piece = bytes.substr(i, end - i);
    if (!overflowing_) {
      if (partial_.size() + piece.size() > maxLineBytes_) {
        overflowing_ = true;
        overflowed = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (end == bytes.size()) break;
    if (bytes[end] == '\r') afterCarriageReturn_ = true;
    if (!overflowing_) line(partial_);
    partial_.clear();
    overflowing_ = false;
    i = end + 1;
  }
  if (overflowed)
    return Error("line longer than " + std::to_string(maxLineBytes_) + " bytes dropped");
  return {};
}

std::optional<std::string> LineSplitter::finish() {
  std::optional<std::string> rest;
  if (!partial_.empty() && !overflowing_) rest = std::move(partial_);
  partial_.clear();
  overflowing_ = false;
  afterCarriageReturn_ = false;
  return rest;
}

}  // namespace kestro
