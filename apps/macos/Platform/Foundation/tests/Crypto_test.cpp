#include "Platform/Foundation/Crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/Foundation/Random.h"
#include "Platform/Foundation/Uuid.h"

namespace kestro {
namespace {

// NIST FIPS 180-2 / CAVS vectors.
TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexString(sha256(c.input)), c.digest) << c.input.size() << " bytes";
  }
}

TEST(Sha256Test, IncrementalAndFileChunksMatchOneShot) {
  const std::string data(100003, 'x');
  Sha256 hash;
  hash.update(std::string_view(data).substr(0, 7));
  hash.update(std::string_view(data).substr(7));
  EXPECT_EQ(hash.finish(), sha256(data));

  const auto path =
      std::filesystem::temp_directory_path() / ("kestro-sha-" + Uuid::random().string());
  std::ofstream(path, std::ios::binary) << data;
  // A chunk size that does not divide the length exercises the partial last read.
  auto fromFile = sha256OfFile(path, 4096);
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(*fromFile, sha256(data));
  std::filesystem::remove(path);
}

TEST(Sha256Test, MissingFileIsAnError) {
  auto result = sha256OfFile("/nonexistent/kestro/file");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("/nonexistent/kestro/file"), std::string::npos);
}

TEST(UuidTest, CanonicalUpperCaseVersion4) {
  const auto text = Uuid::random().string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(text[i]) || (text[i] >= 'A' && text[i] <= 'F')) << text;
    }
  }
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
  EXPECT_NE(Uuid::random(), Uuid::random());
  auto parsed = Uuid::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->string(), text);
  EXPECT_FALSE(Uuid::parse("not-a-uuid"));
  EXPECT_FALSE(Uuid::parse("123e4567-e89b-12d3-a456-42661417400G"));
}

TEST(RandomTest, BytesAreNotConstant) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestro
