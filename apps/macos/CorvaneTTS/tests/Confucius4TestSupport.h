#pragma once

// Fixtures of the Confucius4 tests: the reduced folders and expected outputs that
// tests/data/confucius4_reference.py writes, the reduced sizes, the models loaded once per
// process, and the comparison against the reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Archive/NumpyArchive.h"
#include "CorvaneTTS/Confucius4/Confucius4Model.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline std::filesystem::path confucius4Reference() {
  static const std::filesystem::path dir = generatedFixtures("confucius4_reference");
  return dir;
}

inline tensor::Array confucius4Expected(const std::string& key) {
  return expectedArray(confucius4Reference(), key);
}

inline const nlohmann::json& confucius4Meta() {
  static const nlohmann::json meta =
      nlohmann::json::parse(std::ifstream(confucius4Reference() / "expected.json"));
  return meta;
}

/// The reference generator's reduced sizes.
inline Confucius4Dimensions confucius4TinyDims() {
  Confucius4Dimensions d;
  d.semanticWidth = 64;
  d.semanticHeads = 4;
  d.semanticLayers = 2;
  d.gptWidth = 64;
  d.gptHeads = 4;
  d.gptLayers = 2;
  d.codeCount = 34;
  d.textVocabulary = 300;
  d.textWidth = 48;
  d.estimatorWidth = 32;
  d.estimatorHeads = 2;
  d.estimatorDepth = 3;
  d.waveLayers = 2;
  d.rotaryRows = 64;
  return d;
}

/// The codec tests' small vocoder with 80 mels (hop 8).
inline BigVGANConfig confucius4TinyVocoder() {
  BigVGANConfig c;
  c.numMels = 80;
  c.upsampleRates = {4, 2};
  c.upsampleKernelSizes = {8, 4};
  c.upsampleInitialChannel = 32;
  c.resblock = BigVGANResBlockType::one;
  c.resblockKernelSizes = {3, 5};
  c.resblockDilationSizes = {{1, 3}, {1, 3}};
  c.activation = BigVGANActivationType::snakebeta;
  c.snakeLogscale = true;
  c.useBiasAtFinal = false;
  c.useTanhAtFinal = false;
  return c;
}

inline std::shared_ptr<Confucius4Model> loadConfucius4(const std::filesystem::path& folder) {
  return Confucius4Model::load(folder, confucius4TinyDims(), confucius4TinyVocoder());
}

/// A reference folder's model, loaded once per process.
inline std::shared_ptr<Confucius4Model> confucius4Model(const std::string& name) {
  static std::map<std::string, std::shared_ptr<Confucius4Model>> models;
  auto& slot = models[name];
  if (!slot) slot = loadConfucius4(confucius4Reference() / name);
  return slot;
}

/// Within `tolerance` of the reference's largest magnitude.
inline void confucius4Close(const tensor::Array& actual, const tensor::Array& expected,
                            const std::string& what, double tolerance = 1e-4) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  const auto values = expected.to_vector<double>();
  double largest = 0;
  for (const double v : values) largest = std::max(largest, std::abs(v));
  EXPECT_LE(tensor::testing::max_abs_diff(actual.astype(tensor::Dtype::Float32), expected),
            tolerance * std::max(largest, 1e-6))
      << what;
}

/// The AudioGenerationError `f` throws, as kind and message.
template <class F>
std::pair<AudioGenerationError::Kind, std::string> confucius4Failure(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "no AudioGenerationError";
  return {AudioGenerationError::Kind::modelNotInitialized, ""};
}

/// The folder's filter bank [257, 80] and window [400].
inline std::pair<tensor::Array, tensor::Array> loadConfucius4SideFilters() {
  const auto bank = NumpyArchive::loadArrays(confucius4Reference() / "tiny" / "fbank_filters.npz");
  return {bank.at("mel"), bank.at("window")};
}

/// The reference's sampling settings.
inline GenerateParameters confucius4Parameters(std::optional<uint64_t> seed) {
  GenerateParameters p;
  p.maxTokens = 12;
  p.temperature = 0.8f;
  p.topP = 0.8f;
  p.topK = 30;
  p.repetitionPenalty = 10.0f;
  p.seed = seed;
  return p;
}

}  // namespace corvane::testing
