// The Ming backbone layers against the plain-torch reference of tests/data/make_ming_fixtures.py:
// the whole hybrid stack, latent attention with a cache (low-rank and full query paths, both
// gates), delta attention in one step and token by token with its final state, the router, the
// sparse layer on 62 and 64 routing entries, expert rows on 63 and 64 entries, the Whisper
// encoder and the gated delta rule alone; and the module tree's layer kinds and keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/MingBackbone/MingBackbone.h"
#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

const fs::path& mingFixtures() {
  static const fs::path dir = [] {
    const std::string script = std::string(KESTRO_TEST_DATA_DIR) + "/make_ming_fixtures.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "ming_backbone_fixtures";
    const fs::path marker = out / "expected.safetensors";
    return kestro::testing::publishFolder(
        out,
        [&] {
          std::error_code ec;
          return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(script);
        },
        [&](const fs::path& tmp) {
          fs::create_directories(tmp);
          const std::string cmd = std::string(KESTRO_PYTHON) + " " + script + " " + tmp.string() + " 2>&1";
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
        });
  }();
  return dir;
}

const Array& mingExpected(const std::string& name) {
  static const auto all = tensor::load_safetensors((mingFixtures() / "expected.safetensors").string()).arrays;
  return all.at(name);
}

MingASRConfig mingConfigFile(const std::string& suffix) {
  std::ifstream in(mingFixtures() / ("config" + suffix + ".json"));
  MingASRConfig c = MingASRConfig::decode(nlohmann::json::parse(in));
  c.validate();
  return c;
}

std::shared_ptr<MingBackbone> mingLoadedBackbone(const std::string& suffix) {
  static std::map<std::string, std::shared_ptr<MingBackbone>> cache;
  auto& b = cache[suffix];
  if (!b) {
    b = tensor::nn::make<MingBackbone>(mingConfigFile(suffix));
    applyWeightsStrictly(
        *b, tensor::load_safetensors((mingFixtures() / ("backbone" + suffix + ".safetensors")).string()).arrays);
  }
  return b;
}

double mingRelative(const Array& got, const Array& want) {
  EXPECT_EQ(got.shape(), want.shape());
  if (got.shape() != want.shape()) return 1e30;
  const Array a = tensor::astype(got, Dtype::Float32), b = tensor::astype(want, Dtype::Float32);
  return tensor::testing::max_abs_diff(a, b) / tensor::max(tensor::abs(b)).item<float>();
}

Array mingTimes(const Array& a, int from, int to) {
  tensor::Shape start(a.ndim(), 0), stop = a.shape();
  start[1] = from;
  stop[1] = to;
  return tensor::slice(a, start, stop);
}

TEST(MingBackbone, TheHybridStackMatchesTheReferenceInOneStepAndInTwo) {
  for (const std::string suffix : {"", "_full_q"}) {
    const auto b = mingLoadedBackbone(suffix);
    const Array x = mingExpected("backbone" + suffix + ".input");
    auto states = b->makeStates();
    EXPECT_LT(mingRelative((*b)(x, states), mingExpected("backbone" + suffix + ".output")), 1e-4) << suffix;
    // A prompt of five, then the sixth position alone, through the same states.
    auto stepped = b->makeStates();
    const Array first = (*b)(mingTimes(x, 0, 5), stepped);
    for (const auto& s : stepped) tensor::eval(s.arrays());
    const Array last = (*b)(mingTimes(x, 5, 6), stepped);
    EXPECT_LT(mingRelative(tensor::concatenate({first, last}, 1), mingExpected("backbone" + suffix + ".output")), 1e-4);
    EXPECT_EQ(stepped[1].attention->offset(), 6);
    EXPECT_TRUE(stepped[0].recurrent);
    EXPECT_FALSE(stepped[1].recurrent);
  }
}

TEST(MingBackbone, LatentAttentionWithACacheMatchesTheReference) {
  for (const std::string suffix : {"", "_full_q"}) {
    const auto b = mingLoadedBackbone(suffix);
    auto* latent = dynamic_cast<MingLatentAttention*>(b->layers[1].attention.get());
    ASSERT_TRUE(latent);
    const Array x = mingExpected("latent" + suffix + ".input");
    MingLayerState state;
    state.attention = std::make_shared<KVCacheSimple>();
    const Array prompt = (*latent)(mingTimes(x, 0, 5), state);
    const Array step = (*latent)(mingTimes(x, 5, 6), state);
    EXPECT_LT(mingRelative(tensor::concatenate({prompt, step}, 1), mingExpected("latent" + suffix + ".output")), 1e-4)
        << suffix;
  }
}

TEST(MingBackbone, DeltaAttentionInOneStepOrTokenByTokenMatchesTheReference) {
  const auto b = mingLoadedBackbone("");
  auto* delta = dynamic_cast<MingDeltaAttention*>(b->layers[0].attention.get());
  ASSERT_TRUE(delta);
  const Array x = mingExpected("delta.input");
  MingLayerState whole;
  EXPECT_LT(mingRelative((*delta)(x, whole), mingExpected("delta.output")), 1e-4);
  EXPECT_LT(mingRelative(*whole.recurrent, mingExpected("delta.state")), 1e-4);
  const char* tails[] = {"delta.tail_q", "delta.tail_k", "delta.tail_v"};
  for (int i = 0; i < 3; ++i) EXPECT_LT(mingRelative(*whole.convolution[static_cast<std::size_t>(i)], mingExpected(tails[i])), 1e-4);
  MingLayerState stepped;
  std::vector<Array> outs;
  for (int t = 0; t < x.shape(1); ++t) {
    outs.push_back((*delta)(mingTimes(x, t, t + 1), stepped));
    tensor::eval(stepped.arrays());
  }
  EXPECT_LT(mingRelative(tensor::concatenate(outs, 1), mingExpected("delta.output")), 1e-4);
  EXPECT_LT(mingRelative(*stepped.recurrent, mingExpected("delta.state")), 1e-4);
}

TEST(MingBackbone, RouterAndSparseLayerMatchTheReferenceUnsortedAndSorted) {
  const auto b = mingLoadedBackbone("");
  auto* moe = dynamic_cast<MingSparseMoE*>(b->layers[2].mlp.get());
  ASSERT_TRUE(moe);
  for (const std::string T : {"31", "32"}) {
    const Array x = mingExpected("moe" + T + ".input");
    const auto [indices, weights] = (*moe->gate)(x);
    // The partition leaves the chosen experts in no fixed order: compare them sorted.
    const Array order = tensor::argsort(indices, -1);
    EXPECT_TRUE(tensor::array_equal(tensor::take_along_axis(indices, order, -1), mingExpected("moe" + T + ".indices")));
    EXPECT_LT(mingRelative(tensor::take_along_axis(weights, order, -1), mingExpected("moe" + T + ".weights")), 1e-5);
    EXPECT_LT(mingRelative((*moe)(x), mingExpected("moe" + T + ".output")), 1e-4) << T;
  }
  auto* mlp = dynamic_cast<MingSparseMoE*>(b->layers[1].mlp.get());
  ASSERT_TRUE(mlp);
  for (const std::string n : {"63", "64"})
    EXPECT_LT(mingRelative((*mlp->experts)(mingExpected("switch" + n + ".input"), mingExpected("switch" + n + ".indices")),
                           mingExpected("switch" + n + ".output")),
              1e-4)
        << n;
}

TEST(MingBackbone, QuantizedExpertsComputeWithTheirDequantizedWeights) {
  const auto b = mingLoadedBackbone("");
  auto* moe = dynamic_cast<MingSparseMoE*>(b->layers[1].mlp.get());
  ASSERT_TRUE(moe);
  auto* up = dynamic_cast<MingSwitchLinear*>(moe->experts->up.get());
  ASSERT_TRUE(up);
  const auto q = up->toQuantized(32, 4, tensor::QuantizationMode::Affine);
  EXPECT_EQ(q->groupSize(), 32);
  EXPECT_EQ(q->bits(), 4);
  ExpertLinear plain(tensor::dequantize(q->weight, q->scales, q->biases, 32, 4, tensor::QuantizationMode::Affine));
  const Array x = tensor::expand_dims(mingExpected("switch64.input"), {-2, -3});
  const Array idx = mingExpected("switch64.indices");
  EXPECT_LT(mingRelative((*q)(x, idx), plain(x, idx)), 1e-4);
}

TEST(MingBackbone, TheWhisperEncoderMatchesTheReference) {
  const auto b = mingLoadedBackbone("");
  EXPECT_LT(mingRelative((*b->audio)(mingExpected("whisper.input")), mingExpected("whisper.output")), 1e-4);
  // 201 frames make 101 positions, one more than the table holds.
  EXPECT_THROW((*b->audio)(tensor::zeros({1, 201, 16})), std::invalid_argument);
  EXPECT_EQ((*b->audio)(tensor::zeros({1, 200, 16})).shape(), (tensor::Shape{1, 100, 32}));
}

TEST(MingBackbone, TheGatedDeltaRuleMatchesTheReference) {
  for (const std::string key : {"rule1x64.", "rule300x64.", "rule1x128.", "rule300x128."}) {
    const auto e = [&](const char* n) { return mingExpected(key + n); };
    const auto [y, state] = mingGatedDeltaUpdate(e("q"), e("k"), e("v"), e("g"), e("beta"), e("state"));
    EXPECT_LT(mingRelative(y, e("y")), 1e-4) << key;
    EXPECT_LT(mingRelative(state, e("final")), 1e-4) << key;
  }
  const Array x = Array(std::vector<float>{3, 4}, {1, 2});
  EXPECT_LT(tensor::testing::max_abs_diff(mingL2Normalize(x), Array(std::vector<float>{0.6f, 0.8f}, {1, 2})), 1e-6);
}

TEST(MingBackbone, LayerKindsKeysAndLimitsFollowTheConfiguration) {
  MingTextConfig t;
  t.hiddenSize = 8;
  t.numHiddenLayers = 18;
  t.layerGroupSize = 8;
  t.numAttentionHeads = 2;
  t.headDim = 4;
  t.qkNopeHeadDim = 2;
  t.qkRopeHeadDim = 2;
  t.vHeadDim = 2;
  t.kvLoraRank = 4;
  t.qLoraRank = 4;
  t.numExperts = 4;
  t.nGroup = 2;
  t.topKGroup = 1;
  t.numExpertsPerToken = 2;
  t.moeIntermediateSize = 4;
  t.moeSharedExpertIntermediateSize = 4;
  t.intermediateSize = 8;
  t.numSharedExperts = 2;
  t.expertSwiGLULimits = std::vector<float>{0, 7};
  std::set<int64_t> latent;
  for (int64_t i = 0; i < 18; ++i) {
    MingDecoderLayer layer(t, i);
    if (dynamic_cast<MingLatentAttention*>(layer.attention.get())) latent.insert(i);
    EXPECT_EQ(dynamic_cast<MingMLP*>(layer.mlp.get()) != nullptr, i == 0) << i;
  }
  EXPECT_EQ(latent, (std::set<int64_t>{7, 15, 16, 17}));
  MingSparseMoE moe(t, 1);
  EXPECT_EQ(moe.experts->limit, std::optional<float>(7.0f));
  EXPECT_EQ(MingSparseMoE(t, 5).experts->limit, std::nullopt);
  ASSERT_TRUE(moe.shared);
  EXPECT_EQ(moe.shared->gate->weight.shape(), (tensor::Shape{8, 8}));
  t.numSharedExperts = 0;
  EXPECT_FALSE(MingSparseMoE(t, 1).shared);

  const auto keys = [](const tensor::nn::Module& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m.parameters()) out.insert(k);
    return out;
  };
  const auto lowRank = keys(MingLatentAttention(t));
  EXPECT_TRUE(lowRank.count("q_a_proj.weight") && lowRank.count("q_b_proj.weight") && lowRank.count("g_proj.weight"));
  EXPECT_FALSE(lowRank.count("q_proj.weight"));
  t.qLoraRank = std::nullopt;
  t.attentionGate = std::nullopt;
  const auto full = keys(MingLatentAttention(t));
  EXPECT_TRUE(full.count("q_proj.weight"));
  EXPECT_FALSE(full.count("q_a_proj.weight") || full.count("g_proj.weight"));
  t.noKdaLora = false;
  const auto delta = keys(MingDeltaAttention(t));
  EXPECT_TRUE(delta.count("f_a_proj.weight") && delta.count("g_b_proj.weight") && delta.count("A_log") &&
              delta.count("dt_bias") && delta.count("q_conv1d.weight"));
  EXPECT_FALSE(delta.count("f_proj.weight"));
}

TEST(MingBackbone, SwiGLUClampsTheActivatedGateAndTheUpBranch) {
  const Array up(std::vector<float>{-20, 3, 20}, {3});
  const Array gate(std::vector<float>{20, 20, 20}, {3});
  const std::vector<float> got = mingSwiGLU(up, gate, 7.0f).to_vector<float>();
  EXPECT_NEAR(got[0], -49.0f, 1e-3);
  EXPECT_NEAR(got[1], 21.0f, 1e-3);
  EXPECT_NEAR(got[2], 49.0f, 1e-3);
  EXPECT_NEAR(mingSwiGLU(up, gate, 0.0f).to_vector<float>()[2], 400.0f, 1e-2);
}

}  // namespace
}  // namespace corvane
