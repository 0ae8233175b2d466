// The converted Sonark-2 configuration: defaults, the model check, the one-to-one cover of the
// encoder projections, the error messages, and a mutation run of its fuzz target.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/fuzz/Sonark2FuzzTargets.h"
#include "CorvaneSTT/tests/Sonark2/Sonark2Fixtures.h"

namespace corvane {
namespace {

using testing::modulesFor;
using testing::validSonark2Config;

constexpr const char* kModelCheck =
    "Expected relative-position Parakeet TDT, nonnegative durations and positive max_symbols";
constexpr const char* kCoverage =
    "sonark2_modules must cover every encoder projection exactly once with matching shapes";

std::string configurationText(const nlohmann::json& config) {
  try {
    Sonark2Config::decode(config);
  } catch (const Sonark2Error& e) {
    EXPECT_EQ(e.kind(), Sonark2Error::Kind::invalidConfiguration);
    EXPECT_EQ(std::string(e.what()), "Invalid Sonark-2 configuration: " + e.text());
    return e.text();
  }
  return "(decoded)";
}

TEST(Sonark2Config, DecodesWithDefaultsAndAnyModuleOrder) {
  const Sonark2Config c = Sonark2Config::decode(validSonark2Config());
  EXPECT_EQ(c.modelType, "sonark2");
  EXPECT_EQ(c.languages, std::vector<std::string>{"en"});
  ASSERT_EQ(c.modules.size(), 22u);
  EXPECT_EQ(c.modules[9].name, "encoder.layers.0.conv.pointwise_conv1");
  EXPECT_EQ(c.modules[9].shape, (std::vector<int64_t>{256, 128}));
  EXPECT_EQ(c.parakeet.encoder.dModel, 128);
  EXPECT_EQ(c.parakeet.decoding.durations, (std::vector<int>{0, 1, 2, 3, 4}));

  nlohmann::json shuffled = validSonark2Config();
  std::reverse(shuffled["sonark2_modules"].begin(), shuffled["sonark2_modules"].end());
  shuffled["languages"] = {"en", "de"};
  const Sonark2Config s = Sonark2Config::decode(shuffled);
  EXPECT_EQ(s.languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(s.modules.front().name, "encoder.layers.1.conv.pointwise_conv2");
  shuffled["languages"] = nullptr;
  EXPECT_EQ(Sonark2Config::decode(shuffled).languages, std::vector<std::string>{"en"});

  // A module encodes under the keys it decodes from.
  EXPECT_EQ(Sonark2Config::PackedModule::decode(nlohmann::json(c.modules[3].encode())), c.modules[3]);

  // The expected cover at the release's widths: D 512, H 2048, two layers.
  ParakeetConformerConfig wide = c.parakeet.encoder;
  wide.dModel = 512;
  const auto expected = Sonark2Config::expectedProjections(wide);
  ASSERT_EQ(expected.size(), 22u);
  EXPECT_EQ(expected[20].name, "encoder.layers.1.conv.pointwise_conv1");
  EXPECT_EQ(expected[20].shape, (std::vector<int64_t>{1024, 512}));
  EXPECT_EQ(expected[12].shape, (std::vector<int64_t>{512, 2048}));
}

TEST(Sonark2Config, ModelAndCoverageChecks) {
  const struct {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    const char* text;
  } cases[] = {
      {"parakeet model type", [](auto& c) { c["model_type"] = "parakeet_tdt"; }, kModelCheck},
      {"four extra outputs", [](auto& c) { c["decoding"]["durations"] = {0, 1, 2, 3}; }, nullptr},
      {"greedy without max_symbols", [](auto& c) { c["decoding"]["greedy"].erase("max_symbols"); }, kModelCheck},
      {"max_symbols 0", [](auto& c) { c["decoding"]["greedy"]["max_symbols"] = 0; }, kModelCheck},
      {"no greedy section", [](auto& c) { c["decoding"].erase("greedy"); }, kModelCheck},
      {"absolute attention", [](auto& c) { c["encoder"]["self_attention_model"] = "abs_pos"; }, kModelCheck},
      {"one module missing", [](auto& c) { c["sonark2_modules"].erase(c["sonark2_modules"].begin()); }, kCoverage},
      {"one extra module",
       [](auto& c) { c["sonark2_modules"].push_back(c["sonark2_modules"][0]); }, kCoverage},
      {"one name repeated, one missing",
       [](auto& c) { c["sonark2_modules"][1]["name"] = c["sonark2_modules"][0]["name"]; }, kCoverage},
      {"transposed shape", [](auto& c) { c["sonark2_modules"][0]["shape"] = {128, 512}; }, kCoverage},
      {"three-dimensional shape", [](auto& c) { c["sonark2_modules"][4]["shape"] = {128, 128, 1}; }, kCoverage},
      {"unknown projection",
       [](auto& c) { c["sonark2_modules"][4]["name"] = "encoder.layers.2.self_attn.linear_q"; }, kCoverage},
      {"layer written 01",
       [](auto& c) { c["sonark2_modules"][4]["name"] = "encoder.layers.00.self_attn.linear_q"; }, kCoverage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json config = validSonark2Config();
    c.edit(config);
    if (c.text) {
      EXPECT_EQ(configurationText(config), c.text);
    } else {
      // The Parakeet parser already refuses durations that do not match the joint's outputs.
      EXPECT_ANY_THROW(Sonark2Config::decode(config));
    }
  }
  // A d_model that is not a multiple of 128 can never be covered, even by its exact projections.
  nlohmann::json narrow = validSonark2Config(64);
  EXPECT_EQ(configurationText(narrow), kCoverage);
}

TEST(Sonark2Config, MissingAndMistypedKeysFailInTheDecoder) {
  for (const char* key : {"model_type", "sonark2_modules"}) {
    nlohmann::json c = validSonark2Config();
    c.erase(key);
    EXPECT_THROW(Sonark2Config::decode(c), DecodingError) << key;
    c[key] = 7;
    EXPECT_THROW(Sonark2Config::decode(c), DecodingError) << key;
  }
  nlohmann::json c = validSonark2Config();
  c["sonark2_modules"][0]["shape"] = {"a", 1};
  EXPECT_THROW(Sonark2Config::decode(c), DecodingError);
  c = validSonark2Config();
  c["languages"] = "en";
  EXPECT_THROW(Sonark2Config::decode(c), DecodingError);
}

TEST(Sonark2Config, FuzzTargetSurvivesMutations) {
  const std::string seed = validSonark2Config().dump();
  std::mt19937 rng(20261216);
  int decoded = 0;
  for (int round = 0; round < 400; ++round) {
    std::string b = seed;
    for (int m = 0; m < 1 + static_cast<int>(rng() % 3); ++m) {
      const size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = "0123456789-,:{}[]\"e."[rng() % 20]; break;
        case 1: b.erase(at, 1 + rng() % 8); break;
        default: b.insert(at, "9999999999999999999"); break;
      }
      if (b.empty()) b = "{";
    }
    decoded += fuzz::sonark2ConfigTarget(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }
  EXPECT_EQ(fuzz::sonark2ConfigTarget(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 1);
  EXPECT_LT(decoded, 400);
}

}  // namespace
}  // namespace corvane
