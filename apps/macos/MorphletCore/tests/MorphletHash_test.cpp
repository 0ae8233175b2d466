#include "MorphletCore/MorphletHash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morphlet {
namespace {

TEST(MorphletHash, SeedStatesOfKnownSeeds) {
  struct Case {
    const char* seed;
    bool normalize;
    std::uint32_t state;
  };
  const Case cases[] = {
      {"", true, 0x6a09e667u},
      {"", false, 0x6a09e667u},
      {"tutor", true, 0xbd46e119u},
      {"  Tutor\n", true, 0xbd46e119u},
      {"\u00e9", true, 0x94712a13u},
      {"e\u0301", true, 0x94712a13u},
      {"\U0001F600", true, 0x7f1539ccu},
  };
  for (const Case& c : cases) EXPECT_EQ(MorphletHash::seedState(c.seed, c.normalize), c.state) << c.seed;
  EXPECT_NE(MorphletHash::seedState("  Tutor\n", false), 0xbd46e119u);
  EXPECT_NE(MorphletHash::seedState("e\u0301", false), 0x94712a13u);
  EXPECT_EQ(MorphletHash::normalize("\u3000Zo\u00cb\t"), "zo\u00eb");
}

TEST(MorphletHash, UnitsStayBelowOne) {
  const auto tutor = MorphletHash::seedState("tutor", true);
  EXPECT_NEAR(MorphletHash::stream(tutor, "shape"), 0.010329, 1e-6);
  EXPECT_NEAR(MorphletHash::stream(tutor, "tone"), 0.023581, 1e-6);
  for (std::uint32_t s = 0; s < 2000; ++s) {
    const double u = MorphletHash::stream(s * 2654435761u, "k" + std::to_string(s));
    ASSERT_GE(u, 0);
    ASSERT_LE(u, 1 - 0x1p-32);
  }
}

TEST(MorphletTraits, OverridesClampToUnits) {
  const MorphletTraits plain("tutor", true);
  const double drawn = plain.value("k");
  struct Case {
    MorphletTraitOverride o;
    double expected;
  };
  const Case cases[] = {
      {MorphletTraitOverride::value(0.25), 0.25},
      {MorphletTraitOverride::value(1.0), 0.999999},
      {MorphletTraitOverride::value(7), 0.999999},
      {MorphletTraitOverride::value(0), 0},
      {MorphletTraitOverride::value(-2), 0},
      {MorphletTraitOverride::value(std::nan("")), 0},
      {MorphletTraitOverride::choices({}), drawn},
      {MorphletTraitOverride::choices({2, -1}), drawn < 0.5 ? 0.999999 : 0},
  };
  for (const Case& c : cases) {
    const MorphletTraits t(plain.state, {{"k", c.o}});
    EXPECT_EQ(t.value("k"), c.expected);
    EXPECT_EQ(t.value("other"), plain.value("other")) << "other keys keep their units";
  }
}

TEST(MorphletTraits, ChoicesPickWithTheDrawnUnit) {
  // Find a key whose drawn unit is in [2/3, 1), where a list of three picks its last element.
  const MorphletTraits plain("tutor", true);
  std::string key;
  for (int i = 0; key.empty(); ++i)
    if (double u = plain.value("k" + std::to_string(i)); u >= 2.0 / 3) key = "k" + std::to_string(i);
  const MorphletTraits t(plain.state, {{key, MorphletTraitOverride::choices({0.1, 0.5, 0.9})}});
  EXPECT_EQ(t.value(key), 0.9);
}

TEST(MorphletTraits, DerivedDrawsAndTheirLimits) {
  auto with = [](double v) {
    return MorphletTraits(1u, {{"k", MorphletTraitOverride::value(v)}});
  };
  EXPECT_EQ(with(0.999999).integer("k", 6, 8), 8);
  EXPECT_EQ(with(0).integer("k", 6, 8), 6);
  EXPECT_EQ(with(0.5).number("k", 0.24, 0.40), 0.24 + (0.40 - 0.24) * 0.5);
  EXPECT_EQ(with(0.75).jitter("k", 2), 1);
  EXPECT_FALSE(with(0).boolean("k", 0));
  EXPECT_TRUE(with(0.999999).boolean("k", 1));
  EXPECT_EQ(with(0.999999).pick("k", std::vector<int>{1, 2, 3}), 3);
  EXPECT_EQ(with(0.5).pick("k", std::vector<int>{1, 2, 3}), 2);
  const auto big = std::numeric_limits<std::int64_t>::max();
  EXPECT_THROW(with(0.5).pick("k", std::vector<int>{}), std::invalid_argument);
  EXPECT_THROW(with(0.5).integer("k", 3, 2), std::invalid_argument);
  EXPECT_THROW(with(0.5).integer("k", -big, big), std::invalid_argument);
  EXPECT_THROW(with(0.5).integer("k", 0, big), std::invalid_argument);
  EXPECT_EQ(with(0.5).integer("k", 1, big), 1 + (std::int64_t(1) << 62));
  EXPECT_LE(with(0.999999).integer("k", 1, big), big);
}

}  // namespace
}  // namespace morphlet
