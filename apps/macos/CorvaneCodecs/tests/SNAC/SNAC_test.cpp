#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/CodecFolder.h"
#include "CorvaneCodecs/SNAC/Layers.h"
#include "CorvaneCodecs/tests/CodecReferenceSupport.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Random.h"

namespace corvane::snac {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::at;
using testing::maxDiff;
using testing::sameCodes;

fs::path reference() {
  static const fs::path dir = testing::codecReference("snac_reference.py", "window_expected.safetensors");
  return dir;
}

std::map<std::string, Array> expected(const std::string& name) {
  return testing::loadArrays(reference() / (name + "_expected.safetensors"));
}

SNACConfig smallConfig() {
  return SNACConfig::fromJSON(nlohmann::json::parse(
      R"({"sampling_rate": 800, "encoder_dim": 4, "encoder_rates": [2, 4], "decoder_dim": 32,
          "decoder_rates": [4, 2], "codebook_size": 16, "codebook_dim": 4, "vq_strides": [4, 2, 1],
          "noise": true, "depthwise": false})"));
}


TEST(SNACLayers, ConvolutionsSnakeAndNoise) {
  WNConv1d conv(3, 5, 3, 1, 1);
  EXPECT_EQ(conv(tensor::ones({3, 10})).shape(), (tensor::Shape{1, 5, 10}));
  conv.weight_v = tensor::zeros({5, 3, 3});
  EXPECT_TRUE(tensor::all(tensor::isfinite(conv(tensor::ones({1, 3, 4})))).item<bool>());
  conv.weight_v = tensor::zeros({5, 9});
  try {
    conv(tensor::ones({1, 3, 4}));
    ADD_FAILURE() << "ran";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Input tensor must have 3 dimensions");
  }

  const struct {
    int stride, kernel, padding, outputPadding, factor;
  } ups[] = {{3, 6, 2, 1, 3}, {8, 16, 4, 0, 8}, {4, 8, 2, 0, 4}, {5, 10, 3, 1, 5}};
  for (const auto& u : ups) {
    WNConvTranspose1d up(2, 3, u.kernel, u.stride, u.padding, 1, u.outputPadding, 1, true);
    EXPECT_EQ(up(tensor::ones({1, 2, 7})).shape(2), 7 * u.factor) << u.stride;
  }
  EXPECT_EQ(ResidualUnit(4, 9).operator()(tensor::ones({1, 4, 30})).shape(), (tensor::Shape{1, 4, 30}));

  Snake1d snake(1);
  const std::vector<float> v = snake(Array({0.0f, 1.0f, -2.0f}, {1, 1, 3})).to_vector<float>();
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_NEAR(v[1], 1.0f + std::pow(std::sin(1.0f), 2.0f), 1e-6);
  EXPECT_NEAR(v[2], -2.0f + std::pow(std::sin(-2.0f), 2.0f), 1e-6);

  NoiseBlock noise(4);
  const Array x = tensor::ones({1, 4, 6});
  EXPECT_FALSE(tensor::array_equal(noise(x), noise(x)));
  noise.linear->weight_g = tensor::zeros({4, 1, 1});
  EXPECT_TRUE(tensor::array_equal(noise(x), x));
}

TEST(SNACLayers, WindowedAttentionStaysInsideItsWindow) {
  SinusoidalEmbeddings rel(64, 2.0f, false);
  const std::vector<float> inv = rel.inv_freq.to_vector<float>();
  ASSERT_EQ(inv.size(), 32u);
  EXPECT_EQ(inv[0], 1.0f);
  EXPECT_NEAR(inv[31], 1.0 / std::pow(10000.0, 62.0 / 64.0), 1e-9);
  auto [freqs, scale] = rel(tensor::zeros({4, 8}));
  EXPECT_EQ(freqs.shape(), (tensor::Shape{4, 64}));
  EXPECT_EQ(scale.shape(), (tensor::Shape{1}));
  EXPECT_EQ(rotateHalf(Array({1.0f, 2.0f, 3.0f, 4.0f})).to_vector<float>(), (std::vector<float>{-3, -4, 1, 2}));

  LocalMHA mha(128, 4);
  EXPECT_EQ(mha.heads, 2);
  const Array x = tensor::random::normal({1, 128, 12}, tensor::Dtype::Float32, 0.0f, 1.0f, tensor::random::key(3));
  // Changing window 2 (steps 8 .. 11) leaves windows 0 and 1 alone.
  const Array changed = tensor::slice_update(x, tensor::ones({1, 128, 4}), {0, 0, 8}, {1, 128, 12});
  const Array a = mha(x), b = mha(changed);
  EXPECT_LT(maxDiff(tensor::slice(a, {0, 0, 0}, {1, 128, 8}), tensor::slice(b, {0, 0, 0}, {1, 128, 8})), 1e-6);
  EXPECT_GT(maxDiff(tensor::slice(a, {0, 0, 8}, {1, 128, 12}), tensor::slice(b, {0, 0, 8}, {1, 128, 12})), 1e-3);
  EXPECT_THROW(mha(tensor::zeros({1, 128, 6})), std::invalid_argument);
  EXPECT_THROW(mha(tensor::zeros({1, 128, 2})), std::invalid_argument);
  EXPECT_THROW(LocalMHA(100, 4), std::invalid_argument);
  mha.to_out->weight = tensor::zeros({128, 128});
  EXPECT_TRUE(tensor::array_equal(mha(x), x));
}

TEST(SNACLayers, StacksAndQuantizerFollowTheirLengthRules) {
  Encoder enc(4, {2, 4}, true, std::nullopt);
  EXPECT_EQ(enc.block->layers.size(), 4u);
  EXPECT_EQ(enc(tensor::zeros({1, 1, 64})).shape(), (tensor::Shape{1, 16, 8}));
  EncoderBlock eb(8, std::nullopt, 2, 4);
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [k, v] : eb.parameters()) shapes[k] = v.shape();
  EXPECT_EQ(shapes["block.layers.0.block.layers.1.weight_v"], (tensor::Shape{4, 7, 1}));
  EXPECT_EQ(shapes["block.layers.0.block.layers.3.weight_v"], (tensor::Shape{4, 1, 4}));
  Decoder dec(16, 32, {4, 2}, true, false, std::nullopt, 1);
  EXPECT_EQ(dec.model->layers.size(), 6u);
  const Array y = dec(tensor::random::normal({1, 16, 8}));
  EXPECT_EQ(y.shape(), (tensor::Shape{1, 1, 64}));
  EXPECT_LE(tensor::max(tensor::abs(y)).item<float>(), 1.0f);

  VectorQuantize vq(6, 16, 4, 4);
  auto [zq, idx] = vq(tensor::random::normal({1, 6, 16}));
  EXPECT_EQ(idx.shape(), (tensor::Shape{1, 4}));
  ASSERT_EQ(zq.shape(), (tensor::Shape{1, 6, 16}));
  for (int g = 0; g < 4; ++g) {
    const Array group = tensor::slice(zq, {0, 0, 4 * g}, {1, 6, 4 * g + 4});
    EXPECT_LT(maxDiff(group, tensor::repeat(tensor::slice(group, {0, 0, 0}, {1, 6, 1}), 4, 2)), 1e-7);
  }
  // Cosine search: a scaled latent keeps its codes.
  const Array ze = tensor::random::normal({1, 4, 5});
  EXPECT_TRUE(tensor::array_equal(vq.decodeLatents(ze).second, vq.decodeLatents(ze * 3.0f).second));
  EXPECT_EQ(vq.embedCode(Array({0, 2}, {1, 2})).shape(), (tensor::Shape{1, 2, 4}));
  EXPECT_EQ(vq.decodeCode(Array({0, 2}, {1, 2})).shape(), (tensor::Shape{1, 4, 2}));

  ResidualVectorQuantize rvq(6, 16, 4, {4, 2, 1});
  auto [out, codes] = rvq(tensor::random::normal({1, 6, 8}));
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[0].shape(1), 2);
  EXPECT_EQ(codes[1].shape(1), 4);
  EXPECT_EQ(codes[2].shape(1), 8);
  EXPECT_LT(maxDiff(rvq.fromCodes(codes), out), 1e-5);
  ResidualVectorQuantize none(6, 16, 4, {});
  auto [zeros, noCodes] = none(tensor::ones({1, 6, 8}));
  EXPECT_TRUE(noCodes.empty());
  EXPECT_EQ(tensor::sum(tensor::abs(zeros)).item<float>(), 0.0f);
}

TEST(SNACCodec, MatchesTheTorchCodecWithAndWithoutAttention) {
  for (const std::string name : {"depthwise", "window"}) {
    SCOPED_TRACE(name);
    auto model = SNAC::fromModelDirectory(reference() / name);
    const auto want = expected(name);
    const Array audio = at(want, "audio");
    EXPECT_TRUE(tensor::array_equal(model->preprocess(audio), at(want, "padded")));
    const Array latent = (*model->encoder)(at(want, "padded"));
    EXPECT_LT(maxDiff(latent, at(want, "latent")), 1e-4);
    const auto codes = model->encode(audio);
    ASSERT_EQ(codes.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sameCodes(codes[i], at(want, "codes_" + std::to_string(i)))) << i;
    EXPECT_LT(maxDiff(model->quantizer->fromCodes(codes), at(want, "quantized")), 1e-4);
    const Array decoded = model->decode(codes);
    EXPECT_LT(maxDiff(decoded, at(want, "decoded")), 1e-4);
    auto [y, forwardCodes] = (*model)(audio);
    EXPECT_LT(maxDiff(y, tensor::slice(decoded, {0, 0, 0}, {2, 1, 60})), 1e-5);
    EXPECT_TRUE(tensor::array_equal(model->reconstruct(audio), decoded));
  }
}

TEST(SNACCodec, NoisyDecoderMatchesTheReferenceGivenOurDraws) {
  const fs::path folder = reference() / "noisy";
  auto model = SNAC::fromModelDirectory(folder);
  const auto want = expected("noisy");
  const auto codes = model->encode(at(want, "audio"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sameCodes(codes[i], at(want, "codes_" + std::to_string(i)))) << i;
  // The two noise blocks draw [B, 1, 32] and [B, 1, 64] in that order.
  tensor::random::seed(11);
  const Array n0 = tensor::random::normal({2, 1, 32});
  const Array n1 = tensor::random::normal({2, 1, 64});
  tensor::random::seed(11);
  const Array decoded = model->decode(codes);
  const auto ref = tensor::testing::run_oracle(
      {{"c0", codes[0]}, {"c1", codes[1]}, {"c2", codes[2]}, {"n0", n0}, {"n1", n1}},
      "sys.path.insert(0, '" + std::string(KESTRO_TEST_DATA_DIR) + "')\n"
      "import snac_reference as R\n"
      "y = R.decode_folder('" + folder.string() + "', [c0, c1, c2], [n0, n1])\n",
      {"y"});
  ASSERT_TRUE(ref.count("y"));
  EXPECT_LT(maxDiff(decoded, ref.at("y")), 1e-4);
}

TEST(SNACCodec, ConfigurationPaddingAndRefusals) {
  const SNACConfig c = smallConfig();
  EXPECT_FALSE(c.latentDim);
  EXPECT_EQ(SNACConfig::fromJSON(nlohmann::json::parse(c.toJSON())).toJSON(), c.toJSON());
  EXPECT_EQ(c.toJSON().find("latent_dim"), std::string::npos);
  SNACConfig big = c;
  big.encoderDim = 1;
  big.encoderRates = {2, 4, 8, 8};
  big.decoderDim = 16;
  big.decoderRates = {8, 8, 4, 2};
  big.vqStrides = {4, 2, 1};
  SNAC model(big);
  EXPECT_EQ(model.latentDim, 16);
  EXPECT_EQ(model.hopLength, 512);
  EXPECT_EQ(model.paddingUnit(), 2048);
  EXPECT_EQ(model.preprocess(tensor::zeros({1, 1, 1000})).shape(2), 2048);
  EXPECT_EQ(model.preprocess(tensor::zeros({1, 1, 2048})).shape(2), 2048);
  big.vqStrides = {8, 4, 2, 1};
  big.attnWindowSize = 32;
  big.encoderDim = 4;
  big.decoderDim = 64;
  EXPECT_EQ(SNAC(big).paddingUnit(), 512 * 32);

  const struct {
    const char* change;
    const char* key;
  } cases[] = {
      {R"({"vq_strides": [4, 0, 1]})", "vq_strides"},
      {R"({"vq_strides": [-2]})", "vq_strides"},
      {R"({"vq_strides": []})", "vq_strides"},
      {R"({"encoder_rates": [2, 0]})", "encoder_rates"},
      {R"({"decoder_rates": [4, -2]})", "decoder_rates"},
      {R"({"attn_window_size": 0})", "attn_window_size"},
      {R"({"attn_window_size": 4})", "attn_window_size"},
      {R"({"decoder_dim": 30})", "decoder_dim"},
      {R"({"encoder_dim": 100000})", "encoder_dim"},
      {R"({"codebook_size": 0})", "codebook_size"},
  };
  nlohmann::json base = nlohmann::json::parse(c.toJSON());
  for (const auto& k : cases) {
    nlohmann::json j = base;
    j.update(nlohmann::json::parse(k.change));
    try {
      SNACConfig::fromJSON(j);
      ADD_FAILURE() << k.change;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), k.key) << k.change;
    }
  }
  nlohmann::json missing = base;
  missing.erase("noise");
  EXPECT_THROW(SNACConfig::fromJSON(missing), DecodingError);
}

TEST(SNACCodec, DecodingChecksEveryCodeAndLength) {
  auto model = SNAC::fromModelDirectory(reference() / "depthwise");
  const Array ok0 = tensor::zeros({1, 2}, tensor::Dtype::Int32), ok1 = tensor::zeros({1, 4}, tensor::Dtype::Int32);
  const Array ok2 = tensor::zeros({1, 8}, tensor::Dtype::Int32);
  const struct {
    std::vector<Array> codes;
    std::string message;
  } cases[] = {
      {{ok0, ok1}, "Expected 3 code arrays, got 2"},
      {{ok0, ok1, Array({0, 0, 0, 0, 0, -1, 0, 0}, {1, 8})},
       "Code -1 at level 2, position 5 is outside the codebook of 16 entries"},
      {{Array({0, 16}, {1, 2}), ok1, ok2}, "Code 16 at level 0, position 1 is outside the codebook of 16 entries"},
      {{ok0, ok1, tensor::zeros({1, 6}, tensor::Dtype::Int32)},
       "Code array 2 does not cover the same batch and time as array 0"},
  };
  for (const auto& c : cases) {
    try {
      model->decode(c.codes);
      ADD_FAILURE() << c.message;
    } catch (const SNACError& e) {
      EXPECT_EQ(e.kind(), SNACError::Kind::invalidCodes);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(model->decode({ok0, ok1, ok2}).shape(), (tensor::Shape{1, 1, 64}));
}

TEST(SNACCodec, LoadersRefuseMissingAndSurplusWeights) {
  const fs::path root = testing::scratchFolder("snac_folder");
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  try {
    SNAC::fromModelDirectory(empty);
    ADD_FAILURE() << "loaded";
  } catch (const SNACError& e) {
    EXPECT_EQ(e.kind(), SNACError::Kind::modelNotFound);
    EXPECT_EQ(std::string(e.what()), "Could not find model at " + (empty / "model.safetensors").string());
  }
  fs::copy(reference() / "window", root / "window");
  const fs::path file = root / "window" / "model.safetensors";
  const auto weights = testing::loadArrays(file);
  for (const std::string change : {"extra", "missing"}) {
    auto edited = weights;
    if (change == "extra") edited["decoder.model.layers.0.alpha"] = tensor::ones({1});
    else edited.erase("encoder.block.layers.3.rel_pos.inv_freq");
    tensor::save_safetensors(file.string(), edited);
    EXPECT_THROW(SNAC::fromModelDirectory(root / "window"), tensor::nn::UpdateError) << change;
  }
  tensor::save_safetensors(file.string(), weights);

  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = root / "hub";
  cache.endpoint = server.url();
  for (const std::string id : {"snac", "/snac"}) {
    try {
      SNAC::fromPretrained(id, cache);
      ADD_FAILURE() << id;
    } catch (const SNACError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.domain(), "SNAC");
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + id);
    }
  }
  EXPECT_TRUE(server.requests().empty());
  testing::FakeHub hub(server, "mlx-community/snac_24khz");
  hub.addFile("config.json", testing::readBytes(root / "window" / "config.json"));
  hub.addFile("model.safetensors", testing::readBytes(file));
  hub.publish();
  EXPECT_EQ(SNAC::fromPretrained("mlx-community/snac_24khz", cache)->attnWindowSize, 4);
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::snac
