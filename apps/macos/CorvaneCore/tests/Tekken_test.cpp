#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Tokenizers/TekkenTokenizer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(KESTRO_TEST_DATA_DIR) / "tekken/tekken.json";

// A private folder for files written by one test.
class TekkenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_tekken_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& json, const std::string& name = "tekken.json") {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << json;
    return path;
  }
  TekkenTokenizer load(const std::string& json) {
    return TekkenTokenizer::fromTekkenURL(write(json));
  }

  fs::path dir_;
};

// Identifiers of the fixture (5 special identifiers, ranks 0..16 usable for encoding).
constexpr int S = 5;
enum Rank {
  h,
  e,
  l,
  o,
  sp,
  w,
  r,
  d,
  a,
  c3,
  a9,
  ll,
  he,
  broken,
  llo,
  aa,
  sp_w,
  orr,
  sp_world,
  hello,
  zz
};

TEST(TekkenTokenizer, EncodesByRankedMerges) {
  auto t = TekkenTokenizer::fromTekkenURL(kFixture);
  EXPECT_EQ(t.nSpecial(), S);
  struct Case {
    const char* text;
    std::vector<int> ranks;
  };
  const Case cases[] = {
      // h e l l o: "ll" (11) before "he" (12), then "llo" (14); "hello" (19) is past the
      // encoding vocabulary, so he|llo stays.
      {"hello", {he, llo}},
      // " w" joins; "or" (17) and " world" (18) are past the encoding vocabulary.
      {" world", {sp_w, o, r, l, d}},
      {"hello world", {he, llo, sp_w, o, r, l, d}},
      // Two equal pairs: the left one joins first.
      {"aaa", {aa, a}},
      {"aaaa", {aa, aa}},
      // A chunk that is itself an entry is one lookup.
      {"he", {he}},
      {"\xC3\xA9", {c3, a9}},
      // The pattern splits "dead" off "hello"; "x" has no rank and contributes nothing.
      {"hello dead", {he, llo, sp, d, e, a, d}},
      {"x", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<int> expected;
    for (int rank : c.ranks) expected.push_back(rank + S);
    EXPECT_EQ(t.encode(c.text), expected) << c.text;
  }
}

TEST(TekkenTokenizer, DecodesTextIdentifiersOnly) {
  auto t = TekkenTokenizer::fromTekkenURL(kFixture);
  struct Case {
    std::vector<int> ids;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{he + S, llo + S, sp_world + S}, "hello world"},
      {{S}, "h"},                              // identifier nSpecial: the first entry
      {{hello + S}, "hello"},                  // not usable for encoding, still decodes
      {{0, 4, -1, 25, 21 + S, he + S}, "he"},  // special, below nSpecial, listed, past the end
      {{broken + S, he + S}, "he"},            // not base64: no bytes
      {{c3 + S, a9 + S}, "\xC3\xA9"},          // one character from two identifiers
      {{c3 + S, he + S},
       "\xEF\xBF\xBD"
       "he"},  // a lone part is U+FFFD
      {{a9 + S}, "\xEF\xBF\xBD"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (int id : c.ids) name += std::to_string(id) + " ";
    EXPECT_EQ(t.decode(c.ids), c.text) << name;
  }
  EXPECT_EQ(t.tokenBytes(h + S), (std::vector<std::uint8_t>{'h'}));
  EXPECT_EQ(t.tokenBytes(c3 + S), (std::vector<std::uint8_t>{0xC3}));
  EXPECT_TRUE(t.tokenBytes(25).empty());
  EXPECT_TRUE(t.tokenBytes(2).empty());
  EXPECT_TRUE(t.tokenBytes(21 + S).empty());
  EXPECT_TRUE(t.tokenBytes(-3).empty());
  // Round trip over what the fixture can spell.
  EXPECT_EQ(t.decode(t.encode("hello world aa \xC3\xA9")), "hello world aa \xC3\xA9");
}

TEST(TekkenTokenizer, PreSplitFollowsThePattern) {
  auto t = TekkenTokenizer::fromTekkenURL(kFixture);
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V chunks;
  };
  const Case cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'm can't", {"I", "'m", " can", "'t"}},
      {"don't", {"don", "'t"}},
      {"HTTPServer v2", {"HTTPServer", " v", "2"}},
      {"abc123", {"abc", "1", "2", "3"}},
      {"2026!", {"2", "0", "2", "6", "!"}},
      {"  hello", {" ", " hello"}},
      {"a\tb", {"a", "\tb"}},
      {"a\n\nb", {"a", "\n\n", "b"}},
      {"a \n b", {"a", " \n", " b"}},
      {"x!!  ", {"x", "!!", "  "}},
      {"end.\n", {"end", ".\n"}},
      {"path/to", {"path", "/to"}},
      {"\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC \xCF\x83\xCE\xBF\xCF\x85",
       {"\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC", " \xCF\x83\xCE\xBF\xCF\x85"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x80\x82",
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x80\x82"}},
      {"Cafe\xCC\x81 ok", {"Cafe\xCC\x81", " ok"}},  // combining mark stays with its letter
      {"\xD9\xA3 x", {"\xD9\xA3", " x"}},            // Arabic-Indic digit three is \p{N}
      {"\xFF"
       "ab",
       {"\xEF\xBF\xBD"
        "ab"}},  // invalid UTF-8 reads as U+FFFD, a symbol
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.chunks(c.text), c.chunks) << c.text;
}

TEST_F(TekkenFiles, DefaultsWithoutConfig) {
  // No config: 1000 special identifiers, every entry usable, the whole text one chunk.
  auto t =
      load(R"({"vocab": [{"token_bytes": "YQ=="}, {"token_bytes": "IA=="}, {"token_bytes": "YSA="},
                              {"token_bytes": "IGE="}]})");
  EXPECT_EQ(t.nSpecial(), 1000);
  EXPECT_EQ(t.chunks("a a"), (std::vector<std::string>{"a a"}));
  // "a a": "a " (rank 2) beats " a" (rank 3).
  EXPECT_EQ(t.encode("a a"), (std::vector<int>{1002, 1000}));
  EXPECT_EQ(t.decode(std::vector<int>{999, 1002, 1003, 1004}), "a  a");
}

TEST_F(TekkenFiles, WholeChunkLookupComesBeforeMerging) {
  // "abc" is an entry no merge reaches (no "ab" or "bc"): a chunk that spells it is one lookup.
  auto t =
      load(R"({"vocab": [{"token_bytes": "YQ=="}, {"token_bytes": "Yg=="}, {"token_bytes": "Yw=="},
                              {"token_bytes": "YWJj"}],
                   "config": {"default_num_special_tokens": 10, "pattern": "\\S+"}})");
  EXPECT_EQ(t.encode("abc cab"), (std::vector<int>{13, 12, 10, 11}));
}

TEST_F(TekkenFiles, NullsAreAbsentAndSizesAreClamped) {
  auto t = load(R"({"vocab": [{"token_bytes": "YQ=="}, {"token_bytes": "YWE="}],
                   "config": {"default_num_special_tokens": 3, "default_vocab_size": 2, "pattern": null},
                   "special_tokens": null})");
  EXPECT_EQ(t.nSpecial(), 3);
  // A total below the special count leaves nothing to encode with; decoding still works.
  EXPECT_EQ(t.encode("aa"), std::vector<int>{});
  EXPECT_EQ(t.decode(std::vector<int>{4}), "aa");

  auto numbersAsFloats = load(R"({"vocab": [{"token_bytes": "YQ=="}],
                                 "config": {"default_num_special_tokens": 2.0}})");
  EXPECT_EQ(numbersAsFloats.nSpecial(), 2);
}

TEST_F(TekkenFiles, PatternWithoutMatchesEncodesNothing) {
  auto t = load(R"({"vocab": [{"token_bytes": "YQ=="}], "config": {"pattern": "[0-9]+"}})");
  EXPECT_EQ(t.encode("aaa"), std::vector<int>{});
}

TEST_F(TekkenFiles, BadFilesFailConstruction) {
  const std::pair<const char*, const char*> shapeErrors[] = {
      {R"({})", "tekken.json: missing \"vocab\""},
      {R"({"vocab": null})", "tekken.json: \"vocab\" is not an array"},
      {R"([])", "tekken.json: the top level is not an object"},
      {R"({"vocab": [{}]})", "tekken.json: vocab[0] has no \"token_bytes\""},
      {R"({"vocab": [{"token_bytes": 5}]})", "tekken.json: vocab[0].token_bytes is not a string"},
      {R"({"vocab": [], "config": {"default_vocab_size": "10"}})",
       "tekken.json: config.default_vocab_size is not an integer"},
      {R"({"vocab": [], "config": {"default_num_special_tokens": 1.5}})",
       "tekken.json: config.default_num_special_tokens is not an integer"},
      {R"({"vocab": [], "config": {"pattern": 3}})", "tekken.json: config.pattern is not a string"},
      {R"({"vocab": [], "config": []})", "tekken.json: \"config\" is not an object"},
      {R"({"vocab": [], "special_tokens": [{"rank": "1"}]})",
       "tekken.json: special_tokens[0].rank is not an integer"},
      {R"({"vocab": [], "config": {"default_num_special_tokens": -1}})",
       "tekken.json: config.default_num_special_tokens is out of range"},
      {R"({"vocab": [], "config": {"default_num_special_tokens": 3000000000}})",
       "tekken.json: config.default_num_special_tokens is out of range"},
  };
  for (const auto& [json, message] : shapeErrors) {
    try {
      load(json);
      ADD_FAILURE() << json << ": no error";
    } catch (const TekkenFileError& e) {
      EXPECT_STREQ(e.what(), message) << json;
    }
  }
  EXPECT_THROW(load(R"({"vocab": [)"), nlohmann::json::parse_error);
  EXPECT_THROW(load(R"({"vocab": [], "config": {"pattern": "(unclosed"}})"), TekkenPatternError);
  EXPECT_THROW(TekkenTokenizer::fromTekkenURL(dir_ / "absent.json"), std::system_error);
}

TEST_F(TekkenFiles, ModelDirectoryNeedsTekkenJSON) {
  try {
    TekkenTokenizer::fromModelDirectory(dir_);
    ADD_FAILURE() << "no error";
  } catch (const TekkenTokenizerError& e) {
    EXPECT_EQ(std::string(e.what()), "tekken.json not found at " + dir_.string());
    EXPECT_EQ(e.domain(), "TekkenTokenizer");
    EXPECT_EQ(e.code(), 1);
  }
  fs::copy_file(kFixture, dir_ / "tekken.json");
  EXPECT_EQ(TekkenTokenizer::fromModelDirectory(dir_).nSpecial(), S);
}

}  // namespace
}  // namespace corvane
