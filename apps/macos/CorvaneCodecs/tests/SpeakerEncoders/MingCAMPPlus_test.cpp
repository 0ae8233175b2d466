#include <gtest/gtest.h>

#include "CorvaneCodecs/SpeakerEncoders/MingCAMPPlus.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::relativeError;

std::filesystem::path mingFolder() { return testing::referenceFolder("campplus_reference.py", "ming"); }

TEST(MingCAMPPlus, OnnxCheckpointLoadsAndEmbedsLikeTheReference) {
  const auto e = testing::loadFile(mingFolder() / "expected.safetensors");
  auto model = MingCAMPPlus::fromWeights(testing::loadFile(mingFolder() / "ming_onnx.safetensors"));
  EXPECT_FALSE(model->training());
  const Array feats = MingCAMPPlus::features(e.at("audio"));
  EXPECT_EQ(feats.shape(), (tensor::Shape{48, 80}));
  EXPECT_LT(tensor::testing::max_abs_diff(feats, e.at("features")), 2e-3);
  EXPECT_LT(relativeError((*model)(tensor::expand_dims(e.at("features"), 0)), e.at("embedding")), 1e-4);
  // 720 samples: three frames, two after the time-delay layer, still a finite embedding.
  const Array three = MingCAMPPlus::features(tensor::slice(e.at("audio"), {0}, {720}));
  EXPECT_EQ(three.shape(0), 3);
  EXPECT_LT(relativeError((*model)(tensor::expand_dims(e.at("features720"), 0)), e.at("embedding3")), 1e-4);
  EXPECT_EQ(testing::failureOf([&] { (*model)(tensor::zeros({1, 2, 80})); }),
            "[MingCAMPPlus] The pooling needs two frames, so at least 3 feature frames, got 2.");
}

TEST(MingCAMPPlus, FeaturesFrameCountsAndRefusals) {
  EXPECT_EQ(MingCAMPPlus::features(tensor::zeros({16000})).shape(), (tensor::Shape{98, 80}));
  // Silence: log(1e-8) everywhere, zero after the mean is removed.
  EXPECT_EQ(tensor::max(tensor::abs(MingCAMPPlus::features(tensor::zeros({720})))).item<float>(), 0.0f);
  const Array speechy = MingCAMPPlus::features(tensor::random::normal({4000}));
  EXPECT_LT(tensor::max(tensor::abs(tensor::mean(speechy, 0))).item<float>(), 1e-5f);
  EXPECT_EQ(testing::failureOf([] { MingCAMPPlus::features(tensor::zeros({719})); }),
            "[MingCAMPPlus] The audio needs at least 720 samples, got 719.");
  EXPECT_EQ(testing::failureOf([] { MingCAMPPlus::features(tensor::zeros({1, 16000})); }),
            "[MingCAMPPlus] The audio must be one-dimensional.");
  for (int T : {100, 250, 40}) {
    const Array x = tensor::reshape(tensor::astype(tensor::arange(0, T), tensor::Dtype::Float32), {1, T, 1});
    const auto got = MingCAMPContext::segmentMeans(x).to_vector<float>();
    for (int t = 0; t < T; ++t) {
      const int start = t / 100 * 100, stop = std::min(start + 100, T);
      ASSERT_NEAR(got[t], (start + stop - 1) / 2.0, 1e-3) << T << " " << t;
    }
  }
}

TEST(MingCAMPPlus, SanitizeFollowsTheExporterTable) {
  struct Case {
    std::string in;
    tensor::Shape shape;
    std::string out;
    tensor::Shape outShape;
  };
  const std::vector<Case> cases = {
      {"onnx::Conv_4424", {32}, "head.conv1.bias", {32}},
      {"onnx::Conv_4459", {128, 320, 5}, "tdnn.linear.weight", {128, 5, 320}},
      {"onnx::Conv_4460", {128}, "tdnn.linear.bias", {128}},
      {"onnx::Conv_4462", {128, 128, 1}, "blocks.0.layers.0.linear1.weight", {128, 1, 128}},
      {"onnx::Conv_4618", {512, 1024, 1}, "transits.2.linear.weight", {512, 1, 1024}},
      {"onnx::Conv_4619", {512}, "transits.2.linear.bias", {512}},
      {"onnx::Conv_4432", {32, 32, 1, 1}, "head.layer1.0.shortcut.0.weight", {32, 1, 1, 32}},
      {"xvector.block3.tdnnd16.cam_layer.linear_local.weight", {32, 128, 3},
       "blocks.2.layers.15.cam_layer.linear_local.weight", {32, 3, 128}},
      {"xvector.block1.tdnnd1.nonlinear1.batchnorm.weight", {128}, "blocks.0.layers.0.nonlinear1.0.weight", {128}},
      {"xvector.transit2.nonlinear.batchnorm.running_mean", {1024}, "transits.1.nonlinear.0.running_mean", {1024}},
      {"xvector.dense.nonlinear.batchnorm.running_var", {192}, "dense.nonlinear.0.running_var", {192}},
      {"xvector.block1.tdnnd13.linear1.weight", {2}, "xvector.block1.tdnnd13.linear1.weight", {2}},
      {"xvector.block1.tdnnd1.nonlinear1.batchnorm.num_batches_tracked", {}, "blocks.0.layers.0.nonlinear1.0.num_batches_tracked", {}},
      {"blocks.0.layers.0.linear1.weight", {128, 1, 128}, "blocks.0.layers.0.linear1.weight", {128, 128, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto out = MingCAMPPlus::sanitize({{"onnx::Conv_4423", tensor::zeros({32, 1, 3, 3})}, {c.in, tensor::zeros(c.shape)}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at("head.conv1.weight").shape(), (tensor::Shape{32, 3, 3, 1}));
    ASSERT_TRUE(out.count(c.out));
    EXPECT_EQ(out.at(c.out).shape(), c.outShape);
  }
  // Without the marker entry nothing is renamed or transposed.
  const std::map<std::string, Array> plain = {{"onnx::Conv_4424", tensor::zeros({32})},
                                              {"xvector.dense.linear.weight", tensor::zeros({192, 1024, 1})}};
  const auto same = MingCAMPPlus::sanitize(plain);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same.at("xvector.dense.linear.weight").shape(), (tensor::Shape{192, 1024, 1}));
  EXPECT_TRUE(MingCAMPPlus::sanitize({}).empty());
}

}  // namespace
}  // namespace corvane
