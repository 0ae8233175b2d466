#pragma once

// The random-weight NemotronASR folders written by data/make_nemotron_asr_fixtures.py and their
// expected outputs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/NemotronASR/NemotronASRModel.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline const std::filesystem::path kNemotronASRData =
    std::filesystem::path(KESTRO_TEST_DATA_DIR) / "nemotron_asr";

inline const nlohmann::json& nemotronExpected() {
  static const nlohmann::json json = [] {
    std::ifstream in(kNemotronASRData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

inline const tensor::Array& nemotronExpectedArray(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kNemotronASRData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

inline tensor::Array nemotronRecording(const std::string& name) {
  return loadAudioArray(kNemotronASRData / (name + ".wav")).second;
}

/// One loaded model per folder and type, shared by the tests of a binary.
inline std::shared_ptr<NemotronASRModel> nemotronModel(
    const std::string& folder, tensor::Dtype dtype = tensor::Dtype::Float32) {
  static std::map<std::pair<std::string, tensor::Dtype>, std::shared_ptr<NemotronASRModel>> models;
  auto& m = models[{folder, dtype}];
  if (!m) m = NemotronASRModel::fromDirectory(kNemotronASRData / folder, dtype);
  return m;
}

// The log-mel features of a reference recording under a reference folder's preprocessing.
inline tensor::Array nemotronFeatures(const std::string& folder, const std::string& name) {
  return NemotronASRAudio::logMelSpectrogram(nemotronRecording(name), nemotronModel(folder)->preprocessConfig);
}

inline std::vector<NemoAlignedToken> nemotronExpectedTokens(const std::string& key) {
  std::vector<NemoAlignedToken> tokens;
  for (const auto& t : nemotronExpected().at(key))
    tokens.push_back({t.at("id").get<int64_t>(), t.at("text").get<std::string>(),
                      t.at("start").get<double>(), t.at("duration").get<double>()});
  return tokens;
}

inline std::vector<NemoAlignedToken> tokensOf(const NemoAlignedResult& result) {
  std::vector<NemoAlignedToken> tokens;
  for (const auto& s : result.sentences)
    tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
  return tokens;
}

inline void expectSameTokens(const std::vector<NemoAlignedToken>& actual,
                             const std::vector<NemoAlignedToken>& want) {
  ASSERT_EQ(actual.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(actual[i].id, want[i].id) << i;
    EXPECT_EQ(actual[i].text, want[i].text) << i;
    EXPECT_NEAR(actual[i].start, want[i].start, 1e-9) << i;
    EXPECT_NEAR(actual[i].duration, want[i].duration, 1e-9) << i;
  }
}

inline double maxAbsDiff(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(tensor::astype(a, tensor::Dtype::Float32) -
                                 tensor::astype(b, tensor::Dtype::Float32)))
      .item<float>();
}

}  // namespace corvane::testing
