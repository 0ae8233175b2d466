#pragma once

// The random-weight Canary folders written by data/make_canary_fixtures.py.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline const std::filesystem::path kCanaryData =
    std::filesystem::path(KESTRO_TEST_DATA_DIR) / "canary";

inline const nlohmann::json& canaryExpected() {
  static const nlohmann::json json = [] {
    std::ifstream in(kCanaryData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

inline const tensor::Array& canaryExpectedArray(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kCanaryData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

/// "short" (1.5 s), "long" (7 s), or "longest": the 7 s recording ten times, silent over
/// samples 432000 ..< 440000 and 880000 ..< 889600, as the generator builds it.
inline tensor::Array canaryRecording(const std::string& name) {
  if (name != "longest") return loadAudioArray(kCanaryData / (name + ".wav")).second;
  std::vector<float> x = loadAudioArray(kCanaryData / "long.wav").second.to_vector<float>();
  std::vector<float> out;
  for (int i = 0; i < 10; ++i) out.insert(out.end(), x.begin(), x.end());
  std::fill(out.begin() + 432000, out.begin() + 440000, 0.0f);
  std::fill(out.begin() + 880000, out.begin() + 889600, 0.0f);
  return tensor::Array(out, {static_cast<int>(out.size())});
}

}  // namespace corvane::testing
