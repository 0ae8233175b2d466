#include <gtest/gtest.h>

#include "Kestro/Shell/NotchShape.h"

namespace kestro {
namespace {

using ui::Path;
using ui::Point;
using ui::Rect;

std::vector<Point> endPoints(const Path& p) {
  std::vector<Point> out;
  for (const auto& e : p.elements()) {
    switch (e.verb) {
      case Path::Verb::Move:
      case Path::Verb::Line:
        out.push_back(e.p[0]);
        break;
      case Path::Verb::Quad:
        out.push_back(e.p[1]);
        break;
      case Path::Verb::Cubic:
        out.push_back(e.p[2]);
        break;
      case Path::Verb::Close:
        break;
    }
  }
  return out;
}

bool isClosed(const Path& p) {
  return !p.elements().empty() && p.elements().back().verb == Path::Verb::Close;
}

TEST(NotchShape, NotchFormHangsFromTheTopWithFlaresAndRoundedBottom) {
  NotchShape s{14, 22, true, false};
  Path p = s.path(Rect{0, 0, 528, 384});
  // Top-left flare into the body at x 14, bottom corners of radius 22, right flare back to the top.
  std::vector<Point> expected = {{0, 0},     {14, 14},   {14, 362}, {36, 384},
                                 {492, 384}, {514, 362}, {514, 14}, {528, 0}};
  EXPECT_EQ(endPoints(p), expected);
  EXPECT_TRUE(isClosed(p));
  EXPECT_EQ(p.controlBounds(), (Rect{0, 0, 528, 384})) << "the top edge spans the full width";

  // Just below the top edge the flare curve x = 14(2u - u^2), y = 14u^2 bounds the inside.
  struct Probe {
    Point at;
    bool inside;
  } probes[] = {
      {{6, 0.5}, true},  {{5, 1}, false},    {{8, 1}, true},       {{10, 200}, false},
      {{16, 200}, true}, {{15, 383}, false}, {{36, 383}, true},    {{512, 200}, true},
      {{520, 1}, true},  {{526, 10}, false}, {{264, 383.5}, true}, {{264, 385}, false},
  };
  for (const auto& pr : probes)
    EXPECT_EQ(p.contains(pr.at), pr.inside) << pr.at.x << "," << pr.at.y;

  NotchShape open{14, 22, false, false};
  EXPECT_FALSE(isClosed(open.path(Rect{0, 0, 528, 384}))) << "left open along the top edge";
}

TEST(NotchShape, IslandIsAClosedRoundedRectangleWhateverClosedSays) {
  NotchShape s{16, 16, false, true};
  Path p = s.path(Rect{10, 8, 190, 32});
  std::vector<Point> expected = {{26, 8},  {184, 8}, {200, 24}, {200, 24}, {184, 40},
                                 {26, 40}, {10, 24}, {10, 24},  {26, 8}};
  EXPECT_EQ(endPoints(p), expected) << "radii clamp to half the 32-point height";
  EXPECT_TRUE(isClosed(p));
  EXPECT_FALSE(p.contains({11, 9})) << "rounded corner";
  EXPECT_TRUE(p.contains({105, 9}));
}

TEST(NotchShape, OversizedRadiiClampToTheRectangle) {
  struct Case {
    NotchShape shape;
    Rect rect;
    std::vector<Point> points;
  } cases[] = {
      // Notch form: rb = min((100 - 2*10) / 2, (30 - 10) / 2, 50) = 10.
      {{10, 50, true, false},
       {0, 0, 100, 30},
       {{0, 0}, {10, 10}, {10, 20}, {20, 30}, {80, 30}, {90, 20}, {90, 10}, {100, 0}}},
      // Island: top radius min(40 / 2, 20 / 2, 30) = 10, bottom min(20, 10, 4) = 4.
      {{30, 4, true, true},
       {0, 0, 40, 20},
       {{10, 0}, {30, 0}, {40, 10}, {40, 16}, {36, 20}, {4, 20}, {0, 16}, {0, 10}, {10, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(endPoints(c.shape.path(c.rect)), c.points);
}

TEST(NotchShape, ViewShapeAnimatesTheRadiiAndDrawsWithTheGivenData) {
  NotchShape s{6, 10, true, false};
  ui::Shape shape = s.shape();
  EXPECT_EQ(shape.animatableData, (std::vector<double>{6, 10}));
  // Midway through an animation the layer passes interpolated radii.
  EXPECT_EQ(endPoints(shape.path(Rect{0, 0, 212, 32}, {10, 16})),
            endPoints(NotchShape{10, 16, true, false}.path(Rect{0, 0, 212, 32})));
}

}  // namespace
}  // namespace kestro
