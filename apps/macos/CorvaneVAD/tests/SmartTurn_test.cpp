#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneVAD/SmartTurn/SmartTurnModel.h"
#include "CorvaneVAD/tests/VADTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace {

namespace fs = std::filesystem;
using corvane::SmartTurnConfig;
using corvane::SmartTurnError;
using corvane::SmartTurnModel;
using corvane::SmartTurnModelError;
using corvane::testing::loadArrays;
using corvane::testing::maxDiff;
using tensor::Array;

fs::path smartTurnFolder() {
  static const fs::path dir = corvane::testing::vadReference("smartturn");
  return dir;
}

const std::map<std::string, Array>& smartTurnExpected() {
  static const auto arrays = loadArrays(smartTurnFolder() / "expected.safetensors");
  return arrays;
}

std::shared_ptr<SmartTurnModel> model(const std::string& name) {
  static std::map<std::string, std::shared_ptr<SmartTurnModel>> models;
  auto& slot = models[name];
  if (!slot) slot = SmartTurnModel::fromModelDirectory(smartTurnFolder() / name);
  return slot;
}

float logitOf(const std::string& name) {
  return smartTurnExpected().at("logit_" + name).to_vector<float>()[0];
}

// ---- configuration ------------------------------------------------------------------------

TEST(SmartTurnConfigTest, DefaultsAndTheDerivedProcessor) {
  const SmartTurnConfig empty = SmartTurnConfig::decode(nlohmann::json::parse("{}"));
  EXPECT_EQ(empty, SmartTurnConfig{});
  EXPECT_EQ(empty.encoderConfig.dModel, 384);
  EXPECT_EQ(empty.encoderConfig.maxSourcePositions, 400);
  EXPECT_FALSE(empty.encoderConfig.kProjBias);
  EXPECT_EQ(empty.processorConfig, (corvane::SmartTurnProcessorConfig{16000, 8, 400, 160, 80, true, 0.5f}));
  EXPECT_EQ(empty.dtype, "float32");

  const auto derived = SmartTurnConfig::decode(nlohmann::json::parse(
      R"({"encoder_config": {"num_mel_bins": 128}, "threshold": 0.3, "max_audio_seconds": 4})"));
  EXPECT_EQ(derived.processorConfig.nMels, 128);
  EXPECT_FLOAT_EQ(derived.processorConfig.threshold, 0.3f);
  EXPECT_EQ(derived.processorConfig.maxAudioSeconds, 4);

  const auto own = SmartTurnConfig::decode(nlohmann::json::parse(
      R"({"processor_config": {"threshold": 0.7}, "sample_rate": 8000, "threshold": 0.1, "max_audio_seconds": 2})"));
  EXPECT_EQ(own.processorConfig, (corvane::SmartTurnProcessorConfig{16000, 8, 400, 160, 80, true, 0.7f}));
  EXPECT_EQ(own.sampleRate, 8000);

  const nlohmann::json encoded = own.encode();
  EXPECT_EQ(encoded.size(), 8u);
  EXPECT_EQ(encoded["encoder_config"].size(), 8u);
  EXPECT_EQ(encoded["processor_config"].size(), 7u);
  EXPECT_EQ(SmartTurnConfig::decode(encoded), own);
}

TEST(SmartTurnConfigTest, RefusesConfigurationsThatCannotRun) {
  struct Case {
    const char* json;
    std::string path;
  } cases[] = {
      {R"({"encoder_config": {"encoder_attention_heads": 5}})", "encoder_config.encoder_attention_heads"},
      {R"({"encoder_config": {"encoder_attention_heads": 0}})", "encoder_config.encoder_attention_heads"},
      {R"({"processor_config": {"hop_length": 0}})", "processor_config.hop_length"},
      {R"({"processor_config": {"n_mels": 64}})", "processor_config.n_mels"},
      {R"({"encoder_config": {"max_source_positions": 399}})", "encoder_config.max_source_positions"},
      {R"({"processor_config": {"max_audio_seconds": 100000000}})", "processor_config.max_audio_seconds"},
      {R"({"encoder_config": {"d_model": -2}})", "encoder_config.d_model"},
      {R"({"encoder_config": {"k_proj_bias": 1}})", "encoder_config.k_proj_bias"},
  };
  for (const auto& c : cases) {
    try {
      SmartTurnConfig::decode(nlohmann::json::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const corvane::DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path) << e.what();
    }
  }
}

// ---- keys ----------------------------------------------------------------------------------

TEST(SmartTurnLoadingTest, SanitizeRenamesAndTransposesTheTrainingLayout) {
  using S = tensor::Shape;
  const corvane::vad::Weights in = {
      {"inner.classifier.0.weight", tensor::zeros({256, 384})},
      {"pool_attention.2.bias", tensor::zeros({1})},
      {"inner.encoder.layers.0.fc1.bias", tensor::zeros({1536})},
      {"val_anything", tensor::zeros({1})},
      {"encoder.conv1.weight", tensor::zeros({384, 80, 3})},
      {"encoder.conv2.weight", tensor::zeros({384, 384, 3})},
      {"encoder.layers.0.fc1.weight", tensor::zeros({384, 1536})},
      {"encoder.layers.1.fc1.weight", tensor::zeros({1536, 384})},
      {"encoder.layers.0.fc2.weight", tensor::zeros({1536, 384})},
      {"encoder.layers.1.fc2.weight", tensor::zeros({384, 1536})},
      {"pool_attention.0.weight", tensor::zeros({384, 256})},
      {"inner.pool_attention.2.weight", tensor::zeros({256, 1})},
  };
  const std::map<std::string, S> want = {
      {"classifier_0.weight", {256, 384}},         {"pool_attention_2.bias", {1}},
      {"encoder.layers.0.fc1.bias", {1536}},       {"encoder.conv1.weight", {384, 3, 80}},
      {"encoder.conv2.weight", {384, 3, 384}},     {"encoder.layers.0.fc1.weight", {1536, 384}},
      {"encoder.layers.1.fc1.weight", {1536, 384}}, {"encoder.layers.0.fc2.weight", {384, 1536}},
      {"encoder.layers.1.fc2.weight", {384, 1536}}, {"pool_attention_0.weight", {256, 384}},
      {"pool_attention_2.weight", {1, 256}},
  };
  std::map<std::string, S> got;
  for (const auto& [key, value] : SmartTurnModel::sanitize(in)) got[key] = value.shape();
  EXPECT_EQ(got, want);
  // A kernel already in the model's layout is transposed all the same, to the wrong shape.
  const auto again = SmartTurnModel::sanitize({{"encoder.conv1.weight", tensor::zeros({384, 3, 80})}});
  EXPECT_EQ(again.at("encoder.conv1.weight").shape(), (S{384, 80, 3}));
}

fs::path editedSmartTurnFolder(const std::string& name, const std::function<void(std::map<std::string, Array>&)>& edit) {
  const fs::path source = smartTurnFolder() / "smartturn_f32";
  const fs::path folder = corvane::testing::scratchFolder(name);
  fs::copy_file(source / "config.json", folder / "config.json");
  auto weights = loadArrays(source / "model.safetensors");
  edit(weights);
  tensor::save_safetensors((folder / "model.safetensors").string(), weights);
  return folder;
}

TEST(SmartTurnLoadingTest, IncompleteOrSurplusCheckpointsFailNamingTheKey) {
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Array>&)> edit;
    const char* key;
  } cases[] = {
      {"no-final-bias", [](auto& w) { w.erase("inner.classifier.6.bias"); }, "classifier_6.bias"},
      {"k-bias", [](auto& w) { w.emplace("inner.encoder.layers.0.self_attn.k_proj.bias", tensor::zeros({32})); },
       "encoder.layers.0.self_attn.k_proj.bias"},
      {"third-layer", [](auto& w) { w.emplace("inner.encoder.layers.2.fc1.bias", tensor::zeros({64})); },
       "encoder.layers.2.fc1.bias"},
      {"kernel-layout", [](auto& w) {
         auto& k = w.at("inner.encoder.conv1.weight");
         k = tensor::transpose(k, {0, 2, 1});
       }, "encoder.conv1.weight"},
  };
  for (const auto& c : cases) {
    const std::string message = corvane::testing::messageOf(
        [&] { SmartTurnModel::fromModelDirectory(editedSmartTurnFolder(std::string("smartturn-") + c.name, c.edit)); });
    EXPECT_NE(message.find(c.key), std::string::npos) << c.name << ": " << message;
  }
}

TEST(SmartTurnLoadingTest, FromPretrainedResolvesTheHubOrRefusesTheIdentifier) {
  kestro::testing::LoopbackServer server;
  corvane::testing::FakeHub hub(server, "acme/turn");
  const fs::path source = smartTurnFolder() / "smartturn_f32";
  for (const char* file : {"config.json", "model.safetensors"}) {
    hub.addFile(file, corvane::testing::readText(source / file));
  }
  hub.publish();
  const corvane::HubCache cache{corvane::testing::scratchFolder("smartturn-hub"), {}, server.url()};
  const auto loaded = SmartTurnModel::fromPretrained("acme/turn", cache).get();
  const Array features = smartTurnExpected().at("features");
  EXPECT_LT(maxDiff((*loaded)(features, true), (*model("smartturn_f32"))(features, true)), 1e-7);
  for (const std::string id : {"turn", "acme/", "/turn"}) {
    try {
      SmartTurnModel::fromPretrained(id, cache).get();
      ADD_FAILURE() << id;
    } catch (const SmartTurnModelError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + id);
      EXPECT_EQ(e.identifier(), id);
    }
  }
}

// ---- features and decisions against the reference ------------------------------------------

TEST(SmartTurnFeaturesTest, WindowFeaturesMatchTheReference) {
  const Array features = model("smartturn_f32")->prepareInputFeatures(smartTurnExpected().at("audio"));
  EXPECT_EQ(features.shape(), (tensor::Shape{16, 100}));
  EXPECT_EQ(features.dtype(), tensor::Dtype::Float32);
  EXPECT_LT(maxDiff(features, smartTurnExpected().at("features")), 2e-4);
  const Array half = model("smartturn_f16")->prepareInputFeatures(smartTurnExpected().at("audio"));
  EXPECT_EQ(half.dtype(), tensor::Dtype::Float16);
  EXPECT_LT(maxDiff(half, smartTurnExpected().at("features")), 2e-3);
}

TEST(SmartTurnFeaturesTest, TheWindowIsCutOrPaddedAtTheFront) {
  auto& m = *model("smartturn_f32");
  const Array tone = tensor::sin(tensor::arange(0.0, 24000.0, 1.0) * Array(0.05f)) * Array(0.3f);
  const Array last = tensor::slice(tone, {8000}, {24000});
  EXPECT_LT(maxDiff(m.prepareInputFeatures(tone), m.prepareInputFeatures(last)), 1e-6);
  const Array short_ = tensor::slice(tone, {0}, {4800});
  const Array padded = tensor::concatenate({tensor::zeros({11200}), short_});
  EXPECT_LT(maxDiff(m.prepareInputFeatures(short_), m.prepareInputFeatures(padded)), 1e-6);
  // Silence normalises to zeros, and every value sits at the floor.
  const Array silent = m.prepareInputFeatures(tensor::zeros({16000}));
  EXPECT_LT(maxDiff(silent, tensor::full({16, 100}, Array(-1.5f))), 1e-6);
  const Array any = m.prepareInputFeatures(tensor::testing::test_array({7000}, 5));
  EXPECT_GE(tensor::min(any).item<float>(), tensor::max(any).item<float>() - 2.0f - 1e-6f);
  // A rate given is resampled from; without one the audio is taken as already at 16 kHz.
  const Array at44k = tensor::slice(tone, {0}, {22050});
  EXPECT_EQ(m.prepareInputFeatures(at44k, 44100).shape(), (tensor::Shape{16, 100}));
  EXPECT_GT(maxDiff(m.prepareInputFeatures(at44k, 44100), m.prepareInputFeatures(at44k)), 0.1);
  try {
    m.prepareInputFeatures(tensor::zeros({2, 16000}));
    ADD_FAILURE();
  } catch (const SmartTurnError& e) {
    EXPECT_EQ(e.kind(), SmartTurnError::Case::invalidAudioShape);
    EXPECT_EQ(e.shape(), (std::vector<int>{2, 16000}));
  }
}

TEST(SmartTurnModelTest, LogitsAndDecisionsMatchTheReference) {
  for (const auto& [name, tolerance] : {std::pair<std::string, double>{"smartturn_f32", 2e-5},
                                        {"smartturn_f16", 3e-2}}) {
    auto& m = *model(name);
    const float want = logitOf(name);
    const Array logits = m(smartTurnExpected().at("features"), true);
    ASSERT_EQ(logits.shape(), (tensor::Shape{1, 1}));
    EXPECT_NEAR(tensor::astype(logits, tensor::Dtype::Float32).to_vector<float>()[0], want, tolerance) << name;
    const auto out = m.predictEndpoint(smartTurnExpected().at("audio"));
    EXPECT_EQ(out.prediction, want > 0 ? 1 : 0) << name;
    EXPECT_NEAR(out.probability, 1.0f / (1.0f + std::exp(-want)), tolerance) << name;
  }
}

TEST(SmartTurnModelTest, BatchesAndThresholds) {
  auto& m = *model("smartturn_f32");
  const Array features = smartTurnExpected().at("features");
  EXPECT_EQ(m(tensor::stack({features, features}), false).shape(), (tensor::Shape{2, 1}));
  const auto out = m.predictEndpoint(smartTurnExpected().at("audio"));
  EXPECT_EQ(m.predictEndpoint(smartTurnExpected().at("audio"), std::nullopt, out.probability).prediction, 0);
  EXPECT_EQ(m.predictEndpoint(smartTurnExpected().at("audio"), std::nullopt, out.probability - 1e-3f).prediction, 1);
  EXPECT_EQ(m.predictEndpoint(smartTurnExpected().at("audio"), std::nullopt, 1.0f).prediction, 0);
}

TEST(SmartTurnModelTest, AudioFilesGiveTheFeaturesOfTheirSamples) {
  auto& m = *model("smartturn_f32");
  const fs::path file = corvane::testing::scratchFolder("smartturn-wav") / "turn.wav";
  const auto samples = smartTurnExpected().at("audio").to_vector<float>();
  corvane::AudioUtils::writeWavFile(samples, 16000, file);
  EXPECT_LT(maxDiff(m.prepareInputFeatures(file), m.prepareInputFeatures(smartTurnExpected().at("audio"))), 1e-5);
  EXPECT_EQ(m.predictEndpoint(file).prediction, m.predictEndpoint(smartTurnExpected().at("audio")).prediction);
}

}  // namespace
