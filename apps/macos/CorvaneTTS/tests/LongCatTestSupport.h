#pragma once

// Fixtures of the LongCat tests: the model folders and expected outputs that
// tests/data/longcat_reference.py writes, loaders and the comparison against the reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include "CorvaneTTS/LongCat/LongCatModel.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline std::filesystem::path longCatReference() {
  static const std::filesystem::path dir = generatedFixtures("longcat_reference");
  return dir;
}

inline tensor::Array longCatExpected(const std::string& key) {
  return expectedArray(longCatReference(), key);
}

template <class T>
T longCatBlocking(kestro::Async<T> work) {
  auto holder = std::make_shared<kestro::Async<T>>(std::move(work));
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [holder]() -> kestro::Async<T> { co_return co_await std::move(*holder); })
      .value();
}

/// A cache folder of its own for each test process.
inline HubCache longCatCache() {
  HubCache cache;
  cache.directory =
      std::filesystem::temp_directory_path() / ("longcat-cache-" + std::to_string(::getpid()));
  return cache;
}

inline std::shared_ptr<LongCatModel> loadLongCat(const std::filesystem::path& folder) {
  return longCatBlocking(LongCatModel::fromModelDirectory(folder, longCatCache(), "main"));
}

/// The reference folder's model, loaded once per process.
inline std::shared_ptr<LongCatModel> longCatModel(const std::string& name) {
  static std::map<std::string, std::shared_ptr<LongCatModel>> models;
  auto& slot = models[name];
  if (!slot) slot = loadLongCat(longCatReference() / name);
  return slot;
}

/// Within 1e-4 of the reference's largest magnitude.
inline void expectMatches(const tensor::Array& actual, const tensor::Array& expected,
                          const std::string& what) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  const auto values = expected.to_vector<double>();
  double largest = 0;
  for (const double v : values) largest = std::max(largest, std::abs(v));
  EXPECT_LE(tensor::testing::max_abs_diff(actual, expected), 1e-4 * std::max(largest, 1e-6))
      << what;
}

/// The AudioGenerationError `f` throws, as kind and message.
template <class F>
std::pair<AudioGenerationError::Kind, std::string> longCatFailure(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "no AudioGenerationError";
  return {AudioGenerationError::Kind::generationFailed, ""};
}

}  // namespace corvane::testing
