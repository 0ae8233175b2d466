#pragma once

// The folders and expected outputs that tests/data/bark_reference.py writes, and the helpers of
// the Bark tests.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/Bark/BarkModel.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline std::filesystem::path barkFixtures() {
  static const std::filesystem::path dir = generatedFixtures("bark_reference");
  return dir;
}

inline const tensor::Array& barkExpected(const std::string& variant, const std::string& key) {
  static std::map<std::string, std::map<std::string, tensor::Array>> loaded;
  auto& arrays = loaded[variant];
  if (arrays.empty())
    arrays =
        tensor::load_safetensors((barkFixtures() / (variant + "_expected.safetensors")).string())
            .arrays;
  const auto it = arrays.find(key);
  if (it == arrays.end()) throw std::runtime_error("no expected " + variant + "/" + key);
  return it->second;
}

inline std::vector<int> barkInts(const std::string& variant, const std::string& key) {
  return tensor::astype(barkExpected(variant, key), tensor::Dtype::Int32).to_vector<int>();
}

inline std::vector<int> barkIntsOf(const tensor::Array& a) {
  return tensor::astype(a, tensor::Dtype::Int32).to_vector<int>();
}

/// The largest difference relative to the reference's largest magnitude.
inline double barkRelativeDiff(const tensor::Array& ours, const tensor::Array& reference) {
  const auto a =
      tensor::astype(tensor::reshape(ours, {static_cast<int>(ours.size())}), tensor::Dtype::Float64)
          .to_vector<double>();
  const auto b = tensor::astype(tensor::reshape(reference, {static_cast<int>(reference.size())}),
                                tensor::Dtype::Float64)
                     .to_vector<double>();
  if (a.size() != b.size()) return 1e9;
  double diff = 0, scale = 1e-12;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return diff / scale;
}

/// A loaded fixture model; "bark_alt" takes its codec from `cache`.
inline std::shared_ptr<BarkModel> barkLoad(const std::string& variant,
                                           const HubCache& cache = HubCache{}) {
  return BarkModel::load(barkFixtures() / variant, cache);
}

/// One loaded copy of the "bark" folder for tests that only read it (options are reset).
inline std::shared_ptr<BarkModel> barkShared() {
  static const auto model = barkLoad("bark");
  model->options = BarkGenerationOptions();
  return model;
}

inline GenerateParameters barkGreedy(int maxTokens) {
  GenerateParameters p;
  p.temperature = 0.0f;
  p.maxTokens = maxTokens;
  return p;
}

/// A fresh copy of a fixture folder whose files `edit` may change.
inline std::filesystem::path barkCopy(
    const std::string& variant, const std::string& name,
    const std::function<void(const std::filesystem::path&)>& edit = {}) {
  namespace fs = std::filesystem;
  const fs::path to =
      fs::path(KESTRO_TEST_BINARY_DIR) / "bark_scratch" / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(barkFixtures() / variant, to, fs::copy_options::recursive);
  if (edit) edit(to);
  return to;
}

inline void barkEditJSON(const std::filesystem::path& file,
                         const std::function<void(nlohmann::json&)>& edit) {
  auto json = nlohmann::json::parse(readFile(file));
  edit(json);
  std::ofstream(file, std::ios::binary) << json.dump();
}

/// The kind and message of the AudioGenerationError `body` throws ("<none>" when it returns,
/// "<other>: what" for another error).
template <class F>
std::string barkError(F body) {
  try {
    body();
  } catch (const AudioGenerationError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("<other>: ") + e.what();
  }
  return "<none>";
}

}  // namespace corvane::testing
