// LASR's encoder against tests/data/make_lasr_fixtures.py (subsampling, one block, the whole
// stack) and its small rules: half rotation, rotary tables, activations, padding, key-value
// groups and the parameter paths of the checkpoint.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "CorvaneSTT/Lasr/LasrCTCModel.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;

const fs::path kEncoderData = fs::path(KESTRO_TEST_DATA_DIR) / "lasr";

std::shared_ptr<LasrCTCModel> encoderFixture() {
  static const auto m = LasrCTCModel::fromModelDirectory(kEncoderData / "model");
  return m;
}

const std::map<std::string, Array>& expectedEncoderOutput() {
  static const auto arrays =
      tensor::load_safetensors((kEncoderData / "expected.safetensors").string()).arrays;
  return arrays;
}

float maxDifference(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return INFINITY;
  return tensor::max(tensor::abs(tensor::astype(a, tensor::Dtype::Float32) - b)).item<float>();
}

LasrEncoderConfig small() {
  LasrEncoderConfig c;
  c.hiddenSize = 16;
  c.numHiddenLayers = 1;
  c.numAttentionHeads = 4;
  c.numKeyValueHeads = 2;
  c.intermediateSize = 32;
  c.numMelBins = 8;
  c.subsamplingConvChannels = 8;
  c.convKernelSize = 5;
  return c;
}

template <class M>
void randomize(M& module, uint64_t seed) {
  tensor::random::seed(seed);
  std::map<std::string, Array> w;
  for (const auto& [key, value] : module.parameters())
    w[key] = key.find("running_var") != std::string::npos
                 ? tensor::random::uniform(0.5f, 1.5f, value.shape())
                 : tensor::random::uniform(-0.5f, 0.5f, value.shape());
  module.update(w);
  module.train(false);
}

TEST(LasrEncoder, MatchesTheReferenceOnBothRecordings) {
  auto m = encoderFixture();
  for (const std::string clip : {"short", "long"}) {
    SCOPED_TRACE(clip);
    const Array features = tensor::expand_dims(expectedEncoderOutput().at(clip + ".features"), 0);
    const Array sub = expectedEncoderOutput().at(clip + ".subsampled");
    const Array subsampled = (*m->encoder->subsampler)(features);
    EXPECT_LT(maxDifference(tensor::squeeze(subsampled, 0), sub), 1e-4f);
    // The first block alone, on the reference's own subsampled frames.
    const auto [cos, sin] = m->encoder->rotaryEmb(sub.shape(0), tensor::Dtype::Float32);
    const Array block = m->encoder->layers[0](tensor::expand_dims(sub, 0), cos, sin);
    EXPECT_LT(maxDifference(tensor::squeeze(block, 0), expectedEncoderOutput().at(clip + ".block0")), 1e-4f);
    const Array encoded = (*m->encoder)(features);
    EXPECT_LT(maxDifference(tensor::squeeze(encoded, 0), expectedEncoderOutput().at(clip + ".encoded")), 2e-4f);
    EXPECT_LT(maxDifference(tensor::squeeze((*m)(features), 0), expectedEncoderOutput().at(clip + ".scores")),
              1e-3f);
  }
}

TEST(LasrEncoder, SubsamplingLengths) {
  // 1000 frames become 498, then 247, at kernel 5 and stride 2.
  LasrEncoderConfig c = small();
  LasrEncoderSubsampling s(c);
  randomize(s, 3);
  EXPECT_EQ(s.minimumFrames(), 13);
  struct Case {
    int frames, out;
  };
  for (const Case k : {Case{1000, 247}, Case{13, 1}, Case{14, 1}, Case{17, 2}, Case{21, 3}}) {
    EXPECT_EQ(s(tensor::zeros({1, k.frames, 8})).shape(), (Shape{1, k.out, 16})) << k.frames;
  }
  c.subsamplingConvKernelSize = 3;
  c.subsamplingConvStride = 3;
  EXPECT_EQ(LasrEncoderSubsampling(c).minimumFrames(), 9);
}

TEST(LasrEncoder, HalfRotation) {
  struct Case {
    std::vector<float> in, out;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {-3, -4, 1, 2}},
      {{1, 2, 3, 4, 5}, {-3, -4, -5, 1, 2}},
      {{1, 2}, {-2, 1}},
      {{7}, {-7}},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.in.size());
    const Array x = tensor::broadcast_to(Array(c.in, {1, n}), {2, n});
    const Array y = lasrRotateHalf(x);
    EXPECT_EQ(y.shape(), (Shape{2, n}));
    EXPECT_EQ(tensor::take(y, 1, 0).to_vector<float>(), c.out);
  }
}

TEST(LasrEncoder, RotaryTables) {
  const LasrRotaryEmbedding rope(8, 100.0f);
  const auto [cos, sin] = rope(5, tensor::Dtype::Float32);
  ASSERT_EQ(cos.shape(), (Shape{1, 5, 1, 8}));
  ASSERT_EQ(sin.shape(), (Shape{1, 5, 1, 8}));
  const auto c = cos.to_vector<float>(), s = sin.to_vector<float>();
  for (int p = 0; p < 5; ++p) {
    for (int k = 0; k < 8; ++k) {
      // Frequencies 100^(−0/8), 100^(−2/8), 100^(−4/8), 100^(−6/8), then the same again.
      const double angle = p / std::pow(100.0, 2.0 * (k % 4) / 8.0);
      EXPECT_NEAR(c[p * 8 + k], std::cos(angle), 1e-6) << p << " " << k;
      EXPECT_NEAR(s[p * 8 + k], std::sin(angle), 1e-6) << p << " " << k;
    }
  }
  // Position 0 leaves the first frame's queries and keys as they are.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(c[k], 1.0f);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s[k], 0.0f);
  EXPECT_EQ(rope(3, tensor::Dtype::BFloat16).first.dtype(), tensor::Dtype::BFloat16);
}

TEST(LasrEncoder, ActivationRule) {
  const std::pair<const char*, LasrActivation> cases[] = {
      {"relu", LasrActivation::relu},  {"ReLU", LasrActivation::relu},
      {"RELU", LasrActivation::relu},  {"silu", LasrActivation::silu},
      {"gelu", LasrActivation::silu},  {"swish", LasrActivation::silu},
      {"relu6", LasrActivation::silu}, {"", LasrActivation::silu},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(lasrActivation(name), want) << name;
  LasrEncoderConfig c = small();
  c.hiddenAct = "ReLU";
  EXPECT_EQ(LasrEncoderFeedForward(c).activation, LasrActivation::relu);
  EXPECT_EQ(LasrEncoderConvolutionModule(c).activation, LasrActivation::relu);
}

TEST(LasrEncoder, TheConvolutionModuleKeepsTheLength) {
  struct Case {
    int kernel, left, right;
  };
  for (const Case k : {Case{31, 15, 15}, Case{32, 15, 16}, Case{8, 3, 4}, Case{1, 0, 0}}) {
    SCOPED_TRACE(k.kernel);
    LasrEncoderConfig c = small();
    c.convKernelSize = k.kernel;
    LasrEncoderConvolutionModule conv(c);
    randomize(conv, 5);
    EXPECT_EQ(conv.padLeft, k.left);
    EXPECT_EQ(conv.padRight, k.right);
    EXPECT_EQ(conv(tensor::random::normal({2, 7, 16})).shape(), (Shape{2, 7, 16}));
  }
}

TEST(LasrEncoder, KeyValueHeadsAreReadByConsecutiveQueryHeads) {
  struct Case {
    int heads, kv, groups;
  };
  for (const Case k : {Case{8, 8, 1}, Case{8, 2, 4}, Case{4, 1, 4}}) {
    LasrEncoderConfig c = small();
    c.numAttentionHeads = k.heads;
    c.numKeyValueHeads = k.kv;
    EXPECT_EQ(LasrEncoderAttention(c).numKeyValueGroups, k.groups);
  }
  // Four query heads on two key-value heads equal four heads whose key and value rows repeat
  // each key-value head twice in a row: heads 0 and 1 read head 0, heads 2 and 3 read head 1.
  LasrEncoderConfig c = small();
  c.attentionBias = true;
  LasrEncoderAttention grouped(c);
  randomize(grouped, 7);
  c.numKeyValueHeads = 4;
  LasrEncoderAttention full(c);
  const auto repeated = [](const Array& w) {
    const auto h = tensor::split(w, 2, 0);
    return tensor::concatenate({h[0], h[0], h[1], h[1]}, 0);
  };
  full.update(std::map<std::string, Array>{{"q_proj.weight", grouped.qProj->weight},
                                           {"q_proj.bias", *grouped.qProj->bias},
                                           {"k_proj.weight", repeated(grouped.kProj->weight)},
                                           {"k_proj.bias", repeated(*grouped.kProj->bias)},
                                           {"v_proj.weight", repeated(grouped.vProj->weight)},
                                           {"v_proj.bias", repeated(*grouped.vProj->bias)},
                                           {"o_proj.weight", grouped.oProj->weight},
                                           {"o_proj.bias", *grouped.oProj->bias}});
  const Array x = tensor::random::normal({2, 6, 16});
  const auto [cos, sin] = LasrRotaryEmbedding(4, 10000.0f)(6, tensor::Dtype::Float32);
  EXPECT_LT(maxDifference(grouped(x, cos, sin), full(x, cos, sin)), 1e-5f);
}

TEST(LasrEncoder, RefusesWhatItCannotEvaluate) {
  LasrEncoderConfig c = small();
  c.numKeyValueHeads = 0;
  EXPECT_THROW(LasrEncoder{c}, std::invalid_argument);
  c = small();
  c.numAttentionHeads = 0;
  EXPECT_THROW(LasrEncoderAttention{c}, std::invalid_argument);
  c = small();
  c.convResidualWeights = {1.0f};
  EXPECT_THROW(LasrEncoderBlock{c}, std::invalid_argument);
  c = small();
  c.feedForwardResidualWeights = {};
  EXPECT_THROW(LasrEncoder{c}, std::invalid_argument);
}

TEST(LasrEncoder, ParameterPathsAreTheCheckpointKeys) {
  // h 64, 4 heads of 16 on 2 key-value heads, I 128, W 8, K 5, C 32, 32 bins, vocabulary 32;
  // the encoderFixture has attention biases and no convolution biases.
  const LasrCTCModel m(encoderFixture()->config, std::nullopt);
  std::map<std::string, Shape> got;
  for (const auto& [key, value] : m.parameters()) got[key] = value.shape();
  std::map<std::string, Shape> want = {
      {"encoder.subsampler.dense_0.weight", {64, 32}},
      {"encoder.subsampler.dense_0.bias", {64}},
      {"encoder.subsampler.conv_0.weight", {64, 5, 64}},
      {"encoder.subsampler.conv_0.bias", {64}},
      {"encoder.subsampler.conv_1.weight", {32, 5, 64}},
      {"encoder.subsampler.conv_1.bias", {32}},
      {"encoder.subsampler.dense_1.weight", {64, 32}},
      {"encoder.subsampler.dense_1.bias", {64}},
      {"encoder.out_norm.weight", {64}},
      {"encoder.out_norm.bias", {64}},
      {"ctc_head.weight", {32, 64}},
      {"ctc_head.bias", {32}},
  };
  for (int n = 0; n < 2; ++n) {
    const std::string p = "encoder.layers." + std::to_string(n) + ".";
    for (const char* ff : {"feed_forward1", "feed_forward2"}) {
      want[p + ff + ".linear1.weight"] = {128, 64};
      want[p + ff + ".linear1.bias"] = {128};
      want[p + ff + ".linear2.weight"] = {64, 128};
      want[p + ff + ".linear2.bias"] = {64};
    }
    for (const auto& [proj, rows, cols] :
         {std::tuple{"q_proj", 64, 64}, std::tuple{"k_proj", 32, 64}, std::tuple{"v_proj", 32, 64},
          std::tuple{"o_proj", 64, 64}}) {
      want[p + "self_attn." + proj + ".weight"] = {rows, cols};
      want[p + "self_attn." + proj + ".bias"] = {rows};
    }
    want[p + "conv.pointwise_conv1.weight"] = {128, 1, 64};
    want[p + "conv.depthwise_conv.weight"] = {64, 8, 1};
    want[p + "conv.pointwise_conv2.weight"] = {64, 1, 64};
    for (const char* stat : {"weight", "bias", "running_mean", "running_var"})
      want[p + "conv.norm." + stat] = {64};
    for (const char* norm :
         {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      want[p + norm + ".weight"] = {64};
      want[p + norm + ".bias"] = {64};
    }
  }
  EXPECT_EQ(got, want);
  // Without attention biases the linear layers of the blocks have none; convolution biases
  // appear with their flag.
  LasrCTCConfig c = encoderFixture()->config;
  c.encoderConfig.attentionBias = false;
  c.encoderConfig.convolutionBias = true;
  std::set<std::string> keys;
  for (const auto& [key, value] : LasrCTCModel(c, std::nullopt).parameters()) keys.insert(key);
  EXPECT_FALSE(keys.count("encoder.layers.0.self_attn.q_proj.bias"));
  EXPECT_FALSE(keys.count("encoder.layers.1.feed_forward2.linear2.bias"));
  EXPECT_TRUE(keys.count("encoder.layers.0.conv.depthwise_conv.bias"));
  EXPECT_TRUE(keys.count("encoder.layers.1.conv.pointwise_conv2.bias"));
  EXPECT_TRUE(keys.count("encoder.subsampler.conv_0.bias"));
  EXPECT_TRUE(keys.count("ctc_head.bias"));
}

}  // namespace
}  // namespace corvane
