#include "Platform/Foundation/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Foundation/Uuid.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("files-test-" + Uuid::random().string());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path folder_;
};

TEST_F(FilesTest, MappingOutlivesTheFileAndItsFirstHolder) {
  const fs::path file = folder_ / "data.bin";
  const std::string text = std::string("a\0b", 3) + std::string(70000, 'z');
  write(file, text);
  std::span<const std::uint8_t> view;
  {
    MappedFile copy = [&] {
      const MappedFile mapped = MappedFile::open(file);
      return mapped;
    }();
    view = copy.bytes();
    fs::remove(file);
    MappedFile kept = copy;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.bytes().data()), kept.size()), text);
  }
  EXPECT_EQ(view.size(), text.size());
}

TEST_F(FilesTest, EmptyMissingAndFolderPaths) {
  write(folder_ / "empty", "");
  EXPECT_EQ(MappedFile::open(folder_ / "empty").size(), 0u);
  EXPECT_THROW(MappedFile::open(folder_ / "absent"), fs::filesystem_error);
  EXPECT_THROW(MappedFile::open(folder_), fs::filesystem_error);
}

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  const fs::path file = folder_ / "config.json";
  write(file, "old content that is longer");
  writeFileAtomically(file, "new");
  EXPECT_EQ(read(file), "new");
  writeFileAtomically(folder_ / "fresh", std::string("x\0y", 3));
  EXPECT_EQ(read(folder_ / "fresh"), std::string("x\0y", 3));
  EXPECT_EQ(names().size(), 2u);

  EXPECT_THROW(writeFileAtomically(folder_ / "missing" / "file", "x"), fs::filesystem_error);
  fs::create_directories(folder_ / "dir" / "inner");
  EXPECT_THROW(writeFileAtomically(folder_ / "dir", "x"), fs::filesystem_error);
  EXPECT_EQ(names().size(), 3u);  // config.json, fresh, dir: the failed rename left no temporary
}

}  // namespace
}  // namespace kestro
