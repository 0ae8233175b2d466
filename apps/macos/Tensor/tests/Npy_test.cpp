#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "Tensor/Npy.h"
#include "Tensor/Tensor.h"

namespace tensor {
namespace {

namespace fs = std::filesystem;

// numpy's writer fills a scratch folder once for the whole suite.
class NpyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tensor-npy-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string command = std::string(KESTRO_PYTHON) + " " + KESTRO_TEST_DATA_DIR + "/npy_cases.py " + dir_.string();
    ok_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static inline fs::path dir_;
  static inline bool ok_ = false;
};

Dtype dtypeNamed(const std::string& name) {
  static const std::map<std::string, Dtype> names = {
      {"bool", Dtype::Bool},       {"int8", Dtype::Int8},       {"int16", Dtype::Int16},
      {"int32", Dtype::Int32},     {"int64", Dtype::Int64},     {"uint8", Dtype::UInt8},
      {"uint16", Dtype::UInt16},   {"uint32", Dtype::UInt32},   {"uint64", Dtype::UInt64},
      {"float16", Dtype::Float16}, {"float32", Dtype::Float32}, {"float64", Dtype::Float64},
      {"complex64", Dtype::Complex64}};
  return names.at(name);
}

TEST_F(NpyFiles, EveryFileNumpyWritesLoadsWithItsTypeShapeAndValues) {
  ASSERT_TRUE(ok_) << "numpy could not write the files";
  std::ifstream in(dir_ / "manifest.json");
  const auto manifest = nlohmann::json::parse(in);
  ASSERT_GE(manifest.size(), 30u);
  for (const auto& [name, expected] : manifest.items()) {
    SCOPED_TRACE(name);
    Array a = load_npy((dir_ / (name + ".npy")).string());
    EXPECT_EQ(a.dtype(), dtypeNamed(expected["dtype"]));
    Shape shape;
    for (const auto& d : expected["shape"]) shape.push_back(d.get<int>());
    EXPECT_EQ(a.shape(), shape);
    const auto& values = expected["values"];
    if (a.dtype() == Dtype::Complex64) {
      auto got = a.to_vector<std::complex<float>>();
      ASSERT_EQ(got.size(), values.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].real(), values[i][0].get<float>());
        EXPECT_EQ(got[i].imag(), values[i][1].get<float>());
      }
    } else if (a.dtype() == Dtype::UInt64) {
      EXPECT_EQ(a.to_vector<uint64_t>(), values.get<std::vector<uint64_t>>());
    } else if (a.dtype() == Dtype::Float16 || a.dtype() == Dtype::Float32 || a.dtype() == Dtype::Float64) {
      EXPECT_EQ(a.to_vector<double>(), values.get<std::vector<double>>());
    } else {
      EXPECT_EQ(a.to_vector<int64_t>(), values.get<std::vector<int64_t>>());
    }
  }
}

// An NPY image with `header` padded as numpy pads it, in format `major`.0.
std::vector<uint8_t> npy(const std::string& header, const std::vector<uint8_t>& payload, int major = 1) {
  std::vector<uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), 0};
  const size_t width = major == 1 ? 2 : 4;
  std::string text = header;
  while ((8 + width + text.size() + 1) % 64 != 0) text += ' ';
  text += '\n';
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string header(const std::string& descr, const std::string& shape, const char* fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': (" + shape + "), }";
}

TEST(Npy, MalformedFilesAreRefusedWithTheirReason) {
  const std::vector<uint8_t> eight(8, 1);
  auto withVersion = [&](uint8_t major, uint8_t minor) {
    auto b = npy(header("<f4", "2"), eight);
    b[6] = major;
    b[7] = minor;
    return b;
  };
  auto truncatedHeader = npy(header("<f4", "2"), eight);
  truncatedHeader[8] = 0xFF;
  truncatedHeader[9] = 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NpyError::Kind kind;
    std::string detail;
  };
  using K = NpyError::Kind;
  const Case cases[] = {
      {"too short", {0x93, 'N', 'U'}, K::malformed, "truncated data"},
      {"not the magic", {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0}, K::malformed, "invalid NPY signature"},
      {"version 4.0", withVersion(4, 0), K::malformed, "unsupported NPY version"},
      {"version 1.1", withVersion(1, 1), K::malformed, "unsupported NPY version"},
      {"header past the end", truncatedHeader, K::malformed, "truncated data"},
      {"header past the limit", npy(header("<f4", "2") + std::string(kNpyMaxHeaderBytes, ' '), eight, 2),
       K::malformed, "NPY header too long"},
      {"no shape", npy("{'descr': '<f4', 'fortran_order': False}", eight), K::malformed, "invalid NPY header"},
      {"negative dimension", npy(header("<f4", "-2"), eight), K::malformed, "invalid NPY shape"},
      {"dimension past int32", npy(header("<f4", "2147483648"), eight), K::malformed, "invalid NPY shape"},
      {"payload too short", npy(header("<f4", "3"), eight), K::malformed, "NPY payload size mismatch"},
      {"payload too long", npy(header("<f2", "2"), eight), K::malformed, "NPY payload size mismatch"},
      {"elements overflow", npy(header("<f4", "2147483647, 2147483647, 2147483647"), eight), K::malformed,
       "NPY shape overflows"},
      {"text elements", npy(header("<U2", "1"), eight), K::unsupportedDtype, "<U2"},
      {"records", npy("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2,)}", eight),
       K::malformed, "invalid NPY header"},
      {"bad UTF-8 in version 3", npy(header("<f4", "2") + " \xE9", eight, 3), K::malformed,
       "invalid NPY header text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load_npy_bytes(c.bytes.data(), c.bytes.size());
      ADD_FAILURE() << "accepted";
    } catch (const NpyError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
  // Latin-1 header bytes are fine before version 3.
  auto latin = npy(header("<f4", "2") + " \xE9", eight, 2);
  EXPECT_EQ(load_npy_bytes(latin.data(), latin.size()).shape(), Shape{2});
  EXPECT_THROW(load_npy("/nonexistent/x.npy"), std::runtime_error);
}

TEST(Npy, FortranOrderIsTheTransposeOfTheStoredOrder) {
  // Column-major [[0, 1, 2], [3, 4, 5]] is stored 0 3 1 4 2 5.
  std::vector<uint8_t> payload;
  for (int32_t v : {0, 3, 1, 4, 2, 5})
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(v >> (8 * i)));
  auto bytes = npy(header("<i4", "2, 3", "True"), payload);
  Array a = load_npy_bytes(bytes.data(), bytes.size());
  EXPECT_EQ(a.shape(), (Shape{2, 3}));
  EXPECT_EQ(a.to_vector<int32_t>(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tensor
