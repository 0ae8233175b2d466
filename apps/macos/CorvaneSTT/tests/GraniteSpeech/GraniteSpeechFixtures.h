#pragma once

// The fixtures of tests/data/make_granite_speech_fixtures.py: model folders, expected arrays.

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechWeights.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::granite_testing {

inline const std::filesystem::path& dataDir() {
  static const std::filesystem::path dir =
      std::filesystem::path(KESTRO_TEST_DATA_DIR) / "granite_speech";
  return dir;
}

inline nlohmann::json expectedJSON() {
  std::ifstream in(dataDir() / "expected.json");
  return nlohmann::json::parse(in);
}

inline const tensor::Array& expected(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((dataDir() / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

inline GraniteSpeechModelConfig config(const std::string& folder) {
  std::ifstream in(dataDir() / folder / "config.json");
  return GraniteSpeechModelConfig::decode(nlohmann::json::parse(in));
}

/// The cleaned checkpoint of a folder, keys under `prefix` with the prefix removed.
inline std::map<std::string, tensor::Array> weights(const std::string& folder,
                                                    const std::string& prefix) {
  const auto all = sanitizeGraniteSpeechWeights(
      tensor::load_safetensors((dataDir() / folder / "model.safetensors").string()).arrays);
  std::map<std::string, tensor::Array> out;
  for (const auto& [key, value] : all)
    if (key.rfind(prefix, 0) == 0) out.emplace(key.substr(prefix.size()), value);
  return out;
}

inline double maxAbsDiff(const tensor::Array& a, const tensor::Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(tensor::astype(a, tensor::Dtype::Float32) -
                                 tensor::astype(b, tensor::Dtype::Float32)))
      .item<float>();
}

/// Largest difference relative to the reference's largest magnitude.
inline double relativeDiff(const tensor::Array& a, const tensor::Array& b) {
  const double scale =
      tensor::max(tensor::abs(tensor::astype(b, tensor::Dtype::Float32))).item<float>();
  return maxAbsDiff(a, b) / (scale > 0 ? scale : 1.0);
}

}  // namespace corvane::granite_testing
