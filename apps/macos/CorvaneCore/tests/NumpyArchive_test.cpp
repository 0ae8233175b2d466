#include "CorvaneCore/Archive/NumpyArchive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "CorvaneCore/fuzz/ArchiveFuzzTargets.h"
#include "CorvaneCore/tests/ArchiveTestSupport.h"
#include "Tensor/Array.h"
#include "Tensor/OpsShape.h"

namespace corvane {
namespace {

using testing::buildNpy;
using testing::bytesOf;
using testing::toBytes;

const std::string kData = KESTRO_TEST_DATA_DIR;

NumpyDType dtypeFor(const std::string& code) {
  static const std::map<std::string, NumpyDType> table = {
      {"b1", NumpyDType::bool_},    {"i1", NumpyDType::int8},    {"i2", NumpyDType::int16},
      {"i4", NumpyDType::int32},    {"i8", NumpyDType::int64},   {"u1", NumpyDType::uint8},
      {"u2", NumpyDType::uint16},   {"u4", NumpyDType::uint32},  {"u8", NumpyDType::uint64},
      {"f2", NumpyDType::float16},  {"f4", NumpyDType::float32}, {"f8", NumpyDType::float64},
      {"c8", NumpyDType::complex64}};
  return table.at(code);
}

// Compares every array of an archive with the values numpy wrote into the manifest.
void expectMatchesNumpy(const NumpyArchive::Arrays& arrays) {
  std::ifstream in(kData + "/arrays_expected.json");
  const auto manifest = nlohmann::json::parse(in);
  ASSERT_EQ(arrays.size(), manifest.size());
  for (const auto& [name, expected] : manifest.items()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(arrays.count(name), 1u);
    const NumpyArray& a = arrays.at(name);
    const std::string code = expected["code"];
    EXPECT_EQ(a.dtype, dtypeFor(code));
    EXPECT_EQ(a.shape, expected["shape"].get<std::vector<std::int64_t>>());
    const auto& values = expected["values"];
    if (code == "c8") {
      const auto got = a.values<std::complex<float>>();
      ASSERT_EQ(got.size(), values.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].real(), values[i][0].get<float>());
        EXPECT_EQ(got[i].imag(), values[i][1].get<float>());
      }
    } else if (code[0] == 'f') {
      EXPECT_EQ(a.values<double>(), values.get<std::vector<double>>());
    } else if (code == "u8") {
      EXPECT_EQ(a.values<std::uint64_t>(), values.get<std::vector<std::uint64_t>>());
    } else {
      EXPECT_EQ(a.values<std::int64_t>(), values.get<std::vector<std::int64_t>>());
    }
  }
}

TEST(NumpyArchive, StoredArchiveMatchesNumpyForEveryTypeOrderAndLayout) {
  expectMatchesNumpy(NumpyArchive::load(std::filesystem::path(kData + "/arrays.npz")));
}

TEST(NumpyArchive, ArraysKeepStoredShapeTypeAndOrder) {
  // Every type, byte order and layout numpy wrote, as framework arrays.
  const auto arrays = NumpyArchive::loadArrays(std::filesystem::path(kData + "/arrays.npz"));
  std::ifstream in(kData + "/arrays_expected.json");
  const auto manifest = nlohmann::json::parse(in);
  ASSERT_EQ(arrays.size(), manifest.size());
  for (const auto& [name, expected] : manifest.items()) {
    SCOPED_TRACE(name);
    const tensor::Array& a = arrays.at(name);
    const std::string code = expected["code"];
    std::vector<int> shape;
    for (auto d : expected["shape"]) shape.push_back(d.get<int>());
    EXPECT_EQ(a.shape(), shape);
    EXPECT_EQ(static_cast<int>(a.dtype()), static_cast<int>(tensor::Dtype(
        std::map<std::string, tensor::Dtype>{
            {"b1", tensor::Dtype::Bool}, {"i1", tensor::Dtype::Int8}, {"i2", tensor::Dtype::Int16},
            {"i4", tensor::Dtype::Int32}, {"i8", tensor::Dtype::Int64}, {"u1", tensor::Dtype::UInt8},
            {"u2", tensor::Dtype::UInt16}, {"u4", tensor::Dtype::UInt32},
            {"u8", tensor::Dtype::UInt64}, {"f2", tensor::Dtype::Float16},
            {"f4", tensor::Dtype::Float32}, {"f8", tensor::Dtype::Float64},
            {"c8", tensor::Dtype::Complex64}}.at(code))));
    const auto& values = expected["values"];
    if (code == "c8") {
      const auto got = tensor::contiguous(a).to_vector<std::complex<float>>();
      ASSERT_EQ(got.size(), values.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], std::complex<float>(values[i][0].get<float>(), values[i][1].get<float>()));
      }
    } else if (code == "u8") {
      EXPECT_EQ(tensor::contiguous(a).to_vector<std::uint64_t>(),
                values.get<std::vector<std::uint64_t>>());
    } else if (code[0] == 'f') {
      EXPECT_EQ(tensor::astype(a, tensor::Dtype::Float64).to_vector<double>(),
                values.get<std::vector<double>>());
    } else {
      EXPECT_EQ(tensor::astype(a, tensor::Dtype::Int64).to_vector<std::int64_t>(),
                values.get<std::vector<std::int64_t>>());
    }
  }
}

TEST(NumpyArchive, FortranArrayReadsInStoredOrder) {
  const auto a = NumpyArchive::parseArray(
                     ByteView(buildNpy("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }",
                                       bytesOf(std::vector<float>{0, 1, 2, 3, 4, 5}))))
                     .toArray();
  EXPECT_EQ(a.shape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(tensor::contiguous(a).to_vector<float>(), (std::vector<float>{0, 2, 4, 1, 3, 5}));
  const auto empty = NumpyArchive::parseArray(
                         ByteView(buildNpy("{'descr': '<i2', 'fortran_order': False, 'shape': (0, 5)}", {})))
                         .toArray();
  EXPECT_EQ(empty.shape(), (std::vector<int>{0, 5}));
  EXPECT_EQ(static_cast<int>(empty.dtype()), static_cast<int>(tensor::Dtype::Int16));
}

TEST(NumpyArchive, DeflatedArchiveMatchesNumpy) {
  expectMatchesNumpy(NumpyArchive::load(std::filesystem::path(kData + "/arrays_compressed.npz")));
}

TEST(NumpyArchive, BigEndianComplexSwapsEachHalf) {
  const auto a = NumpyArchive::parseArray(ByteView(readFileBytes(kData + "/single_be_c8.npy")));
  ASSERT_EQ(a.shape, std::vector<std::int64_t>{4});
  // sample("c8") in the generator: (k - 2) * 0.5 + i (k * 0.25 - 1).
  const auto v = a.values<std::complex<float>>();
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(v[k], std::complex<float>((k - 2) * 0.5f, k * 0.25f - 1.0f));
  }
}

TEST(NumpyArchive, FortranOrderTakesElementZeroOneFromTheThirdValue) {
  const auto a = NumpyArchive::parseArray(
      ByteView(buildNpy("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }",
                        bytesOf(std::vector<float>{0, 1, 2, 3, 4, 5}))));
  EXPECT_TRUE(a.fortranOrder);
  // Column-major payload: [0][1] is the third stored value.
  EXPECT_EQ(a.values<float>(), (std::vector<float>{0, 2, 4, 1, 3, 5}));
}

TEST(NumpyArchive, HeaderVariantsThatParse) {
  struct Case {
    const char* header;
    std::vector<std::int64_t> shape;
    int major;
  };
  const std::vector<Case> cases = {
      {"{\"descr\" : \"<i4\", \"fortran_order\" :False, \"shape\":  (3,)}", {3}, 1},
      {"{'descr':'i4','fortran_order':False,'shape':(3,)}", {3}, 2},
      {"{'descr': '|i4', 'fortran_order': False, 'shape': ( +3 , ), }", {3}, 3},
      {"{'shape': (1,\n 3), 'fortran_order': True, 'descr': '=i4'}", {1, 3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto a = NumpyArchive::parseArray(
        ByteView(buildNpy(c.header, bytesOf(std::vector<std::int32_t>{7, -8, 9}), c.major)));
    EXPECT_EQ(a.shape, c.shape);
    EXPECT_EQ(a.values<std::int32_t>(), (std::vector<std::int32_t>{7, -8, 9}));
  }
  // An empty shape text is a scalar of one element.
  const auto scalar = NumpyArchive::parseArray(ByteView(buildNpy(
      "{'descr': '<f8', 'fortran_order': False, 'shape': ()}", bytesOf(std::vector<double>{1.5}))));
  EXPECT_TRUE(scalar.shape.empty());
  EXPECT_EQ(scalar.values<double>(), std::vector<double>{1.5});
}

TEST(NumpyArchive, HalfPrecisionSpecialValues) {
  // 1.0, -2.0, smallest subnormal, 65504, +inf.
  const std::vector<std::uint16_t> halves = {0x3C00, 0xC000, 0x0001, 0x7BFF, 0x7C00};
  const auto a = NumpyArchive::parseArray(ByteView(
      buildNpy("{'descr': '<f2', 'fortran_order': False, 'shape': (5,)}", bytesOf(halves))));
  const auto v = a.values<float>();
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], -2.0f);
  EXPECT_EQ(v[2], 5.960464477539063e-08f);
  EXPECT_EQ(v[3], 65504.0f);
  EXPECT_TRUE(std::isinf(v[4]));
}

TEST(NumpyArchive, ZeroSizeArrays) {
  const std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (0, 5)}";
  const auto a = NumpyArchive::parseArray(ByteView(buildNpy(header, {})));
  EXPECT_EQ(a.shape, (std::vector<std::int64_t>{0, 5}));
  EXPECT_EQ(a.elementCount(), 0);
  EXPECT_TRUE(a.values<float>().empty());
}

std::string npyError(const Bytes& bytes,
                     NumpyArchiveError::Kind kind = NumpyArchiveError::Kind::invalidArchive) {
  try {
    NumpyArchive::parseArray(ByteView(bytes));
  } catch (const NumpyArchiveError& e) {
    EXPECT_EQ(e.kind(), kind);
    return e.errorDescription();
  }
  return "(no error)";
}

TEST(NumpyArchive, EveryRefusalHasItsMessage) {
  const Bytes four = bytesOf(std::vector<float>{1, 2, 3, 4});
  auto header = [](const std::string& descr, const std::string& shape) {
    return "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + shape + "), }";
  };
  Bytes badVersion = buildNpy(header("<f4", "4"), four);
  badVersion[7] = 1;
  Bytes latinOk = buildNpy(header("<f4", "4") + " \xE9", four, 2);
  Bytes badUtf8 = buildNpy(header("<f4", "4") + " \xE9", four, 3);
  Bytes longHeader = buildNpy(header("<f4", "4"), four);
  testing::patchLE(longHeader, 8, 0xFFFF, 2);
  Bytes shortV2 = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0x10, 0, 0};

  EXPECT_EQ(npyError(latinOk), "(no error)");  // Latin-1 bytes are fine before version 3
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes{'x', 'y'}, "truncated data"},
      {Bytes{0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0}, "truncated data"},
      {Bytes{0x93, 'N', 'U', 'M', 'P', 'X', 1, 0, 0, 0}, "invalid NPY signature"},
      {badVersion, "unsupported NPY version"},
      {buildNpy(header("<f4", "4"), four, 4), "unsupported NPY version"},
      {shortV2, "truncated data"},
      {longHeader, "truncated data"},
      {badUtf8, "invalid NPY header text"},
      {buildNpy("{'descr': '<f4', 'shape': (4,)}", four), "invalid NPY header"},
      {buildNpy("{'descr': '', 'fortran_order': False, 'shape': (4,)}", four),
       "invalid NPY header"},
      {buildNpy("{'descr': '<f4', 'fortran_order': False, 'shape': (4,}", four),
       "invalid NPY header"},
      {buildNpy(header("<f4", "-4"), four), "invalid NPY shape"},
      {buildNpy(header("<f4", "four"), four), "invalid NPY shape"},
      {buildNpy(header("<f4", "2147483648"), four), "invalid NPY shape"},
      {buildNpy(header("<f4", "2147483647, 2147483647, 2147483647"), four), "NPY shape overflows"},
      {buildNpy(header("<f8", "2147483647, 2147483647, 2"), four), "NPY byte count overflows"},
      {buildNpy(header("<f4", "3"), four), "NPY payload size mismatch"},
      {buildNpy(header("<f4", "0, 5"), four), "NPY payload size mismatch"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(npyError(bytes), "Invalid NumPy archive: " + message);
  }
  for (const std::string descr : {"<U4", ">c16", "<V8", "bf16"}) {
    SCOPED_TRACE(descr);
    EXPECT_EQ(
        npyError(buildNpy(header(descr, "1"), four), NumpyArchiveError::Kind::unsupportedDataType),
        "Unsupported NumPy array type: " + descr);
  }
}

TEST(NumpyArchive, ArchiveChecksEveryMemberBeforeParsingAny) {
  testing::TestArchive a;
  a.entries.push_back({.name = "bad.npy", .content = toBytes("not an array")});
  a.entries.push_back({.name = "good.npy",
                       .content = buildNpy("{'descr': '<i4', 'fortran_order': False, 'shape': ()}",
                                           bytesOf(std::vector<std::int32_t>{1})),
                       .crc = 7});
  try {
    NumpyArchive::load(ByteView(testing::buildZip(a).bytes));
    ADD_FAILURE() << "expected a refusal";
  } catch (const NumpyArchiveError& e) {
    EXPECT_EQ(e.errorDescription(), "Invalid NumPy archive: checksum mismatch for good.npy");
  }
}

TEST(NumpyArchive, ArchiveIgnoresOtherMembersAndKeepsFolders) {
  testing::TestArchive a;
  a.entries.push_back({.name = "readme.txt", .content = toBytes("x"), .method = 12});
  a.entries.push_back(
      {.name = "sub/mean.npy",
       .content = buildNpy("{'descr': '<u2', 'fortran_order': False, 'shape': (2,)}",
                           bytesOf(std::vector<std::uint16_t>{3, 65535})),
       .method = 8});
  const auto arrays = NumpyArchive::load(ByteView(testing::buildZip(a).bytes));
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(arrays.at("sub/mean").values<std::uint16_t>(), (std::vector<std::uint16_t>{3, 65535}));
  EXPECT_TRUE(NumpyArchive::load(ByteView(testing::buildZip({}).bytes)).empty());
}

TEST(NumpyArchive, ComplexToRealConversionIsRefused) {
  const auto a = NumpyArchive::parseArray(ByteView(readFileBytes(kData + "/single_be_c8.npy")));
  EXPECT_THROW(a.values<float>(), std::invalid_argument);
}

TEST(NumpyArchive, MutationFuzzNeverCrashes) {
  std::vector<Bytes> seeds = {
      readFileBytes(kData + "/single_be_c8.npy"),
      readFileBytes(kData + "/arrays_compressed.npz"),
      buildNpy("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3, 1), }",
               bytesOf(std::vector<float>{0, 1, 2, 3, 4, 5})),
  };
  std::mt19937 rng(151);
  int accepted = 0;
  const int rounds = 3000;
  for (int round = 0; round < rounds; ++round) {
    Bytes b = seeds[rng() % seeds.size()];
    const int mutations = 1 + static_cast<int>(rng() % 3);
    for (int m = 0; m < mutations && !b.empty(); ++m) {
      const std::size_t at = rng() % std::min<std::size_t>(b.size(), round % 2 ? b.size() : 128);
      switch (rng() % 4) {
        case 0:
          b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          b.resize(at);
          break;
        case 2:  // header length, shape digits and type codes live in the first bytes
          b[at] = static_cast<std::uint8_t>("0123456789,()<>|'TFx\xFF"[rng() % 22]);
          break;
        default:
          b.insert(b.begin() + at, static_cast<std::uint8_t>(rng()));
          break;
      }
    }
    accepted += fuzz::numpyArchiveTarget(b.data(), b.size());
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, rounds);
}

}  // namespace
}  // namespace corvane
