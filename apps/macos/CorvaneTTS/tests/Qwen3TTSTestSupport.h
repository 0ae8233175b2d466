#pragma once

// Fixtures of the Qwen3-TTS speech-tokenizer and speaker-encoder tests: the folders and expected
// outputs that tests/data/qwen3tts_tokenizer_reference.py writes, and tokenizers loaded from
// them once per process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline std::filesystem::path qwen3TTSReference() {
  static const std::filesystem::path dir = generatedFixtures("qwen3tts_tokenizer_reference");
  return dir;
}

inline tensor::Array qwen3TTSWant(const std::string& key) {
  return expectedArray(qwen3TTSReference(), key);
}

/// A tokenizer of the reference folder `name`, loaded once per process.
inline std::shared_ptr<Qwen3TTSSpeechTokenizer> qwen3TTSTokenizer(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Qwen3TTSSpeechTokenizer>> loaded;
  std::lock_guard lock(mutex);
  auto& slot = loaded[name];
  if (!slot) slot = Qwen3TTSSpeechTokenizer::fromFolder(qwen3TTSReference() / name);
  return slot;
}

/// Within `relative` of the reference's largest magnitude.
inline void qwen3TTSExpectNear(const tensor::Array& actual, const tensor::Array& expected,
                               const std::string& what, double relative = 1e-4) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  double largest = 0;
  for (const double v : tensor::astype(expected, tensor::float64).to_vector<double>())
    largest = std::max(largest, std::abs(v));
  EXPECT_LE(tensor::testing::max_abs_diff(tensor::astype(actual, tensor::float32),
                                          tensor::astype(expected, tensor::float32)),
            relative * std::max(largest, 1e-6))
      << what;
}

}  // namespace corvane::testing
