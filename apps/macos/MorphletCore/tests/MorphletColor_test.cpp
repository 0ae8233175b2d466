#include "MorphletCore/MorphletColor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "MorphletCore/MorphletExpression.h"
#include "MorphletCore/MorphletHash.h"

namespace morphlet {
namespace {

using Colors = MorphletColor;

TEST(MorphletColor, HexConversions) {
  EXPECT_EQ(Colors::toHex({1, 0, 0}), "#ffffff");
  EXPECT_EQ(Colors::toHex({0, 0, 0}), "#000000");
  EXPECT_NEAR(Colors::fromHex("#ffffff").l, 1, 1e-6);
  EXPECT_NEAR(Colors::fromHex("#ffffff").c, 0, 1e-6);
  EXPECT_NEAR(Colors::fromHex("#000000").l, 0, 1e-12);
  const MorphletOKLCH orange = Colors::fromHex("#ff8800");
  EXPECT_GT(orange.c, 0.1);
  struct Case {
    const char* text;
    const char* sameAs;
  };
  const Case cases[] = {{"ff8800", "#ff8800"}, {"+ff8800", "#ff8800"}, {"##ff8800", "#000000"},
                        {"xyz", "#000000"},    {"", "#000000"},        {"-ff", "#000000"},
                        {"1ffffffff", "#000000"}, {"#abc", "#000abc"}, {"#FF8800", "#ff8800"}};
  for (const Case& c : cases) EXPECT_EQ(Colors::fromHex(c.text), Colors::fromHex(c.sameAs)) << c.text;
  // Out of gamut: lightness and hue stay, chroma shrinks.
  const std::string hex = Colors::toHex({0.7, 0.4, 150});
  const MorphletOKLCH back = Colors::fromHex(hex);
  EXPECT_NEAR(back.l, 0.7, 0.01);
  EXPECT_NEAR(back.h, 150, 2);
  EXPECT_LT(back.c, 0.4);
}

TEST(MorphletColor, ContrastAndItsSearch) {
  const MorphletOKLCH a{0.6, 0.1, 40}, b{0.2, 0.05, 200};
  EXPECT_EQ(Colors::contrast(a, a), 1);
  EXPECT_EQ(Colors::contrast(a, b), Colors::contrast(b, a));
  // White against black is the WCAG maximum.
  EXPECT_NEAR(Colors::contrast({1, 0, 0}, {0, 0, 0}), 21, 1e-6);
  const MorphletOKLCH met = Colors::ensureContrast(a, b, 1.2);
  EXPECT_EQ(met, a) << "already enough: unchanged";
  const MorphletOKLCH lifted = Colors::ensureContrast(a, b, 7);
  EXPECT_GE(Colors::contrast(lifted, b), 7);
  EXPECT_EQ(lifted.c, a.c);
  EXPECT_EQ(lifted.h, a.h);
  EXPECT_GT(lifted.l, a.l) << "lightened away from the darker background";
  const MorphletOKLCH unreachable = Colors::ensureContrast(a, b, 30);
  EXPECT_EQ(unreachable, (MorphletOKLCH{1, 0, 40}));
  EXPECT_EQ(Colors::ensureContrast(a, {0.9, 0, 0}, 30), (MorphletOKLCH{0, 0, 40}));
}

TEST(MorphletColor, RampBandsAndEyes) {
  // Tone 0.36 is not below the second edge, so it takes the third band.
  const auto r = Colors::ramp(100, false, 0.36);
  EXPECT_EQ(r.head, (MorphletOKLCH{0.73, 0.135, 100}));
  EXPECT_EQ(r.eye, (MorphletOKLCH{0.17, 0.02, 100}));
  EXPECT_EQ(r.background, (MorphletOKLCH{0.965, 0.01, 100}));
  // The dark last band gets the light eye, whatever the contrast.
  EXPECT_EQ(Colors::ramp(100, false, 0.95).eye, (MorphletOKLCH{0.97, 0.012, 100}));
  EXPECT_EQ(Colors::ramp(100, false, 1.5).head, (MorphletOKLCH{0.86, 0.085, 100}));
  const auto mascot = Colors::palette(232, true, MorphletHash::stream(MorphletHash::seedState("tutor", true), "tone"));
  EXPECT_EQ(mascot, (MorphletPalette{"#edf5f9", "#98dbff", "#061117"}));
  EXPECT_EQ(Colors::ramp(400, true, 0.5), Colors::ramp(400, true, 0.5));
  EXPECT_EQ(Colors::ramp(400, false, 0.5).head.h, 400) << "hues are not wrapped";
  EXPECT_NEAR(std::cos(Colors::ramp(400, true, 0.5).head.h * M_PI / 180), std::cos(40 * M_PI / 180), 1e-12);
}

TEST(MorphletColor, MixingAndTints) {
  const MorphletOKLCH a{0.5, 0.1, 270}, b{0.8, 0.05, 30};
  const MorphletOKLCH m0 = Colors::mix(a, b, 0);
  EXPECT_EQ(m0.l, 0.5);
  EXPECT_NEAR(m0.c, 0.1, 1e-15);
  EXPECT_NEAR(m0.h, -90, 1e-9) << "hue comes back in (-180, 180]";
  EXPECT_EQ(Colors::mixHex("#102030", "#102030", 0.7), "#102030");
  // The tinted eye keeps the floor along the whole blend from the untinted pair.
  for (const auto& [name, tint] : Colors::tints()) {
    const auto [head, eye] = Colors::tinted("#98dbff", "#061117", tint);
    for (int j = 0; j <= 10; ++j) {
      const auto e = Colors::fromHex(Colors::mixHex("#061117", eye, j / 10.0));
      const auto h = Colors::fromHex(Colors::mixHex("#98dbff", head, j / 10.0));
      EXPECT_GE(Colors::contrast(e, h), Colors::tintFloor) << name << " at " << j;
    }
  }
  EXPECT_EQ(Colors::tints().size(), 4u);
  EXPECT_EQ(Colors::tints()[3].first, "bile");
  EXPECT_EQ(&Colors::HOT, &Colors::hot);
}

}  // namespace
}  // namespace morphlet
