#pragma once

// Fixtures of the Kokoro and Kitten tests: the model folders and expected outputs that
// tests/data/kokoro_reference.py writes, made once per build tree (again when the script is
// newer), and loading helpers.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "CorvaneTTS/Kokoro/Kokoro.h"
#include "CorvaneTTS/tests/PocketTestSupport.h"

namespace corvane::testing {

inline std::filesystem::path kokoroReference() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path script = fs::path(KESTRO_TEST_DATA_DIR) / "kokoro_reference.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "kokoro_reference";
    const fs::path marker = out / "done";
    auto current = [&] {
      std::error_code ec;
      return fs::exists(marker, ec) &&
             fs::last_write_time(marker, ec) >= fs::last_write_time(script);
    };
    return kestro::testing::publishFolder(out, current, [&](const fs::path& tmp) {
      const std::string cmd =
          std::string(KESTRO_PYTHON) + " " + script.string() + " " + tmp.string() + " 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
    });
  }();
  return dir;
}

inline const std::map<std::string, tensor::Array>& kokoroExpected(const std::string& file) {
  static std::map<std::string, std::map<std::string, tensor::Array>> cache;
  static std::mutex lock;
  std::lock_guard guard(lock);
  auto it = cache.find(file);
  if (it == cache.end())
    it = cache
             .emplace(file, tensor::load_safetensors(
                                (kokoroReference() / (file + ".safetensors")).string())
                                .arrays)
             .first;
  return it->second;
}

inline tensor::Array kokoroWant(const std::string& file, const std::string& key) {
  const auto& all = kokoroExpected(file);
  const auto it = all.find(key);
  if (it == all.end()) throw std::runtime_error("no expected " + key + " in " + file);
  return it->second;
}

/// The reference's random draws and source spectrum in place of the model's own: the start
/// phases and noise of the harmonic source, and its analysis (phases near ±π may lie 2π apart
/// between two correct transforms).
template <class Model>
void feedDraws(Model& model, const std::string& file) {
  const tensor::Array phases = kokoroWant(file, "draw_phases");
  const tensor::Array noise = kokoroWant(file, "draw_noise");
  auto& gen = model.decoder->generator->mSource->sineGen;
  gen.startPhases = [phases](const tensor::Shape&) { return phases; };
  gen.noiseSamples = [noise](const tensor::Shape& s) {
    return s.back() == 9 ? noise : tensor::zeros(s);
  };
  const tensor::Array har = kokoroWant(file, "har");
  const int half = har.shape(1) / 2;
  model.decoder->generator->spectrumOverride = [har, half](const tensor::Array&) {
    return std::pair{har[{tensor::Slice(), tensor::Slice(0, half)}],
                     har[{tensor::Slice(), tensor::Slice(half, std::nullopt)}]};
  };
}

/// The largest difference relative to the largest magnitude of the expected values.
inline double relativeDiff(const tensor::Array& got, const tensor::Array& want) {
  const double scale = tensor::max(tensor::abs(want)).item<float>();
  return maxDiff(got, want) / std::max(scale, 1e-30);
}

}  // namespace corvane::testing
