#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Tensor/Tensor.h"

namespace corvane::turbotest {

namespace fs = std::filesystem;
using tensor::Array;

inline std::vector<float> floats(const Array& a) {
  return tensor::contiguous(tensor::astype(a, tensor::Dtype::Float32)).to_vector<float>();
}

template <typename T>
void writeRaw(const fs::path& path, const std::vector<T>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()),
             static_cast<std::streamsize>(v.size() * sizeof(T)));
}

inline void writeArray(const fs::path& path, const Array& a) {
  if (a.dtype() == tensor::Dtype::UInt32)
    writeRaw(path, tensor::contiguous(a).to_vector<std::uint32_t>());
  else
    writeRaw(path, floats(a));
}

template <typename T>
std::vector<T> readRaw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<T> v(fs::file_size(path) / sizeof(T));
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

/// Compares compressed attention with the reference's two answers in `dir`: "decoded.f32" (the
/// same stores decoded in float64, which the kernels must match to `exactTolerance`) and
/// "full.f32" (full-precision attention, within the codec's relative error `fullTolerance`).
inline void expectMatchesReferences(const Array& out, const fs::path& dir, double exactTolerance,
                                    double fullTolerance) {
  const auto got = floats(out);
  const auto decoded = readRaw<float>(dir / "decoded.f32");
  const auto full = readRaw<float>(dir / "full.f32");
  ASSERT_EQ(got.size(), decoded.size());
  ASSERT_EQ(got.size(), full.size());
  double worst = 0, err = 0, ref = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::abs(double(got[i]) - decoded[i]));
    err += (double(got[i]) - full[i]) * (double(got[i]) - full[i]);
    ref += double(full[i]) * full[i];
  }
  EXPECT_LT(worst, exactTolerance);
  EXPECT_LT(std::sqrt(err / ref), fullTolerance);
}

/// A fresh scratch folder removed at the end of the test.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    path = fs::temp_directory_path() /
           ("kestro-turbo-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~ScratchDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

inline void runReference(const std::string& arguments) {
  const std::string command = std::string(KESTRO_PYTHON) + " " + KESTRO_TEST_DATA_DIR +
                              "/turbo_quant_reference.py " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

/// Deterministic, irregular values.
inline Array pattern(const tensor::Shape& shape, double phase) {
  std::int64_t n = 1;
  for (int s : shape) n *= s;
  std::vector<float> v(n);
  for (std::int64_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(std::sin(i * 0.731 + phase) * (1.0 + 0.5 * std::cos(i * 0.113)) +
                              0.3 * std::sin(i * 12.9898 + phase));
  return Array(v, shape);
}

}  // namespace corvane::turbotest
