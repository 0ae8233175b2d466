#pragma once

// The avatar's facial expressions, by their raw names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morphlet {

enum class MorphletExpression {
  idle,
  happy,
  sad,
  mad,
  surprised,
  wink,
  sleepy,
  smug,
  unsure,
  scared,
  love,
  shy,
  sick,
  thinking,
};

// Every case, in order.
const std::vector<MorphletExpression>& allExpressions();
std::string_view rawValue(MorphletExpression e);
// The expression with exactly this raw name (letter case counts), else nothing.
std::optional<MorphletExpression> expressionFromRaw(std::string_view raw);

}  // namespace morphlet
