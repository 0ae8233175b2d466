#include "MorphletCore/MorphletPath.h"

#include <gtest/gtest.h>

#include <clocale>

#include "MorphletCore/MorphletGeometry.h"

namespace morphlet {
namespace {

using C = MorphletPathCommand;

TEST(MorphletPath, SvgNumbers) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{12, "12"},     {12.3, "12.3"},  {12.345, "12.35"}, {0.125, "0.13"},
                        {-0.125, "-0.12"}, {-0.004, "0"}, {99.999, "100"},   {1.005, "1"},
                        {-0.0, "0"},     {-0.006, "-0.01"}, {0.1, "0.1"},    {-7, "-7"},
                        {1e6, "1000000"}};
  for (const Case& c : cases) EXPECT_EQ(svgNumber(c.v), c.text) << c.v;
}

TEST(MorphletPath, SvgText) {
  EXPECT_EQ(MorphletPath{}.svg(), "");
  EXPECT_EQ((MorphletPath{{C::move({0, 0}), C::horizontal(100), C::vertical(100), C::horizontal(0),
                           C::close()}}
                 .svg()),
            "M0 0H100V100H0Z");
  EXPECT_EQ((MorphletPath{{C::move({10, 20.5}), C::cubic({1, 2}, {3.333, 4}, {5, 6}), C::close()}}.svg()),
            "M10 20.5C1 2 3.33 4 5 6Z");
  EXPECT_EQ((MorphletPath{{C::move({0, 0}), C::line({10, 0}), C::close()}}.svg()), "M0 0L10 0Z");
  EXPECT_EQ(C::quadratic({1.5, 2}, {3, -4.25}).svg(), "Q1.5 2 3 -4.25");
}

TEST(MorphletPath, SvgTextIgnoresTheNumericLocale) {
  const MorphletPath p = MorphletGeometry::superellipse({50.5, 49.25, 30.125, 20, 2.3, 17});
  const std::string c = p.svg();
  if (!std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  const std::string other = p.svg();
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(other, c);
  EXPECT_EQ(c.find(','), std::string::npos);
}

TEST(MorphletPath, JsonRoundTripAndEquality) {
  const MorphletPath p{{C::move({1, 2}), C::line({3, 4}), C::horizontal(5), C::vertical(-6),
                        C::cubic({1, 1}, {2, 2}, {3, 3}), C::quadratic({4, 4}, {5, 5}), C::close()}};
  EXPECT_EQ(MorphletPath::decode(p.toJson()), p);
  EXPECT_EQ(MorphletPath{}.toJson().dump(), R"({"commands":[]})");
  EXPECT_EQ(C::close().toJson().dump(), R"({"close":{}})");
  EXPECT_EQ((MorphletPoint{0, -0.0}), (MorphletPoint{-0.0, 0}));
  Hasher a, b;
  MorphletPoint{0, -0.0}.hash(a);
  MorphletPoint{-0.0, 0}.hash(b);
  EXPECT_EQ(a.value(), b.value());
  EXPECT_NE(C::horizontal(5), C::vertical(5));
}

TEST(MorphletPath, CommandDecoding) {
  struct Case {
    const char* json;
    std::optional<MorphletPathCommand> decoded;  // none: fails
    const char* error;
  };
  const Case cases[] = {
      {R"({"move":{"to":{"x":1,"y":2}},"line":{"to":{"x":3,"y":4}}})", std::nullopt,
       "Invalid number of keys found, expected one."},
      {R"({})", std::nullopt, "Invalid number of keys found, expected one."},
      {R"({"move":{"to":{"x":1,"y":2}},"note":1})", C::move({1, 2}), ""},
      {R"({"close":{"x":1}})", C::close(), ""},
      {R"({"close":1})", std::nullopt, "expected object"},
      {R"({"cubic":{"control1":{"x":1,"y":2},"end":{"x":1,"y":2}}})", std::nullopt,
       "missing key \"cubic.control2\""},
      {R"({"horizontal":{"to":"5"}})", std::nullopt, "expected number"},
  };
  for (const Case& c : cases) {
    auto r = kestro::json::decode<MorphletPathCommand>(c.json);
    if (c.decoded) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_EQ(*r, *c.decoded) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace morphlet
