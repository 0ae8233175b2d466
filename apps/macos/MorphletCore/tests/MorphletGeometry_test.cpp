#include "MorphletCore/MorphletGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morphlet {
namespace {

using G = MorphletGeometry;
using C = MorphletPathCommand;

MorphletPoint start(const MorphletPath& p) {
  return std::get<C::Move>(p.commands.at(0).value()).to;
}

TEST(MorphletGeometry, Superellipse) {
  const MorphletPath circle = G::superellipse({50, 50, 50, 50, 2, 0});
  ASSERT_EQ(circle.commands.size(), 6u);
  EXPECT_EQ(start(circle), (MorphletPoint{100, 50}));
  const auto& q1 = std::get<C::Cubic>(circle.commands[1].value());
  const double k = (8 * std::pow(2.0, -0.5) - 4) / 3;  // 0.55228...
  EXPECT_NEAR(k, 0.55228, 1e-5);
  EXPECT_NEAR(q1.control1.x, 100, 1e-12);
  EXPECT_NEAR(q1.control1.y, 50 + 50 * k, 1e-12);
  EXPECT_NEAR(q1.control1.y, 77.614, 1e-3);
  EXPECT_NEAR(q1.control2.x, 77.614, 1e-3);
  EXPECT_NEAR(q1.control2.y, 100, 1e-12);
  EXPECT_NEAR(q1.end.x, 50, 1e-12);
  EXPECT_NEAR(q1.end.y, 100, 1e-12);
  // Exponent 6: the controls sit at the corners of the bounding square.
  const MorphletPath squircle = G::superellipse({50, 50, 50, 50, 6, 0});
  const auto& sq = std::get<C::Cubic>(squircle.commands[1].value());
  EXPECT_NEAR(sq.control1.y, 100, 1e-12);
  EXPECT_NEAR(sq.control2.x, 100, 1e-12);
  const MorphletPoint turned = start(G::superellipse({20, 30, 10, 5, 2, 90}));
  EXPECT_NEAR(turned.x, 20, 1e-12);
  EXPECT_NEAR(turned.y, 40, 1e-12);
  EXPECT_TRUE(std::holds_alternative<C::Close>(circle.commands.back().value()));
}

TEST(MorphletGeometry, BlobPassesThroughItsPoints) {
  const std::vector<double> ones(8, 1.0);
  const MorphletPath b = G::blobPath(50, 50, 30, 20, ones, 0);
  ASSERT_EQ(b.commands.size(), 10u);
  for (int j = 1; j <= 8; ++j) {
    const auto& c = std::get<C::Cubic>(b.commands[std::size_t(j)].value());
    const double th = (j % 8) * 2 * M_PI / 8;
    EXPECT_NEAR(c.end.x, 50 + 30 * std::cos(th), 1e-12);
    EXPECT_NEAR(c.end.y, 50 + 20 * std::sin(th), 1e-12);
  }
  // Smooth at the seam: the tangents on both sides of P0 are parallel.
  const auto& last = std::get<C::Cubic>(b.commands[8].value());
  const auto& first = std::get<C::Cubic>(b.commands[1].value());
  const MorphletPoint p0 = start(b);
  const double cross = (p0.x - last.control2.x) * (first.control1.y - p0.y) -
                       (p0.y - last.control2.y) * (first.control1.x - p0.x);
  EXPECT_NEAR(cross, 0, 1e-9);
  EXPECT_THROW(G::blobPath(0, 0, 1, 1, {}, 0), std::invalid_argument);
}

TEST(MorphletGeometry, PolygonsAndTheOtherOutlines) {
  struct Case {
    int sides;
    double rounding;
    std::size_t commands;
  };
  const Case cases[] = {{6, 0.3, 14}, {6, 1, 8}, {6, 7, 8}, {3, 0, 8}, {3, std::nan(""), 8}, {1, 0.3, 4}};
  for (const Case& c : cases)
    EXPECT_EQ(G::polygon(50, 50, 30, 30, c.sides, c.rounding, 0).commands.size(), c.commands)
        << c.sides << " " << c.rounding;
  // A sharp triangle starts at its first vertex, straight up.
  const MorphletPoint top = start(G::polygon(MorphletPolygon(50, 50, 30, 20, 3, 0, 0)));
  EXPECT_NEAR(top.x, 50, 1e-12);
  EXPECT_NEAR(top.y, 30, 1e-12);
  EXPECT_THROW(G::polygon(50, 50, 30, 30, 0, 0.3, 0), std::invalid_argument);
  EXPECT_THROW(MorphletPolygon(50, 50, 30, 30, 2, 0.3, 0), std::invalid_argument);
  EXPECT_NO_THROW(MorphletPolygon(50, 50, 30, 30, 3, 0.3, 0));

  EXPECT_EQ(G::box(50, 50, 10, 5).svg(), "M40 45H60V55H40Z");
  EXPECT_EQ(G::taper(50, 50, 20, 20, 1), G::taper(50, 50, 20, 20, 1.05));
  const auto wide = std::get<C::Move>(G::taper(50, 50, 20, 20, 1.6).commands[0].value()).to;
  const auto narrow = std::get<C::Move>(G::taper(50, 50, 20, 20, 1.2).commands[0].value()).to;
  EXPECT_LT(wide.x, narrow.x) << "a longer tip has a wider base";
  // The base point lies on the ellipse, where the apex's tangent touches it.
  EXPECT_NEAR(std::pow((wide.x - 50) / 20, 2) + std::pow((wide.y - 50) / 20, 2), 1, 1e-12);
  EXPECT_EQ(G::arc(50, 60, 10, 4).svg(), "M40 60Q50 64 60 60");
}

}  // namespace
}  // namespace morphlet
