#pragma once

// Fixtures of the BigVGAN, DACVAE and Descript tests: the folders written by
// tests/data/dac_fixtures.py, generated once per build tree and published by rename so that
// concurrent test processes agree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

/// The folder of one mode of the fixture script, made when missing or older than the script.
inline std::filesystem::path dacFixtures(const std::string& mode) {
  namespace fs = std::filesystem;
  const fs::path script = fs::path(KESTRO_TEST_DATA_DIR) / "dac_fixtures.py";
  const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / ("dac_" + mode);
  const fs::path marker = out / "complete";
  auto current = [&] {
    std::error_code ec;
    return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(script);
  };
  return kestro::testing::publishFolder(out, current, [&](const fs::path& tmp) {
    const std::string cmd = std::string(KESTRO_PYTHON) + " " + script.string() + " " + mode + " " + tmp.string() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
    std::ofstream(tmp / "complete") << "ok";
  });
}

inline std::map<std::string, tensor::Array> loadArrays(const std::filesystem::path& file) {
  return tensor::load_safetensors(file.string()).arrays;
}

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline double maxDiff(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e30;
  const auto x = a.to_vector<double>(), y = b.to_vector<double>();
  double m = 0;
  for (size_t i = 0; i < x.size(); ++i) m = std::max(m, std::abs(x[i] - y[i]));
  return m;
}

/// A fresh folder under the build tree for one test process.
inline std::filesystem::path scratchFolder(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / "scratch" / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

/// A copy of `source` (config.json and model.safetensors) with `edit` applied to its weights.
inline std::filesystem::path editedFolder(const std::filesystem::path& source, const std::string& name,
                                          const std::function<void(std::map<std::string, tensor::Array>&)>& edit) {
  const auto dir = scratchFolder(name);
  std::filesystem::copy_file(source / "config.json", dir / "config.json");
  auto weights = loadArrays(source / "model.safetensors");
  edit(weights);
  tensor::save_safetensors((dir / "model.safetensors").string(), weights);
  return dir;
}

/// The message of the exception `f` throws, or "" when it throws none.
template <class F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace corvane::testing
