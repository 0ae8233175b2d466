#pragma once

// Fixtures of the codec tests: the tiny codec shape, the torch reference checkpoint written by
// tests/data/mimi_reference.py, and signal helpers.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <unistd.h>

#include "CorvaneCodecs/Mimi/Mimi.h"
#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline const std::string& referenceScript() {
  static const std::string path = std::string(KESTRO_TEST_DATA_DIR) + "/mimi_reference.py";
  return path;
}

/// The tiny codec of the reference script: the preset's ratios with 4 filters, dimension 32, a
/// 2-layer transformer of width 32 with 2 heads and context 16, 4 codebooks of 64 entries.
inline MimiConfig tinyMimiConfig() {
  MimiConfig cfg = MimiConfig::mimi_20240712(4);
  cfg.seanet.dimension = 32;
  cfg.seanet.nfilters = 4;
  cfg.transformer.dModel = 32;
  cfg.transformer.numHeads = 2;
  cfg.transformer.numLayers = 2;
  cfg.transformer.context = 16;
  cfg.transformer.dimFeedforward = 64;
  cfg.quantizerBins = 64;
  cfg.quantizerDim = 16;
  return cfg;
}

/// Runs the reference script once per build tree (again when the script is newer) and returns
/// the folder of its files. The folder appears by rename, so concurrent test processes agree.
inline std::filesystem::path runReference(const std::string& mode, const std::string& marker) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / ("mimi_" + mode);
  auto current = [&] {
    std::error_code ec;
    return fs::exists(dir / marker, ec) &&
           fs::last_write_time(dir / marker, ec) >= fs::last_write_time(referenceScript());
  };
  return kestro::testing::publishFolder(dir, current, [&](const fs::path& tmp) {
    fs::create_directories(tmp);
    const std::string cmd = std::string(KESTRO_PYTHON) + " " + referenceScript() + " " + mode +
                            " " + tmp.string() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
  });
}

inline std::filesystem::path tinyReference() {
  static const auto dir = runReference("tiny", "expected.safetensors");
  return dir;
}

inline std::map<std::string, tensor::Array> expectedOutputs() {
  return tensor::load_safetensors((tinyReference() / "expected.safetensors").string()).arrays;
}

/// The tiny codec with the reference weights of `file` applied through the key mapping.
inline std::shared_ptr<Mimi> tinyMimi(const std::string& file = "mimi_f32.safetensors") {
  auto mimi = std::make_shared<Mimi>(tinyMimiConfig());
  mimi->loadWeights(tensor::load_safetensors((tinyReference() / file).string()).arrays);
  return mimi;
}

inline double maxDiff(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e30;
  return tensor::testing::max_abs_diff(tensor::astype(a, tensor::Dtype::Float32),
                                       tensor::astype(b, tensor::Dtype::Float32));
}

/// A deterministic normal signal.
inline tensor::Array noise(const tensor::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
  return tensor::random::normal(shape, tensor::Dtype::Float32, 0.0f, scale,
                                tensor::random::key(seed));
}

/// x[:, :, start:stop].
inline tensor::Array frames3(const tensor::Array& x, int start, int stop) {
  return tensor::slice(x, {0, 0, start}, {x.shape(0), x.shape(1), stop});
}

/// Feeds `x` to `step` in chunks of the given sizes (cycled) and concatenates the outputs.
template <typename Step>
tensor::Array streamInChunks(const tensor::Array& x, const std::vector<int>& sizes, Step step) {
  std::vector<tensor::Array> outs;
  const int length = x.shape(2);
  for (int at = 0, i = 0; at < length; ++i) {
    const int n = std::min(sizes[i % sizes.size()], length - at);
    outs.push_back(step(tensor::slice(x, {0, 0, at}, {x.shape(0), x.shape(1), at + n})));
    at += n;
  }
  return tensor::concatenate(outs, 2);
}

}  // namespace corvane::testing
