#pragma once

// Path rules the audio-tokenizer loaders share.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::tokenizerpaths {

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

}  // namespace corvane::tokenizerpaths
