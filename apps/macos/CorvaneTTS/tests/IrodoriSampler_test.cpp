// The Irodori samplers against the plain-torch reference (every guidance mode, two and three
// conditions, rescaling, the speaker scaling and its release, the sway schedule, MeanFlow), and
// the schedule, cache helpers and refusals by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneTTS/Irodori/IrodoriSampler.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "CorvaneTTS/tests/IrodoriTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;
using testing::expectClose;
using testing::irodoriEncodedConditions;
using testing::irodoriGenerationMessage;
using testing::irodoriNetwork;
using testing::irodoriReference;
using testing::irodoriWant;
using testing::irodoriWantMask;

TEST(IrodoriSampler, RectifiedFlowMatchesTheReference) {
  std::ifstream in(irodoriReference() / "samples.json");
  const auto samples = nlohmann::json::parse(in);
  std::map<std::string, std::shared_ptr<IrodoriDiT>> networks;
  for (const auto& s : samples) {
    const std::string v = s["variant"], name = s["case"];
    SCOPED_TRACE(v + " " + name);
    auto& dit = networks[v];
    if (!dit) dit = irodoriNetwork(v);
    const auto params = IrodoriSamplerParams::from(IrodoriSamplerConfig::decode(s["sampler"]));
    const auto conditions = irodoriEncodedConditions(*dit, v);
    const Array noise = irodoriWant(v, "noise");
    const int D = noise.shape(2), T = noise.shape(1);
    const std::optional<Array> captionIds =
        dit->captionEncoder ? std::optional<Array>(irodoriWant(v, "caption_ids")) : std::nullopt;
    const std::optional<Array> captionMask =
        dit->captionEncoder ? std::optional<Array>(irodoriWantMask(v, "caption_mask"))
                            : std::nullopt;
    const Array got =
        irodoriSampleEulerRF(*dit, irodoriWant(v, "text_ids"), irodoriWantMask(v, "text_mask"),
                             irodoriWant(v, "latents"), irodoriWantMask(v, "ref_mask"), captionIds,
                             captionMask, D, T, 0, params, conditions, noise);
    EXPECT_EQ(got.dtype(), Dtype::Float32);
    // bfloat16 weights against the reference over the rounded weights.
    const double tol = v == "bfloat16" ? 2e-2 : 1e-4;
    expectClose(got, irodoriWant(v, "rf." + name), "encoded conditions", tol);
    // The sampler's own encoding and the uncached passes agree.
    auto uncached = params;
    uncached.contextKvCache = false;
    if (!uncached.speakerKvScale)
      expectClose(
          irodoriSampleEulerRF(*dit, irodoriWant(v, "text_ids"), irodoriWantMask(v, "text_mask"),
                               irodoriWant(v, "latents"), irodoriWantMask(v, "ref_mask"),
                               captionIds, captionMask, D, T, 0, uncached, std::nullopt, noise),
          irodoriWant(v, "rf." + name), "raw inputs, no caches", tol);
  }
}

TEST(IrodoriSampler, MeanFlowMatchesTheReference) {
  auto dit = irodoriNetwork("meanflow");
  const auto c = irodoriEncodedConditions(*dit, "meanflow");
  const Array noise = irodoriWant("meanflow", "noise");
  int calls = 0;
  const Array got = irodoriSampleEulerMeanFlow(
      *dit, c.textState, c.textMask, c.speakerState, c.speakerMask, std::nullopt, std::nullopt,
      noise.shape(2), noise.shape(1), 0, 3, noise, [&](int step, const Array& x) {
        EXPECT_EQ(step, calls++);
        EXPECT_EQ(x.shape(), noise.shape());
      });
  EXPECT_EQ(calls, 3);
  expectClose(got, irodoriWant("meanflow", "meanflow"), "meanflow");

  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)irodoriSampleEulerMeanFlow(*dit, c.textState, c.textMask, c.speakerState,
                                               c.speakerMask, std::nullopt, std::nullopt, 8, 5, 0,
                                               0);
            }),
            "MeanFlow numSteps must be positive, got 0.");
  auto rf = irodoriNetwork("speaker");
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)irodoriSampleEulerMeanFlow(*rf, c.textState, c.textMask, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt, 8, 5, 0,
                                               2);
            }),
            "irodoriSampleEulerMeanFlow requires a MeanFlow model.");
  // The RF sampler meets the missing step length on its first pass.
  IrodoriSamplerParams p;
  p.numSteps = 1;
  EXPECT_EQ(irodoriGenerationMessage([&] {
              (void)irodoriSampleEulerRF(*dit, irodoriWant("meanflow", "text_ids"),
                                         irodoriWantMask("meanflow", "text_mask"), std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, 8, 5, 0, p);
            }),
            "deltaT is required for a MeanFlow forward pass.");
}

TEST(IrodoriSampler, NoiseAndRefusals) {
  auto dit = irodoriNetwork("speaker");
  const Array ids = irodoriWant("speaker", "text_ids"),
              mask = irodoriWantMask("speaker", "text_mask");
  IrodoriSamplerParams p;
  p.numSteps = 0;
  p.truncationFactor = 0.8f;
  const Array noise = irodoriWant("speaker", "noise");
  expectClose(irodoriSampleEulerRF(*dit, ids, mask, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, 8, 5, 0, p, std::nullopt, noise),
              noise * Array(0.8f), "truncated noise");
  const Array a = irodoriSampleEulerRF(*dit, ids, mask, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, 8, 5, 7, p);
  const Array b = irodoriSampleEulerRF(*dit, ids, mask, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, 8, 5, 7, p);
  expectClose(a, b, "same seed", 0);
  EXPECT_EQ(a.shape(), (tensor::Shape{2, 5, 8}));

  const struct {
    std::function<void(IrodoriSamplerParams&)> change;
    std::int64_t seed;
    const char* message;
  } cases[] = {
      {[](auto& q) { q.cfgGuidanceMode = "both"; }, 0,
       "cfg_guidance_mode must be 'independent', 'joint' or 'alternating', got both"},
      {[](auto& q) { q.numSteps = -1; }, 0, "numSteps must not be negative, got -1"},
      {[](auto&) {}, -3, "seed must not be negative, got -3"},
      {[](auto& q) {
         q.cfgGuidanceMode = "joint";
         q.cfgScaleText = 2;
         q.cfgScaleSpeaker = 3;
       },
       0, "joint guidance needs equal text and secondary scales, got 2.000000 and 3.000000"},
  };
  for (const auto& c : cases) {
    IrodoriSamplerParams q;
    q.numSteps = 1;
    c.change(q);
    EXPECT_EQ(irodoriGenerationMessage([&] {
                (void)irodoriSampleEulerRF(*dit, ids, mask, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, 8, 5, c.seed, q);
              }),
              c.message);
  }
}

TEST(IrodoriSampler, TimeSchedules) {
  const auto linear = irodoriTimeSchedule(40, "linear", 0.999f, -1);
  ASSERT_EQ(linear.size(), 41u);
  EXPECT_FLOAT_EQ(linear[0], 0.999f);
  EXPECT_FLOAT_EQ(linear[10], 0.999f * 0.75f);
  EXPECT_EQ(linear[40], 0.0f);
  const auto sway = irodoriTimeSchedule(4, " Sway", 0.999f, -1);
  for (int i = 0; i <= 4; ++i) EXPECT_NEAR(sway[i], 0.999 * std::cos(M_PI * i / 8), 1e-6) << i;
  const auto other = irodoriTimeSchedule(3, "other", 1, -1);
  const float thirds[] = {1, 2.0f / 3, 1.0f / 3, 0};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(other[i], thirds[i]) << i;
  // A positive coefficient reaches 0 early and repeats it.
  const auto early = irodoriTimeSchedule(5, "sway", 0.999f, 3);
  EXPECT_GT(early[1], 0.0f);
  for (int i = 2; i <= 5; ++i) EXPECT_LT(early[i], 1e-6f) << i;
  EXPECT_EQ(early[2], early[3]);
  EXPECT_EQ(irodoriTimeSchedule(0, "linear", 0.999f, -1), (std::vector<float>{0.999f}));
}

TEST(IrodoriSampler, CacheHelpers) {
  const Array k = tensor::ones({1, 2, 1, 2}), v = tensor::full({1, 2, 1, 2}, Array(2.0f));
  const IrodoriContextKV cache{{k, v}, {k, v}, {k, v}};
  const auto scaled = irodoriScaleKVCache(cache, 2, 3.0f);
  EXPECT_EQ(scaled[0].first.to_vector<float>()[0], 3.0f);
  EXPECT_EQ(scaled[1].second.to_vector<float>()[0], 6.0f);
  EXPECT_EQ(scaled[2].first.to_vector<float>()[0], 1.0f);
  EXPECT_EQ(irodoriScaleKVCache(cache, std::nullopt, 3.0f)[2].first.to_vector<float>()[0], 3.0f);
  EXPECT_EQ(irodoriScaleKVCache(cache, 0, 3.0f)[0].first.to_vector<float>()[0], 1.0f);
  const auto batched = irodoriConcatKVCaches({cache, scaled});
  ASSERT_EQ(batched.size(), 3u);
  EXPECT_EQ(batched[0].first.shape(), (tensor::Shape{2, 2, 1, 2}));
  EXPECT_EQ(tensor::slice(batched[0].first, {1, 0, 0, 0}, {2, 1, 1, 1}).item<float>(), 3.0f);
  EXPECT_FALSE(irodoriConcatIfAllPresent({}));
  EXPECT_FALSE(irodoriConcatIfAllPresent({k, std::nullopt}));
  EXPECT_EQ(irodoriConcatIfAllPresent({k, v})->shape(), (tensor::Shape{2, 2, 1, 2}));
}

}  // namespace
}  // namespace corvane
