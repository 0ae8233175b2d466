#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/TADA/TADAConfiguration.h"
#include "CorvaneTTS/TADA/TADAError.h"

namespace corvane {
namespace {

using nlohmann::json;

TADAConfiguration tadaDecode(const char* text) { return TADAConfiguration::decode(json::parse(text)); }

TEST(TADAConfiguration, EmptyObjectGivesTheDefaults) {
  const TADAConfiguration c = tadaDecode("{}");
  EXPECT_EQ(c, TADAConfiguration());
  EXPECT_EQ(c.headDim, 64);
  EXPECT_EQ(c.vocabSize, 128256);
  EXPECT_EQ(c.tokenizerRepo, "mlx-community/Llama-3.2-1B-Instruct-bf16");
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_FALSE(c.bottleneckDim);
  EXPECT_EQ(c.timeBits(), 8);
  EXPECT_EQ(c.flowWidth(), 528);
  EXPECT_EQ(c.headFFNWidth(), 8192);
  // Null is the same as a missing key.
  EXPECT_EQ(tadaDecode(R"({"hidden_size": null, "rope_scaling": null, "bottleneck_dim": null})"),
            TADAConfiguration());
}

TEST(TADAConfiguration, HeadDimDefaultsFromTheDecodedValues) {
  struct Case {
    const char* text;
    int headDim;
  };
  const Case cases[] = {
      {R"({"hidden_size": 1024, "num_attention_heads": 8})", 128},
      {R"({"hidden_size": 1024, "num_attention_heads": 1})", 1024},
      {R"({"hidden_size": 64, "num_attention_heads": 4, "head_dim": 32})", 32},
  };
  for (const Case& c : cases) EXPECT_EQ(tadaDecode(c.text).headDim, c.headDim) << c.text;
}

TEST(TADAConfiguration, RopeScalingAndBottleneck) {
  const TADAConfiguration c = tadaDecode(
      R"({"rope_scaling": {"factor": 8, "low_freq_factor": 1.0, "high_freq_factor": 4,
          "original_max_position_embeddings": 8192, "rope_type": "llama3"}, "bottleneck_dim": 32,
          "unknown": [1]})");
  ASSERT_TRUE(c.ropeScaling);
  EXPECT_EQ(c.ropeScaling->factor, 8.0f);
  EXPECT_EQ(c.ropeScaling->lowFreqFactor, 1.0f);
  EXPECT_EQ(c.ropeScaling->highFreqFactor, 4.0f);
  EXPECT_EQ(c.ropeScaling->originalContext, 8192.0f);
  EXPECT_EQ(c.bottleneckDim, 32);
  EXPECT_EQ(c.headWidth(), 32);
  EXPECT_THROW(tadaDecode(R"({"rope_scaling": {"factor": 8, "high_freq_factor": 4,
                              "original_max_position_embeddings": 8192}})"),
               DecodingError);
}

TEST(TADAConfiguration, RejectsUnusableDimensions) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"num_time_classes": 1})", false},    {R"({"num_time_classes": 0})", false},
      {R"({"num_time_classes": 100})", false},  {R"({"num_time_classes": -4})", false},
      {R"({"num_time_classes": 2})", true},     {R"({"num_time_classes": 1024})", true},
      {R"({"acoustic_std": 0})", false},        {R"({"acoustic_std": -1.5})", false},
      {R"({"acoustic_mean": -7.25})", true},    {R"({"hidden_size": 0})", false},
      {R"({"num_attention_heads": 0})", false}, {R"({"num_key_value_heads": 0})", false},
      {R"({"num_hidden_layers": 0})", false},   {R"({"acoustic_dim": -1})", false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(tadaDecode(c.text)) << c.text;
      continue;
    }
    try {
      tadaDecode(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << c.text;
      EXPECT_EQ(e.codingPath(), "") << c.text;
      EXPECT_EQ(e.description(), "Invalid TADA dimensions") << c.text;
    }
  }
  try {
    tadaDecode(R"({"hidden_size": "wide"})");
    ADD_FAILURE() << "a string width was accepted";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
  }
}

TEST(TADAConfiguration, RefusesUnbuildableSizesNamingTheKey) {
  struct Case {
    const char* text;
    const char* key;  // nullptr: buildable
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"hidden_size": 64, "num_attention_heads": 4, "num_key_value_heads": 3})",
       "num_key_value_heads"},
      {R"({"head_dim": 0})", "head_dim"},
      {R"({"head_dim": 7})", "head_dim"},
      {R"({"vocab_size": 128009})", "vocab_size"},
      {R"({"vocab_size": 128010})", nullptr},
      {R"({"intermediate_size": 0})", "intermediate_size"},
      {R"({"bottleneck_dim": 0})", "bottleneck_dim"},
      {R"({"head_layers": -1})", "head_layers"},
      {R"({"head_layers": 0})", nullptr},
      {R"({"shift_acoustic": -1})", "shift_acoustic"},
      {R"({"head_ffn_ratio": 1e38})", "head_ffn_ratio"},
      {R"({"head_ffn_ratio": 0})", "head_ffn_ratio"},
      {R"({"vocab_size": 2000000000})", "vocab_size"},
      {R"({"hidden_size": 40000, "num_attention_heads": 8, "head_ffn_ratio": 1})", "vocab_size"},
      {R"({"acoustic_dim": 256})", "acoustic_dim"},
      {R"({"sample_rate": 16000})", "sample_rate"},
  };
  for (const Case& c : cases) {
    const TADAConfiguration configuration = tadaDecode(c.text);
    if (!c.key) {
      EXPECT_NO_THROW(checkBuildable(configuration, 512, 24000)) << c.text;
      continue;
    }
    try {
      checkBuildable(configuration, 512, 24000);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << c.text;
      EXPECT_NE(e.description().find(c.key), std::string::npos) << e.description();
    }
  }
}

TEST(TADAGenerationOptions, DefaultsAndSchedules) {
  const TADAGenerationOptions o;
  EXPECT_EQ(o.acousticGuidance, 1.6f);
  EXPECT_EQ(o.durationGuidance, 1.0f);
  EXPECT_EQ(o.guidanceSchedule, TADAGenerationOptions::Schedule::cosine);
  EXPECT_EQ(o.timeSchedule, TADAGenerationOptions::Schedule::logsnr);
  EXPECT_EQ(o.noiseTemperature, 0.9f);
  EXPECT_EQ(o.flowSteps, 20);
  EXPECT_EQ(o.transitionSteps, 5);
  EXPECT_FALSE(o.speed);
  for (const char* raw : {"constant", "linear", "cosine", "logsnr"}) {
    const auto s = scheduleFromRawValue(raw);
    ASSERT_TRUE(s) << raw;
    EXPECT_EQ(rawValue(*s), raw);
  }
  EXPECT_FALSE(scheduleFromRawValue("Cosine"));
  EXPECT_FALSE(scheduleFromRawValue(""));
}

TEST(TADAGenerationOptions, ValidateOptionsLimits) {
  struct Case {
    const char* name;
    void (*change)(TADAGenerationOptions&);
    std::int64_t tokenLimit;
    bool passes;
  };
  const Case cases[] = {
      {"defaults", [](TADAGenerationOptions&) {}, 1024, true},
      {"flowSteps 0", [](TADAGenerationOptions& o) { o.flowSteps = 0; }, 1024, false},
      {"flowSteps 1001", [](TADAGenerationOptions& o) { o.flowSteps = 1001; }, 1024, false},
      {"flowSteps 1", [](TADAGenerationOptions& o) { o.flowSteps = 1; }, 1024, true},
      {"flowSteps 1000", [](TADAGenerationOptions& o) { o.flowSteps = 1000; }, 1024, true},
      {"limit equal to the shift", [](TADAGenerationOptions&) {}, 5, false},
      {"limit one above the shift", [](TADAGenerationOptions&) {}, 6, true},
      {"noise -0", [](TADAGenerationOptions& o) { o.noiseTemperature = -0.0f; }, 1024, true},
      {"noise -0.1", [](TADAGenerationOptions& o) { o.noiseTemperature = -0.1f; }, 1024, false},
      {"noise inf", [](TADAGenerationOptions& o) { o.noiseTemperature = std::numeric_limits<float>::infinity(); }, 1024, false},
      {"guidance -3", [](TADAGenerationOptions& o) { o.acousticGuidance = -3; }, 1024, true},
      {"guidance NaN", [](TADAGenerationOptions& o) { o.acousticGuidance = std::numeric_limits<float>::quiet_NaN(); }, 1024, false},
      {"duration inf", [](TADAGenerationOptions& o) { o.durationGuidance = std::numeric_limits<float>::infinity(); }, 1024, false},
      {"transition -1", [](TADAGenerationOptions& o) { o.transitionSteps = -1; }, 1024, false},
      {"speed 0", [](TADAGenerationOptions& o) { o.speed = 0.0f; }, 1024, false},
      {"speed NaN", [](TADAGenerationOptions& o) { o.speed = std::numeric_limits<float>::quiet_NaN(); }, 1024, false},
      {"speed 2", [](TADAGenerationOptions& o) { o.speed = 2.0f; }, 1024, true},
  };
  const TADAConfiguration configuration;
  for (const Case& c : cases) {
    TADAGenerationOptions o;
    c.change(o);
    if (c.passes) {
      EXPECT_NO_THROW(validateOptions(configuration, o, c.tokenLimit)) << c.name;
      continue;
    }
    try {
      validateOptions(configuration, o, c.tokenLimit);
      ADD_FAILURE() << c.name << " passed";
    } catch (const TADAError& e) {
      EXPECT_EQ(e.kind(), TADAError::Kind::invalidInput) << c.name;
      EXPECT_STREQ(e.what(), "Invalid TADA generation controls") << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane
