#pragma once

// The random-weight FireRedASR2 folders written by data/make_firered_fixtures.py.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Model.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline const std::filesystem::path kFireRedData =
    std::filesystem::path(KESTRO_TEST_DATA_DIR) / "firered";

inline const nlohmann::json& fireRedExpected() {
  static const nlohmann::json json = [] {
    std::ifstream in(kFireRedData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

inline const tensor::Array& fireRedExpectedArray(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kFireRedData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

/// "short" (1.5 s) or "long" (7 s).
inline tensor::Array fireRedRecording(const std::string& name) {
  return loadAudioArray(kFireRedData / (name + ".wav")).second;
}

/// The untied folder without "dict.txt", copied to a temporary folder.
inline std::filesystem::path fireRedFolderWithoutDictionary() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "firered-nodict";
  fs::remove_all(folder);
  fs::copy(kFireRedData / "untied", folder);
  fs::remove(folder / "dict.txt");
  return folder;
}

/// "untied", "tied" or "nodict", loaded once.
inline std::shared_ptr<FireRedASR2Model> fireRedFixture(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<FireRedASR2Model>> models;
  auto& m = models[folder];
  if (!m)
    m = FireRedASR2Model::fromDirectory(folder == "nodict" ? fireRedFolderWithoutDictionary()
                                                           : kFireRedData / folder);
  return m;
}

inline double maxAbsDiff(const tensor::Array& a, const tensor::Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(tensor::astype(a, tensor::Dtype::Float32) -
                                 tensor::astype(b, tensor::Dtype::Float32)))
      .item<float>();
}

}  // namespace corvane::testing
