#include "Tensor/Safetensors.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Tensor/Tensor.h"

namespace tensor {
namespace {

namespace fs = std::filesystem;

const std::string kData = KESTRO_TEST_DATA_DIR;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("st_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::vector<unsigned char> bytes_of(const Array& a) {
  Array c = contiguous(a);
  const auto* p = static_cast<const unsigned char*>(c.raw_data());
  return {p, p + c.nbytes()};
}

TEST(Safetensors, RoundTripEveryDtypeAndMetadata) {
  std::map<std::string, Array> arrays;
  std::vector<double> vals = {0, 1, -2, 3.5, 100, -7};
  for (Dtype t : {Dtype::Bool, Dtype::UInt8, Dtype::UInt16, Dtype::UInt32, Dtype::UInt64,
                  Dtype::Int8, Dtype::Int16, Dtype::Int32, Dtype::Int64, Dtype::Float16,
                  Dtype::BFloat16, Dtype::Float32, Dtype::Float64, Dtype::Complex64}) {
    arrays.emplace(std::string(dtype_name(t)), Array(vals, {2, 3}, t));
  }
  // A transposed view must be written in its logical order, and a scalar as shape ().
  Array base(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  arrays.emplace("transposed", transpose(base));
  arrays.emplace("scalar", Array(2.5f));

  TempDir dir;
  std::string path = dir.file("all.safetensors");
  save_safetensors(path, arrays, {{"format", "mlx"}, {"k", "v"}});
  SafetensorsContents back = load_safetensors(path);

  EXPECT_EQ(back.metadata, (std::map<std::string, std::string>{{"format", "mlx"}, {"k", "v"}}));
  ASSERT_EQ(back.arrays.size(), arrays.size());
  for (const auto& [name, a] : arrays) {
    SCOPED_TRACE(name);
    const Array& b = back.arrays.at(name);
    EXPECT_EQ(b.dtype(), a.dtype());
    EXPECT_EQ(b.shape(), a.shape());
    EXPECT_EQ(bytes_of(b), bytes_of(a));
  }
  EXPECT_EQ(back.arrays.at("transposed").to_vector<float>(),
            (std::vector<float>{1, 4, 2, 5, 3, 6}));

  // The header length keeps the data 8-byte aligned.
  std::ifstream f(path, std::ios::binary);
  uint64_t n = 0;
  f.read(reinterpret_cast<char*>(&n), 8);
  EXPECT_EQ(n % 8, 0u);
}

TEST(Safetensors, ArraysReadFromTheMappingAndOutliveTheFile) {
  TempDir dir;
  std::string path = dir.file("m.safetensors");
  save_safetensors(path, {{"a", Array(std::vector<float>{1, 2, 3, 4}, {2, 2})},
                          {"b", Array(std::vector<int16_t>{5, 6, 7}, {3})}},
                   {});
  SafetensorsContents back = load_safetensors(path);
  // Both tensors point into the one mapped image, back to back (copies would be separate
  // 64-byte-aligned buffers, never 16 bytes apart).
  const auto* pa = static_cast<const unsigned char*>(back.arrays.at("a").raw_data());
  const auto* pb = static_cast<const unsigned char*>(back.arrays.at("b").raw_data());
  EXPECT_EQ(pb - pa, 16);
  // The mapping stays valid after the file is gone.
  fs::remove(path);
  Array a = back.arrays.at("a");
  back = {};
  EXPECT_EQ((a * 2.0f).to_vector<float>(), (std::vector<float>{2, 4, 6, 8}));

  // A tensor at an offset that is not aligned for its type is copied, with the same values.
  std::string header = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})";
  while ((8 + header.size()) % 8) header += ' ';
  std::string file(8, '\0');
  uint64_t n = header.size();
  std::memcpy(file.data(), &n, 8);
  file += header;
  file += '\0';
  float xs[2] = {1.5f, -2.0f};
  file.append(reinterpret_cast<const char*>(xs), sizeof xs);
  std::string odd = dir.file("odd.safetensors");
  std::ofstream(odd, std::ios::binary) << file;
  EXPECT_EQ(load_safetensors(odd).arrays.at("x").to_vector<float>(),
            (std::vector<float>{1.5f, -2.0f}));
}

TEST(Safetensors, SaveRefusesEmptyArrays) {
  TempDir dir;
  try {
    save_safetensors(dir.file("e.safetensors"), {{"k", zeros({0, 3})}});
    FAIL() << "no error";
  } catch (const SafetensorsError& e) {
    EXPECT_STREQ(e.what(), "[save_safetensors] Cannot serialize an empty array ('k')");
  }
  EXPECT_FALSE(fs::exists(dir.file("e.safetensors")));
}

TEST(Safetensors, ReadsFileWrittenByPython) {
  SafetensorsContents c = load_safetensors(kData + "/st_python_dtypes.safetensors");
  EXPECT_EQ(c.metadata.at("format"), "pt");
  EXPECT_EQ(c.metadata.at("note"), "caf\xc3\xa9");
  auto& a = c.arrays;
  EXPECT_EQ(a.at("b").dtype(), Dtype::Bool);
  EXPECT_EQ(a.at("b").to_vector<int>(), (std::vector<int>{1, 0, 1, 1, 0, 0}));
  EXPECT_EQ(a.at("u8").to_vector<uint8_t>(), (std::vector<uint8_t>{0, 1, 2, 128, 254, 255}));
  EXPECT_EQ(a.at("u16").to_vector<uint16_t>(), (std::vector<uint16_t>{0, 1, 2, 300, 40000, 65535}));
  EXPECT_EQ(a.at("u32").to_vector<uint32_t>(),
            (std::vector<uint32_t>{0, 1, 2, 70000, 3000000000u, 4294967295u}));
  EXPECT_EQ(a.at("u64").to_vector<uint64_t>(),
            (std::vector<uint64_t>{0, 1, 2, 1ull << 40, (1ull << 63) + 5, ~0ull}));
  EXPECT_EQ(a.at("i8").to_vector<int8_t>(), (std::vector<int8_t>{0, 1, -2, 127, -128, 5}));
  EXPECT_EQ(a.at("i16").to_vector<int16_t>(), (std::vector<int16_t>{0, 1, -2, 32767, -32768, 5}));
  EXPECT_EQ(a.at("i32").to_vector<int32_t>(),
            (std::vector<int32_t>{0, 1, -2, 2147483647, -2147483647 - 1, 5}));
  EXPECT_EQ(a.at("i64").to_vector<int64_t>(),
            (std::vector<int64_t>{0, 1, -2, 1ll << 62, INT64_MIN, 5}));
  EXPECT_EQ(a.at("f16").dtype(), Dtype::Float16);
  EXPECT_EQ(a.at("f16").to_vector<float>(),
            (std::vector<float>{0, 1.5f, -2.25f, 65504, 0.0009765625f, -0.5f}));
  // bfloat16 stays bfloat16; 3e38 rounds to the nearest bf16, 0x7F62.
  EXPECT_EQ(a.at("bf16").dtype(), Dtype::BFloat16);
  EXPECT_EQ(a.at("bf16").view(Dtype::UInt16).to_vector<uint16_t>(),
            (std::vector<uint16_t>{0x0000, 0x3FC0, 0xC010, 0x7F62, 0x3C00, 0xBF00}));
  EXPECT_EQ(a.at("f32").to_vector<float>(),
            (std::vector<float>{0, 1.5f, -2.25f, 3.0e38f, 1e-40f, -0.1f}));
  EXPECT_EQ(a.at("f64").to_vector<double>(),
            (std::vector<double>{0, 1.5, -2.25, 1e300, 5e-324, -0.1}));
  using c64 = std::complex<float>;
  EXPECT_EQ(a.at("c64").to_vector<c64>(),
            (std::vector<c64>{{1, 2}, {0, -3.5f}, {0.25f, 0}, {-1, -1}, {0, 0}, {2, 0}}));
  EXPECT_EQ(a.at("scalar").ndim(), 0);
  EXPECT_EQ(a.at("scalar").item<float>(), 3.5f);
  EXPECT_EQ(a.at("fp8").dtype(), Dtype::UInt8);
  EXPECT_EQ(a.at("fp8").to_vector<uint8_t>(), (std::vector<uint8_t>{0x38, 0x7E, 0x80, 0xFF}));
  EXPECT_EQ(a.at("e8m0").to_vector<uint8_t>(), (std::vector<uint8_t>{127, 0}));
  EXPECT_EQ(a.at("u8").shape(), (Shape{2, 3}));
}

TEST(Safetensors, ShardedIndex) {
  for (std::string p : {kData + "/sharded", kData + "/sharded/model.safetensors.index.json"}) {
    SCOPED_TRACE(p);
    SafetensorsContents c = load_sharded_safetensors(p);
    ASSERT_EQ(c.arrays.size(), 4u);
    EXPECT_EQ(c.arrays.at("embed.weight").shape(), (Shape{3, 4}));
    EXPECT_EQ(c.arrays.at("embed.weight").to_vector<float>()[11], 11.0f);
    EXPECT_EQ(c.arrays.at("layers.0.weight").to_vector<float>(),
              (std::vector<float>{0, 0.5f, 1, 1.5f}));
    EXPECT_EQ(c.arrays.at("layers.1.weight").dtype(), Dtype::BFloat16);
    EXPECT_EQ(c.arrays.at("layers.1.weight").to_vector<float>(),
              (std::vector<float>{-3, -2, -1, 0, 1, 2}));
    EXPECT_EQ(c.arrays.at("head.bias").to_vector<int64_t>(), (std::vector<int64_t>{7, 8}));
    EXPECT_EQ(c.metadata.at("shard"), "2");
  }
}

TEST(Safetensors, ShardedIndexErrors) {
  TempDir dir;
  fs::copy(kData + "/sharded", dir.file(""), fs::copy_options::recursive);
  auto write_index = [&](const std::string& text) {
    std::ofstream(dir.file("model.safetensors.index.json")) << text;
  };
  struct Case {
    const char* index;
    const char* message;
  } cases[] = {
      {R"({"weight_map": {"nope": "model-00001-of-00002.safetensors"}})",
       "Tensor 'nope' listed in"},
      {R"({"weight_map": {"embed.weight": "../model-00001-of-00002.safetensors"}})",
       "invalid shard name '../model-00001-of-00002.safetensors'"},
      {R"({"weight_map": {"embed.weight": "missing.safetensors"}})", "Cannot open"},
      {R"({"metadata": {}})", "no weight_map object"},
      {R"({"weight_map": )", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    write_index(c.index);
    try {
      load_sharded_safetensors(dir.file(""));
      ADD_FAILURE() << "no error";
    } catch (const SafetensorsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

std::vector<unsigned char> image(const std::string& header, size_t data_bytes,
                                 int64_t length_override = -1) {
  uint64_t n = length_override >= 0 ? static_cast<uint64_t>(length_override) : header.size();
  std::vector<unsigned char> out(8);
  std::memcpy(out.data(), &n, 8);
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + data_bytes, 0);
  return out;
}

TEST(Safetensors, CorruptHeadersAreErrors) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* message;
  };
  const std::string ok = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  std::vector<Case> cases = {
      {"too small", {1, 2, 3}, "too small"},
      {"zero header length", image(ok, 8, 0), "invalid header length 0"},
      {"header past end", image(ok, 8, 5000), "exceeds the file size"},
      {"huge header length", image(ok, 8, 1ll << 40), "invalid header length"},
      {"bad json", image(R"({"a":{"dtype")", 8), "invalid JSON header"},
      {"not an object", image("[1,2,3]", 8), "header is not a JSON object"},
      {"unknown dtype", image(R"({"a":{"dtype":"F4","shape":[2],"data_offsets":[0,8]}})", 8),
       "[safetensor] unsupported dtypeF4"},
      {"size mismatch", image(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "do not match its shape (3)"},
      {"past end of file", image(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})", 8),
       "exceeding the size of the file. Perhaps an incomplete download or corrupt file?"},
      {"reversed offsets", image(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[8,0]}})", 8),
       "do not match its shape"},
      {"three offsets", image(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8,8]}})", 8),
       "exactly two data_offsets"},
      {"negative dim", image(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
       "non-negative integer"},
      {"overflowing shape",
       image(
           R"({"a":{"dtype":"F64","shape":[2147483647,2147483647,2147483647,2147483647],"data_offsets":[0,8]}})",
           8),
       "shape too large"},
      {"overlap",
       image(
           R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
           12),
       "tensors 'a' and 'b' overlap"},
      {"no dtype", image(R"({"a":{"shape":[2],"data_offsets":[0,8]}})", 8), "has no dtype"},
      {"metadata not strings",
       image(R"({"__metadata__":{"n":3},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8),
       "__metadata__ value of 'n' is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load_safetensors_bytes(c.bytes.data(), c.bytes.size(), "x.safetensors");
      ADD_FAILURE() << "no error";
    } catch (const SafetensorsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The well-formed image loads.
  auto good = image(ok, 8);
  EXPECT_EQ(load_safetensors_bytes(good.data(), good.size()).arrays.at("a").shape(), (Shape{2}));
}

TEST(Safetensors, MissingFileAndBoolBytes) {
  EXPECT_THROW(load_safetensors("/nonexistent/x.safetensors"), SafetensorsError);
  // A stored bool byte other than 0/1 reads as true instead of an invalid C++ bool.
  auto img = image(R"({"m":{"dtype":"BOOL","shape":[3],"data_offsets":[0,3]}})", 3);
  img[img.size() - 3] = 7;
  img[img.size() - 1] = 1;
  Array m = load_safetensors_bytes(img.data(), img.size()).arrays.at("m");
  EXPECT_EQ(m.view(Dtype::UInt8).to_vector<uint8_t>(), (std::vector<uint8_t>{1, 0, 1}));
}

}  // namespace
}  // namespace tensor
