// Every avatar, colour and motion state of the independent reference, reproduced.

#include <gtest/gtest.h>

#include "MorphletCore/MorphletGenerator.h"
#include "MorphletCore/MorphletMotion.h"
#include "MorphletCore/tests/Golden.h"

namespace morphlet {
namespace {

using testing::expectJsonNear;
using testing::golden;

class MorphletGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(golden().is_object()) << "the reference script failed"; }
};

Json okJson(const MorphletOKLCH& c) {
  return Json::array({c.l, c.c, c.h});
}

MorphletConfiguration configurationFrom(const Json& c) {
  MorphletConfiguration cfg;
  cfg.seed = c["seed"].get<std::string>();
  if (!c["hue"].is_null()) cfg.hue = c["hue"].get<double>();
  if (!c["tone"].is_null()) cfg.tone = c["tone"].get<double>();
  cfg.size = 96;
  if (!c["backdrop"].is_null()) cfg.backdropShape = backdropShapeFromRaw(c["backdrop"].get<std::string>());
  if (!c["expression"].is_null()) cfg.expression = expressionFromRaw(c["expression"].get<std::string>());
  for (auto it = c["traits"].begin(); it != c["traits"].end(); ++it)
    cfg.traits.emplace(it.key(), MorphletTraitOverride::value(it.value().get<double>()));
  cfg.normalize = c["normalize"].get<bool>();
  cfg.enforceContrast = c["enforce"].get<bool>();
  if (!c["palette"].is_null()) cfg.palette = MorphletPalette::decode(c["palette"]);
  return cfg;
}

TEST_F(MorphletGoldenTest, SeedStatesAndUnits) {
  for (const Json& h : golden()["hashes"]) {
    const auto seed = h["seed"].get<std::string>();
    EXPECT_EQ(MorphletHash::seedState(seed, h["normalize"].get<bool>()), h["state"].get<std::uint32_t>())
        << seed;
  }
  for (const Json& u : golden()["units"])
    EXPECT_EQ(MorphletHash::stream(u["state"].get<std::uint32_t>(), u["key"].get<std::string>()),
              u["unit"].get<double>());
}

TEST_F(MorphletGoldenTest, RampsPalettesAndTints) {
  for (const Json& c : golden()["colors"]) {
    const auto r = MorphletColor::ramp(c["hue"].get<double>(), c["enforce"].get<bool>(),
                                       c["tone"].get<double>());
    expectJsonNear(c["ramp"], Json::array({okJson(r.background), okJson(r.head), okJson(r.eye)}),
                   "ramp " + c.dump());
    const auto p = MorphletColor::palette(c["hue"].get<double>(), c["enforce"].get<bool>(),
                                          c["tone"].get<double>());
    EXPECT_EQ(c["palette"], Json::array({p.background, p.head, p.eye})) << c.dump();
  }
  for (const Json& t : golden()["tinted"]) {
    const auto& tints = MorphletColor::tints();
    auto it = std::find_if(tints.begin(), tints.end(),
                           [&](const auto& p) { return p.first == t["tint"].get<std::string>(); });
    ASSERT_NE(it, tints.end());
    const auto [head, eye] = MorphletColor::tinted(t["head"].get<std::string>(),
                                                   t["eye"].get<std::string>(), it->second);
    EXPECT_EQ(t["result"], Json::array({head, eye})) << t.dump();
  }
}

TEST_F(MorphletGoldenTest, GeneratedAvatars) {
  std::set<MorphletShape> shapes;
  std::set<std::optional<MorphletExpression>> expressions;
  std::set<std::optional<MorphletBackdropShape>> backdrops;
  for (const Json& a : golden()["avatars"]) {
    const MorphletConfiguration cfg = configurationFrom(a["configuration"]);
    const MorphletModel m = MorphletGenerator::generate(cfg);
    const Json& want = a["model"];
    const std::string name = a["configuration"].dump();
    EXPECT_EQ(want["basePalette"], m.basePalette.toJson()) << name;
    EXPECT_EQ(want["palette"], m.palette.toJson()) << name;
    expectJsonNear(want["layout"], m.layout.toJson(), name + " layout");
    expectJsonNear(want["displayLayout"], m.displayLayout.toJson(), name + " displayLayout");
    expectJsonNear(want["motion"], m.motion.toJson(), name + " motion");
    expectJsonNear(want["render"], m.render.toJson(), name + " render");
    if (want.contains("backdrop")) {
      ASSERT_TRUE(m.backdrop) << name;
      expectJsonNear(want["backdrop"], m.backdrop->toJson(), name + " backdrop");
    } else {
      EXPECT_FALSE(m.backdrop) << name;
    }
    EXPECT_EQ(want["svg"]["body"], m.displayLayout.bodyPath.svg()) << name;
    std::vector<std::string> layerSvg;
    for (const auto& l : m.layers())
      if (const MorphletPath* p = l.primitives.at(0).path()) layerSvg.push_back(p->svg());
    EXPECT_EQ(want["svg"]["layers"], Json(layerSvg)) << name;
    shapes.insert(m.layout.shape);
    expressions.insert(cfg.expression);
    backdrops.insert(cfg.backdropShape);
  }
  EXPECT_EQ(shapes.size(), 10u);
  EXPECT_EQ(expressions.size(), 15u);  // every expression and none
  EXPECT_EQ(backdrops.size(), 4u);
}

TEST_F(MorphletGoldenTest, MotionStates) {
  const auto params = MorphletMotionParameters::decode(golden()["motionParameters"]);
  EXPECT_EQ(params, MorphletGenerator::generate(MorphletConfiguration(
                        "tutor", 232, std::nullopt, 20, false, MorphletAnimation::always,
                        std::nullopt, {}, true, true, std::nullopt, std::nullopt))
                        .motion);
  for (const Json& c : golden()["motion"]) {
    const auto input = MorphletMotionInput::decode(c["input"]);
    const auto state = MorphletMotion::sample(c["t"].get<double>(), params, input);
    expectJsonNear(c["state"], state.toJson(), "t=" + c["t"].dump() + " " + c["input"].dump());
  }
}

}  // namespace
}  // namespace morphlet
