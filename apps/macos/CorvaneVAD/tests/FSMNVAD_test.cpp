#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneVAD/FSMN/FSMNVAD.h"
#include "CorvaneVAD/tests/VADTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace {

namespace fs = std::filesystem;
using corvane::FSMNVAD;
using corvane::FSMNVADConfig;
using corvane::FSMNVADEncoderConfig;
using corvane::FSMNVADError;
using corvane::testing::loadArrays;
using corvane::testing::maxDiff;
using tensor::Array;

fs::path fsmnFolder() {
  static const fs::path dir = corvane::testing::vadReference("fsmn");
  return dir;
}

const std::map<std::string, Array>& fsmnExpected() {
  static const auto arrays = loadArrays(fsmnFolder() / "expected.safetensors");
  return arrays;
}

// ---- configuration ------------------------------------------------------------------------

TEST(FSMNVADConfigTest, MissingAndNullKeysTakeDefaults) {
  for (const char* text : {"{}", R"({"sample_rate": null, "encoder": null, "sil_pdf_ids": null})"}) {
    const FSMNVADConfig c = FSMNVADConfig::decode(nlohmann::json::parse(text));
    EXPECT_EQ(c, FSMNVADConfig{}) << text;
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_EQ(c.silPdfIds, (std::vector<std::int64_t>{0}));
    EXPECT_FLOAT_EQ(c.speechNoiseThres, 0.6f);
    EXPECT_EQ(c.encoder.inputDim, c.lfrM * c.nMels);
  }
}

TEST(FSMNVADConfigTest, EncodesEveryKeyInOrderAndDecodesBack) {
  FSMNVADConfig c;
  c.silPdfIds = {0, 3};
  c.encoder.lstride = 2;
  const auto encoded = c.encode();
  ASSERT_EQ(encoded.size(), 17u);
  EXPECT_EQ(encoded.begin().key(), "model_type");
  EXPECT_EQ(std::prev(encoded.end()).key(), "frame_in_ms");
  EXPECT_EQ(encoded["encoder"].size(), 11u);
  EXPECT_EQ(std::next(encoded["encoder"].begin()).key(), "input_affine_dim");
  EXPECT_EQ(FSMNVADConfig::decode(nlohmann::json::parse(encoded.dump())), c);
}

TEST(FSMNVADConfigTest, RefusesValuesThatCannotRun) {
  using K = corvane::DecodingError::Kind;
  nlohmann::json withoutRorder = FSMNVADEncoderConfig{}.encode();
  withoutRorder.erase("rorder");
  const auto encoder = [](const char* key, std::int64_t value) {
    nlohmann::json e = FSMNVADEncoderConfig{}.encode();
    e[key] = value;
    return nlohmann::json{{"encoder", e}};
  };
  struct Case {
    nlohmann::json document;
    K kind;
    std::string path;
  } cases[] = {
      {{{"encoder", withoutRorder}}, K::keyNotFound, "encoder"},
      {encoder("lorder", 0), K::dataCorrupted, "encoder.lorder"},
      {encoder("lstride", 0), K::dataCorrupted, "encoder.lstride"},
      {encoder("fsmn_layers", -1), K::dataCorrupted, "encoder.fsmn_layers"},
      {encoder("proj_dim", std::int64_t{1} << 40), K::dataCorrupted, "encoder.proj_dim"},
      {{{"frame_in_ms", 0}}, K::dataCorrupted, "frame_in_ms"},
      {{{"lfr_n", 0}}, K::dataCorrupted, "lfr_n"},
      {{{"lfr_m", 0}}, K::dataCorrupted, "lfr_m"},
      {{{"sample_rate", 8}}, K::dataCorrupted, "frame_length"},
      {{{"sil_pdf_ids", {0, -2}}}, K::dataCorrupted, "sil_pdf_ids.1"},
      {{{"sil_pdf_ids", 0}}, K::typeMismatch, "sil_pdf_ids"},
      {{{"speech_noise_thres", "high"}}, K::typeMismatch, "speech_noise_thres"},
  };
  for (const auto& c : cases) {
    try {
      FSMNVADConfig::decode(c.document);
      ADD_FAILURE() << c.document.dump();
    } catch (const corvane::DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.document.dump();
      EXPECT_EQ(e.codingPath(), c.path) << e.what();
    }
  }
}

// ---- CMVN ----------------------------------------------------------------------------------

TEST(FSMNVADCMVNTest, KaldiVectorsFollowTheirBracketsAndSkipNonNumbers) {
  using V = std::vector<float>;
  struct Case {
    const char* name;
    std::string text;
    V shift, scale;
  } cases[] = {
      {"text before the bracket is passed over",
       "<AddShift> 400 400 word 0 [ 1 2 3 ]\n<Rescale> 3 3 [ 4 5 6 ]", V{1, 2, 3}, V{4, 5, 6}},
      {"spaces only give an empty vector", "<AddShift> [   ] <Rescale> [ 7 ]", V{}, V{7}},
      {"a token that is no number is skipped", "<AddShift> [ 1 1.5x 2 ] <Rescale> [ 1 ]", V{1, 2}, V{1}},
      {"CRLF, CR, LF and tabs separate",
       "<AddShift>\r\n[ 1\r\n2\r3\t4\n5 ]\r\n<Rescale> [ -0.5\r\n2e-1 ]\r\n", V{1, 2, 3, 4, 5},
       V{-0.5f, 0.2f}},
      {"the rescale search starts again from the top", "<Rescale> [ 9 ] <AddShift> [ 8 ]", V{8}, V{9}},
  };
  for (const auto& c : cases) {
    const auto [shift, scale] = corvane::parseKaldiCMVN(c.text);
    EXPECT_EQ(shift, c.shift) << c.name;
    EXPECT_EQ(scale, c.scale) << c.name;
  }
  for (const char* broken : {"<AddShift> [ 1 ]", "<AddShift> [ 1 <Rescale> 2 ]", "<Rescale> [ 1 ] <AddShift> 1 2",
                             "", "\xff\xfe<AddShift> 1 ]"}) {
    try {
      corvane::parseKaldiCMVN(broken);
      ADD_FAILURE() << broken;
    } catch (const FSMNVADError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_STREQ(FSMNVADError::domain(), "FSMNVAD");
      EXPECT_STREQ(e.what(), "Could not parse Kaldi CMVN data");
    }
  }
}

TEST(FSMNVADCMVNTest, StatisticsApplyOnlyAtTheFeatureWidth) {
  const Array features(std::vector<float>{1, 2, 3, 4}, {2, 2});
  const std::optional<std::vector<float>> shift = std::vector<float>{1, -1};
  const std::optional<std::vector<float>> scale = std::vector<float>{2, 0.5f};
  EXPECT_EQ(corvane::applyCMVN(features, shift, scale).to_vector<float>(),
            (std::vector<float>{4, 0.5f, 8, 1.5f}));
  const std::optional<std::vector<float>> narrow = std::vector<float>{1};
  EXPECT_EQ(corvane::applyCMVN(features, narrow, narrow).to_vector<float>(), features.to_vector<float>());
  EXPECT_EQ(corvane::applyCMVN(features, std::nullopt, scale).to_vector<float>(), features.to_vector<float>());
}

// ---- front end and network against the reference ------------------------------------------

TEST(FSMNVADFrontEndTest, FbankStackingAndCMVNMatchTheReference) {
  const Array audio = fsmnExpected().at("audio");
  const Array fbank = FSMNVAD::computeFbank(audio * Array(32768.0f), 16000, 400, 160, 16);
  EXPECT_EQ(fbank.shape(), fsmnExpected().at("fbank").shape());
  EXPECT_LT(maxDiff(fbank, fsmnExpected().at("fbank")), 2e-3);
  EXPECT_LT(maxDiff(FSMNVAD::applyLFR(fsmnExpected().at("fbank"), 5, 1), fsmnExpected().at("lfr")), 1e-6);
  for (const char* name : {"fsmn_json", "fsmn_kaldi"}) {
    const auto model = FSMNVAD::fromModelDirectory(fsmnFolder() / name);
    ASSERT_TRUE(model->cmvnShift());
    const Array features = model->extractFeatures(audio, 16000);
    EXPECT_LT(maxDiff(features, fsmnExpected().at("cmvn")), 2e-3) << name;
    const Array probabilities = (*model)(tensor::expand_dims(fsmnExpected().at("cmvn"), 0));
    EXPECT_LT(maxDiff(tensor::squeeze(probabilities, 0), fsmnExpected().at(std::string("probs_") + name)), 1e-5)
        << name;
  }
}

TEST(FSMNVADFrontEndTest, FrameCountsAndEdgeFrames) {
  FSMNVAD model;
  EXPECT_EQ(model.extractFeatures(tensor::zeros({16000}), 16000).shape(), (tensor::Shape{100, 400}));
  EXPECT_EQ(model.extractFeatures(tensor::zeros({399}), 16000).shape(), (tensor::Shape{0, 400}));
  EXPECT_TRUE(model.detect(tensor::zeros({399}), 16000).empty());
  EXPECT_TRUE(model.detect(tensor::zeros({0}), 16000).empty());
  // One frame of constant samples: every energy at the floor, repeated five times in three rows.
  const Array one = model.extractFeatures(tensor::full({400}, Array(0.25f)), 16000);
  ASSERT_EQ(one.shape(), (tensor::Shape{3, 400}));
  EXPECT_LT(maxDiff(one, tensor::full({3, 400}, Array(std::log(1e-8f)))), 1e-5);
  const Array rows = tensor::reshape(tensor::arange(10), {10, 1});
  EXPECT_EQ(FSMNVAD::applyLFR(rows, 1, 1).to_vector<float>(), rows.to_vector<float>());
  const Array every2 = FSMNVAD::applyLFR(rows, 5, 2);
  ASSERT_EQ(every2.shape(), (tensor::Shape{6, 5}));
  EXPECT_EQ(tensor::take(every2, 5, 0).to_vector<float>(), (std::vector<float>{8, 9, 9, 9, 9}));
  EXPECT_EQ(tensor::take(every2, 0, 0).to_vector<float>(), (std::vector<float>{0, 0, 0, 1, 2}));
  EXPECT_NE(tensor::testing::error_of([&] { model.detect(tensor::zeros({400, 2}), 16000); }).find("[400, 2]"),
            std::string::npos);
  EXPECT_EQ(model.extractFeatures(tensor::zeros({1, 16000}), 16000).shape(0), 100);
}

TEST(FSMNVADFrontEndTest, DefaultNetworkGivesNormalisedRows) {
  FSMNVAD model;
  const Array p = model(tensor::testing::test_array({1, 7, 400}, 3));
  ASSERT_EQ(p.shape(), (tensor::Shape{1, 7, 248}));
  EXPECT_LT(maxDiff(tensor::sum(p, -1), tensor::ones({1, 7})), 1e-5);
  EXPECT_STREQ(FSMNVAD::defaultRepository, "mlx-community/fsmn-vad");
}

TEST(FSMNVADFrontEndTest, DetectionAtAnotherRateKeepsMillisecondsOfTheAudio) {
  // The random network hears speech throughout the 1.2 s recording, at either rate.
  const auto model = FSMNVAD::fromModelDirectory(fsmnFolder() / "fsmn_json");
  const Array audio = fsmnExpected().at("audio");
  const auto at16k = model->detect(audio, 16000);
  EXPECT_EQ(at16k, (std::vector<std::vector<std::int64_t>>{{0, 1200}}));
  EXPECT_EQ(model->detect(tensor::slice(audio, {0}, {audio.shape(0)}, {2}), 8000), at16k);
}

// ---- loading -------------------------------------------------------------------------------

fs::path copyWithWeights(const std::string& name, const std::function<void(std::map<std::string, Array>&)>& edit) {
  const fs::path source = fsmnFolder() / "fsmn_kaldi";
  const fs::path folder = corvane::testing::scratchFolder(name);
  fs::copy_file(source / "config.json", folder / "config.json");
  auto weights = loadArrays(source / "model.safetensors");
  edit(weights);
  tensor::save_safetensors((folder / "model.safetensors").string(), weights);
  return folder;
}

TEST(FSMNVADLoadingTest, BareAndPrefixedKeysLoadEqualDetectors) {
  const auto prefixed = FSMNVAD::fromModelDirectory(fsmnFolder() / "fsmn_kaldi");
  const fs::path bareFolder = copyWithWeights("fsmn-bare", [](auto& w) {
    std::map<std::string, Array> bare;
    for (auto& [k, v] : w) bare.emplace(k.substr(8), v);
    w = bare;
  });
  const auto bare = FSMNVAD::fromModelDirectory(bareFolder);
  const auto a = prefixed->parameters(), b = bare->parameters();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_EQ(maxDiff(a[i].second, b[i].second), 0.0) << a[i].first;
  }
  EXPECT_FALSE(bare->cmvnShift());  // no statistics file in the copy
  EXPECT_EQ(a.front().first.rfind("encoder.", 0), 0u);
}

TEST(FSMNVADLoadingTest, CheckpointsThatDoNotMatchFailNamingTheKey) {
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Array>&)> edit;
    const char* key;
  } cases[] = {
      {"extra", [](auto& w) { w.emplace("encoder.fsmn.2.linear.weight", tensor::zeros({16, 32})); },
       "fsmn.2.linear.weight"},
      {"missing", [](auto& w) { w.erase("encoder.out_linear2.bias"); }, "out_linear2.bias"},
      {"transposed memory", [](auto& w) { w["encoder.fsmn.0.fsmn_block.conv_left.weight"] = tensor::zeros({16, 1, 5}); },
       "fsmn.0.fsmn_block.conv_left.weight"},
      {"ambiguous", [](auto& w) { w.emplace("in_linear1.bias", w.at("encoder.in_linear1.bias")); },
       "in_linear1.bias"},
  };
  for (const auto& c : cases) {
    const std::string message = corvane::testing::messageOf(
        [&] { FSMNVAD::fromModelDirectory(copyWithWeights(std::string("fsmn-") + c.name, c.edit)); });
    EXPECT_NE(message.find(c.key), std::string::npos) << c.name << ": " << message;
  }
}

TEST(FSMNVADLoadingTest, StatisticsComeFromCmvnJsonFirstAndMalformedFilesFail) {
  // The reference folder's am.mvn is all zeros and ones; cmvn.json wins.
  const auto json = FSMNVAD::fromModelDirectory(fsmnFolder() / "fsmn_json");
  const auto kaldi = FSMNVAD::fromModelDirectory(fsmnFolder() / "fsmn_kaldi");
  ASSERT_TRUE(json->cmvnShift() && kaldi->cmvnShift());
  EXPECT_EQ(*json->cmvnShift(), *kaldi->cmvnShift());
  EXPECT_EQ(*json->cmvnScale(), *kaldi->cmvnScale());
  EXPECT_EQ(json->cmvnShift()->size(), 80u);

  const fs::path folder = copyWithWeights("fsmn-bad-mvn", [](auto&) {});
  corvane::testing::writeText(folder / "am.mvn", "<AddShift> 80 80 [ 1 2 ]");
  EXPECT_EQ(corvane::testing::messageOf([&] { FSMNVAD::fromModelDirectory(folder); }),
            "Could not parse Kaldi CMVN data");
  corvane::testing::writeText(folder / "cmvn.json", R"({"shift": [1, 2]})");
  const std::string missing = corvane::testing::messageOf([&] { FSMNVAD::fromModelDirectory(folder); });
  EXPECT_NE(missing.find("cmvn.json"), std::string::npos) << missing;
  EXPECT_NE(missing.find("scale"), std::string::npos) << missing;
}

TEST(FSMNVADLoadingTest, FromPretrainedAsksTheHubForTheStatisticsOrLoadsAFolder) {
  kestro::testing::LoopbackServer server;
  corvane::testing::FakeHub hub(server, "acme/fsmn");
  const fs::path source = fsmnFolder() / "fsmn_kaldi";
  for (const char* file : {"config.json", "model.safetensors", "am.mvn"}) {
    hub.addFile(file, corvane::testing::readText(source / file));
  }
  hub.addFile("README.md", "not needed");
  hub.publish();
  const corvane::HubCache cache{corvane::testing::scratchFolder("fsmn-hub"), {}, server.url()};
  const auto model = FSMNVAD::fromPretrained("acme/fsmn", "hf_token", cache).get();
  ASSERT_TRUE(model->cmvnShift());
  EXPECT_EQ(hub.count("am.mvn"), 1);
  EXPECT_EQ(hub.count("README.md"), 0);
  bool sentToken = false;
  for (const auto& request : server.requests()) {
    if (auto auth = request.header("Authorization")) sentToken |= *auth == "Bearer hf_token";
  }
  EXPECT_TRUE(sentToken);
  // An existing folder never reaches the Hub, even when it reads like an identifier.
  const auto local = FSMNVAD::fromPretrained(source.string(), std::nullopt, cache).get();
  EXPECT_TRUE(local->cmvnShift());
}

}  // namespace
