#pragma once

// The folders and expected outputs that tests/data/qwen3_voices_reference.py writes, and the
// helpers of the Qwen3 SNAC and OuteTTS tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/OuteTTS/OuteTTSModel.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/PocketTestSupport.h"
#include "Tensor/Safetensors.h"

namespace corvane::testing {

inline std::filesystem::path qwen3Fixtures() {
  static const std::filesystem::path dir = generatedFixtures("qwen3_voices_reference");
  return dir;
}

inline const tensor::Array& qwen3Expected(const std::string& key) {
  static const auto arrays =
      tensor::load_safetensors((qwen3Fixtures() / "expected.safetensors").string()).arrays;
  const auto it = arrays.find(key);
  if (it == arrays.end()) throw std::runtime_error("no expected " + key);
  return it->second;
}

inline std::vector<int> qwen3Ints(const std::string& key) {
  return tensor::astype(qwen3Expected(key), tensor::Dtype::Int32).to_vector<int>();
}

/// The largest difference relative to the reference's largest magnitude.
inline double qwen3RelativeDiff(const tensor::Array& ours, const tensor::Array& reference) {
  const double scale = tensor::testing::max_abs_diff(
      tensor::astype(reference, tensor::Dtype::Float32),
      tensor::zeros_like(tensor::astype(reference, tensor::Dtype::Float32)));
  return maxDiff(ours, reference) / std::max(scale, 1e-12);
}

/// A fresh copy of a fixture folder whose files `edit` may change.
inline std::filesystem::path copiedFolder(
    const std::filesystem::path& from, const std::string& name,
    const std::function<void(const std::filesystem::path&)>& edit = {}) {
  namespace fs = std::filesystem;
  const fs::path to = fs::path(KESTRO_TEST_BINARY_DIR) / "qwen3_scratch" /
                      (name + "-" + std::to_string(::getpid()));
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
  if (edit) edit(to);
  return to;
}

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

/// Edits the folder's config.json.
inline void editConfig(const std::filesystem::path& folder,
                       const std::function<void(nlohmann::json&)>& edit) {
  auto json = nlohmann::json::parse(readFile(folder / "config.json"));
  edit(json);
  writeFile(folder / "config.json", json.dump());
}

/// The message of what `body` throws, or "" when it returns.
template <class F>
std::string thrown(F body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// The kind and message of the AudioGenerationError `body` throws.
template <class F>
std::pair<AudioGenerationError::Kind, std::string> generationError(F body) {
  try {
    body();
  } catch (const AudioGenerationError& e) {
    return {e.kind(), e.message()};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an AudioGenerationError: " << e.what();
  }
  return {AudioGenerationError::Kind::audioEncodingFailed, "<none>"};
}

inline GenerateParameters greedyParameters(int maxTokens) {
  GenerateParameters p;
  p.temperature = 0.0f;
  p.maxTokens = maxTokens;
  return p;
}

}  // namespace corvane::testing
