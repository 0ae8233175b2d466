// Release archives: the generated archives and their malformed variants, the byte-plane
// restoration, the tar field readings and the safe-path rule.

#include <gtest/gtest.h>

#include <zstd.h>

#include <filesystem>
#include <random>

#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Sonark2/Sonark2Archive.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/fuzz/Sonark2FuzzTargets.h"
#include "CorvaneSTT/tests/Sonark2/Sonark2Fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace Sonark2Archive;
const fs::path kArchives = fs::path(KESTRO_TEST_DATA_DIR) / "sonark2" / "archive";

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using testing::TempFolder;

std::string checkpointText(const std::function<void()>& f) { return testing::sonark2ErrorText(f); }

TEST(Sonark2Archive, EveryGeneratedArchiveUnpacksOrFailsWithItsText) {
  const auto cases = nlohmann::json::parse(readFileText(kArchives / "cases.json"));
  ASSERT_GT(cases.size(), 30u);
  for (const auto& [name, spec] : cases.items()) {
    SCOPED_TRACE(name);
    TempFolder out;
    const int64_t size = spec[0].get<int64_t>();
    if (spec[1].is_null()) {
      unpackReleaseArchive(kArchives / name, out.path, size);
      for (const char* file : {"weights/model.bin", "config.json"})
        EXPECT_EQ(readFileText(out.path / file), readFileText(kArchives / "expected" / file)) << file;
      EXPECT_FALSE(fs::exists(out.path / "weights/model.bin.bps"));
    } else {
      EXPECT_EQ(checkpointText([&] { unpackReleaseArchive(kArchives / name, out.path, size); }),
                spec[1].get<std::string>());
    }
  }
}

TEST(Sonark2Archive, UnpackedSizeBoundsAndUnreadableArchive) {
  TempFolder out;
  // The bound itself passes the size check and fails later on the total.
  EXPECT_EQ(checkpointText([&] { unpackReleaseArchive(kArchives / "good.bps.tar.zst", out.path, 1 << 30); }),
            "Incomplete archive");
  EXPECT_THROW(unpackReleaseArchive(kArchives / "absent.bps.tar.zst", out.path, 10), fs::filesystem_error);
}

TEST(Sonark2Archive, ZstdBoundIsTheOutputNotTheDeclaredSize) {
  const std::string data(3 << 20, 'x');
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 1));
  EXPECT_EQ(zstdDecompressBounded(bytesOf(frame), data.size()).size(), data.size());
  EXPECT_EQ(checkpointText([&] { zstdDecompressBounded(bytesOf(frame), data.size() - 1); }),
            "Invalid or oversized Zstandard data");
  EXPECT_EQ(checkpointText([&] { zstdDecompressBounded({}, 10); }), "Truncated Zstandard data");
}

TEST(Sonark2Archive, RestoresPlanesElementByElement) {
  // Plane 0 then plane 1 of four 2-byte elements, after a 2-byte base and before a 1-byte tail.
  const std::vector<uint8_t> stored = {9, 8, 0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3, 7};
  const auto plan = nlohmann::json::parse("[[0, 8, 2]]");
  EXPECT_EQ(restoreBytePlanes(stored, 11, 2, 9, plan),
            (std::vector<uint8_t>{9, 8, 0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2, 0xA3, 0xB3, 7}));
  // Width 3 over six bytes: two elements, three planes.
  const std::vector<uint8_t> three = {1, 4, 2, 5, 3, 6};
  EXPECT_EQ(restoreBytePlanes(three, 6, 0, 6, nlohmann::json::parse("[[0, 6, 3]]")),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  const struct {
    int64_t original, base, payload;
    const char* plan;
    const char* text;
  } bad[] = {
      {12, 2, 9, "[]", "Invalid byte-plane metadata"},
      {11, 12, -1, "[]", "Invalid byte-plane metadata"},
      {11, -1, 12, "[]", "Invalid byte-plane metadata"},
      {11, 2, 8, "[]", "Invalid byte-plane metadata"},
      {11, 2, 9, "[[0, 8, 1]]", "Invalid byte-plane span"},
      {11, 2, 9, "[[0, 7, 2]]", "Invalid byte-plane span"},
      {11, 2, 9, "[[0, 10, 2]]", "Invalid byte-plane span"},
      {11, 2, 9, "[[4, 2, 2]]", "Invalid byte-plane span"},
      {11, 2, 9, "[[0, 4, 2], [2, 6, 2]]", "Invalid byte-plane span"},
      {11, 2, 9, "[[0, 4, 2, 0]]", "Invalid byte-plane span"},
      {11, 2, 9, "[[0, 4.5, 2]]", "Invalid byte-plane span"},
      {11, 2, 9, "[[-2, 4, 2]]", "Invalid byte-plane span"},
      {11, 2, 9, "[[0, 18446744073709551615, 2]]", "Invalid byte-plane span"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(checkpointText([&] {
                restoreBytePlanes(stored, c.original, c.base, c.payload, nlohmann::json::parse(c.plan));
              }),
              c.text)
        << c.plan;
}

TEST(Sonark2Archive, TarFieldReadings) {
  const auto field = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const struct {
    std::string text;
    int64_t value;  // -1: refused
  } octal[] = {
      {std::string("0000644\0  ", 10), 420}, {" \t17 \t", 15}, {"0", 0}, {"777777777777", 68719476735},
      {std::string(12, '\0'), -1},           {"   ", -1},     {"8", -1}, {"-1", -1},
      {"1 2", -1},                           {"7777777777777777777777", -1},
  };
  for (const auto& c : octal) {
    const auto bytes = field(c.text);
    if (c.value < 0)
      EXPECT_EQ(checkpointText([&] { parseTarOctal(bytes); }), "Invalid tar size/checksum") << c.text;
    else
      EXPECT_EQ(parseTarOctal(bytes), static_cast<uint64_t>(c.value)) << c.text;
  }
  EXPECT_EQ(readTarString(field(std::string("a/b.json\0junk", 13))), "a/b.json");
  EXPECT_EQ(readTarString(field("whole")), "whole");
  EXPECT_EQ(readTarString(field("a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

TEST(Sonark2Archive, SafeArtifactPaths) {
  for (const std::string path : {"a/b.json", "model.safetensors", "a/.b/c..d"})
    EXPECT_NO_THROW(isSafeArtifactPath(path)) << path;
  for (const std::string& path : std::vector<std::string>{"", "/a", "a//b", "a/", "./a", "a/../b", "..", "a\\b",
                                                         std::string("a\0b", 3)})
    EXPECT_EQ(checkpointText([&] { isSafeArtifactPath(path); }), "Unsafe artifact path") << path;
}

// Seeded mutations of the generated tar stream: the walk must return or refuse, never crash.
TEST(Sonark2Archive, FuzzTargetSurvivesMutations) {
  const std::string frame = readFileText(kArchives / "good.bps.tar.zst");
  const std::vector<uint8_t> seed = zstdDecompressBounded(bytesOf(frame), 1 << 20);
  TempFolder out;
  std::mt19937 rng(20261216);
  int accepted = 0;
  for (int round = 0; round < 200; ++round) {
    const auto b = testing::mutated(seed, rng, [&](std::vector<uint8_t>& bytes, size_t at) {
      if (rng() % 2)
        bytes[at] = "07 \0"[rng() % 4];  // octal digits, blanks and NULs in header fields
      else
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), 512, uint8_t{0});
    });
    accepted += fuzz::sonark2ArchiveTarget(b.data(), b.size(), out.path);
  }
  EXPECT_EQ(fuzz::sonark2ArchiveTarget(seed.data(), seed.size(), out.path), 0);  // its total is not 1 MiB
  EXPECT_EQ(accepted, 0);
  const std::vector<uint8_t> compressed(frame.begin(), frame.end());
  for (size_t cut = 0; cut < compressed.size(); cut += 31)
    fuzz::sonark2ArchiveTarget(compressed.data(), cut, out.path);
}

}  // namespace
}  // namespace corvane
