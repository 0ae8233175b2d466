#pragma once

// Fixtures of the detector tests: the torch reference folders written by
// tests/data/vad_reference.py, folder helpers and comparisons.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline const std::string& vadReferenceScript() {
  static const std::string path = std::string(KESTRO_TEST_DATA_DIR) + "/vad_reference.py";
  return path;
}

/// Runs the reference script for one family once per build tree (again when the script is
/// newer) and returns the folder of its files. The folder appears by rename, so concurrent test
/// processes agree.
inline std::filesystem::path vadReference(const std::string& family) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / ("vad_" + family);
  const fs::path marker = dir / "expected.safetensors";
  auto current = [&] {
    std::error_code ec;
    return fs::exists(marker, ec) &&
           fs::last_write_time(marker, ec) >= fs::last_write_time(vadReferenceScript());
  };
  return kestro::testing::publishFolder(dir, current, [&](const fs::path& tmp) {
    fs::create_directories(tmp);
    const std::string cmd = std::string(KESTRO_PYTHON) + " " + vadReferenceScript() + " " + family +
                            " " + tmp.string() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
  });
}

inline std::map<std::string, tensor::Array> loadArrays(const std::filesystem::path& file) {
  return tensor::load_safetensors(file.string()).arrays;
}

inline double maxDiff(const tensor::Array& a, const tensor::Array& b) {
  return tensor::testing::max_abs_diff(tensor::astype(a, tensor::Dtype::Float32),
                                       tensor::astype(b, tensor::Dtype::Float32));
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// A fresh folder under the build tree for one test.
inline std::filesystem::path scratchFolder(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / "scratch" /
                       (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

/// The message of whatever `f` throws, or "no error".
template <class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace corvane::testing
