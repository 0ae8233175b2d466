#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 helpers shared by the tokenizers. Invalid input is never an error here: decoding replaces
// each maximal invalid subsequence by U+FFFD, the way the platform's string decoding does.
namespace corvane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

/// Appends the scalars of `bytes` to `out`, invalid sequences replaced.
void decode(std::string_view bytes, std::vector<char32_t>& out);
std::vector<char32_t> decode(std::string_view bytes);

/// Appends the UTF-8 form of one scalar.
void append(std::string& out, char32_t scalar);
std::string encode(const char32_t* begin, const char32_t* end);

/// `bytes` with every invalid sequence replaced by U+FFFD.
std::string repaired(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8.
bool isValid(std::string_view bytes);

/// Horizontal whitespace: tab and the Unicode space separators (category Zs); line breaks are not.
bool isHorizontalWhitespace(char32_t scalar);

}  // namespace corvane::utf8
