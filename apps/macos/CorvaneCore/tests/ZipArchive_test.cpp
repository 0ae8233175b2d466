#include "CorvaneCore/Archive/ZipArchive.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "CorvaneCore/Archive/NumpyArchive.h"
#include "CorvaneCore/fuzz/ArchiveFuzzTargets.h"
#include "CorvaneCore/tests/ArchiveTestSupport.h"

namespace corvane {
namespace {

using testing::buildZip;
using testing::patchLE;
using testing::TestArchive;
using testing::TestEntry;
using testing::toBytes;

const std::string kData = KESTRO_TEST_DATA_DIR;

std::string zipError(const Bytes& bytes) {
  try {
    ZipArchive::load(ByteView(bytes));
  } catch (const NumpyArchiveError& e) {
    EXPECT_EQ(e.kind(), NumpyArchiveError::Kind::invalidArchive);
    EXPECT_EQ(e.errorDescription(), "Invalid NumPy archive: " + e.detail());
    return e.detail();
  }
  return "(no error)";
}

TEST(ZipArchive, ReadsPythonWrittenArchiveWithFolderCommentAndBothMethods) {
  const auto entries = ZipArchive::load(kData + "/plain.zip");
  ASSERT_EQ(entries.size(), 3u);  // the folder entry is left out
  EXPECT_EQ(entries.count("dir/"), 0u);
  std::string readme;
  for (int i = 0; i < 40; ++i) readme += "hello zip ";
  EXPECT_EQ(entries.at("dir/readme.txt"), toBytes(readme));
  Bytes ramp(256);
  for (int i = 0; i < 256; ++i) ramp[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(entries.at("stored.bin"), ramp);
  EXPECT_TRUE(entries.at("empty.txt").empty());
}

TEST(ZipArchive, MissingFileThrowsFilesystemError) {
  EXPECT_THROW(ZipArchive::load(std::filesystem::path(kData + "/no-such.zip")),
               std::filesystem::filesystem_error);
}

TEST(ZipArchive, Zip64DirectoryAndEntryExtraAreHonoured) {
  TestArchive archive;
  archive.zip64Directory = true;
  archive.entries.push_back({.name = "a.bin", .content = toBytes("stored zip64"), .zip64 = true});
  archive.entries.push_back(
      {.name = "b.txt", .content = toBytes(std::string(300, 'b')), .method = 8, .zip64 = true});
  const auto built = buildZip(archive);
  const auto entries = ZipArchive::load(ByteView(built.bytes));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("a.bin"), toBytes("stored zip64"));
  EXPECT_EQ(entries.at("b.txt"), toBytes(std::string(300, 'b')));

  // Python's zipfile reads the same bytes, so the builder's ZIP64 layout is the real one.
  const std::string path = std::string(KESTRO_TEST_BINARY_DIR) + "/zip64_fixture.zip";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size());
  const std::string command = std::string(KESTRO_PYTHON) +
                              " -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]);"
                              " sys.exit(0 if z.testzip() is None and z.read('b.txt')==b'b'*300"
                              " else 1)\" " +
                              path;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(ZipArchive, EdgeLayoutsThatAreRead) {
  // Largest comment, an end-record look-alike inside the comment, a data descriptor, no entries.
  {
    TestArchive a;
    a.entries.push_back({.name = "x", .content = toBytes("x")});
    a.comment = std::string(65535, 'c');
    EXPECT_EQ(ZipArchive::load(ByteView(buildZip(a).bytes)).size(), 1u);
  }
  {
    TestArchive a;
    a.entries.push_back({.name = "x", .content = toBytes("x")});
    std::string fake = "PK\x05\x06";
    fake += std::string(18, '\0');  // a look-alike whose comment length (0) does not end the data
    a.comment = fake + "tail";
    EXPECT_EQ(ZipArchive::load(ByteView(buildZip(a).bytes)).at("x"), toBytes("x"));
  }
  {
    TestArchive a;
    a.entries.push_back(
        {.name = "d.txt", .content = toBytes("descriptor"), .method = 8, .dataDescriptor = true});
    EXPECT_EQ(ZipArchive::load(ByteView(buildZip(a).bytes)).at("d.txt"), toBytes("descriptor"));
  }
  {
    TestArchive a;
    EXPECT_TRUE(ZipArchive::load(ByteView(buildZip(a).bytes)).empty());
  }
}

TEST(ZipArchive, FolderEntriesAreNeverDecompressed) {
  TestArchive a;
  // A folder entry whose payload would fail every check if it were read.
  a.entries.push_back({.name = "dir/", .content = toBytes("zz"), .method = 12, .crc = 1});
  a.entries.push_back({.name = "dir/f", .content = toBytes("f")});
  const auto entries = ZipArchive::load(ByteView(buildZip(a).bytes));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("dir/f"), toBytes("f"));
}

struct ZipCase {
  const char* label;
  std::function<Bytes()> make;
  std::string message;
};

Bytes oneEntry(TestEntry entry, const std::function<void(testing::BuiltArchive&)>& patch = {}) {
  TestArchive a;
  a.entries.push_back(std::move(entry));
  auto built = buildZip(a);
  if (patch) patch(built);
  return built.bytes;
}

Bytes zip64Archive(const std::function<void(testing::BuiltArchive&)>& patch) {
  TestArchive a;
  a.zip64Directory = true;
  a.entries.push_back({.name = "a", .content = toBytes("a")});
  auto built = buildZip(a);
  patch(built);
  return built.bytes;
}

TEST(ZipArchive, EveryRefusalHasItsMessage) {
  const TestEntry plain{.name = "a.txt", .content = toBytes("alpha")};
  const Bytes deflated = testing::rawDeflate(toBytes("deflated text"));
  const std::vector<ZipCase> cases = {
      {"too short", [] { return Bytes(21, 0); }, "missing ZIP directory"},
      {"no end record", [] { return Bytes(100, 0); }, "missing ZIP directory"},
      {"byte after the longest comment",
       [] {
         TestArchive a;
         a.comment = std::string(65535, 'c');
         auto b = buildZip(a).bytes;
         b.push_back(0);
         return b;
       },
       "missing ZIP directory"},
      {"split disk number",
       [&] { return oneEntry(plain, [](auto& b) { patchLE(b.bytes, b.endOffset + 4, 1, 2); }); },
       "split ZIP archives are unsupported"},
      {"entries on disk differ",
       [&] { return oneEntry(plain, [](auto& b) { patchLE(b.bytes, b.endOffset + 8, 2, 2); }); },
       "split ZIP archives are unsupported"},
      {"saturated count without locator",
       [&] {
         return oneEntry(plain, [](auto& b) {
           patchLE(b.bytes, b.endOffset + 8, 0xFFFF, 2);
           patchLE(b.bytes, b.endOffset + 10, 0xFFFF, 2);
         });
       },
       "missing ZIP64 directory"},
      {"locator with two disks",
       [] { return zip64Archive([](auto& b) { patchLE(b.bytes, b.endOffset - 4, 2, 4); }); },
       "missing ZIP64 directory"},
      {"ZIP64 record offset beyond 2^63",
       [] {
         return zip64Archive(
             [](auto& b) { patchLE(b.bytes, b.endOffset - 12, std::uint64_t{1} << 63, 8); });
       },
       "ZIP offset overflows"},
      {"ZIP64 record outside data",
       [] {
         return zip64Archive([](auto& b) { patchLE(b.bytes, b.endOffset - 12, 1u << 20, 8); });
       },
       "truncated data"},
      {"ZIP64 record too small",
       [] {
         return zip64Archive([](auto& b) { patchLE(b.bytes, b.zip64RecordOffset + 4, 43, 8); });
       },
       "invalid ZIP64 directory"},
      {"ZIP64 counts differ",
       [] {
         return zip64Archive([](auto& b) { patchLE(b.bytes, b.zip64RecordOffset + 24, 2, 8); });
       },
       "invalid ZIP64 directory"},
      {"ZIP64 directory size beyond 2^63",
       [] {
         return zip64Archive([](auto& b) {
           patchLE(b.bytes, b.zip64RecordOffset + 40, std::uint64_t{1} << 63, 8);
         });
       },
       "ZIP offset overflows"},
      {"directory outside data",
       [&] {
         return oneEntry(plain, [](auto& b) { patchLE(b.bytes, b.endOffset + 12, 4096, 4); });
       },
       "truncated data"},
      {"count exceeds directory",
       [&] {
         return oneEntry(plain, [](auto& b) {
           patchLE(b.bytes, b.endOffset + 8, 2, 2);
           patchLE(b.bytes, b.endOffset + 10, 2, 2);
         });
       },
       "invalid ZIP entry count"},
      {"bad central signature",
       [&] { return oneEntry(plain, [](auto& b) { b.bytes[b.centralOffsets[0]] = 'X'; }); },
       "invalid ZIP entry"},
      {"encrypted",
       [&] {
         auto e = plain;
         e.flags = 1;
         return oneEntry(e);
       },
       "encrypted ZIP entries are unsupported"},
      {"strong encryption",
       [&] {
         auto e = plain;
         e.flags = 0x40;
         return oneEntry(e);
       },
       "encrypted ZIP entries are unsupported"},
      {"split entry",
       [&] {
         return oneEntry(plain, [](auto& b) { patchLE(b.bytes, b.centralOffsets[0] + 34, 1, 2); });
       },
       "split ZIP entry"},
      {"name runs past the directory",
       [&] {
         auto e = plain;
         e.comment = "c";
         return oneEntry(e, [](auto& b) {
           patchLE(b.bytes, b.centralOffsets[0] + 32, 20,
                   2);  // comment reaches into the end record
         });
       },
       "invalid ZIP filename"},
      {"name not UTF-8",
       [&] {
         auto e = plain;
         e.name = "\xC3(";
         return oneEntry(e);
       },
       "invalid ZIP filename"},
      {"ZIP64 block missing",
       [&] {
         return oneEntry(
             plain, [](auto& b) { patchLE(b.bytes, b.centralOffsets[0] + 24, 0xFFFFFFFF, 4); });
       },
       "missing ZIP64 entry sizes"},
      {"ZIP64 extra header cut short",
       [&] {
         auto e = plain;
         e.centralExtra = {0x01, 0x00};
         return oneEntry(
             e, [](auto& b) { patchLE(b.bytes, b.centralOffsets[0] + 24, 0xFFFFFFFF, 4); });
       },
       "truncated data"},
      {"ZIP64 block runs past the extra field",
       [&] {
         auto e = plain;
         e.centralExtra = {0x01, 0x00, 0x10, 0x00, 1, 2};
         return oneEntry(
             e, [](auto& b) { patchLE(b.bytes, b.centralOffsets[0] + 24, 0xFFFFFFFF, 4); });
       },
       "truncated data"},
      {"ZIP64 value cut short",
       [&] {
         auto e = plain;
         e.centralExtra = {0x01, 0x00, 0x04, 0x00, 5, 0, 0, 0};
         return oneEntry(
             e, [](auto& b) { patchLE(b.bytes, b.centralOffsets[0] + 24, 0xFFFFFFFF, 4); });
       },
       "truncated ZIP64 entry"},
      {"local header offset beyond 2^63",
       [&] {
         auto e = plain;
         e.zip64 = true;
         return oneEntry(e, [](auto& b) {
           patchLE(b.bytes, b.centralOffsets[0] + 46 + 5 + 4 + 16, std::uint64_t{1} << 63, 8);
         });
       },
       "ZIP offset overflows"},
      {"local header outside data",
       [&] {
         return oneEntry(plain,
                         [](auto& b) { patchLE(b.bytes, b.centralOffsets[0] + 42, 1u << 24, 4); });
       },
       "truncated data"},
      {"local signature", [&] { return oneEntry(plain, [](auto& b) { b.bytes[0] = 'X'; }); },
       "invalid ZIP local header"},
      {"local method differs",
       [&] {
         auto e = plain;
         e.localMethod = 8;
         return oneEntry(e);
       },
       "invalid ZIP local header"},
      {"local name differs",
       [&] {
         auto e = plain;
         e.localName = "b.txt";
         return oneEntry(e);
       },
       "ZIP filename mismatch"},
      {"local name longer",
       [&] {
         auto e = plain;
         e.localName = "a.txt2";
         return oneEntry(e);
       },
       "ZIP filename mismatch"},
      {"entry size beyond 2^63",
       [&] {
         auto e = plain;
         e.zip64 = true;
         return oneEntry(e, [](auto& b) {
           patchLE(b.bytes, b.centralOffsets[0] + 46 + 5 + 4, std::uint64_t{1} << 63, 8);
         });
       },
       "ZIP offset overflows"},
      {"stored member of 2^31 bytes",
       [&] {
         auto e = plain;
         e.zip64 = true;
         e.centralUncompressedSize = std::uint64_t{1} << 31;
         e.centralCompressedSize = std::uint64_t{1} << 31;
         return oneEntry(e);
       },
       "array exceeds supported byte count"},
      {"compressed bytes outside data",
       [&] {
         auto e = plain;
         e.centralCompressedSize = 4096;
         e.centralUncompressedSize = 4096;
         return oneEntry(e);
       },
       "truncated data"},
      {"stored sizes differ",
       [&] {
         auto e = plain;
         e.centralUncompressedSize = 4;
         return oneEntry(e);
       },
       "stored ZIP size mismatch"},
      {"unknown method",
       [&] {
         auto e = plain;
         e.method = 12;
         return oneEntry(e);
       },
       "unsupported ZIP compression method 12"},
      {"bad CRC",
       [&] {
         auto e = plain;
         e.crc = 0x12345678;
         return oneEntry(e);
       },
       "checksum mismatch for a.txt"},
      {"deflate ends early",
       [&] {
         TestEntry e{.name = "z", .content = toBytes("deflated text"), .method = 8};
         e.payload = Bytes(deflated.begin(), deflated.end() - 2);
         return oneEntry(e);
       },
       "truncated or invalid ZIP deflate stream"},
      {"bytes after the deflate end",
       [&] {
         TestEntry e{.name = "z", .content = toBytes("deflated text"), .method = 8};
         e.payload = deflated;
         e.payload->push_back(0);
         return oneEntry(e);
       },
       "truncated or invalid ZIP deflate stream"},
      {"deflate inflates to another size",
       [&] {
         TestEntry e{.name = "z", .content = toBytes("deflated text"), .method = 8};
         e.centralUncompressedSize = 5;
         return oneEntry(e);
       },
       "truncated or invalid ZIP deflate stream"},
      {"duplicate member",
       [&] {
         TestArchive a;
         a.entries = {plain, plain};
         return buildZip(a).bytes;
       },
       "duplicate ZIP member a.txt"},
      {"stored data runs into the central directory",
       [&] {
         auto e = plain;
         e.centralCompressedSize = 15;
         e.centralUncompressedSize = 15;
         return oneEntry(e);
       },
       "ZIP member a.txt overlaps the central directory"},
      {"two records point at one local header",
       [&] {
         TestArchive a;
         a.entries = {plain, plain};
         auto built = buildZip(a);
         patchLE(built.bytes, built.centralOffsets[1] + 42, 0, 4);
         return built.bytes;
       },
       "ZIP members a.txt and a.txt overlap"},
      {"members share one deflate stream",
       [] { return testing::sharedStreamZip({"a", "b", "c"}, Bytes(100, 0)); },
       "ZIP members a and b overlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(zipError(c.make()), c.message);
  }
}

TEST(ZipArchive, CallerLimitBoundsTheSumOfInflatedMembers) {
  TestArchive a;
  a.entries.push_back({.name = "x", .content = Bytes(1000, 0), .method = 8});
  a.entries.push_back({.name = "y", .content = toBytes("stored"), .method = 0});
  const Bytes bytes = buildZip(a).bytes;
  EXPECT_EQ(ZipArchive::load(ByteView(bytes), 1006).size(), 2u);
  try {
    ZipArchive::load(ByteView(bytes), 1005);
    ADD_FAILURE() << "limit not applied";
  } catch (const NumpyArchiveError& e) {
    EXPECT_EQ(e.detail(), "ZIP members inflate to 1006 bytes, more than the 1005 allowed");
  }
  // Members the filter skips do not count.
  const auto onlyY =
      ZipArchive::readEntries(ByteView(bytes), [](std::string_view n) { return n == "y"; }, 6);
  EXPECT_EQ(onlyY.size(), 1u);
}

// Sixteen headers on one stream of 8 MiB of zeros: a 20 KB file claiming 128 MiB. It must be
// refused before anything is inflated, so the process grows by far less than 64 MB. Measured in
// a child, whose peak starts from its size at the fork rather than this process's history.
TEST(ZipArchive, SharedStreamArchiveIsRefusedWithoutInflating) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("m" + std::to_string(i) + ".npy");
  const Bytes bytes = testing::sharedStreamZip(names, Bytes(std::size_t{8} << 20, 0));
  ASSERT_LT(bytes.size(), 64u * 1024);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto peakKB = [] {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      return usage.ru_maxrss;
    };
    const long before = peakKB();
    int refusals = 0;
    try {
      ZipArchive::load(ByteView(bytes));
    } catch (const NumpyArchiveError&) {
      ++refusals;
    }
    try {
      NumpyArchive::load(ByteView(bytes));
    } catch (const NumpyArchiveError&) {
      ++refusals;
    }
    const long grownKB = peakKB() - before;
    _exit(refusals != 2 ? 1 : grownKB >= 64 * 1024 ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "not refused with the reader's error";
  EXPECT_NE(WEXITSTATUS(status), 2) << "peak memory grew by 64 MB or more";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ZipArchive, InflateChecksSizeAndEnd) {
  const Bytes text = toBytes(std::string(1000, 'q'));
  const Bytes packed = testing::rawDeflate(text);
  EXPECT_EQ(ZipArchive::inflate(ByteView(packed), text.size()), text);
  EXPECT_THROW(ZipArchive::inflate(ByteView(packed), text.size() + 1), NumpyArchiveError);
  // A claimed size no deflate stream of this length can reach is refused before allocating.
  EXPECT_THROW(ZipArchive::inflate(ByteView(packed), 2147483647), NumpyArchiveError);
  const Bytes empty = testing::rawDeflate({});
  EXPECT_TRUE(ZipArchive::inflate(ByteView(empty), 0).empty());
}

// Seeded mutations of valid archives: the reader must return or refuse, never crash.
void mutateAndRun(const std::vector<Bytes>& seeds, int rounds,
                  int (*target)(const std::uint8_t*, std::size_t)) {
  std::mt19937 rng(20261215);
  static constexpr std::uint64_t interesting[] = {0,
                                                  1,
                                                  0x7F,
                                                  0xFF,
                                                  0xFFFF,
                                                  0x7FFFFFFF,
                                                  0xFFFFFFFF,
                                                  0x80000000,
                                                  0xFFFFFFFFFFFFFFFF,
                                                  std::uint64_t{1} << 63};
  int accepted = 0;
  for (int round = 0; round < rounds; ++round) {
    Bytes b = seeds[rng() % seeds.size()];
    const int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations && !b.empty(); ++m) {
      switch (rng() % 4) {
        case 0:  // byte flip
          b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // truncation
          b.resize(rng() % b.size());
          break;
        case 2: {  // a length or offset field near a record signature
          std::vector<std::size_t> signatures;
          for (std::size_t i = 0; i + 1 < b.size(); ++i) {
            if (b[i] == 'P' && b[i + 1] == 'K') signatures.push_back(i);
          }
          std::size_t at = signatures.empty() ? rng() % b.size()
                                              : signatures[rng() % signatures.size()] + rng() % 48;
          const int width = 1 << (rng() % 4);
          const std::uint64_t value = interesting[rng() % std::size(interesting)];
          for (int k = 0; k < width && at + k < b.size(); ++k) {
            b[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
          }
          break;
        }
        default:  // random byte
          b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
          break;
      }
    }
    accepted += target(b.data(), b.size());
  }
  // Some mutations leave the archive readable (e.g. a flipped comment byte); most are refused.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, rounds);
}

TEST(ZipArchive, MutationFuzzNeverCrashes) {
  TestArchive a;
  a.zip64Directory = true;
  a.entries.push_back({.name = "s", .content = toBytes("stored"), .zip64 = true});
  a.entries.push_back({.name = "d", .content = toBytes(std::string(64, 'd')), .method = 8});
  std::vector<Bytes> seeds = {readFileBytes(kData + "/plain.zip"), buildZip(a).bytes};
  mutateAndRun(seeds, 3000, &fuzz::zipArchiveTarget);
}

}  // namespace
}  // namespace corvane
