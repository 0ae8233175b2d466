#pragma once

// The folders of tests/data/make_mimo_fixtures.py, written into the build tree once (again when
// the script is newer), and their expected outputs.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::mimo_testing {

inline const std::filesystem::path& fixtures() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const std::string script = std::string(KESTRO_TEST_DATA_DIR) + "/make_mimo_fixtures.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "mimo_asr_fixtures";
    const fs::path marker = out / "expected.json";
    return kestro::testing::publishFolder(
        out,
        [&] {
          std::error_code ec;
          return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(script);
        },
        [&](const fs::path& tmp) {
          fs::create_directories(tmp);
          const std::string cmd = std::string(KESTRO_PYTHON) + " " + script + " " + tmp.string() + " 2>&1";
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
        });
  }();
  return dir;
}

inline const nlohmann::json& expectedJSON() {
  static const nlohmann::json j = [] {
    std::ifstream in(fixtures() / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

inline const tensor::Array& expectedArray(const std::string& name) {
  static const auto all = tensor::load_safetensors((fixtures() / "expected.safetensors").string()).arrays;
  return all.at(name);
}

}  // namespace corvane::mimo_testing
