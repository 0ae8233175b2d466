#pragma once

// Fixtures of the Higgs and MiMo tokenizer tests: the folders and expected outputs that
// tests/data/higgs_mimo_fixtures.py writes, made once per build tree (again when the script is
// newer), and small helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <unistd.h>

#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

/// The fixture folder of one family, shared by concurrent test processes.
inline std::filesystem::path tokenizerFixtures(const std::string& family, const std::string& marker) {
  namespace fs = std::filesystem;
  const fs::path script = fs::path(KESTRO_TEST_DATA_DIR) / "higgs_mimo_fixtures.py";
  const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / (family + "_fixtures");
  return kestro::testing::publishFolder(
      out,
      [&] {
        std::error_code ec;
        return fs::exists(out / marker, ec) && fs::last_write_time(out / marker, ec) >= fs::last_write_time(script);
      },
      [&](const fs::path& tmp) {
        const std::string cmd =
            std::string(KESTRO_PYTHON) + " " + script.string() + " " + family + " " + tmp.string() + " 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
      });
}

/// A fresh, empty folder of this test process, removed when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

inline double maxDiff(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e30;
  return tensor::testing::max_abs_diff(tensor::astype(a, tensor::Dtype::Float32),
                                       tensor::astype(b, tensor::Dtype::Float32));
}

/// Relative to the size of the expected values.
inline double tolerance(const tensor::Array& expected, double relative) {
  return relative * (1.0 + tensor::max(tensor::abs(tensor::astype(expected, tensor::Dtype::Float32))).item<float>());
}

/// The message of the exception of type E that f throws, or "no error".
template <class E>
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace corvane::testing

namespace corvane::testing {

/// Every file directly in `folder` as (name, bytes).
inline std::vector<std::pair<std::string, std::string>> folderFiles(const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return files;
}

}  // namespace corvane::testing
