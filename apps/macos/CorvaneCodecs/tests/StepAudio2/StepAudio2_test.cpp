#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "CorvaneCodecs/S3Gen/S3Gen.h"
#include "CorvaneCodecs/StepAudio2/StepAudio2.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::relativeError;
namespace nn = tensor::nn;
namespace fs = std::filesystem;

fs::path folder() { return testing::referenceFolder("stepaudio2_reference.py", "model"); }

const std::map<std::string, Array>& expected() {
  static const auto e = testing::loadFile(folder() / "expected.safetensors");
  return e;
}

// The reference's reduced sizes: encoder width 64, two estimator blocks of 2 heads of 32.
StepAudio2Sizes tinySizes() {
  StepAudio2Sizes s;
  s.inputSize = 64;
  s.estimator.dim = 64;
  s.estimator.depth = 2;
  s.estimator.numHeads = 2;
  s.estimator.headDim = 32;
  return s;
}

std::shared_ptr<StepAudio2Token2Wav> loadedModel() {
  static const auto m = StepAudio2Token2Wav::fromModelDirectory(folder(), tinySizes());
  return m;
}

StepAudio2Prompt prompt(const std::string& feat) {
  const auto& e = expected();
  return StepAudio2Prompt(e.at("prompt_token"), Array({3}), e.at(feat), e.at("embedding"));
}

using StepAudio2Folder = testing::ScratchFolderTest;

TEST(StepAudio2DiT, TimeFeaturesAndVelocityMatchTheReference) {
  const auto& e = expected();
  EXPECT_LT(relativeError(stepaudio2::timestepEmbedding(e.at("tf_t"), 256), e.at("tf_256")), 1e-5);
  const Array odd = stepaudio2::timestepEmbedding(e.at("tf_t"), 7);
  EXPECT_EQ(odd.shape(), (tensor::Shape{3, 7}));
  EXPECT_LT(relativeError(odd, e.at("tf_7")), 1e-5);
  // t = 0: 128 cosines of 0 then 128 sines of 0.
  const auto zero = stepaudio2::timestepEmbedding(Array({0.0f}), 256).to_vector<float>();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(zero[static_cast<size_t>(i)], i < 128 ? 1.0f : 0.0f) << i;

  auto& dit = *loadedModel()->flow->decoder->estimator;
  const Array c = tensor::expand_dims((*dit.t_embedder)(e.at("dit_t")), 1);
  EXPECT_LT(relativeError(c, e.at("dit_c")), 1e-5);
  const Array v = dit(e.at("dit_x"), e.at("dit_c"), e.at("dit_mask"));
  EXPECT_EQ(v.shape(), (tensor::Shape{2, 80, 7}));
  EXPECT_LT(relativeError(v, e.at("dit_v")), 1e-4);
  const Array open = dit(e.at("dit_x"), e.at("dit_c"));
  EXPECT_LT(relativeError(open, e.at("dit_v_nomask")), 1e-4);
  // An all-true mask sees what no mask sees; the two take different attention kernels, so only
  // rounding may differ.
  EXPECT_LT(relativeError(dit(e.at("dit_x"), e.at("dit_c"), tensor::ones({2, 1, 7}, tensor::Dtype::Bool)), open), 1e-6);
}

TEST(StepAudio2DiT, ConvolutionIsCausalAndZeroModulationIsTheIdentity) {
  tensor::random::seed(5);
  StepAudio2CausalConvBlock conv(8);
  const Array x = tensor::random::normal({1, 6, 8});
  const Array later = tensor::concatenate(
      {tensor::slice(x, {0, 0, 0}, {1, 3, 8}), tensor::random::normal({1, 3, 8})}, 1);
  const Array y = conv(x), yLater = conv(later);
  EXPECT_TRUE(tensor::array_equal(tensor::slice(y, {0, 0, 0}, {1, 3, 8}), tensor::slice(yLater, {0, 0, 0}, {1, 3, 8})));
  EXPECT_FALSE(tensor::array_equal(y, yLater));
  // A mask zeroes the masked frames of the result.
  const Array mask = tensor::reshape(Array({1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f}), {1, 6, 1});
  EXPECT_EQ(tensor::max(tensor::abs(tensor::slice(conv(x, mask), {0, 4, 0}, {1, 6, 8}))).item<float>(), 0.0f);

  StepAudio2DiTBlock block(8, 2, 4, 2.0f);
  auto& mod = *block.adaLN_modulation->linear;
  mod.weight = tensor::zeros(mod.weight.shape());
  *mod.bias = tensor::zeros(mod.bias->shape());
  EXPECT_TRUE(tensor::array_equal(block(x, tensor::random::normal({1, 1, 8})), x));

  EXPECT_NE(testing::failureOf([] { StepAudio2DiTSizes s; s.dim = 0; StepAudio2DiT dit(s); }), "no error");
}

TEST(StepAudio2Flow, MelMatchesTheReference) {
  const auto& e = expected();
  auto model = loadedModel();
  struct Case {
    const char* name;
    int steps, frames;
  };
  // Prompt mels of twice the prompt tokens and of an odd count; one and ten Euler steps.
  for (const Case c : {Case{"a", 2, 8}, Case{"b", 1, 11}, Case{"c", 10, 8}}) {
    SCOPED_TRACE(c.name);
    const Array mel = model->decodeToMel(e.at("token"), prompt(std::string(c.name) + "_feat"), c.steps);
    EXPECT_EQ(mel.shape(), (tensor::Shape{1, 80, c.frames}));
    EXPECT_LT(relativeError(mel, e.at(std::string(c.name) + "_mel")), 5e-4);
  }
  // The noise is the loaded buffer: the same call gives the same mel; 1-D tokens are one batch.
  const Array a = model->decodeToMel(e.at("token"), prompt("a_feat"), 2);
  EXPECT_TRUE(tensor::array_equal(a, model->decodeToMel(tensor::reshape(e.at("token"), {4}), prompt("a_feat"), 2)));
  // Out-of-range ids are clamped to the table, whatever their integer type.
  const Array wild = model->decodeToMel(Array({-5, 7000, 22, 9}, {1, 4}, tensor::Dtype::Int64), prompt("a_feat"), 1);
  const Array edges = model->decodeToMel(Array({0, 6560, 22, 9}, {1, 4}), prompt("a_feat"), 1);
  EXPECT_TRUE(tensor::array_equal(wild, edges));
}

TEST(StepAudio2Token2Wav, VocoderMatchesTheReferenceAndDecodeComposes) {
  const auto& e = expected();
  auto model = loadedModel();
  // The renamed vocoder checkpoint on a fixed source, over the generated mel's first two frames.
  const Array mel = tensor::slice(e.at("a_mel"), {0, 0, 0}, {1, 80, 2});
  EXPECT_LT(relativeError(model->hift->decode(mel, e.at("fixed_source")), e.at("fixed_wave")), 2e-3);
  // A prompt mel one frame short of the sequence leaves one frame to generate and vocode.
  StepAudio2Prompt p = prompt("a_feat");
  p.promptFeat = tensor::random::normal({1, 13, 80});
  tensor::random::seed(9);
  const Array wave = model->decode(e.at("token"), p, 2);
  tensor::random::seed(9);
  EXPECT_TRUE(tensor::array_equal(wave, model->vocode(model->decodeToMel(e.at("token"), p, 2))));
  EXPECT_EQ(wave.shape(), (tensor::Shape{1, 480}));
  EXPECT_LE(tensor::max(tensor::abs(wave)).item<float>(), 0.99f);
  EXPECT_EQ(stepAudio2SampleRate, 24000);
}

TEST(StepAudio2Token2Wav, RefusalsNameTheirCase) {
  const auto& e = expected();
  auto model = loadedModel();
  const Array token = e.at("token");
  struct Refusal {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"batch of two", [&] { model->decodeToMel(tensor::zeros({2, 4}, tensor::Dtype::Int32), prompt("a_feat"), 1); },
       "StepAudio2 flow inference currently supports batch size 1"},
      {"more than 2500 tokens",
       [&] { model->decodeToMel(tensor::zeros({2498}, tensor::Dtype::Int32), prompt("a_feat"), 1); },
       "StepAudio2 flow inference takes at most 2500 prompt and new tokens, got 2501"},
      {"no flow steps", [&] { model->decodeToMel(token, prompt("a_feat"), 0); },
       "The number of flow steps must be at least 1, got 0"},
      {"prompt mel longer than the tokens",
       [&] {
         StepAudio2Prompt p = prompt("a_feat");
         p.promptFeat = tensor::zeros({1, 15, 80});
         model->decodeToMel(token, p, 1);
       },
       "The prompt has 15 mel frames, more than the 14 frames of its tokens and the new ones"},
      {"prompt mel of other bands",
       [&] {
         StepAudio2Prompt p = prompt("a_feat");
         p.promptFeat = tensor::zeros({1, 6, 40});
         model->decodeToMel(token, p, 1);
       },
       "The prompt mel must be [1, Fp, 80]."},
      {"embedding of another width",
       [&] {
         StepAudio2Prompt p = prompt("a_feat");
         p.embedding = tensor::zeros({1, 80});
         model->decodeToMel(token, p, 1);
       },
       "The speaker embedding must be [1, 192]."},
  };
  for (const auto& r : refusals) {
    try {
      r.call();
      ADD_FAILURE() << r.name << ": no error";
    } catch (const StepAudio2Error& error) {
      EXPECT_EQ(error.kind(), StepAudio2Error::Kind::invalidInput) << r.name;
      EXPECT_EQ(std::string(error.what()), r.message) << r.name;
    }
  }
  // An all-zero embedding is normalised to zero, not to NaN.
  StepAudio2Prompt silent = prompt("a_feat");
  silent.embedding = tensor::zeros({1, 192});
  const Array mel = model->decodeToMel(token, silent, 1);
  EXPECT_TRUE(tensor::all(tensor::isfinite(mel)).item<bool>());
}

TEST(StepAudio2Token2Wav, KeyRenamingTables) {
  const Array v = tensor::zeros({1});
  struct Rename {
    std::string from, to;
  };
  const std::vector<Rename> flowKeys = {
      {"decoder.estimator.t_embedder.mlp.0.weight", "decoder.estimator.t_embedder.mlp.linear1.weight"},
      {"decoder.estimator.t_embedder.mlp.2.bias", "decoder.estimator.t_embedder.mlp.linear2.bias"},
      {"decoder.estimator.blocks.3.adaLN_modulation.1.weight", "decoder.estimator.blocks.3.adaLN_modulation.linear.weight"},
      {"decoder.estimator.final_layer.adaLN_modulation.1.bias", "decoder.estimator.final_layer.adaLN_modulation.linear.bias"},
      {"decoder.estimator.blocks.0.conv.block.1.weight", "decoder.estimator.blocks.0.conv.block.conv1.weight"},
      {"decoder.estimator.blocks.15.conv.block.3.bias", "decoder.estimator.blocks.15.conv.block.norm.bias"},
      {"decoder.estimator.blocks.2.conv.block.6.weight", "decoder.estimator.blocks.2.conv.block.conv2.weight"},
      {"encoder.encoders.0.self_attn.pos_bias_u", "encoder.encoders.0.self_attn.pos_bias_u"},
      {"decoder.rand_noise", "decoder.rand_noise"},
  };
  for (const auto& r : flowKeys) {
    const auto out = StepAudio2Token2Wav::sanitizeFlow({{r.from, v}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, r.to) << r.from;
  }
  const std::vector<Rename> vocoderKeys = {
      {"conv_pre.weight", "conv_pre.conv.weight"},
      {"conv_post.bias", "conv_post.conv.bias"},
      {"ups.1.weight", "ups.1.conv.weight"},
      {"ups.1.conv.weight", "ups.1.conv.conv.weight"},
      {"source_downs.2.bias", "source_downs.2.conv.bias"},
      {"f0_predictor.condnet.4.weight", "f0_predictor.condnet.4.conv.weight"},
      {"resblocks.0.convs1.2.bias", "resblocks.0.convs1.2.conv.bias"},
      {"source_resblocks.1.convs2.0.weight", "source_resblocks.1.convs2.0.conv.weight"},
      {"m_source.l_linear.weight", "m_source.l_linear.weight"},
      {"f0_predictor.classifier.weight", "f0_predictor.classifier.weight"},
      {"resblocks.3.activations1.0.alpha", "resblocks.3.activations1.0.alpha"},
  };
  for (const auto& r : vocoderKeys) {
    const auto out = StepAudio2Token2Wav::sanitizeVocoder({{r.from, v}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, r.to) << r.from;
  }
  EXPECT_TRUE(StepAudio2Token2Wav::sanitizeVocoder({{"stft_window", v}}).empty());
}

TEST_F(StepAudio2Folder, LoadersReportMissingFilesAndIncompleteCheckpoints) {
  auto missing = [&](const fs::path& dir) {
    try {
      StepAudio2Token2Wav::fromModelDirectory(dir, tinySizes());
    } catch (const StepAudio2Error& error) {
      EXPECT_EQ(error.kind(), StepAudio2Error::Kind::missingWeights);
      EXPECT_EQ(std::string(error.what()), "Missing StepAudio2 weights at " + error.file().string());
      return error.file().filename().string();
    }
    return std::string("loaded");
  };
  EXPECT_EQ(missing(root_), "flow.safetensors");
  fs::create_symlink(folder() / "hift.safetensors", root_ / "hift.safetensors");
  EXPECT_EQ(missing(root_), "flow.safetensors");
  fs::remove(root_ / "hift.safetensors");
  fs::create_symlink(folder() / "flow.safetensors", root_ / "flow.safetensors");
  EXPECT_EQ(missing(root_), "hift.safetensors");

  // Each file must supply every parameter with its shape and nothing else; the error names the key.
  const auto flow = testing::loadFile(folder() / "flow.safetensors");
  const auto hift = testing::loadFile(folder() / "hift.safetensors");
  struct Broken {
    const char* name;
    std::map<std::string, Array> flow, hift;
    std::string key;
  };
  std::vector<Broken> cases;
  cases.push_back({"flow short of a tensor", flow, hift, "encoder_proj.bias"});
  cases.back().flow.erase("encoder_proj.bias");
  cases.push_back({"misshapen flow tensor", flow, hift, "decoder.rand_noise"});
  cases.back().flow["decoder.rand_noise"] = tensor::zeros({1, 80, 100});
  cases.push_back({"unknown flow key", flow, hift, "decoder.extra"});
  cases.back().flow["decoder.extra"] = tensor::zeros({1});
  cases.push_back({"vocoder short of a tensor", flow, hift, "m_source.l_linear.bias"});
  cases.back().hift.erase("m_source.l_linear.bias");
  cases.push_back({"vocoder key already renamed", flow, hift, "ups.1.conv.conv.weight"});
  cases.back().hift["ups.1.conv.weight"] = cases.back().hift.at("ups.1.weight");
  for (const auto& c : cases) {
    fs::remove(root_ / "flow.safetensors");
    fs::remove(root_ / "hift.safetensors");
    tensor::save_safetensors((root_ / "flow.safetensors").string(), c.flow);
    tensor::save_safetensors((root_ / "hift.safetensors").string(), c.hift);
    EXPECT_NE(testing::failureOf([&] { StepAudio2Token2Wav::fromModelDirectory(root_, tinySizes()); }).find(c.key),
              std::string::npos)
        << c.name;
  }
}

TEST_F(StepAudio2Folder, PretrainedReferencesAreFoldersOrRepositories) {
  // A path under the home folder, written with "~", is a folder and never a repository.
  const fs::path home = root_ / "home";
  fs::create_directories(home / "models" / "step");
  for (const char* f : {"flow.safetensors", "hift.safetensors"}) {
    fs::create_symlink(folder() / f, home / "models" / "step" / f);
  }
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = root_ / "hub";
  cache.endpoint = server.url();
  const std::string fromHome = testing::failureOf(
      [&] { EXPECT_NE(StepAudio2Token2Wav::fromPretrained("~/models/step", std::nullopt, cache, tinySizes()), nullptr); });
  if (oldHome) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(fromHome, "no error");
  EXPECT_TRUE(server.requests().empty());
  // Relative and absolute folders of two pieces are read from disk.
  EXPECT_EQ(testing::failureOf([&] { StepAudio2Token2Wav::fromPretrained("./no/such", std::nullopt, cache); }),
            "Missing StepAudio2 weights at ./no/such/flow.safetensors");
  EXPECT_EQ(testing::failureOf([&] { StepAudio2Token2Wav::fromPretrained(folder().string(), std::nullopt, cache, tinySizes()); }),
            "no error");
  EXPECT_TRUE(server.requests().empty());

  // "namespace/name" is resolved on the hub: both weight files and the YAML files are fetched.
  testing::FakeHub hub(server, "acme/voice");
  hub.addFile("flow.safetensors", "not safetensors");
  hub.addFile("hift.safetensors", "not safetensors");
  hub.addFile("config.yaml", "sample_rate: 24000\n");
  hub.addFile("README.md", "skipped");
  hub.publish();
  EXPECT_NE(testing::failureOf([&] { StepAudio2Token2Wav::fromPretrained("acme/voice", std::nullopt, cache); }),
            "no error");
  const fs::path snapshot = ModelUtils::modelFolder(*RepoID::parse("acme/voice"), cache);
  for (const char* f : {"flow.safetensors", "hift.safetensors", "config.yaml"}) {
    EXPECT_TRUE(fs::exists(snapshot / f)) << f;
  }
  EXPECT_EQ(hub.count("README.md"), 0);
}

}  // namespace
}  // namespace corvane
