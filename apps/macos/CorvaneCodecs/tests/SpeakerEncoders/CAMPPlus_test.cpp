#include <gtest/gtest.h>

#include <set>

#include "CorvaneCodecs/SpeakerEncoders/CAMPPlus.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::relativeError;
namespace nn = tensor::nn;

std::filesystem::path folder() { return testing::referenceFolder("campplus_reference.py", "tiny"); }

const std::map<std::string, Array>& expected() {
  static const auto e = testing::loadFile(folder() / "expected.safetensors");
  return e;
}

// The reduced widths of the reference: featDim 16, growth 8, bottleneck 2, init 16, m 4.
std::shared_ptr<CAMPPlus> tinyModel(bool compat, int featDim = 16) {
  auto m = nn::make<CAMPPlus>(featDim, 12, 8, 2, 16, 4, "batchnorm-relu", compat);
  m->eval();
  return m;
}

std::shared_ptr<CAMPPlus> loaded(const std::string& file, bool compat, int featDim = 16) {
  auto m = tinyModel(compat, featDim);
  m->update(CAMPPlus::sanitize(testing::loadFile(folder() / file), *m), nn::Verify::All);
  return m;
}

std::set<std::string> keys(const nn::Module& m) {
  std::set<std::string> k;
  for (const auto& [name, a] : m.parameters()) k.insert(name);
  return k;
}

TEST(CAMPPlus, EmbeddingsMatchTheReferenceInBothSettings) {
  const auto& e = expected();
  EXPECT_LT(relativeError((*loaded("plain_reference.safetensors", false))(e.at("feats")), e.at("plain_embedding")),
            1e-4);
  EXPECT_LT(relativeError((*loaded("compat_reference.safetensors", true))(e.at("feats")), e.at("compat_embedding")),
            1e-4);
  // Module keys in the model's layout pass the conversion untouched.
  auto direct = tinyModel(false);
  const auto moduleWeights = testing::loadFile(folder() / "plain_module.safetensors");
  const auto converted = CAMPPlus::sanitize(moduleWeights, *direct);
  ASSERT_EQ(converted.size(), moduleWeights.size());
  for (const auto& [k, v] : moduleWeights) EXPECT_TRUE(tensor::array_equal(converted.at(k), v)) << k;
  direct->update(moduleWeights, nn::Verify::All);
  EXPECT_LT(relativeError((*direct)(e.at("feats")), e.at("plain_embedding")), 1e-4);
}

TEST(CAMPPlus, SanitizeRenamesAndTransposes) {
  auto model = tinyModel(false);
  struct Case {
    std::string in;
    tensor::Shape shape;
    std::string out;  // empty: dropped
    tensor::Shape outShape;
  };
  const std::vector<Case> cases = {
      {"xvector.block2.tdnnd13.cam_layer.linear_local.weight", {8, 16, 3},
       "blocks.1.layers.12.cam_layer.linear_local.weight", {8, 3, 16}},
      {"xvector.transit1.nonlinear.batchnorm.running_mean", {112}, "transits.0.nonlinear.0.running_mean", {112}},
      {"xvector.out_nonlinear.batchnorm.weight", {126}, "out_nonlinear.0.weight", {126}},
      {"xvector.dense.nonlinear.batchnorm.running_var", {12}, "dense.nonlinear.0.running_var", {12}},
      {"xvector.tdnn.linear.weight", {16, 8, 5}, "tdnn.linear.weight", {16, 5, 8}},
      {"xvector.block1.tdnnd1.nonlinear1.batchnorm.num_batches_tracked", {}, "", {}},
      {"head.conv1.weight", {4, 1, 3, 3}, "head.conv1.weight", {4, 3, 3, 1}},
      {"head.layer1.0.shortcut.0.weight", {4, 4, 1, 1}, "head.layer1.0.shortcut.0.weight", {4, 1, 1, 4}},
      {"xvector.head.x", {2}, "xvector.head.x", {2}},
      {"xvector.block1.tdnnd2.cam_layer.linear1.bias", {8}, "blocks.0.layers.1.cam_layer.linear1.bias", {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto out = CAMPPlus::sanitize({{c.in, tensor::zeros(c.shape)}}, *model);
    if (c.out.empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.out);
    EXPECT_EQ(out.begin()->second.shape(), c.outShape);
  }
  // Already in the model's shape: untouched.
  const Array shaped = tensor::random::normal({4, 3, 3, 1});
  EXPECT_TRUE(tensor::array_equal(CAMPPlus::sanitize({{"head.conv1.weight", shaped}}, *model).at("head.conv1.weight"),
                                  shaped));
  // Two names of one key: the one later in sorted order wins, every time.
  const auto both = CAMPPlus::sanitize(
      {{"xvector.tdnn.nonlinear.batchnorm.bias", Array({1.0f})}, {"tdnn.nonlinear.0.bias", Array({2.0f})}}, *model);
  EXPECT_EQ(both.at("tdnn.nonlinear.0.bias").item<float>(), 1.0f);
}

TEST(CAMPPlus, ConfigListsAndCompatibleTrees) {
  struct Case {
    const char* config;
    std::set<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"batchnorm-relu", {"0.bias", "0.running_mean", "0.running_var", "0.weight"}},
      {"BatchNorm-ReLU", {"0.bias", "0.running_mean", "0.running_var", "0.weight"}},
      {"batchnorm--relu", {"0.bias", "0.running_mean", "0.running_var", "0.weight"}},
      {"prelu-batchnorm", {"0.bias", "0.running_mean", "0.running_var", "0.weight"}},
      {"relu-batchnorm_", {"1.running_mean", "1.running_var"}},
  };
  for (const auto& c : cases) {
    struct Holder : nn::Module {
      nn::List<nn::Module> list;
      explicit Holder(const std::string& s) {
        buildNonlinear(list, s, 3);
        register_module("list", list);
      }
    } holder(c.config);
    std::set<std::string> got;
    for (const auto& k : keys(holder)) got.insert(k.substr(5));
    for (const auto& [k, v] : holder.state()) got.insert(k.substr(5));
    EXPECT_EQ(got, c.keys) << c.config;
  }
  auto compat = tinyModel(true);
  for (const auto& k : keys(*compat)) {
    EXPECT_EQ(k.find("cam_layer.bn"), std::string::npos) << k;
    if (k.rfind("transits.", 0) == 0) {
      EXPECT_EQ(k.find("linear.bias"), std::string::npos) << k;
    }
    if (k.rfind("dense.nonlinear", 0) == 0) {
      EXPECT_NE(k.find("running_"), std::string::npos) << k;
    }
  }
  EXPECT_TRUE(keys(*tinyModel(false)).count("blocks.0.layers.0.cam_layer.bn1.weight"));
  EXPECT_TRUE(keys(*tinyModel(false)).count("transits.2.linear.bias"));
}

TEST(CAMPPlus, SegmentPoolingAt100And250Frames) {
  for (bool compat : {false, true}) {
    CAMLayer layer(4, 2, 3, 1, compat);
    for (int T : {100, 250, 60}) {
      SCOPED_TRACE(std::to_string(compat) + " " + std::to_string(T));
      const Array x = tensor::reshape(tensor::astype(tensor::arange(0, T), tensor::Dtype::Float32), {1, 1, T});
      const auto got = layer.segmentPooling(x).to_vector<float>();
      ASSERT_EQ(static_cast<int>(got.size()), T);
      for (int t = 0; t < T; ++t) {
        const int start = t / 100 * 100, stop = std::min(start + 100, T);
        const double sum = (start + stop - 1) * (stop - start) / 2.0;
        const double want = sum / (compat ? 100 : stop - start);
        ASSERT_NEAR(got[t], want, 1e-3) << t;
      }
    }
  }
}

TEST(CAMPPlus, FilterbankMatchesNumpyAtTheBoundaryLengths) {
  const auto& e = expected();
  struct Case {
    int samples, rate, frames;
  };
  for (const Case c : {Case{16000, 16000, 98}, Case{400, 16000, 1}, Case{559, 16000, 1}, Case{560, 16000, 2},
                       Case{3000, 22050, 12}}) {
    SCOPED_TRACE(c.samples);
    const std::string k = std::to_string(c.samples) + "_" + std::to_string(c.rate);
    const Array fb = campplusFilterbank(e.at("fb_in_" + k), c.rate, 80, 0.025f, 0.01f, 0.97f, 1.1920929e-07f);
    EXPECT_EQ(fb.shape(), (tensor::Shape{c.frames, 80}));
    EXPECT_LT(tensor::testing::max_abs_diff(fb, e.at("fb_out_" + k)), 2e-3);
  }
}

TEST(CAMPPlus, InferenceEmbedsAPaddedBatch) {
  const auto& e = expected();
  auto wide = loaded("wide_reference.safetensors", false, 80);
  const Array emb = wide->inference({e.at("inf_short"), e.at("inf_long")}, 16000);
  EXPECT_LT(relativeError(emb, e.at("inf_embedding")), 1e-3);
  EXPECT_EQ((*wide->tdnn)(tensor::zeros({1, 4 * 10, 7})).shape(2), 4);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty list", [&] { wide->inference({}, 16000); }, "[CAMPPlus] inference needs at least one waveform."},
      {"rate below 100 Hz", [&] { wide->inference({tensor::zeros({1000})}, 99); },
       "[CAMPPlus] The sample rate must be at least 100 Hz, got 99."},
      {"shorter than a frame", [&] { wide->inference({tensor::zeros({399})}, 16000); },
       "[CAMPPlus] A waveform needs at least one frame of 400 samples, got 399."},
      {"wrong feature width", [&] { (*wide)(tensor::zeros({1, 10, 16})); },
       "[CAMPPlus] Features must be [B, T, 80] with at least one frame."},
      {"featDim not a multiple of 8", [] { CAMPPlus(12, 12, 8, 2, 16, 4, "batchnorm-relu", false); },
       "[CAMPPlus] featDim must be a positive multiple of 8 up to 65536, got 12."},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::failureOf(c.call), c.message) << c.name;
}

}  // namespace
}  // namespace corvane
