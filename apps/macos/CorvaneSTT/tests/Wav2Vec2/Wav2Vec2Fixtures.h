#pragma once

// The reference folders of tests/data/make_wav2vec2_fixtures.py, loaded once per test binary.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Model.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::wav2vec2_testing {

inline const std::filesystem::path kData = std::filesystem::path(KESTRO_TEST_DATA_DIR) / "wav2vec2";

inline const nlohmann::json& expectedText() {
  static const nlohmann::json json = [] {
    std::ifstream in(kData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

inline const tensor::Array& expected(const std::string& key) {
  static const auto arrays =
      tensor::load_safetensors((kData / "expected.safetensors").string()).arrays;
  return arrays.at(key);
}

inline std::vector<int32_t> expectedIds(const std::string& key) {
  const tensor::Array& a = expected(key);
  const tensor::Array c = tensor::contiguous(a);
  return {c.data<int32_t>(), c.data<int32_t>() + c.size()};
}

/// "short" (1.5 s) or "long" (7 s).
inline tensor::Array recording(const std::string& name) {
  static std::map<std::string, tensor::Array> cache;
  auto it = cache.find(name);
  if (it == cache.end())
    it = cache.emplace(name, loadAudioArray(kData / (name + ".wav")).second).first;
  return it->second;
}

/// A folder loaded with a language (none: the default choice).
inline std::shared_ptr<Wav2Vec2CTCModel> fixture(const std::string& folder,
                                                 const std::optional<std::string>& language = {}) {
  static std::map<std::string, std::shared_ptr<Wav2Vec2CTCModel>> models;
  auto& m = models[folder + "/" + language.value_or("")];
  if (!m) m = Wav2Vec2CTCModel::fromModelDirectory(kData / folder, language);
  return m;
}

/// Largest |a − b| over max(1, largest |b|).
inline float relativeError(const tensor::Array& a, const tensor::Array& b) {
  const float diff = tensor::max(tensor::abs(a - b)).item<float>();
  const float scale = std::max(1.0f, tensor::max(tensor::abs(b)).item<float>());
  return diff / scale;
}

}  // namespace corvane::wav2vec2_testing
