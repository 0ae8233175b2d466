#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneVAD/Sortformer/SortformerFeatures.h"
#include "CorvaneVAD/Sortformer/SortformerModel.h"
#include "CorvaneVAD/Sortformer/SortformerNetworks.h"
#include "CorvaneVAD/tests/VADTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace {

namespace fs = std::filesystem;
using corvane::DiarizationOutput;
using corvane::DiarizationSegment;
using corvane::SortformerConfig;
using corvane::SortformerModel;
using corvane::testing::loadArrays;
using corvane::testing::maxDiff;
using tensor::Array;
using DiarizedSegments = std::vector<DiarizationSegment>;

fs::path sortformerFolder() {
  static const fs::path dir = corvane::testing::vadReference("sortformer");
  return dir;
}

const std::map<std::string, Array>& sortformerExpected() {
  static const auto arrays = loadArrays(sortformerFolder() / "expected.safetensors");
  return arrays;
}

std::shared_ptr<SortformerModel> trainedSortformer() {
  static const auto model = SortformerModel::fromDirectory(sortformerFolder() / "sortformer_train");
  return model;
}

// ---- configuration ------------------------------------------------------------------------

TEST(SortformerConfigTest, NestedObjectsOrTheTopLevelFeedEachConfiguration) {
  const auto empty = SortformerConfig::decode(nlohmann::json::parse("{}"));
  EXPECT_EQ(empty, SortformerConfig{});
  EXPECT_EQ(empty.modelType, "sortformer");
  EXPECT_TRUE(empty.fcEncoderConfig.attentionBias && empty.fcEncoderConfig.scaleInput);
  EXPECT_FALSE(empty.tfEncoderConfig.kProjBias || empty.modulesConfig.useAosc);

  const auto flat = SortformerConfig::decode(nlohmann::json::parse(
      R"({"hidden_size": 256, "fc_d_model": 256, "num_speakers": 2, "use_aosc": null})"));
  EXPECT_EQ(flat.fcEncoderConfig.hiddenSize, 256);
  EXPECT_EQ(flat.fcEncoderConfig.numHiddenLayers, 18);
  EXPECT_EQ(flat.numSpeakers, 2);
  EXPECT_EQ(flat.modulesConfig.numSpeakers, 2);

  const auto nested = SortformerConfig::decode(nlohmann::json::parse(
      R"({"hidden_size": 256, "fc_encoder_config": {}, "num_speakers": 2, "modules_config": {"num_speakers": 3}})"));
  EXPECT_EQ(nested.fcEncoderConfig.hiddenSize, 512);
  EXPECT_EQ(nested.numSpeakers, 2);
  EXPECT_EQ(nested.modulesConfig.numSpeakers, 3);

  const auto encoded = nested.encode();
  EXPECT_EQ(encoded.size(), 6u);
  EXPECT_EQ(encoded["modules_config"].size(), 19u);
  EXPECT_EQ(encoded["fc_encoder_config"].size(), 14u);
  EXPECT_EQ(SortformerConfig::decode(nlohmann::json::parse(encoded.dump())), nested);

  const corvane::ModulesConfig four(2, 64, 32, 4);
  EXPECT_EQ(four.numSpeakers, 2);
  EXPECT_EQ(four.subsamplingFactor, 4);
  EXPECT_EQ(four.spkcacheLen, 188);
  EXPECT_FALSE(four.useAosc);
}

TEST(SortformerConfigTest, RefusesNetworksThatCannotRun) {
  struct Case {
    const char* json;
    std::string path;
  } cases[] = {
      {R"({"num_attention_heads": 7})", "fc_encoder_config.num_attention_heads"},
      {R"({"hidden_size": 511, "fc_d_model": 511})", "fc_encoder_config.hidden_size"},
      {R"({"fc_d_model": 256})", "modules_config.fc_d_model"},
      {R"({"tf_d_model": 100})", "modules_config.tf_d_model"},
      {R"({"encoder_attention_heads": 5})", "tf_encoder_config.encoder_attention_heads"},
      {R"({"feature_size": 128})", "processor_config.feature_size"},
      {R"({"subsampling_conv_stride": 3})", "fc_encoder_config.subsampling_conv_stride"},
      {R"({"conv_kernel_size": 8})", "fc_encoder_config.conv_kernel_size"},
      {R"({"modules_config": {"num_speakers": 0}})", "modules_config.num_speakers"},
      {R"({"win_length": 1024})", "processor_config.win_length"},
      {R"({"fc_encoder_config": 3})", "fc_encoder_config"},
  };
  for (const auto& c : cases) {
    try {
      SortformerConfig::decode(nlohmann::json::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const corvane::DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path) << e.what();
    }
  }
}

// ---- features ------------------------------------------------------------------------------

TEST(SortformerFeaturesTest, PreemphasisAndFeatureLayout) {
  const Array x(std::vector<float>{1, 3, 6, 10}, {1, 4});
  EXPECT_EQ(corvane::preemphasisFilter(x, 0).to_vector<float>(), x.to_vector<float>());
  EXPECT_EQ(corvane::preemphasisFilter(x, 1).to_vector<float>(), (std::vector<float>{1, 2, 3, 4}));
  const Array audio = tensor::testing::test_array({2, 16000}, 9);
  const Array plain = corvane::extractMelFeatures(audio, 16000, 512, 160, 400, 16, 0.97f, std::nullopt, 0);
  EXPECT_EQ(plain.shape(), (tensor::Shape{2, 16, 101}));
  const Array padded = corvane::extractMelFeatures(audio, 16000, 512, 160, 400, 16, 0.97f, "per_feature", 16);
  EXPECT_EQ(padded.shape(), (tensor::Shape{2, 16, 112}));
  const Array valid = tensor::slice(padded, {0, 0, 0}, {2, 16, 101});
  EXPECT_LT(tensor::max(tensor::abs(tensor::mean(valid, 2))).item<float>(), 1e-4f);
  EXPECT_EQ(tensor::max(tensor::abs(tensor::slice(padded, {0, 0, 101}, {2, 16, 112}))).item<float>(), 0.0f);
  const Array notNormalised = corvane::extractMelFeatures(audio, 16000, 512, 160, 400, 16, 0.97f, "Per_Feature", 0);
  EXPECT_EQ(maxDiff(notNormalised, plain), 0.0);
  EXPECT_EQ(corvane::extractMelFeatures(tensor::take(audio, 0, 0), 16000, 512, 160, 400, 16, 0.97f, std::nullopt, 0)
                .shape(0),
            1);
  // One frame has no spread over time and normalises to zeros.
  const Array single = corvane::extractMelFeatures(tensor::testing::test_array({100}, 2), 16000, 512, 160, 400, 16,
                                                   0.97f, "per_feature", 0);
  ASSERT_EQ(single.shape(), (tensor::Shape{1, 16, 1}));
  EXPECT_EQ(tensor::max(tensor::abs(single)).item<float>(), 0.0f);
}

TEST(SortformerFeaturesTest, TrimSilenceKeepsTheLoudRunsBetweenWholeFrames) {
  std::vector<float> tone(48000, 0.0f);
  for (int i = 16000; i < 32000; ++i) tone[static_cast<size_t>(i)] = 0.5f;
  struct Case {
    const char* name;
    Array audio;
    std::int64_t start, length, offset;
  } cases[] = {
      {"a tone in silence", Array(tone), 15840, 32160 - 15840, 15840},
      {"too short to trim", tensor::ones({14400}), 0, 14400, 0},
      {"all zeros is cut to whole frames", tensor::zeros({16100}), 0, 15840, 0},
      {"loud throughout is cut to whole frames", tensor::ones({16100}), 0, 15840, 0},
      {"loud whole frames come back as they are", tensor::ones({15840}), 0, 15840, 0},
  };
  for (const auto& c : cases) {
    auto [kept, offset] = corvane::trimSilence(c.audio, 16000, 30, 0.01f, 0.5f);
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(kept.shape(0), c.length) << c.name;
  }
  EXPECT_THROW(corvane::trimSilence(tensor::ones({50000}), 16000, 30, 0.01f, std::numeric_limits<float>::infinity()),
               std::invalid_argument);
  auto [same, offset] = corvane::trimSilence(tensor::ones({50000}), 10, 30, 0.01f, 0.5f);
  EXPECT_EQ(same.shape(0), 50000);
  EXPECT_EQ(offset, 0);
}

// ---- network pieces ------------------------------------------------------------------------

TEST(SortformerNetworkTest, PositionsShiftsAndLengths) {
  const Array table = corvane::RelPositionalEncoding(4)(tensor::zeros({1, 3, 4}));
  ASSERT_EQ(table.shape(), (tensor::Shape{1, 5, 4}));
  // Row 2 is distance 0: sine 0 in even columns, cosine 1 in odd ones; row 0 is distance 2.
  EXPECT_EQ(tensor::take(tensor::take(table, 0, 0), 2, 0).to_vector<float>(), (std::vector<float>{0, 1, 0, 1}));
  EXPECT_NEAR(tensor::take(tensor::take(table, 0, 0), 0, 0).to_vector<float>()[0], std::sin(2.0f), 1e-6);
  // Position scores laid out by relative distance 2, 1, 0, -1, -2 land at (i, j) with i - j.
  const Array scores(std::vector<float>{2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 2, 1, 0, -1, -2}, {1, 1, 3, 5});
  const Array shifted = tensor::slice(corvane::relShift(scores), {0, 0, 0, 0}, {1, 1, 3, 3});
  EXPECT_EQ(shifted.to_vector<float>(), (std::vector<float>{0, -1, -2, 1, 0, -1, 2, 1, 0}));
  corvane::FCEncoderConfig c;
  c.numMelBins = 16;
  c.subsamplingConvChannels = 4;
  c.hiddenSize = 8;
  corvane::ConvSubsampling subsampling(c);
  auto [frames, lengths] = subsampling(tensor::zeros({3, 16, 100}), Array(std::vector<std::int32_t>{100, 1, 8}));
  EXPECT_EQ(frames.shape(), (tensor::Shape{3, 13, 8}));
  EXPECT_EQ(lengths.to_vector<std::int32_t>(), (std::vector<std::int32_t>{13, 1, 1}));
  corvane::BatchNorm1d norm(2, 1e-5f);
  EXPECT_LT(maxDiff(norm(Array(std::vector<float>{1, 2}, {1, 2})),
                    Array(std::vector<float>{1 / std::sqrt(1 + 1e-5f), 2 / std::sqrt(1 + 1e-5f)}, {1, 2})),
            1e-7);
}

TEST(SortformerNetworkTest, TransformerRefusesSequencesBeyondItsPositions) {
  corvane::TFEncoderConfig c;
  c.dModel = 8;
  c.encoderAttentionHeads = 2;
  c.encoderFfnDim = 16;
  c.encoderLayers = 1;
  c.maxSourcePositions = 10;
  corvane::TransformerEncoder encoder(c);
  EXPECT_EQ(encoder(tensor::zeros({1, 10, 8})).shape(), (tensor::Shape{1, 10, 8}));
  const std::string message = tensor::testing::error_of([&] { encoder(tensor::zeros({1, 11, 8})); });
  EXPECT_NE(message.find("11"), std::string::npos) << message;
  EXPECT_NE(message.find("10"), std::string::npos) << message;
  // An all-valid mask changes nothing.
  const Array x = tensor::testing::test_array({1, 6, 8}, 4);
  EXPECT_LT(maxDiff(encoder(x, tensor::ones({1, 6}, tensor::Dtype::Bool)), encoder(x)), 1e-6);
}

// ---- the model against the reference -------------------------------------------------------

TEST(SortformerModelTest, FeaturesEncoderAndProbabilitiesMatchTheReference) {
  auto& model = *trainedSortformer();
  const auto config = model.config().processorConfig;
  const Array audio = sortformerExpected().at("audio");
  auto [trimmed, leading] = corvane::trimSilence(audio, 16000, 30, 0.01f, 0.5f);
  EXPECT_EQ(leading, sortformerExpected().at("leading").to_vector<std::int64_t>()[0]);
  trimmed = trimmed * (Array(1.0f) / (tensor::max(tensor::abs(trimmed)) + Array(0.001f)));
  const Array features = corvane::extractMelFeatures(trimmed, 16000, 512, 160, 400, 16, config.preemphasis,
                                                     "per_feature", 16);
  EXPECT_LT(maxDiff(features, sortformerExpected().at("features")), 2e-3);

  const Array reference = sortformerExpected().at("features");
  const Array lengths(std::vector<std::int32_t>{reference.shape(2)});
  auto [pre, encodedLengths] = (*model.fcEncoder().subsampling)(reference, lengths);
  EXPECT_LT(maxDiff(pre, sortformerExpected().at("preencoder")), 1e-4);
  auto [encoded, passed] = model.fcEncoder()(pre, encodedLengths);
  EXPECT_LT(maxDiff(encoded, sortformerExpected().at("encoder")), 1e-3);
  const Array probs = tensor::take(model(reference, lengths), 0, 0);
  EXPECT_LT(maxDiff(probs, sortformerExpected().at("probs")), 1e-4);
}

TEST(SortformerModelTest, BfloatCheckpointInTheConvertedLayoutWithAFlatConfiguration) {
  const auto model = SortformerModel::fromDirectory(sortformerFolder() / "sortformer_bf16");
  EXPECT_EQ(model->modelDtype(), tensor::Dtype::BFloat16);
  const Array reference = sortformerExpected().at("features");
  const Array probs = tensor::take((*model)(reference, Array(std::vector<std::int32_t>{reference.shape(2)})), 0, 0);
  EXPECT_LT(maxDiff(probs, sortformerExpected().at("probs_bf16")), 0.08);
}

TEST(SortformerModelTest, GenerateDiarizesTheUntrimmedTimeline) {
  auto model = trainedSortformer();
  const Array audio = sortformerExpected().at("audio");
  const Array refProbs = sortformerExpected().at("probs");
  const float offset = 0.6f;
  auto want = SortformerModel::predsToSegments(refProbs, 0.08f, 0.5f, 0.0f, 0.0f);
  ASSERT_FALSE(want.empty());
  for (auto& s : want) {
    s.start += offset;
    s.end += offset;
  }
  ::testing::internal::CaptureStdout();
  const DiarizationOutput out = model->generate(audio, 16000, 0.5f, 0.0f, 0.0f, true).get();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.segments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out.segments[i].speaker, want[i].speaker);
    EXPECT_NEAR(out.segments[i].start, want[i].start, 1e-5);
    EXPECT_NEAR(out.segments[i].end, want[i].end, 1e-5);
  }
  ASSERT_TRUE(out.speakerProbs);
  EXPECT_LT(maxDiff(*out.speakerProbs, refProbs), 1e-3);
  EXPECT_GT(out.numSpeakers, 0);
  EXPECT_GE(out.totalTime, 0.0);
  EXPECT_NE(printed.find("Trimmed 0.60s leading silence\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Features: [1, 16, 160]\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Audio: 1.50s\n"), std::string::npos) << printed;

  // Stereo is averaged; another rate is resampled to the configured one; no samples, no segments.
  const Array stereo = tensor::stack({audio, audio}, 1);
  EXPECT_EQ(model->generate(stereo, 16000).get().segments.size(), want.size());
  const Array at8k = tensor::slice(audio, {0}, {audio.shape(0)}, {2});
  const auto resampled = model->generate(at8k, 8000).get();
  ASSERT_TRUE(resampled.speakerProbs);
  EXPECT_EQ(resampled.speakerProbs->shape(), out.speakerProbs->shape());
  const auto none = model->generate(tensor::zeros({0}), 16000).get();
  EXPECT_TRUE(none.segments.empty());
  EXPECT_EQ(none.numSpeakers, 0);
}

TEST(SortformerModelTest, ProbabilitiesBecomeSortedMergedSegments) {
  const auto single = [](std::vector<float> p) { return Array(p, {static_cast<int>(p.size()), 1}); };
  struct Case {
    const char* name;
    DiarizedSegments got, want;
  } cases[] = {
      {"one run", SortformerModel::predsToSegments(single({0.2f, 0.7f, 0.9f, 0.4f}), 0.25f, 0.5f, 0, 0),
       DiarizedSegments{{0.25f, 0.75f, 0}}},
      {"a run to the end", SortformerModel::predsToSegments(single({0.2f, 0.7f}), 0.25f, 0.5f, 0, 0),
       DiarizedSegments{{0.25f, 0.5f, 0}}},
      {"equal to the threshold is inactive", SortformerModel::predsToSegments(single({0.5f, 0.5f}), 0.25f, 0.5f, 0, 0),
       DiarizedSegments{}},
      {"exactly the minimum duration is kept",
       SortformerModel::predsToSegments(single({0.9f, 0.9f, 0.1f}), 0.25f, 0.5f, 0.5f, 0), DiarizedSegments{{0, 0.5f, 0}}},
      {"a gap of 0.5 merges at 0.5",
       SortformerModel::predsToSegments(single({0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f}), 0.25f, 0.5f, 0, 0.5f),
       DiarizedSegments{{0, 1.75f, 0}}},
      {"but not at 0.25",
       SortformerModel::predsToSegments(single({0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f}), 0.25f, 0.5f, 0, 0.25f),
       DiarizedSegments{{0, 1.0f, 0}, {1.5f, 1.75f, 0}}},
      {"equal starts keep speaker order",
       SortformerModel::predsToSegments(Array(std::vector<float>{0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f}, {3, 2}), 1.0f,
                                        0.5f, 0, 0),
       DiarizedSegments{{1, 2, 0}, {1, 3, 1}}},
      {"no frames", SortformerModel::predsToSegments(tensor::zeros({0, 4}), 1.0f, 0.5f, 0, 0), DiarizedSegments{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SortformerModelTest, RttmText) {
  const DiarizationOutput two({{1.5f, 3.25f, 0}, {2.0004f, 4.0f, 12}}, std::nullopt, 2, 0.1);
  EXPECT_EQ(two.text(),
            "SPEAKER audio 1 1.500 1.750 <NA> <NA> speaker_0 <NA> <NA>\n"
            "SPEAKER audio 1 2.000 2.000 <NA> <NA> speaker_12 <NA> <NA>");
  EXPECT_EQ(DiarizationOutput({}, std::nullopt, 0, 0).text(), "");
  EXPECT_FALSE(two.speakerProbs);
  const DiarizationOutput held({}, tensor::ones({2, 4}) * Array(0.5f), 0, 0);
  ASSERT_TRUE(held.speakerProbs);
  EXPECT_EQ(held.speakerProbs->to_vector<float>(), std::vector<float>(8, 0.5f));
}

// ---- loading -------------------------------------------------------------------------------

TEST(SortformerLoadingTest, SanitizeConvertsTheTrainingLayoutOnly) {
  using S = tensor::Shape;
  const corvane::vad::Weights training = {
      {"fc_encoder.subsampling.layers.2.weight", tensor::zeros({256, 1, 3, 3})},
      {"fc_encoder.subsampling.linear.weight", tensor::zeros({512, 2560})},
      {"fc_encoder.layers.0.conv.pointwise_conv1.weight", tensor::zeros({1024, 512, 1})},
      {"fc_encoder.layers.0.conv.depthwise_conv.weight", tensor::zeros({512, 1, 9})},
      {"fc_encoder.layers.0.conv.norm.num_batches_tracked", tensor::zeros({1})},
  };
  std::map<std::string, S> got;
  for (const auto& [k, v] : SortformerModel::sanitize(training)) got[k] = v.shape();
  EXPECT_EQ(got, (std::map<std::string, S>{{"fc_encoder.subsampling.layers_2.weight", {256, 3, 3, 1}},
                                            {"fc_encoder.subsampling.linear.weight", {512, 2560}},
                                            {"fc_encoder.layers.0.conv.pointwise_conv1.weight", {1024, 1, 512}},
                                            {"fc_encoder.layers.0.conv.depthwise_conv.weight", {512, 9, 1}}}));
  const corvane::vad::Weights converted = {
      {"fc_encoder.subsampling.layers_0.weight", tensor::zeros({8, 3, 3, 1})},
      {"fc_encoder.layers.0.conv.depthwise_conv.weight", tensor::zeros({512, 1, 9})},
      {"x.num_batches_tracked", tensor::zeros({1})},
  };
  got.clear();
  for (const auto& [k, v] : SortformerModel::sanitize(converted)) got[k] = v.shape();
  EXPECT_EQ(got, (std::map<std::string, S>{{"fc_encoder.subsampling.layers_0.weight", {8, 3, 3, 1}},
                                            {"fc_encoder.layers.0.conv.depthwise_conv.weight", {512, 1, 9}}}));
}

fs::path editedSortformerFolder(const std::string& name, const std::function<void(std::map<std::string, Array>&)>& edit) {
  const fs::path source = sortformerFolder() / "sortformer_bf16";
  const fs::path folder = corvane::testing::scratchFolder(name);
  fs::copy_file(source / "config.json", folder / "config.json");
  auto weights = loadArrays(source / "model.safetensors");
  edit(weights);
  tensor::save_safetensors((folder / "model.safetensors").string(), weights);
  return folder;
}

TEST(SortformerLoadingTest, CheckpointsMustMatchExceptTheUnusedHead) {
  EXPECT_NO_THROW(SortformerModel::fromDirectory(editedSortformerFolder("sortformer-no-head", [](auto& w) {
    w.erase("sortformer_modules.hidden_to_spks.weight");
    w.erase("sortformer_modules.hidden_to_spks.bias");
  })));
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Array>&)> edit;
    const char* key;
  } cases[] = {
      {"missing", [](auto& w) { w.erase("tf_encoder.layers.1.fc2.bias"); }, "tf_encoder.layers.1.fc2.bias"},
      {"extra-layer", [](auto& w) { w.emplace("fc_encoder.layers.2.norm_out.bias", tensor::zeros({32})); },
       "fc_encoder.layers.2.norm_out.bias"},
      {"k-bias", [](auto& w) { w.emplace("tf_encoder.layers.0.self_attn.k_proj.bias", tensor::zeros({24})); },
       "tf_encoder.layers.0.self_attn.k_proj.bias"},
      {"shape", [](auto& w) { w["fc_encoder.layers.0.self_attn.bias_u"] = tensor::zeros({8, 4}); },
       "fc_encoder.layers.0.self_attn.bias_u"},
  };
  for (const auto& c : cases) {
    const std::string message = corvane::testing::messageOf(
        [&] { SortformerModel::fromDirectory(editedSortformerFolder(std::string("sortformer-") + c.name, c.edit)); });
    EXPECT_NE(message.find(c.key), std::string::npos) << c.name << ": " << message;
  }
}

TEST(SortformerLoadingTest, FromPretrainedLoadsTwoFilesFromTheHubOrRefusesTheIdentifier) {
  kestro::testing::LoopbackServer server;
  corvane::testing::FakeHub hub(server, "acme/diarizer");
  const fs::path source = sortformerFolder() / "sortformer_train";
  for (const char* file : {"config.json", "model-1.safetensors", "model-2.safetensors"}) {
    hub.addFile(file, corvane::testing::readText(source / file));
  }
  hub.publish();
  const corvane::HubCache cache{corvane::testing::scratchFolder("sortformer-hub"), {}, server.url()};
  const auto model = SortformerModel::fromPretrained("acme/diarizer", cache).get();
  const Array reference = sortformerExpected().at("features");
  const Array lengths(std::vector<std::int32_t>{reference.shape(2)});
  EXPECT_LT(maxDiff((*model)(reference, lengths), (*trainedSortformer())(reference, lengths)), 1e-7);
  for (const std::string id : {"diarizer", "/diarizer", "acme/"}) {
    try {
      SortformerModel::fromPretrained(id, cache).get();
      ADD_FAILURE() << id;
    } catch (const corvane::SortformerModelError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_STREQ(corvane::SortformerModelError::domain(), "SortformerModel");
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + id);
    }
  }
}

}  // namespace
