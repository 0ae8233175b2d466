// Moonshine's networks against the torch reference of tests/data/make_moonshine_fixtures.py.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Moonshine/MoonshineModel.h"
#include "CorvaneSTT/Moonshine/MoonshineNetworks.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;

const fs::path kNetworkData = fs::path(KESTRO_TEST_DATA_DIR) / "moonshine";

double maxAbsDiff(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(a - b)).item<float>();
}

const Array& expected(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kNetworkData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

MoonshineConfig config() {
  std::ifstream in(kNetworkData / "config.json");
  return MoonshineConfig::decode(nlohmann::json::parse(in));
}

// The tied folder's parameters of one network, without its prefix.
std::map<std::string, Array> part(const std::string& prefix) {
  static const auto all = MoonshineModel::sanitize(
      tensor::load_safetensors((kNetworkData / "tied" / "model.safetensors").string()).arrays, true);
  std::map<std::string, Array> out;
  for (const auto& [key, value] : all)
    if (key.rfind(prefix, 0) == 0) out.emplace(key.substr(prefix.size()), value);
  return out;
}

struct Networks {
  std::shared_ptr<MoonshineEncoder> encoder;
  std::shared_ptr<MoonshineDecoder> decoder;
};

Networks networks() {
  static const Networks n = [] {
    Networks m{std::make_shared<MoonshineEncoder>(config()),
               std::make_shared<MoonshineDecoder>(config())};
    applyWeightsStrictly(*m.encoder, part("encoder."));
    applyWeightsStrictly(*m.decoder, part("decoder."));
    return m;
  }();
  return n;
}

TEST(MoonshineNetworks, StemEncoderAndDecoderMatchTheReference) {
  const auto [rate, audio] = loadAudioArray(kNetworkData / "short.wav");
  const Networks n = networks();
  const Array stem = n.encoder->stem(audio);
  EXPECT_EQ(stem.shape(), (Shape{1, 61, 64}));
  EXPECT_LT(maxAbsDiff(tensor::squeeze(stem, 0), expected("stem")), 1e-4);
  const Array encoded = (*n.encoder)(audio);
  EXPECT_LT(maxAbsDiff(tensor::squeeze(encoded, 0), expected("encoded")), 2e-4);
  const Array tokens = expected("tokens");
  const Array e = tensor::repeat(tensor::expand_dims(expected("encoded"), 0), 2, 0);
  const Array hidden = (*n.decoder)(tokens, e);
  const Array logits = n.decoder->embedTokens->as_linear(hidden);
  EXPECT_LT(maxAbsDiff(logits, expected("logits")), 2e-4);
  // Causal: a prefix sees nothing after it; a single token runs unmasked.
  for (int l : {1, 3}) {
    const Array prefix = (*n.decoder)(tensor::slice(tokens, {0, 0}, {2, l}), e);
    EXPECT_LT(maxAbsDiff(prefix, tensor::slice(hidden, {0, 0, 0}, {2, l, 64})), 1e-5) << l;
  }
}

TEST(MoonshineNetworks, TheStemKeepsOneFramePer384Samples) {
  const Networks n = networks();
  Array x = tensor::expand_dims(tensor::expand_dims(tensor::zeros({16000}), 0), -1);
  x = n.encoder->conv1(x);
  EXPECT_EQ(x.shape(1), 249);
  x = n.encoder->conv2(x);
  EXPECT_EQ(x.shape(1), 81);
  x = n.encoder->conv3(x);
  EXPECT_EQ(x.shape(1), 40);
  EXPECT_EQ(n.encoder->stem(tensor::zeros({895})).shape(), (Shape{1, 1, 64}));
}

TEST(MoonshineNetworks, RotaryLayoutAndActivations) {
  const MoonshineConfig c = config();
  const Networks n = networks();
  const MoonshineAttention& a = *n.decoder->layers[0].selfAttn;
  EXPECT_EQ(std::vector<int>({a.numHeads, a.numKVHeads, a.numKVGroups, a.headDim, a.rotaryDim}),
            std::vector<int>({4, 2, 2, 16, 14}));
  EXPECT_TRUE(a.isCausal);
  EXPECT_FALSE(n.decoder->layers[0].encoderAttn->isCausal);
  EXPECT_FALSE(n.encoder->layers[0].selfAttn->isCausal);
  // Position 0 is not turned; the features past the rotary width never are.
  const Array x =
      tensor::random::normal({1, 1, 3, 16}, tensor::Dtype::Float32, 0, 1, tensor::random::key(4));
  const Array turned = a.rotaryEmb(x);
  EXPECT_LT(maxAbsDiff(tensor::slice(turned, {0, 0, 0, 0}, {1, 1, 1, 16}),
                       tensor::slice(x, {0, 0, 0, 0}, {1, 1, 1, 16})),
            1e-7);
  EXPECT_LT(maxAbsDiff(tensor::slice(turned, {0, 0, 0, 14}, {1, 1, 3, 16}),
                       tensor::slice(x, {0, 0, 0, 14}, {1, 1, 3, 16})),
            1e-7);
  EXPECT_GT(maxAbsDiff(turned, x), 1e-3);
  EXPECT_TRUE(MoonshineEncoderMLP(8, 16, "SiLU").silu);
  EXPECT_TRUE(MoonshineEncoderMLP(8, 16, "swish").silu);
  EXPECT_FALSE(MoonshineEncoderMLP(8, 16, "relu").silu);
  EXPECT_FALSE(MoonshineEncoderMLP(8, 16, c.encoderHiddenAct).silu);
}

TEST(MoonshineNetworks, ParameterPathsFollowTheKeyTable) {
  const Networks n = networks();
  std::map<std::string, Shape> shapes;
  for (const auto& [key, value] : n.encoder->parameters()) shapes["encoder." + key] = value.shape();
  for (const auto& [key, value] : n.decoder->parameters()) shapes["decoder." + key] = value.shape();
  const std::pair<const char*, Shape> rows[] = {
      {"encoder.conv1.weight", {64, 127, 1}},
      {"encoder.groupnorm.weight", {64}},
      {"encoder.groupnorm.bias", {64}},
      {"encoder.conv2.weight", {128, 7, 64}},
      {"encoder.conv2.bias", {128}},
      {"encoder.conv3.weight", {64, 3, 128}},
      {"encoder.layers.1.self_attn.k_proj.weight", {32, 64}},
      {"encoder.layers.1.mlp.fc1.weight", {128, 64}},
      {"encoder.layers.1.post_attention_layernorm.weight", {64}},
      {"encoder.layer_norm.weight", {64}},
      {"decoder.embed_tokens.weight", {64, 64}},
      {"decoder.layers.0.encoder_attn.q_proj.weight", {64, 64}},
      {"decoder.layers.0.encoder_attn.v_proj.weight", {32, 64}},
      {"decoder.layers.1.mlp.fc1.weight", {256, 64}},
      {"decoder.layers.1.mlp.fc2.weight", {64, 128}},
      {"decoder.layers.1.final_layernorm.weight", {64}},
      {"decoder.norm.weight", {64}},
  };
  for (const auto& [key, shape] : rows) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(shapes.count(key));
    EXPECT_EQ(shapes.at(key), shape);
  }
  for (const char* absent :
       {"encoder.conv1.bias", "encoder.layer_norm.bias", "decoder.layers.0.self_attn.q_proj.bias",
        "decoder.layers.0.self_attn.o_proj.bias"})
    EXPECT_FALSE(shapes.count(absent)) << absent;
  // With attention biases the three input projections gain one each.
  MoonshineConfig biased = config();
  biased.attentionBias = true;
  const MoonshineAttention withBias(biased, 4, 2, false);
  EXPECT_EQ(withBias.parameters().size(), 7u);
}

}  // namespace
}  // namespace corvane
