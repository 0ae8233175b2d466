#pragma once

// Character-level helpers for the English phonemizer; a character is a user-perceived
// character (an extended grapheme cluster).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::misaki {

std::vector<std::string_view> characters(std::string_view s);
std::size_t characterCount(std::string_view s);
/// The text without its first character, or "" for an empty text.
std::string_view dropFirstCharacter(std::string_view s);
bool isLowercase(std::string_view s);   // equals its lower-case form
bool isUppercase(std::string_view s);   // equals its upper-case form
bool isNumberCharacter(std::string_view c);
/// Every character is a letter (true for an empty text).
bool allLetters(std::string_view s);
std::string replacingAll(std::string_view s, std::string_view find, std::string_view with);
bool contains(std::string_view s, std::string_view part);
/// The bytes of a file, or none when it cannot be read.
std::optional<std::string> readFileBytes(const std::filesystem::path& path);

}  // namespace corvane::misaki
