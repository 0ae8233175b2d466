#pragma once

// The folders of tests/data/audio_lm_recogniser_fixtures_higgs_mega.py: too large to check in,
// so written into the build tree once (again when the script is newer), with the reference's
// expected outputs.

#include <algorithm>
#include <cmath>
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

namespace corvane::higgs_mega_testing {

inline const std::filesystem::path& folders() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const std::string script =
        std::string(KESTRO_TEST_DATA_DIR) + "/audio_lm_recogniser_fixtures_higgs_mega.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "higgs_mega_models";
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
              std::string(KESTRO_PYTHON) + " " + script + " models " + tmp.string() + " 2>&1";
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

/// The largest difference over the largest reference magnitude.
inline double relativeError(const tensor::Array& got, const tensor::Array& want) {
  const auto g = tensor::astype(tensor::flatten(got), tensor::Dtype::Float32).to_vector<float>();
  const auto w = tensor::astype(tensor::flatten(want), tensor::Dtype::Float32).to_vector<float>();
  if (g.size() != w.size()) return INFINITY;
  double diff = 0, scale = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<double>(g[i]) - w[i]));
    scale = std::max(scale, std::fabs(static_cast<double>(w[i])));
  }
  return diff / std::max(scale, 1e-30);
}

inline std::vector<int32_t> ids(const nlohmann::json& list) {
  return list.get<std::vector<int32_t>>();
}

}  // namespace corvane::higgs_mega_testing
