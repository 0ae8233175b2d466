#pragma once

// The model-type texts by which the recogniser loader picks a family.

#include <optional>
#include <string>

namespace corvane {

/// Trimmed of Unicode white space and lower-cased; absent for an absent or blank input. Nothing
/// else changes, so "Qwen3-ASR" gives "qwen3-asr".
std::optional<std::string> normalizeModelType(const std::optional<std::string>& modelType);

/// The family an identifier or folder path names, by ordered substring rules over its
/// lower-cased text; absent when no rule holds (and for forced aligners).
std::optional<std::string> inferModelType(const std::string& modelRepo);

/// Text trimmed of Unicode white space and line ends at both ends.
std::string trimmedText(const std::string& text);

/// Full Unicode lower-casing of UTF-8 text.
std::string unicodeLowercase(const std::string& text);

}  // namespace corvane
