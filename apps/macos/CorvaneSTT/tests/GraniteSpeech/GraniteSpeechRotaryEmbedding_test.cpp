// Granite Speech's rotary embedding: plain rotation, and YaRN's periods and magnitude against
// the numpy tables of tests/data/make_granite_speech_fixtures.py.

#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechRotaryEmbedding.h"
#include "CorvaneSTT/tests/GraniteSpeech/GraniteSpeechFixtures.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using granite_testing::expected;
using granite_testing::maxAbsDiff;
using nlohmann::json;
using tensor::Array;

GraniteSpeechTextConfig text(const std::string& scaling, float theta = 10000) {
  GraniteSpeechTextConfig c = GraniteSpeechTextConfig::decode(json::parse(scaling));
  c.ropeTheta = theta;
  return c;
}

TEST(GraniteSpeechRotaryEmbedding, EveryTypeButYarnIsPlainRotation) {
  for (const char* scaling : {R"({})", R"({"rope_scaling": {"type": "linear", "factor": 4}})",
                              R"({"rope_scaling": {"rope_type": "default", "factor": 4}})",
                              R"({"rope_scaling": {"rope_type": "dynamic", "factor": 4}})",
                              R"({"rope_scaling": {"rope_type": "YaRN", "factor": 4}})"}) {
    SCOPED_TRACE(scaling);
    const GraniteSpeechRotaryEmbedding r(16, text(scaling, 500.0f));
    EXPECT_EQ(r.dimensions, 16);
    EXPECT_FLOAT_EQ(r.base, 500.0f);
    EXPECT_EQ(r.magnitude, 1.0f);
    EXPECT_FALSE(r.frequencies);
  }
}

TEST(GraniteSpeechRotaryEmbedding, YarnTablesMatchTheReference) {
  const json cases = granite_testing::expectedJSON()["yarn"];
  for (const auto& [name, c] : cases.items()) {
    SCOPED_TRACE(name);
    json config = {{"rope_scaling", c["rope_scaling"]}};
    const GraniteSpeechRotaryEmbedding r(c["dimensions"].get<int>(),
                                         text(config.dump(), c["rope_theta"].get<float>()));
    ASSERT_TRUE(r.frequencies);
    const Array want = expected("yarn_" + name);
    EXPECT_EQ(r.frequencies->shape(), want.shape());
    // Both sides round every step to float32; the powers may differ in their last bit.
    EXPECT_LT(granite_testing::relativeDiff(*r.frequencies, want), 1e-6);
    EXPECT_NEAR(r.magnitude, c["magnitude"].get<float>(), 1e-6);
  }
  // A factor of 1 leaves the plain periods base^(2i/d); a factor of 4 scales by 0.1 ln 4 + 1.
  const GraniteSpeechRotaryEmbedding one(
      16,
      text(
          R"({"rope_scaling": {"type": "yarn", "factor": 1, "original_max_position_embeddings": 32}})"));
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(one.frequencies->data<float>()[i], std::pow(10000.0, 2.0 * i / 16),
                1e-5 * std::pow(10000.0, 2.0 * i / 16));
  EXPECT_EQ(one.magnitude, 1.0f);
  const GraniteSpeechRotaryEmbedding four(
      128, text(R"({"rope_scaling": {"type": "yarn", "factor": 4}})"));
  EXPECT_NEAR(four.magnitude, 1.1386294f, 1e-6);
  EXPECT_EQ(four.frequencies->shape(), (tensor::Shape{64}));
}

TEST(GraniteSpeechRotaryEmbedding, ApplyScalesTurnsAndHonoursTheOffset) {
  for (const char* scaling : {R"({})", R"({"rope_scaling": {"type": "yarn", "factor": 4,
                                            "original_max_position_embeddings": 32}})"}) {
    SCOPED_TRACE(scaling);
    const GraniteSpeechRotaryEmbedding r(16, text(scaling));
    const Array x = tensor::random::normal({1, 2, 10, 16}, tensor::Dtype::Float32, 0, 1,
                                           tensor::random::key(3));
    const Array all = r.apply(x, 0);
    EXPECT_EQ(all.shape(), x.shape());
    // A query at offset 7 turns as positions 7, 8, 9 of the longer run.
    const Array tail = r.apply(tensor::slice(x, {0, 0, 7, 0}, {1, 2, 10, 16}), 7);
    EXPECT_LT(maxAbsDiff(tail, tensor::slice(all, {0, 0, 7, 0}, {1, 2, 10, 16})), 1e-5);
    // Position 0 is only scaled; every pair (j, j + 8) keeps its length times the magnitude.
    EXPECT_LT(maxAbsDiff(tensor::slice(all, {0, 0, 0, 0}, {1, 2, 1, 16}),
                         tensor::slice(x, {0, 0, 0, 0}, {1, 2, 1, 16}) * Array(r.magnitude)),
              1e-5);
    const auto pairNorm = [](const Array& a) {
      const auto halves = tensor::split(a, 2, -1);
      return tensor::sqrt(halves[0] * halves[0] + halves[1] * halves[1]);
    };
    EXPECT_LT(maxAbsDiff(pairNorm(all), pairNorm(x) * Array(r.magnitude)), 1e-4);
    EXPECT_GT(maxAbsDiff(all, x * Array(r.magnitude)), 1e-2);
  }
}

}  // namespace
}  // namespace corvane
