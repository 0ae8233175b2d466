#include "CorvaneCore/LanguageModel/ExpertLinear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::testing::max_abs_diff;
using tensor::testing::run_oracle;
using tensor::testing::test_array;

TEST(ExpertLinear, InitialWeightsAreScaledNormals) {
  ExpertLinear layer(4, 3, 2);
  EXPECT_EQ(layer.weight.shape(), (tensor::Shape{2, 3, 4}));
  ExpertLinear wide(256, 64, 4);
  const float sd = tensor::std(wide.weight).item<float>();
  EXPECT_NEAR(sd, 0.0625f, 0.003f);
}

TEST(ExpertLinear, RowsUseTheirExpertsMatrix) {
  ExpertLinear layer(test_array({3, 5, 8}, 1));
  Array x = test_array({4, 1, 1, 8}, 2);
  Array indices = Array({2, 0, 1, 1, 0, 2, 2, 2}, {4, 2});
  auto ref =
      run_oracle({{"x", x}, {"w", layer.weight}, {"i", indices}},
                 "out = np.einsum('ti,tkoi->tko', x[:, 0, 0], w[i])[:, :, None, :]", {"out"});
  ASSERT_EQ(ref.size(), 1u);
  for (bool sorted : {false, true}) {
    Array y = layer(x, indices, sorted);
    EXPECT_EQ(y.shape(), (tensor::Shape{4, 2, 1, 5}));
    EXPECT_LT(max_abs_diff(y, ref.at("out")), 1e-5);
  }
  // Every row on one expert is a plain product with that matrix.
  Array same = layer(x, tensor::full({4, 1}, Array(1)));
  Array dense = tensor::matmul(x, tensor::swapaxes(tensor::take(layer.weight, 1, 0), 0, 1));
  EXPECT_LT(max_abs_diff(same, dense), 1e-5);
}

TEST(QuantizedExpertLinear, MatchesTheFloatLayerAndIsFrozen) {
  ExpertLinear layer(test_array({4, 6, 128}, 3));
  Array x = test_array({5, 1, 1, 128}, 4);
  Array indices = Array({0, 3, 2, 1, 3}, {5, 1});
  auto quantized =
      std::dynamic_pointer_cast<QuantizedExpertLinear>(layer.to_quantized({64, 4, "affine"}));
  ASSERT_TRUE(quantized);
  EXPECT_EQ(quantized->groupSize(), 64);
  EXPECT_TRUE(quantized->trainable_parameters().empty());
  EXPECT_EQ(quantized->parameters().size(), 3u);
  Array exact = layer(x, indices);
  // Half a 4-bit step (2/15) per weight, summed over 128 inputs in [-1, 1] of random sign.
  constexpr double kFourBitProductError = 1.5;
  EXPECT_LT(max_abs_diff((*quantized)(x, indices), exact), kFourBitProductError);
  Array dequantized =
      tensor::dequantize(quantized->weight, quantized->scales, quantized->biases, 64, 4);
  EXPECT_LT(max_abs_diff((*quantized)(x, indices), ExpertLinear(dequantized)(x, indices)), 1e-4);

  // A model-wide quantization pass reaches expert layers too.
  struct Holder : tensor::nn::Module {
    tensor::nn::Child<ExpertLinear> fc1;
    Holder() : fc1(tensor::nn::make<ExpertLinear>(128, 4, 2)) { register_module("fc1", fc1); }
  } holder;
  tensor::nn::quantize(holder, {32, 8, "affine"});
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedExpertLinear>(holder.fc1.shared()));
}

// A release-size expert layer quantized before its checkpoint is loaded draws and packs nothing;
// loading then gives the checkpoint's values, and a layer read without loading has the packed
// form of its eager initial draw.
TEST(QuantizedExpertLinear, QuantizingBeforeLoadingDrawsNothing) {
  struct Holder : tensor::nn::Module {
    tensor::nn::Child<ExpertLinear> experts;
    Holder(int input, int output, int count)
        : experts(tensor::nn::make<ExpertLinear>(input, output, count)) {
      register_module("experts", experts);
    }
  };
  {
    // 64 experts of 2048 × 1024: 512 MB of float32 if drawn, 64 MB once packed at 4 bits.
    tensor::reset_peak_memory();
    const size_t base = tensor::get_active_memory();
    Holder big(1024, 2048, 64);
    tensor::nn::quantize(big, {64, 4, "affine"});
    auto* q = dynamic_cast<QuantizedExpertLinear*>(big.experts.get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->weight.shape(), (tensor::Shape{64, 2048, 128}));
    EXPECT_EQ(q->scales.shape(), (tensor::Shape{64, 2048, 16}));
    for (const auto& [name, a] : big.parameters()) EXPECT_TRUE(a.pending()) << name;
    EXPECT_LT(tensor::get_peak_memory() - base, size_t{1} << 20);
  }

  // Loading packed arrays replaces the deferred ones unread.
  Array stacks = test_array({4, 6, 128}, 7);
  auto packed = tensor::quantize(stacks, 64, 4);
  Holder small(128, 6, 4);
  tensor::nn::quantize(small, {64, 4, "affine"});
  const std::map<std::string, Array> checkpoint = {{"experts.weight", packed.wq},
                                                   {"experts.scales", packed.scales},
                                                   {"experts.biases", *packed.biases}};
  small.update(checkpoint, tensor::nn::Verify::All);
  for (const auto& [name, a] : small.parameters()) EXPECT_FALSE(a.pending()) << name;
  Array x = test_array({5, 1, 1, 128}, 8);
  Array indices = Array({0, 3, 2, 1, 3}, {5, 1});
  Array dequantized = tensor::dequantize(packed.wq, packed.scales, packed.biases, 64, 4);
  EXPECT_LT(max_abs_diff((*small.experts)(x, indices), ExpertLinear(dequantized)(x, indices)),
            1e-4);

  // Read without loading: the packing of what an eager draw with the same generator state gives.
  tensor::random::seed(17);
  Holder fresh(128, 6, 4);
  tensor::nn::quantize(fresh, {64, 4, "affine"});
  tensor::random::seed(17);
  Array drawn = tensor::random::normal({4, 6, 128}) * Array(std::sqrt(1.0f / 128.0f));
  auto want = tensor::quantize(drawn, 64, 4);
  auto* q = dynamic_cast<QuantizedExpertLinear*>(fresh.experts.get());
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(tensor::array_equal(q->weight, want.wq));
  EXPECT_TRUE(tensor::array_equal(q->scales, want.scales));
  EXPECT_TRUE(tensor::array_equal(*q->biases, *want.biases));
}

// The packed constructor serves subclasses that take over a loaded layer.
struct PackedExperts : QuantizedExpertLinear {
  PackedExperts(Array w, Array s, std::optional<Array> b, int group, int bits)
      : QuantizedExpertLinear(std::move(w), std::move(s), std::move(b), group, bits,
                              tensor::QuantizationMode::Affine) {}
};

TEST(QuantizedExpertLinear, PackedArraysAreCheckedWhenTheLayerIsBuilt) {
  auto q = tensor::quantize(test_array({2, 4, 128}, 5), 64, 4);
  PackedExperts ok(q.wq, q.scales, q.biases, 64, 4);
  EXPECT_EQ(ok.groupSize(), 64);
  // The same words read as group 16 (no kernel has that layout), and scales of the wrong width.
  EXPECT_THROW(PackedExperts(q.wq, tensor::repeat(q.scales, 4, -1),
                             tensor::repeat(*q.biases, 4, -1), 16, 4),
               std::invalid_argument);
  EXPECT_THROW(PackedExperts(q.wq, q.scales, q.biases, 32, 4), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
