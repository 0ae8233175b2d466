#pragma once

// The random-weight SenseVoice folder written by data/make_sensevoice_fixtures.py.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceModel.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline const std::filesystem::path kSenseVoiceData =
    std::filesystem::path(KESTRO_TEST_DATA_DIR) / "sensevoice";
inline const std::filesystem::path kSenseVoiceFolder = kSenseVoiceData / "model";

inline const nlohmann::json& senseVoiceExpected() {
  static const nlohmann::json json = [] {
    std::ifstream in(kSenseVoiceData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

inline const tensor::Array& senseVoiceExpectedArray(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kSenseVoiceData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

/// "short" (1.5 s) or "long" (7 s).
inline tensor::Array senseVoiceRecording(const std::string& name) {
  return loadAudioArray(kSenseVoiceData / (name + ".wav")).second;
}

/// The fixture folder copied to a temporary folder of this name and edited there.
inline std::filesystem::path senseVoiceEditedFolder(
    const std::string& name, const std::function<void(const std::filesystem::path&)>& edit) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("sensevoice-" + name);
  fs::remove_all(folder);
  fs::copy(kSenseVoiceFolder, folder);
  edit(folder);
  return folder;
}

/// The fixture folder, loaded once.
inline std::shared_ptr<SenseVoiceModel> senseVoiceFixture() {
  static const std::shared_ptr<SenseVoiceModel> model =
      SenseVoiceModel::fromDirectory(kSenseVoiceFolder);
  return model;
}

inline double maxAbsDiff(const tensor::Array& a, const tensor::Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(tensor::astype(a, tensor::Dtype::Float32) -
                                 tensor::astype(b, tensor::Dtype::Float32)))
      .item<float>();
}

/// The largest |a − b| / max(|b|, 1): a relative bound that tolerates values near zero.
inline double maxRelativeDiff(const tensor::Array& a, const tensor::Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  const tensor::Array fa = tensor::astype(a, tensor::Dtype::Float32);
  const tensor::Array fb = tensor::astype(b, tensor::Dtype::Float32);
  return tensor::max(tensor::abs(fa - fb) / tensor::maximum(tensor::abs(fb), tensor::Array(1.0f)))
      .item<float>();
}

}  // namespace corvane::testing
