#pragma once

// Fixtures of the Zonos2 tests: the model folders and expected outputs that
// tests/data/zonos2_reference.py writes, loading and the comparison against the reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include "CorvaneTTS/Zonos2/Zonos2Model.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline std::filesystem::path zonos2Reference() {
  static const std::filesystem::path dir = generatedFixtures("zonos2_reference");
  return dir;
}

inline tensor::Array zonos2Expected(const std::string& key) {
  return expectedArray(zonos2Reference(), key);
}

template <class T>
T zonos2Blocking(kestro::Async<T> work) {
  auto holder = std::make_shared<kestro::Async<T>>(std::move(work));
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [holder]() -> kestro::Async<T> { co_return co_await std::move(*holder); })
      .value();
}

/// A cache folder of its own per test process; downloads through it fail (nothing is served).
inline HubCache zonos2Cache() {
  HubCache cache;
  cache.directory =
      std::filesystem::temp_directory_path() / ("zonos2-cache-" + std::to_string(::getpid()));
  cache.downloadFile = [](const RepoID& repo, const std::string& file, const std::string&,
                          const std::optional<std::string>&) -> std::filesystem::path {
    throw std::runtime_error("no download in tests: " + repo.text() + "/" + file);
  };
  return cache;
}

inline std::shared_ptr<Zonos2Model> zonos2Load(const std::filesystem::path& folder) {
  return zonos2Blocking(Zonos2Model::fromDirectory(folder, zonos2Cache()));
}

/// The reference folder's model, loaded once per process.
inline std::shared_ptr<Zonos2Model> zonos2Model(const std::string& name = "model") {
  static std::map<std::string, std::shared_ptr<Zonos2Model>> models;
  auto& slot = models[name];
  if (!slot) slot = zonos2Load(zonos2Reference() / name);
  return slot;
}

/// Within `tolerance` of the reference's largest magnitude.
inline void zonos2ExpectClose(const tensor::Array& actual, const tensor::Array& expected,
                              const std::string& what, double tolerance = 1e-4) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  const auto values = tensor::astype(expected, tensor::float32).to_vector<float>();
  double largest = 0;
  for (const float v : values) largest = std::max(largest, static_cast<double>(std::abs(v)));
  EXPECT_LE(tensor::testing::max_abs_diff(tensor::astype(actual, tensor::float32),
                                          tensor::astype(expected, tensor::float32)),
            tolerance * std::max(largest, 1e-6))
      << what;
}

/// The Zonos2Error `f` throws, as kind and message.
template <class F>
std::pair<Zonos2Error::Kind, std::string> zonos2Failure(F&& f) {
  try {
    f();
  } catch (const Zonos2Error& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "no Zonos2Error";
  return {};
}

/// A copy of a reference folder whose files `edit` may change.
inline std::filesystem::path zonos2Copy(const std::string& name, const std::string& as) {
  const auto target = std::filesystem::temp_directory_path() /
                      ("zonos2-" + as + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(target);
  std::filesystem::copy(zonos2Reference() / name, target,
                        std::filesystem::copy_options::recursive);
  return target;
}

inline void zonos2Write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace corvane::testing
