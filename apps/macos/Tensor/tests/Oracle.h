#pragma once

// Runs a short numpy/torch script in Debian's Python as an independent reference. Inputs are
// written as .npy files and appear in the script as numpy arrays under their names; the script
// assigns the outputs, which come back as arrays (float16, float32, float64, complex64, int32,
// int64, int8, uint8, uint32 or bool).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "Tensor/Tensor.h"

namespace tensor::testing {

inline const char* npy_descr(Dtype t) {
  switch (t) {
    case Dtype::Float32: return "<f4";
    case Dtype::Float64: return "<f8";
    case Dtype::Float16: return "<f2";
    case Dtype::Complex64: return "<c8";
    case Dtype::Int32: return "<i4";
    case Dtype::Int64: return "<i8";
    case Dtype::UInt8: return "|u1";
    case Dtype::UInt32: return "<u4";
    case Dtype::Bool: return "|b1";
    case Dtype::Int8: return "|i1";
    default: return nullptr;
  }
}

inline void write_npy(const std::filesystem::path& path, const Array& a_in) {
  Array a = npy_descr(a_in.dtype()) ? contiguous(a_in) : contiguous(astype(a_in, Dtype::Float32));
  std::string shape = "(";
  for (int d : a.shape()) shape += std::to_string(d) + ",";
  shape += ")";
  std::string header = std::string("{'descr': '") + npy_descr(a.dtype()) +
                       "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::ofstream f(path, std::ios::binary);
  f.write("\x93NUMPY\x01\x00", 8);
  const uint16_t len = static_cast<uint16_t>(header.size());
  f.write(reinterpret_cast<const char*>(&len), 2);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  f.write(static_cast<const char*>(a.raw_data()), static_cast<std::streamsize>(a.nbytes()));
}

inline Array read_npy(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (all.size() < 10 || all.compare(1, 5, "NUMPY") != 0) throw std::runtime_error("bad npy");
  uint16_t len;
  std::memcpy(&len, all.data() + 8, 2);
  const std::string header = all.substr(10, len);
  const size_t dpos = header.find("'descr': '") + 10;
  const std::string descr = header.substr(dpos, header.find('\'', dpos) - dpos);
  const size_t sp = header.find('(', header.find("'shape'"));
  const std::string shp = header.substr(sp + 1, header.find(')', sp) - sp - 1);
  Shape shape;
  std::stringstream ss(shp);
  std::string tok;
  while (std::getline(ss, tok, ',')) {
    if (tok.find_first_not_of(' ') != std::string::npos) shape.push_back(std::stoi(tok));
  }
  const std::map<std::string, Dtype> types = {
      {"<f4", Dtype::Float32}, {"<f8", Dtype::Float64}, {"<f2", Dtype::Float16}, {"<c8", Dtype::Complex64},
      {"<i4", Dtype::Int32},   {"<i8", Dtype::Int64},   {"|u1", Dtype::UInt8},
      {"<u4", Dtype::UInt32},  {"|b1", Dtype::Bool},    {"|i1", Dtype::Int8}};
  auto it = types.find(descr);
  if (it == types.end()) throw std::runtime_error("npy dtype " + descr);
  const size_t off = 10 + len;
  return Array::from_bytes(all.data() + off, all.size() - off, shape, it->second);
}

/// Runs `script` with the inputs bound to numpy arrays and returns the named outputs.
inline std::map<std::string, Array> run_oracle(const std::map<std::string, Array>& inputs,
                                               const std::string& script,
                                               const std::vector<std::string>& outputs) {
  namespace fs = std::filesystem;
  static int counter = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("tensor-oracle-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  for (const auto& [name, a] : inputs) write_npy(dir / (name + ".npy"), a);
  std::string outs;
  for (const auto& o : outputs) outs += "'" + o + "',";
  {
    std::ofstream py(dir / "run.py");
    py << "import os, sys\nimport numpy as np\nD = sys.argv[1]\n"
       << "for f in os.listdir(D):\n"
       << "    if f.endswith('.npy'): globals()[f[:-4]] = np.load(os.path.join(D, f))\n"
       << script << "\n"
       << "for o in [" << outs << "]:\n"
       << "    v = np.array(globals()[o], order='C')\n"
       << "    if v.dtype == np.complex128: v = v.astype(np.complex64)\n"
       << "    np.save(os.path.join(D, 'out_' + o + '.npy'), v)\n";
  }
  const std::string cmd = std::string(KESTRO_PYTHON) + " " + (dir / "run.py").string() + " " +
                          dir.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string log;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) log += buf;
  const int rc = p ? pclose(p) : -1;
  std::map<std::string, Array> res;
  if (rc != 0) {
    ADD_FAILURE() << "oracle failed: " << log;
  } else {
    for (const auto& o : outputs) res.emplace(o, read_npy(dir / ("out_" + o + ".npy")));
  }
  fs::remove_all(dir);
  return res;
}

/// numpy's float64 product `a @ b` of every case (anything with members `a` and `b`), as "r0",
/// "r1", ... in the order of the cases.
template <typename Cases>
std::map<std::string, Array> numpy_products(const Cases& cases) {
  std::map<std::string, Array> in;
  std::string script = "import numpy as np\n";
  std::vector<std::string> outs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    in["a" + n] = cases[i].a;
    in["b" + n] = cases[i].b;
    script += "r" + n + " = a" + n + ".astype(np.float64) @ b" + n + ".astype(np.float64)\n";
    outs.push_back("r" + n);
  }
  return run_oracle(in, script, outs);
}

/// Largest |a - b| over all elements, compared in float64 (complex: both parts).
inline double max_abs_diff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e30;
  if (a.dtype() == Dtype::Complex64 || b.dtype() == Dtype::Complex64) {
    return std::max(max_abs_diff(real(a), real(b)), max_abs_diff(imag(a), imag(b)));
  }
  auto x = a.to_vector<double>(), y = b.to_vector<double>();
  double m = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double d = std::abs(x[i] - y[i]);
    if (!(d <= m)) m = d;  // NaN propagates as the worst case
  }
  return m;
}

/// A deterministic array of values in [-1, 1) (float32 unless given).
inline Array test_array(const Shape& shape, uint32_t seed, Dtype dtype = Dtype::Float32) {
  int64_t n = 1;
  for (int d : shape) n *= d;
  std::vector<float> v(static_cast<size_t>(n));
  uint32_t s = seed * 2654435761u + 12345u;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return astype(Array(v, shape), dtype);
}

/// The message of the std::invalid_argument that f throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace tensor::testing
