#include "CorvaneCodecs/Vocos/VocosBackbone.h"

#include <gtest/gtest.h>

#include "CorvaneCodecs/Common/CodecFolder.h"
#include "CorvaneCodecs/tests/CodecReferenceSupport.h"

namespace corvane::vocos {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::at;
using testing::maxDiff;

fs::path reference() {
  static const fs::path dir = testing::codecReference("vocos_reference.py", "backbone_adaptive_expected.safetensors");
  return dir;
}

std::shared_ptr<VocosBackbone> referenceBackbone(bool adaptive) {
  auto b = std::make_shared<VocosBackbone>(6, 8, 12, 2, std::nullopt,
                                           adaptive ? std::optional<int>(3) : std::nullopt, true, 7, 5);
  loadVerifiedWeights(*b, reference() / (adaptive ? "backbone_adaptive.safetensors" : "backbone_plain.safetensors"));
  return b;
}

template <class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const VocosBackboneError& e) {
    EXPECT_EQ(e.origin(), "CorvaneCodecs/VocosBackbone");
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "<no error>";
}

TEST(VocosBackbone, MatchesTheTorchBackboneInEitherLayoutAndNorm) {
  for (bool adaptive : {false, true}) {
    SCOPED_TRACE(adaptive);
    auto backbone = referenceBackbone(adaptive);
    const auto want = testing::loadArrays(
        reference() / (adaptive ? "backbone_adaptive_expected.safetensors" : "backbone_plain_expected.safetensors"));
    const Array x = at(want, "x"), c = at(want, "c");
    EXPECT_LT(maxDiff((*backbone)(x, c), at(want, "y")), 1e-4);
    EXPECT_LT(maxDiff((*backbone)(tensor::swapaxes(x, 1, 2), c), at(want, "y")), 1e-4);
  }
  // A plain backbone ignores a conditioning array.
  auto plain = referenceBackbone(false);
  const auto want = testing::loadArrays(reference() / "backbone_plain_expected.safetensors");
  EXPECT_TRUE(tensor::array_equal((*plain)(at(want, "x")), (*plain)(at(want, "x"), tensor::ones({2, 3}))));
}

TEST(VocosBackbone, LayerScaleAndLayoutRules) {
  VocosBackbone eight(4, 8, 16, 8, std::nullopt, std::nullopt, false, 7, 7);
  for (const auto& block : eight.convnext) {
    ASSERT_TRUE(block->gamma);
    EXPECT_EQ(block->gamma->to_vector<float>(), std::vector<float>(8, 0.125f));
  }
  VocosBackbone none(4, 8, 16, 2, 0.0f, std::nullopt, false, 7, 7);
  for (const auto& [key, value] : none.parameters()) EXPECT_EQ(key.find("gamma"), std::string::npos) << key;
  // Odd kernels keep the frame count; a frame count equal to the channel count reads as frames.
  EXPECT_EQ(none(tensor::zeros({1, 100, 4})).shape(), (tensor::Shape{1, 100, 8}));
  EXPECT_EQ(none(tensor::zeros({1, 4, 100})).shape(), (tensor::Shape{1, 100, 8}));
  EXPECT_EQ(none(tensor::zeros({1, 4, 4})).shape(), (tensor::Shape{1, 4, 8}));
  EXPECT_THROW(VocosBackbone(4, 8, 16, 2, 0.0f, std::nullopt, false, 6, 7), std::invalid_argument);
  EXPECT_THROW(VocosBackbone(4, 0, 16, 2, 0.0f, std::nullopt, false, 7, 7), std::invalid_argument);
}

TEST(VocosBackbone, RefusesMissingConditioningAndSwappedNorms) {
  VocosBackbone adaptive(4, 8, 16, 1, std::nullopt, 2, false, 3, 3);
  VocosBackbone plain(4, 8, 16, 1, std::nullopt, std::nullopt, false, 3, 3);
  const Array x = tensor::zeros({1, 5, 4});
  const Array h = tensor::zeros({1, 5, 8});
  EXPECT_EQ(messageOf([&] { adaptive(x); }), "AdaLayerNorm requires bandwidthId");
  EXPECT_EQ(messageOf([&] { adaptive.convnext[0](h); }), "AdaLayerNorm requires condEmbeddingId");

  plain.set_module("convnext.0.norm", tensor::nn::make<AdaLayerNorm>(2, 8, 1e-6f));
  EXPECT_EQ(messageOf([&] { plain(x); }), "Expected LayerNorm for ConvNeXtBlock.norm");
  plain.set_module("norm", tensor::nn::make<AdaLayerNorm>(2, 8, 1e-6f));
  EXPECT_EQ(messageOf([&] { plain(x); }), "Expected LayerNorm for VocosBackbone.norm");
  adaptive.set_module("convnext.0.norm", tensor::nn::make<tensor::nn::LayerNorm>(8, 1e-6f));
  EXPECT_EQ(messageOf([&] { adaptive(x, tensor::ones({1, 2})); }), "Expected AdaLayerNorm for ConvNeXtBlock.norm");
  adaptive.set_module("norm", tensor::nn::make<tensor::nn::LayerNorm>(8, 1e-6f));
  EXPECT_EQ(messageOf([&] { adaptive(x, tensor::ones({1, 2})); }), "Expected AdaLayerNorm for VocosBackbone.norm");
}

}  // namespace
}  // namespace corvane::vocos
