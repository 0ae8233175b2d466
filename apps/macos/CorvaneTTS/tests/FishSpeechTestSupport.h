#pragma once

// The reduced Fish Speech folders the plain-torch reference writes, and their expected outputs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "CorvaneTTS/FishSpeech/FishSpeechTransformer.h"
#include "CorvaneTTS/FishSpeech/FishSpeechWeights.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline std::filesystem::path fishReference() {
  static const std::filesystem::path dir = generatedFixtures("fish_speech_reference");
  return dir;
}

/// Where this process keeps the copies of reference folders it may change.
inline std::filesystem::path fishScratchRoot() {
  return std::filesystem::temp_directory_path() / ("fish-tests-" + std::to_string(getpid()));
}

/// A copy of a reference folder this process may change, under `name` (one name per test).
inline std::filesystem::path fishScratchCopy(const std::string& variant, const std::string& name) {
  const std::filesystem::path d = fishScratchRoot() / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(fishScratchRoot());
  std::filesystem::copy(fishReference() / variant, d, std::filesystem::copy_options::recursive);
  return d;
}

struct FishScratchCleanup : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(fishScratchRoot(), ec);
  }
};
[[maybe_unused]] inline const auto* fishScratchCleanup =
    ::testing::AddGlobalTestEnvironment(new FishScratchCleanup);

inline tensor::Array fishExpected(const std::string& variant, const std::string& key) {
  return expectedArray(fishReference() / variant, key);
}

inline FishSpeechConfig fishVariantConfig(const std::string& variant) {
  return FishSpeechConfig::decode(
      std::string_view(readFile(fishReference() / variant / "config.json")));
}

/// The variant's transformer with the "model." part of its sanitized shards, loaded strictly.
inline std::shared_ptr<FishSpeechDualARTransformer> fishLoadedTransformer(
    const std::string& variant) {
  auto network = std::make_shared<FishSpeechDualARTransformer>(fishVariantConfig(variant));
  std::map<std::string, tensor::Array> weights;
  for (const auto& [key, value] :
       sanitizeFishSpeechWeights(loadFishSpeechWeights(fishReference() / variant)))
    weights.emplace(key.substr(6), value);
  network->update(weights, tensor::nn::Verify::Strict);
  network->train(false);
  return network;
}

}  // namespace corvane::testing
