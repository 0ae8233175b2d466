#pragma once

// Fixtures of the speech-token decoder and speaker encoder tests: folders written by the torch
// reference scripts of tests/data, made once per build tree (again when the script is newer) and
// published by rename so concurrent test processes agree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "CorvaneCodecs/HiFT/HiFT.h"
#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

/// The folder `script mode` wrote (marker: expected.safetensors).
inline std::filesystem::path referenceFolder(const std::string& script, const std::string& mode) {
  namespace fs = std::filesystem;
  static std::mutex lock;
  static std::map<std::string, fs::path> made;
  std::lock_guard<std::mutex> hold(lock);
  const std::string id = script + "/" + mode;
  if (auto it = made.find(id); it != made.end()) return it->second;
  const fs::path source = fs::path(KESTRO_TEST_DATA_DIR) / script;
  const fs::path out =
      fs::path(KESTRO_TEST_BINARY_DIR) / (fs::path(script).stem().string() + "_" + mode);
  const fs::path marker = out / "expected.safetensors";
  auto current = [&] {
    std::error_code ec;
    return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(source);
  };
  kestro::testing::publishFolder(out, current, [&](const fs::path& tmp) {
    fs::create_directories(tmp);
    const std::string cmd = std::string(KESTRO_PYTHON) + " " + source.string() + " " + mode + " " +
                            tmp.string() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
  });
  made.emplace(id, out);
  return out;
}

inline std::map<std::string, tensor::Array> loadFile(const std::filesystem::path& path) {
  return tensor::load_safetensors(path.string()).arrays;
}

/// run_oracle's outputs (float64 kept as float32) for these inputs, run once and kept in a
/// published folder of the build tree while the reference scripts are unchanged and the inputs
/// equal the stored ones: the slow full-size references then cost nothing on later runs.
inline std::map<std::string, tensor::Array> cachedOracle(const std::string& name, const std::vector<std::string>& scripts,
                                                         const std::map<std::string, tensor::Array>& inputs,
                                                         const std::string& script,
                                                         const std::vector<std::string>& outputs) {
  namespace fs = std::filesystem;
  const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / ("oracle_" + name);
  auto current = [&] {
    std::error_code ec;
    if (!fs::exists(out / "outputs.safetensors", ec)) return false;
    const auto written = fs::last_write_time(out / "outputs.safetensors", ec);
    for (const auto& s : scripts) {
      if (fs::last_write_time(fs::path(KESTRO_TEST_DATA_DIR) / s, ec) > written) return false;
    }
    const auto stored = loadFile(out / "inputs.safetensors");
    if (stored.size() != inputs.size()) return false;
    for (const auto& [k, v] : inputs) {
      auto it = stored.find(k);
      if (it == stored.end() || it->second.dtype() != v.dtype() || !tensor::array_equal(it->second, v)) return false;
    }
    return true;
  };
  kestro::testing::publishFolder(out, current, [&](const fs::path& tmp) {
    fs::create_directories(tmp);
    auto result = tensor::testing::run_oracle(inputs, script, outputs);
    if (result.size() != outputs.size()) throw std::runtime_error("the reference for " + name + " failed");
    for (auto& [k, v] : result) {
      if (v.dtype() == tensor::Dtype::Float64) v = tensor::astype(v, tensor::Dtype::Float32);
    }
    tensor::save_safetensors((tmp / "inputs.safetensors").string(), inputs);
    tensor::save_safetensors((tmp / "outputs.safetensors").string(), result);
  });
  return loadFile(out / "outputs.safetensors");
}

/// Largest difference relative to the size of the expected values.
inline double relativeError(const tensor::Array& actual, const tensor::Array& expected) {
  const double scale =
      1.0 + tensor::max(tensor::abs(tensor::astype(expected, tensor::Dtype::Float32))).item<float>();
  return tensor::testing::max_abs_diff(tensor::astype(actual, tensor::Dtype::Float32),
                                       tensor::astype(expected, tensor::Dtype::Float32)) /
         scale;
}

/// A sine generator whose draws are handed in, in the order the generator asks for them.
class GivenDraws : public corvane::SineGen {
  using Array = tensor::Array;

 public:
  GivenDraws(const SineGen& like, std::vector<Array> draws)
      : SineGen(like.sineAmp, like.noiseStd, like.harmonicNum, like.samplingRate, like.voicedThreshold,
                like.useInterpolation, like.upsampleScale),
        queue(draws.begin(), draws.end()) {}
  Array drawUniform(float, float, const tensor::Shape& shape) override { return next(shape); }
  Array drawNormal(const tensor::Shape& shape) override {
    // The source module's own noise output is not used by the vocoder.
    if (queue.empty()) return tensor::zeros(shape);
    return next(shape);
  }
  Array next(const tensor::Shape& shape) {
    EXPECT_FALSE(queue.empty());
    Array a = queue.front();
    queue.pop_front();
    EXPECT_EQ(a.shape(), shape);
    return a;
  }
  std::deque<Array> queue;
};

/// A fresh folder under the build tree for each test, removed afterwards.
class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(KESTRO_TEST_BINARY_DIR) /
            ("scratch_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

/// The message of whatever std::exception `f` throws, or "no error".
template <typename F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace corvane::testing
