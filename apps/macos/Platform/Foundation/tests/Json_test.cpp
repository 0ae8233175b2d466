#include "Platform/Foundation/Json.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

struct Entry {
  std::string path;
  std::int64_t size;
  std::optional<std::string> note;

  static Entry decode(const json::Value& v) {
    return {json::required<std::string>(v, "path"), json::required<std::int64_t>(v, "size"),
            json::optional<std::string>(v, "note")};
  }
};

struct Manifest {
  std::vector<Entry> files;
  static Manifest decode(const json::Value& v) {
    return {json::required<std::vector<Entry>>(v, "files")};
  }
};

TEST(JsonTest, DecodesExplicitKeys) {
  auto m = json::decode<Manifest>(
      R"({"files":[{"path":"a.bin","size":3,"note":null},{"path":"b","size":1,"note":"x"}]})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].path, "a.bin");
  EXPECT_EQ(m->files[0].size, 3);
  EXPECT_FALSE(m->files[0].note);
  EXPECT_EQ(m->files[1].note, "x");
}

TEST(JsonTest, ErrorsNameTheKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", R"(missing key "files")"},
      {R"({"files":null})", R"(missing key "files")"},
      {R"({"files":{}})", R"(key "files": expected array)"},
      {R"({"files":[{"path":"a","size":1},{"size":2}]})", R"(missing key "files[1].path")"},
      {R"({"files":[{"path":7,"size":1}]})", R"(key "files[0].path": expected string)"},
      {R"({"files":[{"path":"a","size":1.5}]})", R"(key "files[0].size": expected integer)"},
      {R"({"files":[{"path":"a","size":1,"note":false}]})",
       R"(key "files[0].note": expected string)"},
      {R"([1])", R"(expected object)"},
  };
  for (const auto& c : cases) {
    auto m = json::decode<Manifest>(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
  }
}

TEST(JsonTest, IntegerRangeIsChecked) {
  auto v = json::Value::parse(R"({"n":300,"m":-1})");
  EXPECT_THROW(json::required<std::uint8_t>(v, "n"), json::DecodeError);
  EXPECT_THROW(json::required<std::uint32_t>(v, "m"), json::DecodeError);
  EXPECT_EQ(json::required<int>(v, "n"), 300);
}

TEST(JsonTest, ParseFailureAndInvalidUtf8AreValues) {
  EXPECT_FALSE(json::parse(R"({"a":)").ok());
  json::Value v = {{"k", std::string("\xff")}};
  EXPECT_NO_THROW(json::compact(v));
}

}  // namespace
}  // namespace kestro
