#include "MorphletCore/MorphletExpression.h"

#include <array>

namespace morphlet {
namespace {

constexpr std::array<std::string_view, 14> kNames = {
    "idle", "happy",  "sad",    "mad",  "surprised", "wink", "sleepy",
    "smug", "unsure", "scared", "love", "shy",       "sick", "thinking"};

}  // namespace

const std::vector<MorphletExpression>& allExpressions() {
  static const std::vector<MorphletExpression> all = [] {
    std::vector<MorphletExpression> v;
    for (size_t i = 0; i < kNames.size(); ++i) v.push_back(MorphletExpression(i));
    return v;
  }();
  return all;
}

std::string_view rawValue(MorphletExpression e) {
  return kNames.at(size_t(e));
}

std::optional<MorphletExpression> expressionFromRaw(std::string_view raw) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == raw) return MorphletExpression(i);
  return std::nullopt;
}

}  // namespace morphlet
