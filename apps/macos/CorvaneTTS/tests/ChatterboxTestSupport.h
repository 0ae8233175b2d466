#pragma once

// Fixtures of the Chatterbox tests: the reference generator's folder, the reduced sizes the
// tests build through the real constructors, and comparison helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CorvaneTTS/Chatterbox/ChatterboxConfiguration.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline std::filesystem::path chatterboxFixtures() { return generatedFixtures("chatterbox_reference"); }

inline tensor::Array chatterboxExpected(const std::string& key) {
  return expectedArray(chatterboxFixtures(), key);
}

inline std::map<std::string, tensor::Array> chatterboxCheckpoint(const std::string& file) {
  return tensor::load_safetensors((chatterboxFixtures() / file).string()).arrays;
}

/// T3 Llama 64 wide, 2 layers, 4 heads of 16 (2 key-value heads); perceiver of 8 queries and 2
/// heads; S3Gen input width 64.
inline ChatterboxSizes chatterboxTinySizes() {
  ChatterboxSizes s;
  LlamaBackboneConfig& l = s.t3Backbone;
  l.hiddenSize = 64;
  l.numHiddenLayers = 2;
  l.numAttentionHeads = 4;
  l.numKeyValueHeads = 2;
  l.headDim = 16;
  l.intermediateSize = 128;
  s.nChannels = 64;
  s.perceiverQueries = 8;
  s.perceiverHeads = 2;
  s.s3genInputSize = 64;
  s.s3TokenizerWidth = 64;
  s.s3TokenizerHeads = 4;
  s.s3TokenizerLayers = 2;
  return s;
}

inline GPT2BackboneConfig chatterboxTinyGPT2() {
  return GPT2BackboneConfig{"gelu_new", 512, 64, 4, 2, 50276, 1e-5f};
}

/// Largest difference relative to the size of the expected values; infinities must match.
inline double chatterboxError(const tensor::Array& actual, const tensor::Array& expected) {
  EXPECT_EQ(actual.shape(), expected.shape());
  if (actual.shape() != expected.shape()) return 1e30;
  const auto a = actual.astype(tensor::Dtype::Float32).to_vector<float>();
  const auto e = expected.astype(tensor::Dtype::Float32).to_vector<float>();
  double scale = 1, worst = 0;
  for (float v : e)
    if (std::isfinite(v)) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isinf(e[i]) || std::isinf(a[i])) {
      if (a[i] != e[i]) return 1e30;
      continue;
    }
    worst = std::max(worst, static_cast<double>(std::fabs(a[i] - e[i])));
  }
  return worst / scale;
}

}  // namespace corvane::testing
