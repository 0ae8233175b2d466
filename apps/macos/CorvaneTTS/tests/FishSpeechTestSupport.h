#pragma once

// The reduced Fish Speech folders the plain-torch reference writes, and their expected outputs.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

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

inline tensor::Array fishExpected(const std::string& variant, const std::string& key) {
  static std::map<std::string, std::map<std::string, tensor::Array>> cache;
  auto& arrays = cache[variant];
  if (arrays.empty())
    arrays =
        tensor::load_safetensors((fishReference() / variant / "expected.safetensors").string()).arrays;
  const auto it = arrays.find(key);
  if (it == arrays.end()) throw std::runtime_error("no expected " + variant + "/" + key);
  return it->second;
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
