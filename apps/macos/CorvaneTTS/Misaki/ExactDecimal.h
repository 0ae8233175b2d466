#pragma once

// A decimal number kept as its digits, so that "3.14" stays exactly 3.14. Parsing knows no
// locale: an optional sign, digits, and an optional point with more digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct ExactDecimal {
  bool negative = false;
  std::string integerDigits = "0";  // no leading zeros
  std::string fractionDigits;       // no trailing zeros

  /// "12", "-1.25", "+.5", "7." parse; anything else (an exponent, a second point, a
  /// thousands comma, no digit at all) gives none.
  static std::optional<ExactDecimal> parse(std::string_view text);
  static ExactDecimal fromInteger(std::int64_t value);

  /// The value truncated toward zero, or none when it does not fit in 64 signed bits.
  std::optional<std::int64_t> integerPart() const;
  bool hasFraction() const { return !fractionDigits.empty(); }
  bool isZero() const { return integerDigits == "0" && fractionDigits.empty(); }
  /// Plain notation without exponent or trailing zeros: "-1.25", "0.5", "7".
  std::string text() const;
};

/// Parses a whole string as a signed 64-bit integer (optional "+" or "-"); none otherwise.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace corvane
