// The Confucius4 configuration, the weight store's layers and reflect padding, on hand values.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Confucius4/Confucius4Weights.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;

TEST(Confucius4Config, KeysTakeTheirDefaultsWhenAbsentOrNull) {
  struct Case {
    const char* json;
    int rate, bits, group;
  } cases[] = {{"{}", 22050, 8, 64},
               {R"({"quant_bits": 4})", 22050, 4, 64},
               {R"({"quant_group_size": 32, "other": [1]})", 22050, 8, 32},
               {R"({"sample_rate": 24000, "quant_bits": null})", 24000, 8, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto config = Confucius4Config::decode(nlohmann::json::parse(c.json));
    EXPECT_EQ(config.sampleRate, c.rate);
    EXPECT_EQ(config.quantBits, c.bits);
    EXPECT_EQ(config.quantGroupSize, c.group);
  }
  EXPECT_THROW(Confucius4Config::decode(nlohmann::json::parse(R"({"quant_bits": "8"})")),
               DecodingError);
  EXPECT_THROW(Confucius4Config::decode(nlohmann::json::parse("[]")), DecodingError);
  const Confucius4GenerationOptions options;
  EXPECT_FALSE(options.referenceSampleRate);
  EXPECT_EQ(options.diffusionSteps, 25);
  EXPECT_FLOAT_EQ(options.guidance, 0.7f);
}

TEST(Confucius4Store, ReflectPaddingMirrorsWithoutTheEdgeFrame) {
  const Array x = Array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4, 1});
  EXPECT_EQ(reflectPad(x, 2).to_vector<float>(),
            (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
  EXPECT_EQ(reflectPad(x, 0).to_vector<float>(), x.to_vector<float>());
  EXPECT_EQ(reflectPad(x, 3).shape(), (tensor::Shape{1, 10, 1}));
  try {
    reflectPad(x, 4);
    ADD_FAILURE() << "padding as long as the sequence passed";
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
    EXPECT_NE(e.message().find("4 frames"), std::string::npos) << e.message();
  }
}

// One output row over 32 inputs: codes 0..31 at 8 bits, scale 0.5, bias −1.
std::map<std::string, Array> confucius4QuantizedRow(bool withBiases) {
  std::vector<uint32_t> words(8);
  for (uint32_t j = 0; j < 32; ++j) words[j / 4] |= j << (8 * (j % 4));
  std::map<std::string, Array> w = {{"q.weight", Array(words, {1, 8})},
                                    {"q.scales", Array({0.5f}, {1, 1})},
                                    {"q.bias", Array({3.0f}, {1})}};
  if (withBiases) w.emplace("q.biases", Array({-1.0f}, {1, 1}));
  return w;
}

TEST(Confucius4Store, LinearLayersDenseQuantizedAndTransposed) {
  const Array ones = tensor::ones({1, 32});
  // Σ (0.5 j − 1) over j < 32 = 216, plus the bias 3; without stored biases Σ 0.5 j = 248.
  const Confucius4Weights quantized(confucius4QuantizedRow(true), 32, 8);
  EXPECT_FLOAT_EQ(quantized.linear(ones, "q", true).item<float>(), 219.0f);
  EXPECT_FLOAT_EQ(quantized.linear(ones, "q", true, true).item<float>(), 219.0f);
  EXPECT_FLOAT_EQ(quantized.linear(ones, "q", false).item<float>(), 216.0f);
  const Confucius4Weights noBiases(confucius4QuantizedRow(false), 32, 8);
  EXPECT_FLOAT_EQ(noBiases.linear(ones, "q", false).item<float>(), 248.0f);

  const Confucius4Weights dense({{"d.weight", Array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3})},
                                 {"d.bias", Array({10.0f, 20.0f})}},
                                64, 8);
  const Array x = Array({1.0f, 0.0f, -1.0f}, {1, 3});
  EXPECT_EQ(dense.linear(x, "d", true).to_vector<float>(), (std::vector<float>{8, 18}));
  // Stored [in, out] = [2, 3]: x [1, 2] · W.
  EXPECT_EQ(dense.linear(Array({1.0f, 1.0f}, {1, 2}), "d", false, true).to_vector<float>(),
            (std::vector<float>{5, 7, 9}));
}

TEST(Confucius4Store, LayerNormAndConvolutionPadding) {
  const Confucius4Weights store(
      {{"n.weight", Array({1.0f, 2.0f, 1.0f})},
       {"n.bias", Array({0.0f, 0.0f, 1.0f})},
       {"k1.weight", Array({2.0f}, {1, 1, 1})},
       {"k1.bias", Array({0.5f})},
       {"k3.weight", Array({1.0f, 10.0f, 100.0f}, {1, 1, 3})},
       {"k3.bias", Array({0.0f})}},
      64, 8);
  const float r = 1.0f / std::sqrt(2.0f / 3.0f + 1e-5f);
  const auto n = store.layerNorm(Array({1.0f, 2.0f, 3.0f}, {1, 3}), "n").to_vector<float>();
  EXPECT_NEAR(n[0], -r, 1e-6);
  EXPECT_NEAR(n[1], 0.0f, 1e-6);
  EXPECT_NEAR(n[2], r + 1.0f, 1e-6);

  const Array x = Array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4, 1});
  EXPECT_EQ(store.conv1d(x, "k1").to_vector<float>(), (std::vector<float>{2.5, 4.5, 6.5, 8.5}));
  // Padded by 2 each side to [3, 2, 1, 2, 3, 4, 3, 2]; taps at t, t + 2, t + 4.
  EXPECT_EQ(store.conv1d(x, "k3", 2).to_vector<float>(),
            (std::vector<float>{313, 422, 331, 242}));
}

TEST(Confucius4Store, MissingTensorIsNamed) {
  const Confucius4Weights store({}, 64, 8);
  try {
    store.linear(tensor::ones({1, 2}), "absent.layer", true);
    ADD_FAILURE() << "a missing tensor passed";
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.message(), "Missing Confucius4 tensor absent.layer.weight");
  }
}

}  // namespace
}  // namespace corvane
