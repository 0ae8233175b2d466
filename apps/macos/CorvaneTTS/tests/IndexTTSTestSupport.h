#pragma once

// Fixtures of the IndexTTS tests: the folders and expected outputs that
// tests/data/indextts_reference.py writes, the model loaded once per process, and the
// comparison against the reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "CorvaneTTS/IndexTTS/IndexTTSModel.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline std::filesystem::path indexTTSReference() {
  static const std::filesystem::path dir = generatedFixtures("indextts_reference");
  return dir;
}

inline tensor::Array indexTTSExpected(const std::string& key) {
  return expectedArray(indexTTSReference(), key);
}

inline const nlohmann::json& indexTTSMeta() {
  static const nlohmann::json meta =
      nlohmann::json::parse(std::ifstream(indexTTSReference() / "expected.json"));
  return meta;
}

/// A cache folder of its own for each test process.
inline HubCache indexTTSCache() {
  HubCache cache;
  cache.directory =
      std::filesystem::temp_directory_path() / ("indextts-cache-" + std::to_string(::getpid()));
  return cache;
}

inline std::shared_ptr<IndexTTSModel> loadIndexTTS(const std::filesystem::path& folder) {
  return runBlocking(IndexTTSModel::fromModelDirectory(folder, indexTTSCache()));
}

/// The reference folder's model, loaded once per process.
inline std::shared_ptr<IndexTTSModel> indexTTSModel(const std::string& name) {
  static std::map<std::string, std::shared_ptr<IndexTTSModel>> models;
  auto& slot = models[name];
  if (!slot) slot = loadIndexTTS(indexTTSReference() / name);
  return slot;
}

/// Within `tolerance` of the reference's largest magnitude.
inline void indexTTSClose(const tensor::Array& actual, const tensor::Array& expected,
                          const std::string& what, double tolerance = 1e-4) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  const auto values = expected.to_vector<double>();
  double largest = 0;
  for (const double v : values) largest = std::max(largest, std::abs(v));
  EXPECT_LE(tensor::testing::max_abs_diff(actual.astype(tensor::Dtype::Float32), expected),
            tolerance * std::max(largest, 1e-6))
      << what;
}

/// The IndexTTSError `f` throws, as kind and description.
template <class F>
std::pair<IndexTTSError::Kind, std::string> indexTTSFailure(F&& f) {
  try {
    f();
  } catch (const IndexTTSError& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "no IndexTTSError";
  return {IndexTTSError::Kind::invalidInput, ""};
}

inline std::vector<int> indexTTSIds(const std::string& key) {
  return indexTTSMeta()[key].get<std::vector<int>>();
}

/// Greedy parameters with the model's default token limit.
inline GenerateParameters indexTTSGreedy(const IndexTTSModel& model) {
  GenerateParameters p = model.defaultGenerationParameters();
  p.temperature = 0;
  return p;
}

}  // namespace corvane::testing
