#include "MorphletUI/MorphletPaletteTransition.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morphlet {
namespace {

TEST(MorphletPaletteTransition, PaletteOverTime) {
  const MorphletPalette black{"#000000", "#000000", "#000000"}, white{"#ffffff", "#ffffff", "#ffffff"};
  struct Case {
    double duration, t;
    const char* colour;
  };
  // 0.4 s eases in and out: exactly 0.5 at halfway (127.5 rounds up). 0.3 s uses the pose curve,
  // e ≈ 0.5534 at halfway, 141.1 → 0x8d.
  const Case cases[] = {{0.4, 0, "#000000"},   {0.4, -1, "#000000"}, {0.4, 0.2, "#808080"},
                        {0.4, 0.4, "#ffffff"}, {0.4, 99, "#ffffff"}, {0.3, 0.15, "#8d8d8d"},
                        {0, 0, "#ffffff"},     {-1, -5, "#ffffff"},  {std::nan(""), 0, "#ffffff"}};
  for (const Case& c : cases) {
    const MorphletPaletteTransition tr{black, white, 0, c.duration};
    EXPECT_EQ(tr.palette(c.t).head, c.colour) << c.duration << " at " << c.t;
    EXPECT_EQ(tr.palette(c.t).background, c.colour);
  }
}

TEST(MorphletPaletteTransition, HexTexts) {
  EXPECT_EQ(mixHex("#102030", "#203040", 0.5), "#182838");
  EXPECT_EQ(mixHex("#ABCDEF", "#ABCDEF", 0.3), "#abcdef");
  EXPECT_EQ(mixHex("102030", "#203040", 2), "#203040");
  EXPECT_EQ(mixHex("#102030", "#203040", -1), "#102030");
  // Unreadable texts switch at the middle, unchanged.
  EXPECT_EQ(mixHex("#12345", "#203040", 0.4999), "#12345");
  EXPECT_EQ(mixHex("#12345", "#203040", 0.5), "#203040");
  EXPECT_EQ(mixHex("#102030", "#20304g", 0.49), "#102030");

  EXPECT_EQ(hexChannels("#0a0B0c"), (MorphletChannels{10, 11, 12}));
  EXPECT_EQ(hexChannels("0a0b0c"), (MorphletChannels{10, 11, 12}));
  for (const char* bad : {"", "#", "#abc", "#abcdefa", "##abcdef", "#abcdeg", "#+bcdef"})
    EXPECT_EQ(hexChannels(bad), std::nullopt) << bad;

  using kestro::ui::Color;
  EXPECT_EQ(colorFromHex("#ff8000"), Color::rgb8(255, 128, 0));
  EXPECT_EQ(colorFromHex("ff8000"), colorFromHex("#ff8000"));
  EXPECT_EQ(colorFromHex("#1ff8000"), colorFromHex("#ff8000")) << "no length check";
  for (const char* black : {"", "#", "#xyz", "#11112222333344445555"})
    EXPECT_EQ(colorFromHex(black), Color::black()) << black;
}

TEST(MorphletPointerInteraction, GazeTargetsAndEquality) {
  struct Case {
    MorphletPoint p;
    double w, h;
    MorphletPoint target;
  };
  const Case cases[] = {{{0, 0}, 20, 20, {-1.2, -1.2}},  {{10, 10}, 20, 20, {0, 0}},
                        {{30, 5}, 20, 20, {1.2, -0.6}},  {{20, 20}, 20, 20, {1.2, 1.2}},
                        {{5, 5}, 0, 20, {0, 0}},         {{5, 5}, 20, 0, {0, 0}}};
  for (const Case& c : cases) {
    const MorphletPoint t = gazeTarget(c.p, c.w, c.h, 1.2);
    EXPECT_NEAR(t.x, c.target.x, 1e-12);
    EXPECT_NEAR(t.y, c.target.y, 1e-12);
  }
  const MorphletGaze g{{1, 2}, {0, 0}, {0, 0}, 5, 1.2, 120, 14};
  MorphletGaze other = g;
  other.damping = 15;
  EXPECT_NE((MorphletPointerInteraction{true, true, g}), (MorphletPointerInteraction{true, true, other}));
  EXPECT_EQ((MorphletPointerInteraction{true, true, g}), (MorphletPointerInteraction{true, true, g}));
  EXPECT_NE((MorphletPointerInteraction{true, true, g}), (MorphletPointerInteraction{true, true, std::nullopt}));
}

}  // namespace
}  // namespace morphlet
