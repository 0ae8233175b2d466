#pragma once

// The folders of tests/data/make_qwen2audio_fixtures.py: too large to check in, so written into
// the build tree once (again when the script is newer), with the reference's expected outputs.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"

namespace corvane::qwen2_audio_testing {

inline const std::filesystem::path& folders() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const std::string script = std::string(KESTRO_TEST_DATA_DIR) + "/make_qwen2audio_fixtures.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "qwen2_audio_models";
    const fs::path marker = out / "expected.safetensors";
    return kestro::testing::publishFolder(
        out,
        [&] {
          std::error_code ec;
          return fs::exists(marker, ec) &&
                 fs::last_write_time(marker, ec) >= fs::last_write_time(script);
        },
        [&](const fs::path& tmp) {
          const std::string cmd =
              std::string(KESTRO_PYTHON) + " " + script + " " + tmp.string() + " 2>&1";
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
        });
  }();
  return dir;
}

inline const nlohmann::json& expected() {
  static const nlohmann::json j = [] {
    std::ifstream in(folders() / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

inline const tensor::Array& expectedArray(const std::string& name) {
  static const auto all =
      tensor::load_safetensors((folders() / "expected.safetensors").string()).arrays;
  const auto it = all.find(name);
  if (it == all.end()) throw std::runtime_error("no expected array " + name);
  return it->second;
}

}  // namespace corvane::qwen2_audio_testing
