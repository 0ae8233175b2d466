#pragma once

// The folders and expected outputs that tests/data/llama_tts_reference.py writes, and the
// helpers of the Llama voice's tests.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "CorvaneTTS/LlamaTTS/LlamaTTSModel.h"
#include "CorvaneTTS/tests/Qwen3TestSupport.h"

namespace corvane::testing {

inline std::filesystem::path llamaFixtures() {
  static const std::filesystem::path dir = generatedFixtures("llama_tts_reference");
  return dir;
}

inline tensor::Array llamaExpected(const std::string& key) {
  return expectedArray(llamaFixtures(), key);
}

inline std::vector<int> llamaInts(const std::string& key) {
  return tensor::astype(llamaExpected(key), tensor::Dtype::Int32).to_vector<int>();
}

inline std::vector<float> llamaFloats(const std::string& key) {
  return tensor::astype(llamaExpected(key), tensor::Dtype::Float32).to_vector<float>();
}

/// The largest relative difference of two period tables; 1 when their sizes differ.
inline double llamaPeriodsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 1.0;
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(
        worst, std::abs(static_cast<double>(a[i]) - b[i]) / std::abs(static_cast<double>(b[i])));
  return worst;
}

}  // namespace corvane::testing
