#pragma once

// Path, name and type rules the audio-tokenizer loaders share.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Tensor/Dtype.h"

namespace corvane::tokenizersupport {

/// `text` with a leading "~" (alone or before "/") replaced by $HOME; unchanged otherwise.
inline std::filesystem::path expandTilde(const std::string& text) {
  if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return text;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return text;
  return std::string(home) + text.substr(1);
}

/// True when `text` splits at its first "/" into two non-empty parts, as a Hub repository id.
inline bool isRepositoryId(const std::string& text) {
  const size_t slash = text.find('/');
  return slash != std::string::npos && slash > 0 && slash + 1 < text.size();
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

inline bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

/// The pieces of a dotted name, empty pieces left out.
inline std::vector<std::string> dotPieces(const std::string& name) {
  std::vector<std::string> pieces;
  std::stringstream in(name);
  for (std::string piece; std::getline(in, piece, '.');) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

/// Signed or unsigned integers of 8 to 64 bits (not bool).
inline bool isIntegerType(tensor::Dtype t) {
  using tensor::Dtype;
  switch (t) {
    case Dtype::Int8: case Dtype::Int16: case Dtype::Int32: case Dtype::Int64:
    case Dtype::UInt8: case Dtype::UInt16: case Dtype::UInt32: case Dtype::UInt64:
      return true;
    default:
      return false;
  }
}

}  // namespace corvane::tokenizersupport
