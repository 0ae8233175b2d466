// Shape, layout, configuration and render records: their JSON form, equality and checks.

#include <gtest/gtest.h>

#include "MorphletCore/MorphletGenerator.h"
#include "MorphletCore/MorphletGeometry.h"

namespace morphlet {
namespace {

template <typename T>
std::string decodeError(const std::string& json) {
  auto r = kestro::json::decode<T>(json);
  return r ? "" : r.error().message();
}

TEST(MorphletRecords, EnumerationsByRawValue) {
  EXPECT_EQ(allShapes().size(), 10u);
  EXPECT_EQ(allShapes().front(), MorphletShape::round);
  EXPECT_EQ(allShapes().back(), MorphletShape::triangle);
  EXPECT_EQ(shapeFromRaw("Round"), std::nullopt);
  EXPECT_EQ(shapeFromRaw("sun"), MorphletShape::sun);
  EXPECT_EQ(animationFromRaw("hover"), MorphletAnimation::hover);
  EXPECT_EQ(backdropShapeFromRaw("squircle"), MorphletBackdropShape::squircle);
  EXPECT_EQ(rawValue(MorphletBackdropShape::circle), "circle");
}

TEST(MorphletRecords, BodyAndCircleJson) {
  MorphletBody b{50, 51.2, 30, 28, 2.3, 0, {1.02, 0.97, 1.1, 0.9, 1, 1.05}, std::nullopt, std::nullopt};
  const Json j = b.toJson();
  EXPECT_FALSE(j.contains("sides"));
  EXPECT_FALSE(j.contains("rounding"));
  EXPECT_EQ(MorphletBody::decode(j), b);
  Json withNull = j;
  withNull["sides"] = nullptr;
  EXPECT_EQ(MorphletBody::decode(withNull).sides, std::nullopt);
  b.sides = 6;
  b.round() = 0.3;
  EXPECT_EQ(MorphletBody::decode(b.toJson()), b);
  MorphletCircle c{1, 2, 3};
  c.r() = 4;
  EXPECT_EQ(c.radius, 4);
  EXPECT_EQ(c.toJson().dump(), R"({"cx":1.0,"cy":2.0,"radius":4.0})");
}

TEST(MorphletRecords, SidesBelowThreeAreRejected) {
  const std::string body =
      R"({"cx":1,"cy":2,"rx":3,"ry":4,"exponent":2,"rotation":0,"radii":[1],"sides":SIDES})";
  auto withSides = [&](const char* s) {
    std::string t = body;
    t.replace(t.find("SIDES"), 5, s);
    return t;
  };
  const std::string polygon =
      R"({"cx":1,"cy":2,"rx":3,"ry":4,"rounding":0.3,"rotation":0,"sides":SIDES})";
  auto polygonWith = [&](const char* s) {
    std::string t = polygon;
    t.replace(t.find("SIDES"), 5, s);
    return t;
  };
  for (const char* bad : {"2", "0", "-1"}) {
    EXPECT_NE(decodeError<MorphletBody>(withSides(bad)).find("corrupted"), std::string::npos) << bad;
    EXPECT_NE(decodeError<MorphletPolygon>(polygonWith(bad)).find("corrupted"), std::string::npos) << bad;
  }
  EXPECT_EQ(decodeError<MorphletBody>(withSides("3")), "");
  EXPECT_EQ(decodeError<MorphletPolygon>(polygonWith("3")), "");
  EXPECT_NE(decodeError<MorphletBody>(withSides("3.5")).find("integer"), std::string::npos);
}

TEST(MorphletRecords, LayoutAndBackdropRoundTrip) {
  for (double shape : {0.1, 0.3, 0.5, 0.65, 0.75, 0.82, 0.9, 0.93, 0.96, 0.99}) {
    const MorphletLayout l =
        MorphletGenerator::layout("seed", true, {{"shape", MorphletTraitOverride::value(shape)}});
    EXPECT_EQ(MorphletLayout::decode(l.toJson()), l) << rawValue(l.shape);
    const auto paths = l.eyePaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], MorphletGeometry::superellipse(l.eyes[1].superellipse()));
  }
  Json bad = MorphletBackdrop{MorphletBackdropShape::circle, {}, "#fff"}.toJson();
  EXPECT_EQ(MorphletBackdrop::decode(bad).shape, MorphletBackdropShape::circle);
  bad["shape"] = "Circle";
  EXPECT_NE(decodeError<MorphletBackdrop>(bad.dump()).find("corrupted"), std::string::npos);
}

TEST(MorphletRecords, ConfigurationBackdropsAndEquality) {
  auto make = [](auto backdrop) {
    return MorphletConfiguration("s", std::nullopt, std::nullopt, 20, backdrop,
                                 MorphletAnimation::hover, std::nullopt, {}, true, true,
                                 std::nullopt, std::nullopt);
  };
  EXPECT_EQ(make(false).backdropShape, std::nullopt);
  EXPECT_EQ(make(true).backdropShape, MorphletBackdropShape::squircle);
  EXPECT_EQ(make(MorphletBackdropShape::square).backdropShape, MorphletBackdropShape::square);
  EXPECT_EQ(make(std::optional<MorphletBackdropShape>()).backdropShape, std::nullopt);
  MorphletConfiguration c = make(MorphletBackdropShape::circle);
  EXPECT_TRUE(c.background());
  c.setBackground(true);
  EXPECT_EQ(c.backdropShape, MorphletBackdropShape::squircle);
  c.setBackground(false);
  EXPECT_FALSE(c.background());

  MorphletConfiguration a = make(false), b = a;
  b.title = "x";
  EXPECT_NE(a, b);
  b = a;
  b.size = 21;
  EXPECT_NE(a, b);
  a.traits.emplace("k", MorphletTraitOverride::choices({0.1, 0.2}));
  b = a;
  b.traits.at("k") = MorphletTraitOverride::choices({0.2, 0.1});
  EXPECT_NE(a, b);
  b.traits.at("k") = MorphletTraitOverride::choices({0.1, 0.2});
  EXPECT_EQ(a, b);
  Hasher ha, hb;
  a.hash(ha);
  b.hash(hb);
  EXPECT_EQ(ha.value(), hb.value());
}

TEST(MorphletRecords, RenderJson) {
  struct Case {
    const char* json;
    const char* error;  // empty: decodes
    std::optional<MorphletLayerIdentity> identity;
  };
  const Case cases[] = {
      {R"({"petal":{"_0":2},"eye":{"_0":0}})", "Invalid number of keys found, expected one.", {}},
      {R"({})", "Invalid number of keys found, expected one.", {}},
      {R"({"eye":{"_0":1},"note":true})", "", MorphletLayerIdentity::eye(1)},
      {R"({"body":{"_0":5}})", "", MorphletLayerIdentity::body()},
      {R"({"petal":{}})", "missing key \"petal._0\"", {}},
      {R"({"extra":{"_0":1.5}})", "expected integer", {}},
  };
  for (const Case& c : cases) {
    auto r = kestro::json::decode<MorphletLayerIdentity>(c.json);
    if (c.identity) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(*r, *c.identity);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  EXPECT_NE(decodeError<MorphletRenderPrimitive>(R"({"path":{"_0":{"commands":[]}},"circle":{}})")
                .find("Invalid number of keys"),
            std::string::npos);
  auto layer = kestro::json::decode<MorphletRenderLayer>(
      R"({"identity":{"body":{}},"fill":"not a colour","primitives":[],"transformOrigin":null})");
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->identity, MorphletLayerIdentity::body());
  EXPECT_EQ(layer->transformOrigin, std::nullopt);
  EXPECT_FALSE(layer->toJson().contains("transformOrigin"));

  MorphletConfiguration cfg("tutor", 232, std::nullopt, 20, MorphletBackdropShape::circle,
                            MorphletAnimation::always, MorphletExpression::love, {}, true, true,
                            std::nullopt, std::nullopt);
  const MorphletModel m = MorphletGenerator::generate(cfg);
  EXPECT_EQ(MorphletRenderModel::decode(m.render.toJson()), m.render);
  EXPECT_EQ(MorphletRenderModel::decode(Json::parse(m.render.toJson().dump())), m.render);
}

TEST(MorphletGenerator, ModelFacts) {
  auto cfg = [](std::optional<MorphletExpression> e, std::optional<MorphletBackdropShape> b,
                double shape) {
    return MorphletConfiguration("ada", std::nullopt, std::nullopt, 40, b, MorphletAnimation::hover,
                                 e, {{"shape", MorphletTraitOverride::value(shape)}}, true, true,
                                 std::nullopt, std::nullopt);
  };
  const MorphletModel plain = MorphletGenerator::generate(cfg(std::nullopt, std::nullopt, 0.65));
  EXPECT_EQ(plain.layout.shape, MorphletShape::capsule);
  EXPECT_EQ(plain, MorphletGenerator::generate(cfg(std::nullopt, std::nullopt, 0.65)));
  EXPECT_EQ(plain.displayLayout, plain.layout);
  EXPECT_EQ(plain.palette, plain.basePalette);
  EXPECT_EQ(plain.layers().front().identity, MorphletLayerIdentity::petal(0));
  // The capsule's end circles touch the ends of the box.
  EXPECT_EQ(plain.layout.petals[0].radius, plain.layout.body.ry);
  EXPECT_DOUBLE_EQ(plain.layout.petals[0].cx, plain.layout.body.cx - (plain.layout.body.rx - plain.layout.body.ry));

  MorphletConfiguration other = cfg(std::nullopt, std::nullopt, 0.65);
  other.size = 99;
  other.title = "Ada";
  other.animation = MorphletAnimation::always;
  const MorphletModel o = MorphletGenerator::generate(other);
  EXPECT_EQ(o.render, plain.render);
  EXPECT_EQ(o.palette, plain.palette);

  const MorphletModel mad = MorphletGenerator::generate(cfg(MorphletExpression::mad, MorphletBackdropShape::square, 0.5));
  EXPECT_EQ(mad.layout.shape, MorphletShape::boxy);
  EXPECT_EQ(mad.palette, applyingTint(MorphletExpression::mad, mad.basePalette));
  EXPECT_EQ(mad.layers().front().identity, MorphletLayerIdentity::backdrop());
  EXPECT_EQ(mad.layers().front().fill, mad.palette.background);
  EXPECT_EQ(mad.backdrop->path.svg(), "M0 0H100V100H0Z");
  EXPECT_EQ(mad.layers()[1].fill, mad.palette.head) << "fills come from the tinted palette";
  const auto& eye = mad.layers().back();
  EXPECT_EQ(eye.identity, MorphletLayerIdentity::eye(1));
  EXPECT_EQ(eye.transformOrigin, (MorphletPoint{mad.displayLayout.eyes[1].cx, mad.displayLayout.eyes[1].cy}));
  EXPECT_NE(eye.transformOrigin, (MorphletPoint{mad.layout.eyes[1].cx, mad.layout.eyes[1].cy}));

  const MorphletModel idle = MorphletGenerator::generate(cfg(MorphletExpression::idle, std::nullopt, 0.22));
  EXPECT_EQ(idle.layout.shape, MorphletShape::organic);
  EXPECT_EQ(idle.displayLayout.eyes, idle.layout.eyes);
  EXPECT_EQ(idle.palette, idle.basePalette);
  EXPECT_EQ(MorphletGenerator::shape(0.999999), MorphletShape::triangle);
  EXPECT_EQ(MorphletGenerator::shape(1.5), MorphletShape::triangle);

  // A fixed palette is used as it stands, even with contrast enforced.
  MorphletConfiguration fixed = cfg(std::nullopt, std::nullopt, 0.1);
  fixed.palette = MorphletPalette{"#000000", "#010101", "#020202"};
  EXPECT_EQ(MorphletGenerator::generate(fixed).palette, *fixed.palette);

  // Eye rotations stay within their limits whatever the seed.
  for (int i = 0; i < 200; ++i) {
    const MorphletLayout l = MorphletGenerator::layout("seed" + std::to_string(i), true, {});
    EXPECT_LE(std::abs(l.eyes[1].rotation), 12);
    EXPECT_LE(std::abs(l.eyes[0].rotation), 12);
    const std::size_t petals = l.petals.size();
    switch (l.shape) {
      case MorphletShape::nub: EXPECT_TRUE(petals == 1 || petals == 2); break;
      case MorphletShape::cloud: EXPECT_TRUE(petals >= 4 && petals <= 6); break;
      case MorphletShape::sun: EXPECT_TRUE(petals >= 6 && petals <= 9); break;
      case MorphletShape::capsule: EXPECT_EQ(petals, 2u); break;
      default: EXPECT_EQ(petals, 0u);
    }
    EXPECT_EQ(l.extra.size(), l.shape == MorphletShape::droplet ? 1u : 0u);
  }
}

}  // namespace
}  // namespace morphlet
