#pragma once

// The reference folders that the torch scripts of tests/data write for the general codecs, made
// once per build tree (again when the script is newer) and published by rename, so concurrent
// test processes agree on one copy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

/// The output folder of tests/data/`script` (run as `script` OUT_DIR), complete when `marker`
/// exists in it.
inline std::filesystem::path codecReference(const std::string& script, const std::string& marker) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(KESTRO_TEST_DATA_DIR) / script;
  const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / (fs::path(script).stem().string() + "_out");
  auto current = [&] {
    std::error_code ec;
    return fs::exists(out / marker, ec) &&
           fs::last_write_time(out / marker, ec) >= fs::last_write_time(source);
  };
  return kestro::testing::publishFolder(out, current, [&](const fs::path& tmp) {
    const std::string cmd = std::string(KESTRO_PYTHON) + " " + source.string() + " " + tmp.string() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
  });
}

inline std::map<std::string, tensor::Array> loadArrays(const std::filesystem::path& file) {
  return tensor::load_safetensors(file.string()).arrays;
}

inline tensor::Array at(const std::map<std::string, tensor::Array>& arrays, const std::string& key) {
  auto it = arrays.find(key);
  if (it == arrays.end()) throw std::runtime_error("no expected array " + key);
  return it->second;
}

inline double maxDiff(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e30;
  return tensor::testing::max_abs_diff(tensor::astype(a, tensor::Dtype::Float32),
                                       tensor::astype(b, tensor::Dtype::Float32));
}

inline bool sameCodes(const tensor::Array& a, const tensor::Array& b) {
  return a.shape() == b.shape() &&
         tensor::array_equal(tensor::astype(a, tensor::Dtype::Int32), tensor::astype(b, tensor::Dtype::Int32));
}

inline std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A fresh folder under the build tree for one test process.
inline std::filesystem::path scratchFolder(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace corvane::testing
