#pragma once

// Fixtures of the Spark tests: the reduced Spark folder and expected outputs that
// tests/data/spark_reference.py writes, the reduced sizes, and a sampler that writes a script.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/Spark/SparkModel.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline std::filesystem::path sparkReference() {
  static const std::filesystem::path dir = generatedFixtures("spark_reference");
  return dir;
}

inline const nlohmann::json& sparkJSON() {
  static const nlohmann::json j = [] {
    std::ifstream in(sparkReference() / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

inline tensor::Array sparkExpected(const std::string& key) {
  return expectedArray(sparkReference(), key);
}

/// The reference's reduced sizes, through the real decoder and constructors.
inline SparkModelSizes sparkSizes() {
  SparkModelSizes s;
  s.bicodec = BiCodecConfiguration::decode(sparkJSON()["bicodec"]);
  s.speakerEncoder = {32, 4, 8, 96, 2, 2, 8, 4};
  s.wav2vec2.convChannels = 16;
  s.wav2vec2.hidden = 32;
  s.wav2vec2.layers = 17;
  s.wav2vec2.heads = 2;
  s.wav2vec2.intermediate = 64;
  return s;
}

inline std::shared_ptr<SparkModel> loadSpark(const std::filesystem::path& folder) {
  return SparkModel::fromModelDirectory(folder, sparkSizes());
}

/// The reference folder's model, loaded once per process.
inline std::shared_ptr<SparkModel> sparkModel() {
  static const std::shared_ptr<SparkModel> model = loadSpark(sparkReference() / "spark");
  return model;
}

inline std::vector<int> jsonInts(const nlohmann::json& j) {
  return j.get<std::vector<int>>();
}

/// Within 1e-4 of the reference's largest magnitude.
inline void expectNear(const tensor::Array& actual, const tensor::Array& expected,
                       const std::string& what, double relative = 1e-4) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  double largest = 0;
  for (const double v : expected.to_vector<double>()) largest = std::max(largest, std::abs(v));
  EXPECT_LE(tensor::testing::max_abs_diff(actual, expected), relative * std::max(largest, 1e-6))
      << what;
}

inline void expectIds(const tensor::Array& actual, const tensor::Array& expected,
                      const std::string& what) {
  EXPECT_EQ(tensor::flatten(actual).astype(tensor::Dtype::Int32).to_vector<std::int32_t>(),
            tensor::flatten(expected).astype(tensor::Dtype::Int32).to_vector<std::int32_t>())
      << what;
}

/// Returns the script's ids in turn (the last one again once it runs out) and keeps the logits
/// it was shown.
struct ScriptedSampling {
  std::vector<int> script;
  std::vector<tensor::Array> seen;
  /// Runs after each sample with its index, outside the lock.
  std::function<void(std::size_t)> hook;
  bool finished = false;  // the sampler is gone: its generation ended
  std::mutex mutex;
};

class ScriptedSampler : public LogitSampler {
 public:
  explicit ScriptedSampler(std::shared_ptr<ScriptedSampling> state) : state_(std::move(state)) {}
  ~ScriptedSampler() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finished = true;
  }
  tensor::Array sample(const tensor::Array& logits) const override {
    std::size_t index = 0;
    int id = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      index = state_->seen.size();
      id = state_->script[std::min(index, state_->script.size() - 1)];
      state_->seen.push_back(logits);
    }
    if (state_->hook) state_->hook(index);
    return tensor::Array(std::vector<std::int32_t>{id}, {1}, tensor::Dtype::Int32);
  }

 private:
  std::shared_ptr<ScriptedSampling> state_;
};

/// Installs a script on the model; returns what the sampler records.
inline std::shared_ptr<ScriptedSampling> script(SparkModel& model, std::vector<int> ids) {
  auto state = std::make_shared<ScriptedSampling>();
  state->script = std::move(ids);
  model.samplerFactory = [state](const GenerateParameters&) {
    return std::make_unique<ScriptedSampler>(state);
  };
  return state;
}

inline GenerateParameters greedy(const SparkModel& model) {
  GenerateParameters p = model.defaultGenerationParameters();
  p.temperature = 0;
  return p;
}

}  // namespace corvane::testing
