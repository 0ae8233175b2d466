#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCodecs/BigVGAN/BigVGAN.h"
#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCodecs/tests/DACTestSupport.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::BigVGAN;
using corvane::BigVGANConfig;
using corvane::testing::maxDiff;
using corvane::testing::thrownMessage;
using tensor::Array;
namespace fs = std::filesystem;

fs::path fixtures() {
  static const fs::path dir = corvane::testing::dacFixtures("bigvgan");
  return dir;
}

const std::map<std::string, Array>& expected() {
  static const auto arrays = corvane::testing::loadArrays(fixtures() / "bigvgan_expected.safetensors");
  return arrays;
}

nlohmann::json configJSON(const std::string& name) {
  return nlohmann::json::parse(corvane::testing::readText(fixtures() / ("bigvgan_" + name) / "config.json"));
}

BigVGANConfig smallConfig() {
  return BigVGANConfig::decode(nlohmann::json::parse(R"({"num_mels": 4, "upsample_rates": [2],
    "upsample_kernel_sizes": [4], "upsample_initial_channel": 8, "resblock": "2",
    "resblock_kernel_sizes": [3], "resblock_dilation_sizes": [[1]], "activation": "snake",
    "snake_logscale": true, "use_bias_at_final": true, "use_tanh_at_final": false})"));
}

// ---- weight-normalised convolutions ---------------------------------------------------------

TEST(BigVGANWNConvTest, KernelIsMagnitudeTimesUnitDirection) {
  tensor::random::seed(3);
  corvane::BigVGANWNConv1d conv(3, 4, 5, 1, 2, 1, 1, true);
  const Array x = tensor::random::normal({2, 9, 3});
  // A fresh layer reproduces its random initial kernel; its direction has unit norm per channel.
  const Array norms = tensor::sqrt(tensor::sum(tensor::square(conv.weight_v), {1, 2}));
  EXPECT_LT(maxDiff(norms, tensor::ones({4})), 1e-5);
  const Array plain = tensor::conv1d(x, conv.weight_g * conv.weight_v, 1, 2);
  EXPECT_LT(maxDiff(conv(x), plain), 1e-5);

  // Scaling weight_g of output channel 1 by 3 scales only that channel (the bias is zero).
  const Array before = conv(x);
  conv.weight_g = conv.weight_g * Array(std::vector<float>{1, 3, 1, 1}, {4, 1, 1});
  const Array after = conv(x);
  const Array ratio = tensor::take(after, 1, 2) / tensor::take(before, 1, 2);
  EXPECT_LT(maxDiff(ratio, tensor::full(ratio.shape(), Array(3.0f))), 1e-3);
  EXPECT_LT(maxDiff(tensor::take(after, 0, 2), tensor::take(before, 0, 2)), 1e-6);

  // A pruned (all-zero) direction gives the bias, not 0 / 0.
  conv.weight_v = tensor::zeros(conv.weight_v.shape());
  conv.bias = Array(std::vector<float>{1, 2, 3, 4});
  const Array y = conv(x);
  EXPECT_TRUE(tensor::all(tensor::isfinite(y)).item<bool>());
  EXPECT_LT(maxDiff(y, tensor::broadcast_to(*conv.bias, {2, 9, 4})), 1e-6);
}

TEST(BigVGANWNConvTest, TransposedNormIsPerInputChannel) {
  tensor::random::seed(4);
  corvane::BigVGANWNConvTranspose1d conv(3, 2, 4, 2, 1, 1, 0, 1, false);
  EXPECT_EQ(conv.weight_g.shape(), (tensor::Shape{1, 1, 3}));
  EXPECT_EQ(conv.weight_v.shape(), (tensor::Shape{2, 4, 3}));
  EXPECT_FALSE(conv.bias.has_value());
  const Array x = tensor::random::normal({1, 5, 3});
  EXPECT_LT(maxDiff(conv(x), tensor::conv_transpose1d(x, conv.weight_g * conv.weight_v, 2, 1)), 1e-5);
  // Scaling input channel 2's magnitude scales only that channel's contribution.
  const Array mask = Array(std::vector<float>{0, 0, 1}, {1, 1, 3});
  const Array only2 = conv(x * mask);
  const Array others = conv(x * (Array(1.0f) - mask));
  conv.weight_g = conv.weight_g * Array(std::vector<float>{1, 1, 5}, {1, 1, 3});
  EXPECT_LT(maxDiff(conv(x * mask), only2 * Array(5.0f)), 1e-4);
  EXPECT_LT(maxDiff(conv(x * (Array(1.0f) - mask)), others), 1e-6);
}

TEST(BigVGANWNConvTest, RefusesGroupCountsBelowOne) {
  for (int groups : {0, -1}) {
    EXPECT_NE(thrownMessage([&] { corvane::BigVGANWNConv1d(4, 4, 3, 1, 1, 1, groups, true); }).find("groups"),
              std::string::npos);
    EXPECT_NE(thrownMessage([&] { corvane::BigVGANWNConvTranspose1d(4, 4, 3, 1, 1, 1, 0, groups, true); }).find("groups"),
              std::string::npos);
  }
}

// ---- the anti-aliased activation ------------------------------------------------------------

TEST(BigVGANFilterTest, TapsMatchTheDesignFormulas) {
  // The vocoder's resampling filter as listed with its design.
  const std::vector<double> listed = {0.00203, 0.00939, -0.02554, -0.05766, 0.12857, 0.44321,
                                      0.44321, 0.12857, -0.05766, -0.02554, 0.00939, 0.00203};
  const auto taps = corvane::bigVGANKaiserSincFilter1d(12, 0.25, 0.3);
  EXPECT_EQ(taps.shape(), (tensor::Shape{1, 12, 1}));
  const auto v = taps.to_vector<double>();
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_NEAR(v[i], listed[i], 6e-6) << i;
  EXPECT_NEAR(tensor::sum(taps).item<double>(), 1.0, 1e-6);

  // Against numpy's Kaiser window and sinc.
  struct Case { const char* key; int k; double cutoff, halfWidth; };
  for (const Case c : {Case{"taps_12_025_03", 12, 0.25, 0.3}, Case{"taps_7_02_01", 7, 0.2, 0.1},
                       Case{"taps_1", 1, 0.3, 0.1}, Case{"taps_18", 18, 1.0 / 6, 0.2}}) {
    const Array want = tensor::reshape(expected().at(c.key), {1, c.k, 1});
    EXPECT_LT(maxDiff(corvane::bigVGANKaiserSincFilter1d(c.k, c.cutoff, c.halfWidth), want), 2e-7) << c.key;
  }
  EXPECT_EQ(corvane::bigVGANKaiserWindow(1, 4.0), std::vector<float>{1.0f});
  EXPECT_EQ(corvane::bigVGANKaiserSincFilter1d(1, 0.3, 0.1).to_vector<float>(), std::vector<float>{1.0f});
  EXPECT_EQ(tensor::sum(tensor::abs(corvane::bigVGANKaiserSincFilter1d(12, 0.0, 0.3))).item<float>(), 0.0f);
}

TEST(BigVGANFilterTest, ResamplersKeepLengthsAndConstants) {
  corvane::BigVGANUpSample1d up(2);
  corvane::BigVGANDownSample1d down(2);
  EXPECT_EQ(up.kernelSize, 12);
  EXPECT_EQ((std::vector<int>{up.pad, up.padLeft, up.padRight}), (std::vector<int>{5, 15, 15}));
  EXPECT_EQ(down.lowpass->filter.shape()[1], 12);
  EXPECT_EQ(corvane::BigVGANDownSample1d(3).lowpass->filter.shape()[1], 18);
  EXPECT_EQ((std::vector<int>{down.lowpass->padLeft, down.lowpass->padRight}), (std::vector<int>{5, 6}));

  const Array constant = tensor::full({1, 10, 2}, Array(0.7f));
  const Array upsampled = up(constant);
  EXPECT_EQ(upsampled.shape(), (tensor::Shape{1, 20, 2}));
  EXPECT_LT(maxDiff(upsampled, tensor::full({1, 20, 2}, Array(0.7f))), 1e-6);
  EXPECT_LT(maxDiff(down(upsampled), constant), 1e-6);
  EXPECT_EQ(down(tensor::zeros({1, 7, 2})).shape(), (tensor::Shape{1, 4, 2}));

  // A crop that would leave nothing keeps the uncut output: 4 taps at ratio 4 crop everything.
  corvane::BigVGANUpSample1d shortUp(4, 4);
  EXPECT_EQ(shortUp(tensor::ones({1, 1, 1})).shape()[1], 4);

  for (int ratio : {0, -2}) {
    EXPECT_NE(thrownMessage([&] { corvane::BigVGANUpSample1d{ratio}; }).find("ratio"), std::string::npos);
    EXPECT_NE(thrownMessage([&] { corvane::BigVGANDownSample1d{ratio}; }).find("ratio"), std::string::npos);
  }
  for (const tensor::Shape& shape : {tensor::Shape{10, 2}, tensor::Shape{1, 1, 10, 2}}) {
    const std::string message = thrownMessage([&] { up(tensor::zeros(shape)); });
    EXPECT_NE(message.find(corvane::dac::shapeText(shape)), std::string::npos) << message;
    EXPECT_FALSE(thrownMessage([&] { down(tensor::zeros(shape)); }).empty());
  }
}

TEST(BigVGANFilterTest, SnakeVariants) {
  const Array x = Array(std::vector<float>{-1.5f, 0.0f, 0.4f, 2.0f}, {1, 4, 1});
  corvane::BigVGANPeriodicActivation logSnake(1, true, false);
  EXPECT_LT(maxDiff(logSnake(x), x + tensor::square(tensor::sin(x)) / Array(1.0f + 1e-9f)), 1e-7);
  // SnakeBeta with beta missing falls back to alpha.
  corvane::BigVGANPeriodicActivation beta(1, false, true);
  beta.alpha = Array(std::vector<float>{2.0f});
  beta.beta.reset();
  const Array want = x + tensor::square(tensor::sin(x * Array(2.0f))) / Array(2.0f + 1e-9f);
  EXPECT_LT(maxDiff(beta(x), want), 1e-6);
}

// ---- configuration --------------------------------------------------------------------------

TEST(BigVGANConfigTest, DecodesEveryKeyAndRefusesMissingOrMistypedOnes) {
  const BigVGANConfig two = BigVGANConfig::decode(configJSON("two"));
  EXPECT_EQ(two.resblock, corvane::BigVGANResBlockType::two);
  EXPECT_EQ(two.activation, corvane::BigVGANActivationType::snake);
  const BigVGANConfig one = BigVGANConfig::decode(configJSON("one"));  // "sampling_rate" is ignored
  EXPECT_EQ(one.activation, corvane::BigVGANActivationType::snakebeta);
  EXPECT_EQ(one.resblockDilationSizes, (std::vector<std::vector<int>>{{1, 3}, {1, 3}}));
  EXPECT_EQ(BigVGANConfig::decode(one.encode()), one);
  EXPECT_EQ(one.encode().size(), 11u);

  struct Case { const char* name; std::function<void(nlohmann::json&)> edit; const char* key; };
  const std::vector<Case> cases = {
      {"numeric resblock", [](auto& j) { j["resblock"] = 1; }, "resblock"},
      {"unknown resblock", [](auto& j) { j["resblock"] = "3"; }, "resblock"},
      {"unknown activation", [](auto& j) { j["activation"] = "relu"; }, "activation"},
      {"no tanh flag", [](auto& j) { j.erase("use_tanh_at_final"); }, "use_tanh_at_final"},
      {"null mels", [](auto& j) { j["num_mels"] = nullptr; }, "num_mels"},
      {"flat dilations", [](auto& j) { j["resblock_dilation_sizes"] = {1, 3}; }, "resblock_dilation_sizes"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = configJSON("one");
    c.edit(j);
    try {
      BigVGANConfig::decode(j);
      ADD_FAILURE() << c.name;
    } catch (const corvane::DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(BigVGANTest, RefusesConfigurationsItCannotRun) {
  struct Case { const char* name; std::function<void(BigVGANConfig&)> edit; const char* field; };
  const std::vector<Case> cases = {
      {"fewer kernels than rates", [](auto& c) { c.upsampleKernelSizes = {4}; c.upsampleRates = {2, 2}; },
       "upsample_kernel_sizes"},
      {"no resblock kernel", [](auto& c) { c.resblockKernelSizes.clear(); }, "resblock_kernel_sizes"},
      {"fewer dilation lists", [](auto& c) { c.resblockKernelSizes = {3, 5}; }, "resblock_dilation_sizes"},
      {"64 stages", [](auto& c) { c.upsampleRates.assign(64, 1); c.upsampleKernelSizes.assign(64, 1); },
       "upsample_rates"},
      {"zero rate", [](auto& c) { c.upsampleRates = {0}; }, "upsample_rates"},
      {"kernel below rate", [](auto& c) { c.upsampleRates = {8}; }, "upsample_kernel_sizes"},
      {"halving to zero", [](auto& c) { c.upsampleInitialChannel = 1; }, "upsample_initial_channel"},
      {"zero mels", [](auto& c) { c.numMels = 0; }, "num_mels"},
      {"zero dilation", [](auto& c) { c.resblockDilationSizes = {{0}}; }, "resblock_dilation_sizes"},
  };
  for (const auto& c : cases) {
    BigVGANConfig config = smallConfig();
    c.edit(config);
    const std::string message = thrownMessage([&] { BigVGAN{config}; });
    EXPECT_NE(message.find(c.field), std::string::npos) << c.name << ": " << message;
  }
}

TEST(BigVGANTest, OutputLengthsFollowTheRates) {
  struct Case { std::vector<int> rates, kernels; int frames, samples; };
  for (const Case& c : {Case{{8, 8, 2, 2}, {16, 16, 4, 4}, 100, 25600}, Case{{2}, {5}, 10, 21}, Case{{}, {}, 6, 6}}) {
    BigVGANConfig config = smallConfig();
    config.upsampleInitialChannel = 32;
    config.upsampleRates = c.rates;
    config.upsampleKernelSizes = c.kernels;
    BigVGAN vocoder(config);
    EXPECT_EQ(vocoder.numUpsamples, static_cast<int>(c.rates.size()));
    const Array wave = vocoder(tensor::random::normal({1, 4, c.frames}));
    EXPECT_EQ(wave.shape(), (tensor::Shape{1, 1, c.samples}));
    EXPECT_LE(tensor::max(tensor::abs(wave)).item<float>(), 1.0f);
    if (!c.rates.empty()) {
      EXPECT_EQ(vocoder.ups[c.rates.size() - 1].conv->weight_v.shape()[0], 32 >> c.rates.size());
    }
  }
  BigVGAN vocoder(smallConfig());
  for (const tensor::Shape& shape : {tensor::Shape{1, 5, 3}, tensor::Shape{4, 3}}) {
    const std::string message = thrownMessage([&] { vocoder(tensor::zeros(shape)); });
    EXPECT_NE(message.find(corvane::dac::shapeText(shape)), std::string::npos) << message;
  }
  EXPECT_FALSE(vocoder.codecSampleRate().has_value());
  // An AMP block with no dilation is the identity.
  corvane::BigVGANAMPBlock1 empty(4, false, corvane::BigVGANActivationType::snake, 3, {});
  const Array x = tensor::random::normal({1, 5, 4});
  EXPECT_EQ(maxDiff(empty(x), x), 0.0);
  EXPECT_TRUE(empty.parameters().empty());
}

TEST(BigVGANTest, ClipsOrSquashesTheWaveform) {
  for (bool useTanh : {false, true}) {
    BigVGANConfig config = smallConfig();
    config.useTanhAtFinal = useTanh;
    BigVGAN vocoder(config);
    *vocoder.convPost->bias = Array(std::vector<float>{50.0f});
    const auto wave = vocoder(tensor::random::normal({1, 4, 5})).to_vector<float>();
    for (float s : wave) {
      if (useTanh) {
        EXPECT_LE(s, 1.0f);  // tanh(50) rounds to 1 in float32 but never beyond
      } else {
        EXPECT_EQ(s, 1.0f);
      }
    }
  }
}

TEST(BigVGANTest, SanitizeConvertsTrainingLayouts) {
  BigVGAN vocoder(BigVGANConfig::decode(configJSON("one")));
  struct Case { std::string key; tensor::Shape in, out; bool kept; };
  const std::vector<Case> cases = {
      {"ups.0.0.weight_v", {32, 16, 8}, {16, 8, 32}, true},       // [in, out, k] → [out, k, in]
      {"ups.0.0.weight_g", {32, 1, 1}, {1, 1, 32}, true},         // per input channel
      {"conv_pre.weight_v", {32, 12, 7}, {32, 7, 12}, true},      // [out, in, k] → [out, k, in]
      {"conv_pre.weight_g", {32, 1, 1}, {32, 1, 1}, true},        // already matching
      {"conv_pre.weight_v", {32, 7, 12}, {32, 7, 12}, true},      // already in our layout
      {"resblocks.0.activations.0.upsample.filter", {1, 1, 12}, {1, 1, 12}, true},  // no conv, no ups.
      {"unknown.conv.weight", {3, 4, 5}, {3, 4, 5}, true},        // no such parameter
      {"resblocks.0.num_batches_tracked", {1}, {}, false},
      {"conv_post.num_batches_tracked", {1}, {}, false},
  };
  for (const auto& c : cases) {
    const auto out = vocoder.sanitize({{c.key, tensor::zeros(c.in)}});
    ASSERT_EQ(out.count(c.key), c.kept ? 1u : 0u) << c.key;
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(out.at(c.key).shape(), c.out) << c.key;
    }
  }
  // The values follow the axes, not just the shape.
  const Array v = tensor::reshape(tensor::arange(0, 32 * 16 * 8), {32, 16, 8});
  const Array moved = vocoder.sanitize({{"ups.0.0.weight_v", v}}).at("ups.0.0.weight_v");
  EXPECT_EQ((moved[{3, 5, 7}].item<int>()), (v[{7, 3, 5}].item<int>()));
}

// ---- against the torch reference ------------------------------------------------------------

std::shared_ptr<BigVGAN> referenceVocoder(const std::string& name, const std::string& file) {
  auto vocoder = std::make_shared<BigVGAN>(BigVGANConfig::decode(configJSON(name)));
  const auto keys = vocoder->filterKeys();
  const auto weights = vocoder->sanitize(corvane::testing::loadArrays(fixtures() / ("bigvgan_" + name) / file));
  corvane::applyWeightsStrictly(*vocoder, weights, [&](const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  });
  return vocoder;
}

TEST(BigVGANTest, MatchesTheReferenceStageBlockAndWaveform) {
  for (const std::string name : {"one", "two"}) {
    for (const std::string file : {"model.safetensors", "nofilters.safetensors"}) {
      SCOPED_TRACE(name + " " + file);
      auto vocoder = referenceVocoder(name, file);
      const Array stageIn = tensor::swapaxes(expected().at(name + "_stage_in"), 1, 2);
      Array stage = (*vocoder->ups[0].conv)(stageIn);
      stage = ((*vocoder->resblocks.shared(0))(stage) + (*vocoder->resblocks.shared(1))(stage)) / Array(2.0f);
      EXPECT_LT(maxDiff(tensor::swapaxes(stage, 1, 2), expected().at(name + "_stage_out")), 2e-5);
      const Array ampIn = tensor::swapaxes(expected().at(name + "_amp_in"), 1, 2);
      EXPECT_LT(maxDiff(tensor::swapaxes((*vocoder->resblocks.shared(1))(ampIn), 1, 2), expected().at(name + "_amp_out")),
                2e-5);
      const Array mel = expected().at(name + "_mel");
      EXPECT_LT(maxDiff(vocoder->decodeAudio(mel), expected().at(name + "_wave")), 2e-5);
    }
  }
  // Every parameter but the designed filters is in the checkpoint.
  auto vocoder = std::make_shared<BigVGAN>(BigVGANConfig::decode(configJSON("one")));
  const auto weights = vocoder->sanitize(corvane::testing::loadArrays(fixtures() / "bigvgan_one" / "nofilters.safetensors"));
  EXPECT_NE(thrownMessage([&] { corvane::applyWeightsStrictly(*vocoder, weights); })
                .find("activation_post.upsample.filter"),
            std::string::npos);
  EXPECT_EQ(vocoder->filterKeys().size(), 2u * (2 * 2 * 2 * 2 + 1));
}

}  // namespace
