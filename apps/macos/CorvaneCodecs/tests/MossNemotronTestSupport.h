#pragma once

// Fixtures of the MOSS and Nemotron codec tests: the folders and expected outputs that
// tests/data/moss_nemotron_fixtures.py writes, made once per build tree (again when the script is
// newer) and published by rename, so concurrent test processes agree on one copy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline std::filesystem::path mossNemotronFixtures() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path script = fs::path(KESTRO_TEST_DATA_DIR) / "moss_nemotron_fixtures.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "moss_nemotron_fixtures";
    const fs::path marker = out / "nemotron_expected.safetensors";
    auto current = [&] {
      std::error_code ec;
      return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(script);
    };
    return kestro::testing::publishFolder(out, current, [&](const fs::path& tmp) {
      const std::string cmd = std::string(KESTRO_PYTHON) + " " + script.string() + " " + tmp.string() + " 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
    });
  }();
  return dir;
}

inline tensor::Array nemotronExpected(const std::string& key) {
  static const auto arrays =
      tensor::load_safetensors((mossNemotronFixtures() / "nemotron_expected.safetensors").string()).arrays;
  auto it = arrays.find(key);
  if (it == arrays.end()) throw std::runtime_error("no expected " + key);
  return it->second;
}

inline double maxDifference(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e30;
  return tensor::testing::max_abs_diff(tensor::astype(a, tensor::Dtype::Float32),
                                       tensor::astype(b, tensor::Dtype::Float32));
}

inline std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

/// What a call throws, as its message; "none" when it returns.
inline std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "none";
}

/// A fresh folder under the build tree for one test, removed with the object.
struct ScratchFolder {
  ScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = std::filesystem::path(KESTRO_TEST_BINARY_DIR) / "scratch" /
           (std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace corvane::testing
