#pragma once

// English number words for the lexicon: cardinals ("one thousand, two hundred and thirty-four"),
// decimals, ordinals and years. Values beyond 64 signed bits are read digit by digit.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneTTS/Misaki/ExactDecimal.h"

namespace corvane {

class EnglishNum2Word {
 public:
  EnglishNum2Word();

  std::string cardinalWords(std::int64_t n) const;
  std::string decimalWords(const ExactDecimal& v) const;
  std::string ordinalWords(const ExactDecimal& v) const;
  std::string yearWords(const ExactDecimal& v, const std::optional<std::string>& suffix = std::nullopt) const;

  std::string negWord;
  std::string pointWord;
  std::vector<std::string> excludeTitle;
  std::vector<std::pair<std::int64_t, std::string>> midNumWords;
  std::vector<std::string> lowNumWords;
  std::map<std::string, std::string> ords;
  std::map<std::int64_t, std::string> cards;

 private:
  std::string magnitudeWords(std::uint64_t n) const;
  std::string digitWords(const std::string& digits) const;
  std::string ordinalOf(const std::string& cardinal) const;
};

}  // namespace corvane
