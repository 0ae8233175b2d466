// The packed projection against a dense product with the five-value weights numpy drew.

#include <gtest/gtest.h>

#include <filesystem>

#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/Sonark2/Sonark2PackedLinear.h"
#include "CorvaneSTT/tests/Sonark2/Sonark2Fixtures.h"
#include "Tensor/NN/Module.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using namespace tensor;
const std::filesystem::path kFixture =
    std::filesystem::path(KESTRO_TEST_DATA_DIR) / "sonark2" / "container" / "tiny_expected.safetensors";

TEST(Sonark2PackedLinear, MatchesTheDenseFiveValueProduct) {
  const auto t = load_safetensors(kFixture.string()).arrays;
  const std::string p = "encoder.layers.0.self_attn.linear_q.";
  const Array dense = contiguous(astype(t.at("dense.encoder.layers.0.self_attn.linear_q"), float32));
  Sonark2PackedLinear layer(256, 3, true);
  ASSERT_TRUE(layer.bias.has_value());
  layer.base_q = t.at(p + "base_q");
  layer.residual_q = t.at(p + "residual_q");
  layer.row_lo = t.at(p + "row_lo");
  layer.row_hi = t.at(p + "row_hi");
  layer.bias = Array({0.5f, -1.0f, 0.25f}, {3}, bfloat16);
  EXPECT_THROW(layer(zeros({1, 256})), Sonark2Error);  // scales not prepared yet
  layer.prepareScales();

  const Array x = random::normal({2, 4, 256}, float32, 0.0f, 1.0f, random::key(5));
  const Array y = layer(x);
  ASSERT_EQ(y.shape(), (Shape{2, 4, 3}));
  ASSERT_EQ(y.dtype(), float32);
  // A plain double-precision loop over the drawn weights.
  const Array xc = contiguous(x), yc = contiguous(y);
  const float* xs = xc.data<float>();
  const float* ws = dense.data<float>();
  const float biases[] = {0.5f, -1.0f, 0.25f};
  for (int row = 0; row < 8; ++row)
    for (int o = 0; o < 3; ++o) {
      double want = biases[o];
      for (int i = 0; i < 256; ++i) want += double(xs[row * 256 + i]) * ws[o * 256 + i];
      EXPECT_NEAR(yc.data<float>()[row * 3 + o], want, 1e-4 * (1 + std::fabs(want))) << row << " " << o;
    }
  EXPECT_EQ(layer(astype(x, bfloat16)).dtype(), bfloat16);

  // The fused two-plane product against one quantized product per plane.
  const Array lo = astype(layer.row_lo, float32), hi = astype(layer.row_hi, float32);
  const Array baseScales = broadcast_to(reshape(lo, {3, 1}), {3, 2});
  const Array residualScales = broadcast_to(reshape(subtract(hi, lo), {3, 1}), {3, 2});
  const Array twoProducts =
      add(add(quantized_matmul(x, layer.base_q, baseScales, negative(baseScales), true, 128, 2),
              quantized_matmul(x, layer.residual_q, residualScales, negative(residualScales), true, 128, 2)),
          astype(*layer.bias, float32));
  EXPECT_TRUE(allclose(y, twoProducts, 1e-5, 1e-5));
}

TEST(Sonark2PackedLinear, PlaceholdersScalesAndBounds) {
  Sonark2PackedLinear wide(1024, 2, false);
  EXPECT_FALSE(wide.bias.has_value());
  EXPECT_EQ(wide.base_q.shape(), (Shape{2, 64}));
  EXPECT_EQ(wide.base_q.dtype(), uint32);
  EXPECT_EQ(wide.row_lo.dtype(), float16);
  // Zero codes stand for -1, but with zero magnitudes the output is zero.
  wide.prepareScales();
  EXPECT_TRUE(array_equal(wide(ones({1, 1024})), zeros({1, 2})));
  // All codes 1 (0x55555555) output only the bias whatever the magnitudes.
  Sonark2PackedLinear one(128, 2, true);
  one.base_q = full({2, 8}, Array(0x55555555u, uint32));
  one.residual_q = one.base_q;
  one.row_lo = Array({1.0f, 2.0f}, {2}, float16);
  one.row_hi = Array({3.0f, 4.0f}, {2}, float16);
  one.bias = Array({1.5f, -2.0f}, {2}, bfloat16);
  one.prepareScales();
  EXPECT_TRUE(array_equal(one(ones({1, 128})), Array({1.5f, -2.0f}, {1, 2})));
  for (auto [in, out] : {std::pair{100, 2}, {0, 2}, {128, 0}, {-128, 1}})
    EXPECT_THROW(Sonark2PackedLinear(in, out, true), Sonark2Error) << in << " " << out;
}

TEST(Sonark2PackedLinear, InstallsInPlaceOfTheNamedProjections) {
  Sonark2Config config = Sonark2Config::decode(testing::validSonark2Config());
  auto model = ParakeetModel::make(config.parakeet);
  const auto layers = model->installPackedLinears(config);
  ASSERT_EQ(layers.size(), 22u);
  std::map<std::string, Shape> params;
  for (const auto& [key, array] : model->parameters()) params[key] = array.shape();
  EXPECT_EQ(params.at("encoder.layers.1.conv.pointwise_conv1.base_q"), (Shape{256, 8}));
  EXPECT_EQ(params.at("encoder.layers.0.feed_forward1.linear2.residual_q"), (Shape{128, 32}));
  EXPECT_EQ(params.count("encoder.layers.0.self_attn.linear_q.weight"), 0u);
  // With use_bias every packed layer has a bias except the positional projection.
  ASSERT_TRUE(config.parakeet.encoder.useBias);
  for (size_t i = 0; i < layers.size(); ++i)
    EXPECT_EQ(layers[i]->bias.has_value(), config.modules[i].name.find("linear_pos") == std::string::npos)
        << config.modules[i].name;
  EXPECT_EQ(layers[9]->outputDimensions, 256);

  // Without use_bias none has one.
  Sonark2Config noBias = config;
  noBias.parakeet.encoder.useBias = false;
  for (const auto& layer : ParakeetModel::make(noBias.parakeet)->installPackedLinears(noBias))
    EXPECT_FALSE(layer->bias.has_value());

  // A name matching no module, and an entry that cannot be a layer, are refused.
  Sonark2Config stray = config;
  stray.modules[0].name = "encoder.layers.7.self_attn.linear_q";
  EXPECT_THROW(ParakeetModel::make(stray.parakeet)->installPackedLinears(stray), nn::UpdateError);
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{128}, {128, 100}, {0, 128}, {1, int64_t{1} << 33}}) {
    Sonark2Config bad = config;
    bad.modules[0].shape = shape;
    EXPECT_THROW(ParakeetModel::make(bad.parakeet)->installPackedLinears(bad), Sonark2Error);
  }
}

}  // namespace
}  // namespace corvane
