#include "CorvaneTTS/Misaki/ExactDecimal.h"

#include <charconv>
#include <limits>

namespace corvane {

std::optional<ExactDecimal> ExactDecimal::parse(std::string_view s) {
  ExactDecimal d;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  std::string whole, fraction;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole.push_back(s[i++]);
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') fraction.push_back(s[i++]);
  }
  if (i != s.size() || (whole.empty() && fraction.empty())) return std::nullopt;
  const std::size_t nz = whole.find_first_not_of('0');
  d.integerDigits = nz == std::string::npos ? "0" : whole.substr(nz);
  const std::size_t last = fraction.find_last_not_of('0');
  d.fractionDigits = last == std::string::npos ? "" : fraction.substr(0, last + 1);
  if (d.isZero()) d.negative = false;
  return d;
}

ExactDecimal ExactDecimal::fromInteger(std::int64_t value) {
  ExactDecimal d;
  d.negative = value < 0;
  const std::uint64_t magnitude =
      value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  d.integerDigits = std::to_string(magnitude);
  return d;
}

std::optional<std::int64_t> ExactDecimal::integerPart() const {
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(integerDigits.data(), integerDigits.data() + integerDigits.size(),
                                   magnitude);
  if (ec != std::errc()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

std::string ExactDecimal::text() const {
  std::string out = negative ? "-" : "";
  out += integerDigits;
  if (hasFraction()) out += "." + fractionDigits;
  return out;
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace corvane
