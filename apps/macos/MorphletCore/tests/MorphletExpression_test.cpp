#include <gtest/gtest.h>

#include "MorphletCore/MorphletExpression.h"

namespace morphlet {
namespace {

TEST(MorphletExpression, RawNamesRoundTripAndLetterCaseCounts) {
  ASSERT_EQ(allExpressions().size(), 14u);
  EXPECT_EQ(allExpressions().front(), MorphletExpression::idle);
  EXPECT_EQ(allExpressions().back(), MorphletExpression::thinking);
  for (auto e : allExpressions()) EXPECT_EQ(expressionFromRaw(rawValue(e)), e);
  EXPECT_EQ(expressionFromRaw("thinking"), MorphletExpression::thinking);
  EXPECT_EQ(expressionFromRaw("Thinking"), std::nullopt);
  EXPECT_EQ(expressionFromRaw(""), std::nullopt);
}

}  // namespace
}  // namespace morphlet
