#pragma once

// Fixtures of the Qwen3-TTS model tests: the folders and expected outputs that
// tests/data/qwen3tts_model_reference.py writes, and talkers loaded from them once per process.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneTTS/Qwen3TTSTalker/Qwen3TTSTalker.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/Qwen3TTSTestSupport.h"
#include "Tensor/Safetensors.h"

namespace corvane::testing {

inline std::filesystem::path qwen3TTSModelReference() {
  static const std::filesystem::path dir = generatedFixtures("qwen3tts_model_reference");
  return dir;
}

inline tensor::Array qwen3TTSModelWant(const std::string& key) {
  return expectedArray(qwen3TTSModelReference(), key);
}

inline Qwen3TTSModelConfig qwen3TTSModelConfigOf(const std::string& folder) {
  return Qwen3TTSModelConfig::decode(
      nlohmann::json::parse(readFile(qwen3TTSModelReference() / folder / "config.json")));
}

/// The talker of the reference folder `name` with its weights, loaded once per process.
inline std::shared_ptr<Qwen3TTSTalkerForConditionalGeneration> qwen3TTSTalker(
    const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Qwen3TTSTalkerForConditionalGeneration>> loaded;
  std::lock_guard lock(mutex);
  auto& slot = loaded[name];
  if (!slot) {
    slot = std::make_shared<Qwen3TTSTalkerForConditionalGeneration>(
        *qwen3TTSModelConfigOf(name).talkerConfig);
    const auto weights =
        tensor::load_safetensors((qwen3TTSModelReference() / name / "model.safetensors").string())
            .arrays;
    applyWeightsStrictly(*slot, Qwen3TTSTalkerForConditionalGeneration::sanitize(weights));
  }
  return slot;
}

}  // namespace corvane::testing
