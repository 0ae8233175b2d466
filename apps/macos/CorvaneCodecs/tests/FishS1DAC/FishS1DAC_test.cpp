#include "CorvaneCodecs/FishS1DAC/FishS1DAC.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/tests/CodecReferenceSupport.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Random.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::at;
using testing::maxDiff;
using testing::sameCodes;

fs::path reference() {
  static const fs::path dir = testing::codecReference("fish_s1_reference.py", "noncausal_expected.safetensors");
  return dir;
}

std::map<std::string, Array> expected(const std::string& name) {
  return testing::loadArrays(reference() / (name + "_expected.safetensors"));
}


nlohmann::json snakeConfig() {
  return nlohmann::json::parse(testing::readBytes(reference() / "snake" / "config.json"));
}

Array randomSignal(const tensor::Shape& shape, uint64_t seed) {
  return tensor::random::normal(shape, tensor::Dtype::Float32, 0.0f, 1.0f, tensor::random::key(seed));
}

TEST(FishS1Reference, CodecMatchesTheTorchCodec) {
  for (const std::string name : {"snake", "camel", "noncausal"}) {
    SCOPED_TRACE(name);
    auto model = FishS1DAC::fromModelDirectory(reference() / name);
    const auto want = expected(name);
    const Array audio = at(want, "audio");
    EXPECT_EQ(model->frameLength, 16);
    const Array padded = tensor::pad(audio, {{0, 0}, {0, 0}, {0, 12}});
    EXPECT_LT(maxDiff((*model->encoder)(padded), at(want, "latent")), 1e-4);
    auto [codes, featureLengths] = model->encode(audio);
    EXPECT_TRUE(sameCodes(codes, at(want, "codes")));
    EXPECT_EQ(featureLengths.to_vector<int32_t>(), std::vector<int32_t>{7});
    EXPECT_LT(maxDiff((*model->quantizer)((*model->encoder)(padded)).z, at(want, "quantized")), 1e-4);
    auto [decoded, audioLengths] = model->decode(codes, featureLengths);
    EXPECT_LT(maxDiff(decoded, at(want, "decoded")), 1e-4);
    EXPECT_EQ(audioLengths.to_vector<int32_t>(), std::vector<int32_t>{112});
    const Array zq = model->encodeZQ(audio);
    EXPECT_LT(maxDiff(zq, at(want, "zq")), 1e-4);
    EXPECT_LT(maxDiff(model->decodeZQ(zq), at(want, "decoded")), 1e-4);
    // The codec interface: [B, samples, 1] back at the input's length.
    const Array round = model->reconstruct(audio);
    EXPECT_EQ(round.shape(), (tensor::Shape{2, 100, 1}));
    EXPECT_TRUE(tensor::array_equal(round, model->decodeAudio(model->encodeAudio(audio))));
    // [B, T, 1] and [B, T] are read as mono too.
    EXPECT_TRUE(sameCodes(model->encode(tensor::swapaxes(audio, 1, 2)).first, codes));
    EXPECT_TRUE(sameCodes(model->encode(tensor::squeeze(audio, 1)).first, codes));
    EXPECT_EQ(model->encode(audio, std::nullopt, 2).first.shape(), (tensor::Shape{2, 3, 7}));
  }
}

// The default build's rates, quantizer factors, codebook count and windows at narrow widths:
// one second at 44.1 kHz pads to 22 code frames of 2048 samples, and the decoder's
// 4 x 22 + 3 = 91 latent frames give 512 x 91 + 75 = 46667 samples, cut to 45056.
TEST(FishS1Reference, OneSecondAt44100ThroughTheReleaseFrameRules) {
  auto model = FishS1DAC::fromModelDirectory(reference() / "release_strides");
  const auto want = expected("release_strides");
  const Array audio = at(want, "audio");
  ASSERT_EQ(audio.shape(), (tensor::Shape{1, 1, 44100}));
  EXPECT_EQ(model->hopLength, 512);
  EXPECT_EQ(model->frameLength, 2048);
  EXPECT_EQ(model->codecSampleRate(), 44100.0);
  EXPECT_EQ(model->preprocess(tensor::zeros({1, 1, 1000}), 44100).shape(2), 1024);
  EXPECT_EQ(model->preprocess(audio).shape(2), 87 * 512);
  EXPECT_THROW(model->preprocess(tensor::zeros({1, 1, 1000}), 22050), FishS1DACError);

  EXPECT_LT(maxDiff((*model->encoder)(tensor::pad(audio, {{0, 0}, {0, 0}, {0, 45056 - 44100}})), at(want, "latent")),
            1e-4);
  auto [codes, featureLengths] = model->encode(audio);
  ASSERT_EQ(codes.shape(), (tensor::Shape{1, 10, 22}));
  EXPECT_TRUE(sameCodes(codes, at(want, "codes")));
  EXPECT_EQ(featureLengths.to_vector<int32_t>(), std::vector<int32_t>{22});
  // Two items, four residual codebooks: 30000 samples make 15 frames (14.6 rounded up).
  auto [fewer, twoLengths] = model->encode(tensor::concatenate({audio, audio}, 0),
                                           Array(std::vector<int32_t>{30000, 45056}), 4);
  ASSERT_EQ(fewer.shape(), (tensor::Shape{2, 5, 22}));
  EXPECT_EQ(twoLengths.to_vector<int32_t>(), (std::vector<int32_t>{15, 22}));
  const Array firstRows = tensor::slice(codes, {0, 0, 0}, {1, 5, 22});
  EXPECT_TRUE(sameCodes(fewer, tensor::concatenate({firstRows, firstRows}, 0)));

  const Array latent = model->quantizer->decode(codes);
  EXPECT_EQ(latent.shape(2), 91);
  EXPECT_EQ((*model->decoder)(latent).shape(2), 46667);
  auto [decoded, audioLengths] = model->decode(tensor::squeeze(codes, 0), featureLengths);
  ASSERT_EQ(decoded.shape(), (tensor::Shape{1, 1, 45056}));
  EXPECT_EQ(audioLengths.to_vector<int32_t>(), std::vector<int32_t>{45056});
  EXPECT_LT(maxDiff(decoded, at(want, "decoded")), 1e-4);

  const Array zq = model->encodeZQ(audio);
  ASSERT_EQ(zq.shape(), (tensor::Shape{1, 8, 22}));
  EXPECT_LT(maxDiff(zq, at(want, "zq")), 1e-4);
  EXPECT_LT(maxDiff(model->decodeZQ(zq), at(want, "decoded")), 1e-4);
  EXPECT_EQ(model->reconstruct(audio).shape(), (tensor::Shape{1, 44100, 1}));
}

TEST(FishS1Config, ReadsEitherKeyStyleAndBuildsTheTransformerSettings) {
  const auto snake = FishS1DACBuildConfig::fromJSON(snakeConfig());
  const auto camel = FishS1DACBuildConfig::fromJSON(nlohmann::json::parse(testing::readBytes(reference() / "camel" / "config.json")));
  EXPECT_EQ(snake.encoderRates, camel.encoderRates);
  EXPECT_EQ(camel.quantizerTransformerDim, 32);
  EXPECT_FALSE(snake.downsampleDims);
  nlohmann::json withNull = snakeConfig();
  withNull["downsample_dims"] = nullptr;
  EXPECT_FALSE(FishS1DACBuildConfig::fromJSON(withNull).downsampleDims);
  EXPECT_EQ(FishS1DACBuildConfig::fromJSON(nlohmann::json::parse(snake.toJSON())).toJSON(), snake.toJSON());
  for (const char* key : {"quantizer_dropout", "decoder_transformer_layers"}) {
    nlohmann::json j = snakeConfig();
    j.erase(key);
    EXPECT_THROW(FishS1DACBuildConfig::fromJSON(j), DecodingError) << key;
  }

  const FishS1DACBuildConfig defaults;
  const struct {
    int dim, heads, intermediate;
  } rows[] = {{96, 1, 512}, {128, 2, 512}, {1024, 16, 3072}};
  for (const auto& r : rows) {
    const int nHead = r.dim < 128 ? 1 : r.dim / 64;
    const auto args = defaults.encoderTransformerSettings(4, nHead, r.dim, 3 * r.dim);
    EXPECT_EQ(args.nHead, r.heads) << r.dim;
    EXPECT_EQ(args.nLocalHeads, r.heads) << r.dim;
    EXPECT_EQ(args.intermediateSize, r.intermediate) << r.dim;
    EXPECT_EQ(args.blockSize, 16384);
  }
  const auto q = defaults.quantizerTransformerSettings();
  EXPECT_EQ(q.nLayer, 8);
  EXPECT_EQ(q.blockSize, 4096);
  EXPECT_EQ(q.intermediateSize, 3072);
  EXPECT_EQ(FishS1DACModelArgs(2048, 8, 16, 512, 1536, -1).nLocalHeads, 16);
  EXPECT_EQ(FishS1DACModelArgs(2048, 8, 16, 512, 1536, 4).nLocalHeads, 4);
}

TEST(FishS1Config, RefusesShapesThatCannotAgree) {
  const struct {
    const char* change;
    const char* key;
  } cases[] = {
      {R"({"encoder_transformer_layers": [0, 0, 4]})", "encoder_transformer_layers"},
      {R"({"downsample_dims": [16, 8]})", "downsample_dims"},
      {R"({"downsample_dims": [16]})", "downsample_dims"},
      {R"({"encoder_rates": [2, 0]})", "encoder_rates"},
      {R"({"latent_dim": -4})", "latent_dim"},
      {R"({"quantizer_window_size": 0})", "quantizer_window_size"},
      {R"({"transformer_head_dim": 7})", "transformer_head_dim"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = snakeConfig();
    j.update(nlohmann::json::parse(c.change));
    try {
      buildFishS1DAC(FishS1DACBuildConfig::fromJSON(j));
      ADD_FAILURE() << c.change;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.key) << c.change;
    }
  }
  // A frame is every down-sampling factor's worth of hops, not four hops.
  nlohmann::json three = snakeConfig();
  three["downsample_factor"] = {2, 2, 2};
  EXPECT_EQ(buildFishS1DAC(FishS1DACBuildConfig::fromJSON(three))->frameLength, 4 * 8);
  EXPECT_THROW(FishS1Encoder(4, {2, 2}, 16, {0}, {}, true), std::invalid_argument);
}

TEST(FishS1Layers, CausalConvolutionLengthsAndDependence) {
  const struct {
    int kernel, dilation, stride, in, out, padding;
  } convs[] = {{7, 1, 1, 100, 100, 6}, {2, 1, 2, 11, 6, 0}, {2, 1, 2, 10, 5, 0}, {7, 3, 1, 20, 20, 18}};
  for (const auto& c : convs) {
    FishS1CausalConvNet conv(2, 3, c.kernel, c.dilation, c.stride, 1, true);
    EXPECT_EQ(conv.padding, c.padding);
    EXPECT_EQ(conv(tensor::ones({1, 2, c.in})).shape(2), c.out) << c.kernel << "/" << c.stride;
  }
  FishS1CausalTransConvNet up2(2, 2, 2, 1, 2, 1, true), up4(2, 2, 4, 1, 2, 1, true);
  EXPECT_EQ(up2(tensor::ones({1, 2, 5})).shape(2), 11);
  EXPECT_EQ(up4(tensor::ones({1, 2, 5})).shape(2), 11);
  EXPECT_EQ(FishS1WNConvTranspose1d(4, 2, 16, 8, 4)(tensor::ones({1, 4, 5})).shape(2), 41);
  EXPECT_EQ(FishS1ConvTranspose1dTorch(2, 2, 3, 1, 1, 1, 1, true).outputPadding, 0);

  // Output frame t of a causal layer reads inputs up to t only.
  FishS1CausalWNConv1d conv(2, 2, 7, 1, 0, 3);
  FishS1CausalWNConvTranspose1d trans(2, 2, 4, 2);
  FishS1ConvNeXtBlock block(2);
  const Array x = randomSignal({1, 2, 30}, 1);
  const Array changed = tensor::slice_update(x, tensor::ones({1, 2, 10}), {0, 0, 20}, {1, 2, 30});
  EXPECT_LT(maxDiff(tensor::slice(conv(x), {0, 0, 0}, {1, 2, 20}), tensor::slice(conv(changed), {0, 0, 0}, {1, 2, 20})), 1e-7);
  EXPECT_LT(maxDiff(tensor::slice(block(x), {0, 0, 0}, {1, 2, 20}), tensor::slice(block(changed), {0, 0, 0}, {1, 2, 20})), 1e-7);
  EXPECT_LT(maxDiff(tensor::slice(trans(x), {0, 0, 0}, {1, 2, 40}), tensor::slice(trans(changed), {0, 0, 0}, {1, 2, 40})), 1e-7);
  EXPECT_GT(maxDiff(conv(x), conv(changed)), 1e-3);

  FishS1WNConv1d zero(2, 2, 3);
  zero.weight_v = tensor::zeros({2, 2, 3});
  zero.bias = tensor::zeros({2});
  const Array none = zero(x);
  EXPECT_EQ(none.shape(2), 28);
  EXPECT_EQ(tensor::sum(tensor::abs(none)).item<float>(), 0.0f);
  EXPECT_FALSE(FishS1WNConv1d(2, 2, 3, 1, 0, 1, 1, false).bias);
}

TEST(FishS1Layers, WindowedAttentionSeesOnlyItsWindow) {
  FishS1DACModelArgs args(64, 1, 2, 8, 16, -1, 4);
  FishS1WindowLimitedTransformer windowed(args, 8, 2, true);
  EXPECT_TRUE(dynamic_cast<FishS1Identity*>(windowed.inputProj.get()));
  const Array x = randomSignal({1, 8, 6}, 2);
  const Array changed = tensor::slice_update(x, tensor::ones({1, 8, 1}), {0, 0, 0}, {1, 8, 1});
  const Array a = windowed(x), b = windowed(changed);
  // One layer with a window of 2: frame 0 reaches frames 0 and 1 only.
  EXPECT_GT(maxDiff(tensor::slice(a, {0, 0, 1}, {1, 8, 2}), tensor::slice(b, {0, 0, 1}, {1, 8, 2})), 1e-4);
  EXPECT_LT(maxDiff(tensor::slice(a, {0, 0, 2}, {1, 8, 6}), tensor::slice(b, {0, 0, 2}, {1, 8, 6})), 1e-7);
  // Without a window every earlier frame counts, like the plain causal transformer.
  FishS1WindowLimitedTransformer open(args, 8, std::nullopt, true);
  FishS1Transformer plain(args);
  plain.update(open.parameters());
  EXPECT_LT(maxDiff(open(x), tensor::swapaxes(plain(tensor::swapaxes(x, 1, 2)), 1, 2)), 1e-6);
  FishS1WindowLimitedTransformer projected(args, 6, 2, true);
  EXPECT_TRUE(dynamic_cast<tensor::nn::Linear*>(projected.inputProj.get()));
  EXPECT_THROW(plain(tensor::zeros({1, 65, 8})), std::invalid_argument);
}

TEST(FishS1Loading, SanitizeMapsTheSourceNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"encoder.block.0.conv.parametrizations.weight.original0", "encoder.block.0.weight_g"},
      {"encoder.block.0.conv.parametrizations.weight.original1", "encoder.block.0.weight_v"},
      {"encoder.block.0.conv.bias", "encoder.block.0.bias"},
      {"decoder.model.1.block.1.conv.parametrizations.weight.original0", "decoder.model.1.block.1.weight_g"},
      {"quantizer.semantic_quantizer.quantizers.0.in_proj.parametrizations.weight.original1",
       "quantizer.semanticQuantizer.quantizers.0.inProj.weight_v"},
      {"quantizer.quantizer.quantizers.3.codebook.weight", "quantizer.quantizer.quantizers.3.codebook.weight"},
      {"quantizer.downsample.0.0.conv.weight", "quantizer.downsample.0.conv.conv.weight"},
      {"quantizer.downsample.0.0.conv.bias", "quantizer.downsample.0.conv.conv.bias"},
      {"quantizer.upsample.1.1.dwconv.conv.bias", "quantizer.upsample.1.block.dwconv.conv.bias"},
      {"quantizer.pre_module.layers.0.feed_forward.w1.weight", "quantizer.preModule.layers.0.feedForward.w1.weight"},
      {"quantizer.post_module.layers.2.attention_norm.weight", "quantizer.postModule.layers.2.attentionNorm.weight"},
      {"quantizer.downsample.0.2.x", "quantizer.downsample.0.2.x"},
      {"encoder.block.0.0.weight", "encoder.block.0.0.weight"},
      {"quantizer.post_module.layers.0.attention.wqkv.weight", "quantizer.postModule.layers.0.attention.wqkv.weight"},
  };
  std::map<std::string, Array> weights;
  for (const auto& [from, to] : rows) weights.emplace(from, Array(0.0f));
  weights.emplace("quantizer.pre_module.causal_mask", Array(0.0f));
  weights.emplace("encoder.block.2.block.5.causalMask", Array(0.0f));
  const auto mapped = FishS1DAC::sanitize(weights);
  EXPECT_EQ(mapped.size(), std::size(rows));
  for (const auto& [from, to] : rows) EXPECT_TRUE(mapped.count(to)) << from << " -> " << to;

  std::map<std::string, Array> clash{{"quantizer.pre_module.norm.weight", Array(0.0f)},
                                     {"quantizer.preModule.norm.weight", Array(1.0f)}};
  try {
    FishS1DAC::sanitize(clash);
    ADD_FAILURE() << "accepted";
  } catch (const FishS1DACError& e) {
    EXPECT_NE(std::string(e.what()).find("quantizer.pre_module.norm.weight"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("quantizer.preModule.norm.weight"), std::string::npos);
  }
}

TEST(FishS1Loading, FolderRulesAndVerifiedWeights) {
  const fs::path root = testing::scratchFolder("fish_folder");
  fs::copy(reference() / "snake", root / "both");
  // The codec file wins over the model file; a broken model file shows it was not read.
  fs::copy_file(root / "both" / "model.safetensors", root / "both" / "codec.safetensors");
  std::ofstream(root / "both" / "model.safetensors") << "not a checkpoint";
  EXPECT_NO_THROW(FishS1DAC::fromModelDirectory(root / "both"));
  EXPECT_NO_THROW(FishS1DAC::fromModelDirectory(reference() / "noncausal"));

  fs::create_directories(root / "empty");
  try {
    FishS1DAC::fromModelDirectory(root / "empty");
    ADD_FAILURE() << "loaded";
  } catch (const FishS1DACError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(std::string(e.what()), "No MLX-converted weights found in " + (root / "empty").string());
  }

  const fs::path file = root / "both" / "codec.safetensors";
  const auto weights = testing::loadArrays(file);
  const std::pair<std::string, std::function<void(std::map<std::string, Array>&)>> edits[] = {
      {"quantizer.extra", [](auto& w) { w["quantizer.extra.weight"] = tensor::zeros({1}); }},
      {"quantizer.quantizer.quantizers.2.codebook.weight",
       [](auto& w) { w.erase("quantizer.quantizer.quantizers.2.codebook.weight"); }},
      {"encoder.block.0.weight_v",
       [](auto& w) { w["encoder.block.0.conv.parametrizations.weight.original1"] = tensor::zeros({4, 1, 5}); }},
  };
  for (const auto& [key, edit] : edits) {
    auto edited = weights;
    edit(edited);
    tensor::save_safetensors(file.string(), edited);
    try {
      FishS1DAC::fromModelDirectory(root / "both");
      ADD_FAILURE() << key << " loaded";
    } catch (const tensor::nn::UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  // A configuration that does not decode gives the default codec, which these weights do not fit.
  tensor::save_safetensors(file.string(), weights);
  nlohmann::json broken = snakeConfig();
  broken.erase("quantizer_dropout");
  std::ofstream(root / "both" / "config.json") << broken.dump();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(FishS1DAC::fromModelDirectory(root / "both"), tensor::nn::UpdateError);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find((root / "both" / "config.json").string()), std::string::npos) << log;
  EXPECT_NE(log.find("quantizerDropout"), std::string::npos) << log;
  fs::remove_all(root);
}

TEST(FishS1Loading, HubIdsAndSnapshot) {
  const fs::path root = testing::scratchFolder("fish_hub");
  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = root / "hub";
  cache.endpoint = server.url();
  for (const std::string id : {"fish", "/fish", "fish/"}) {
    try {
      FishS1DAC::fromPretrained(id, cache);
      ADD_FAILURE() << id;
    } catch (const FishS1DACError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.domain(), "FishS1DAC");
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + id);
    }
  }
  EXPECT_TRUE(server.requests().empty());
  testing::FakeHub hub(server, "acme/fish-codec");
  hub.addFile("config.json", testing::readBytes(reference() / "snake" / "config.json"));
  hub.addFile("model.safetensors", testing::readBytes(reference() / "snake" / "model.safetensors"));
  hub.publish();
  EXPECT_EQ(FishS1DAC::fromPretrained("acme/fish-codec", cache)->sampleRate, 800);
  fs::remove_all(root);
}

TEST(FishS1Codec, RefusesBadAudioAndCodes) {
  auto model = FishS1DAC::fromModelDirectory(reference() / "snake");
  EXPECT_EQ(model->preprocess(tensor::zeros({1, 1, 10})).shape(2), 12);
  EXPECT_EQ(model->preprocess(tensor::zeros({1, 1, 10}), 800).shape(2), 12);
  EXPECT_THROW(model->preprocess(tensor::zeros({1, 1, 10}), 22050), FishS1DACError);
  EXPECT_THROW(model->encode(tensor::zeros({2, 3, 100})), FishS1DACError);
  const Array lengths = Array(std::vector<int32_t>{7});
  const struct {
    std::vector<int32_t> codes;
    int streams;
    std::string message;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, -1}, 1, "Code -1 at level 0, position 6 is outside the codebook of 32 entries"},
      {{31, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0}, 2, "Code 16 at level 1, position 1 is outside the codebook of 16 entries"},
  };
  for (const auto& c : cases) {
    try {
      model->decode(Array(c.codes, {1, c.streams, 7}), lengths);
      ADD_FAILURE() << c.message;
    } catch (const FishS1DACError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(model->decode(tensor::zeros({1, 5, 7}, tensor::Dtype::Int32), lengths), FishS1DACError);
  // One stream decodes through the semantic codebook alone.
  EXPECT_EQ(model->decode(tensor::zeros({1, 7}, tensor::Dtype::Int32), lengths).first.shape(), (tensor::Shape{1, 1, 112}));
  EXPECT_THROW(model->decodeAudio({tensor::zeros({1, 4, 7}, tensor::Dtype::Int32), lengths, -1}), FishS1DACError);
}

}  // namespace
}  // namespace corvane
