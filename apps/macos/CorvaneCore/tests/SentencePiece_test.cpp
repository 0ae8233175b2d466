#include <gtest/gtest.h>

#include <cfloat>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"

namespace corvane {
namespace {

using Type = SentencePiecePieceType;

// Protocol-buffers writer for hand-made model files.
struct Pb {
  std::string bytes;

  Pb& varint(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      bytes.push_back(static_cast<char>(b | (v ? 0x80 : 0)));
    } while (v);
    return *this;
  }
  Pb& tag(std::uint64_t field, std::uint64_t wireType) { return varint(field << 3 | wireType); }
  Pb& field(std::uint64_t f, const std::string& value) {
    tag(f, 2).varint(value.size());
    bytes += value;
    return *this;
  }
  Pb& fixed32(std::uint64_t f, float value) {
    tag(f, 5);
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
    return *this;
  }
  Pb& raw(const std::string& b) {
    bytes += b;
    return *this;
  }
};

std::string pieceMessage(const std::string& text, float score, Type type) {
  return Pb().field(1, text).fixed32(2, score).tag(3, 0).varint(static_cast<int>(type)).bytes;
}

struct PieceSpec {
  std::string text;
  float score;
  Type type = Type::normal;
};

std::string modelBytes(const std::vector<PieceSpec>& pieces,
                       SentencePieceModelType type = SentencePieceModelType::unigram) {
  Pb pb;
  for (const auto& p : pieces) pb.field(1, pieceMessage(p.text, p.score, p.type));
  pb.field(2, Pb().tag(3, 0).varint(static_cast<int>(type)).bytes);
  return pb.bytes;
}

SentencePieceTokenizer load(const std::string& bytes) {
  return SentencePieceTokenizer::fromSentencePieceModelData(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SentencePieceTokenizer model(const std::vector<PieceSpec>& pieces,
                             SentencePieceModelType type = SentencePieceModelType::unigram) {
  return load(modelBytes(pieces, type));
}

// The 256 byte pieces "<0x00>".."<0xFF>", as SentencePiece's byte fallback adds them.
std::vector<PieceSpec> bytePieces() {
  std::vector<PieceSpec> out;
  char name[8];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    out.push_back({name, 0, Type::byte});
  }
  return out;
}

std::vector<int> ids(SentencePieceTokenizer& t, std::initializer_list<const char*> texts) {
  std::vector<int> out;
  for (const char* text : texts) out.push_back(t.tokenID(text).value());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Model file

TEST(SentencePieceModelFile, MalformedInputFailsWithItsMessage) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const std::string tenByteOverflow = std::string(10, '\xFF') + '\x01';
  const std::vector<Case> cases = {
      {"empty", "", "SentencePiece model did not contain any vocabulary pieces"},
      {"only settings", Pb().field(2, "").bytes,
       "SentencePiece model did not contain any vocabulary pieces"},
      {"ends inside a tag", "\x80", "Malformed SentencePiece protobuf varint"},
      {"varint over ten bytes", tenByteOverflow, "Malformed SentencePiece protobuf varint"},
      {"length past the end", Pb().tag(1, 2).varint(5).raw("ab").bytes,
       "Truncated SentencePiece protobuf field"},
      {"huge length", Pb().tag(1, 2).varint(~0ull).raw("ab").bytes,
       "Truncated SentencePiece protobuf field"},
      {"short fixed32 in piece",
       Pb().field(1, Pb().field(1, "a").tag(2, 5).raw("\x01\x02").bytes).bytes,
       "Truncated SentencePiece protobuf field"},
      {"short fixed64 skipped", Pb().tag(7, 1).raw("1234567").bytes,
       "Truncated SentencePiece protobuf field"},
      {"group start in skipped field", Pb().tag(9, 3).bytes,
       "Unsupported SentencePiece protobuf wire type: 3"},
      {"group end in skipped field", Pb().tag(9, 4).bytes,
       "Unsupported SentencePiece protobuf wire type: 4"},
      {"wire type 6 inside a piece", Pb().field(1, Pb().field(1, "a").tag(5, 6).bytes).bytes,
       "Unsupported SentencePiece protobuf wire type: 6"},
      {"wire type 7 in settings", Pb().field(2, Pb().tag(4, 7).bytes).bytes,
       "Unsupported SentencePiece protobuf wire type: 7"},
      // A later, broken field still ends construction.
      {"valid pieces then junk", modelBytes({{"a", -1}}) + "\x0A",
       "Malformed SentencePiece protobuf varint"},
  };
  for (const auto& c : cases) {
    try {
      load(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const SentencePieceModelError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

// Every cut of a real model file, and seeded byte corruptions of it, either load or fail with the
// model error: never a crash, an overread (the sanitizers watch) or another exception.
TEST(SentencePieceModelFile, TruncatedAndCorruptedFilesFailCleanly) {
  std::ifstream in(std::string(KESTRO_TEST_DATA_DIR) + "/sentencepiece/bpe.model", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 1000u);
  int loaded = 0, failed = 0;
  auto attempt = [&](const std::string& bytes) {
    try {
      auto t = load(bytes);
      t.encodeWithByteFallback("the quick fox");
      ++loaded;
    } catch (const SentencePieceModelError&) {
      ++failed;
    }
  };
  for (std::size_t cut = 0; cut < file.size(); ++cut) attempt(file.substr(0, cut));
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 300; ++round) {
    std::string bytes = file;
    for (int k = 0; k < 4; ++k) bytes[next() % bytes.size()] = static_cast<char>(next());
    attempt(bytes);
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(failed, 0);
}

TEST(SentencePieceModelFile, ReadsPiecesAndSkipsWhatItDoesNotKnow) {
  Pb pb;
  pb.field(1, pieceMessage("<unk>", 0, Type::unknown));
  pb.field(1, Pb().fixed32(2, -3).bytes);  // no text: dropped, later ids shift down
  pb.field(1, Pb().field(1, "a").fixed32(2, -1.5f).tag(3, 0).varint(0).bytes);  // type 0: normal
  pb.field(1, Pb().field(1, "b").tag(3, 0).varint(7).bytes);                    // type 7: normal
  pb.field(1, Pb().field(1, "c").tag(2, 1).raw("12345678").bytes);  // 64-bit score: skipped
  pb.field(1, Pb().field(1, "x").field(1, "d").fixed32(2, 1).fixed32(2, -2).bytes);  // later wins
  pb.field(1, Pb().field(1,
                         "\xFF"
                         "e")
                  .tag(3, 0)
                  .varint(6)
                  .bytes);           // invalid UTF-8 repaired
  pb.tag(3, 2).varint(2).raw("zz");  // normalizer settings: skipped
  pb.tag(15, 0).varint(300);
  pb.tag(16, 5).raw("abcd");
  pb.tag(17, 1).raw("abcdefgh");
  auto t = load(pb.bytes);

  std::vector<SentencePieceToken> expected = {
      {"<unk>", 0, Type::unknown},
      {"a", -1.5f, Type::normal},
      {"b", 0, Type::normal},
      {"c", 0, Type::normal},
      {"d", -2, Type::normal},
      {"\xEF\xBF\xBD"
       "e",
       0, Type::byte},
  };
  EXPECT_EQ(t.vocab(), expected);
  EXPECT_EQ(t.unknownTokenId(), 0);
  EXPECT_EQ(t.modelType(), SentencePieceModelType::unigram);
  EXPECT_FLOAT_EQ(t.unknownTokenScore(), -12);
}

TEST(SentencePieceModelFile, UnknownIdentifierChoice) {
  EXPECT_EQ(model({{"a", 0}, {"u1", 0, Type::unknown}, {"u2", 0, Type::unknown}}).unknownTokenId(),
            1);
  EXPECT_EQ(model({{"a", 0}, {"b", 0}, {"<unk>", 0}, {"<unk>", 0}}).unknownTokenId(), 2);
  EXPECT_EQ(model({{"a", 0}, {"b", 0}}).unknownTokenId(), 0);
}

TEST(SentencePieceModelFile, ModelTypeFromTrainerSettings) {
  auto settings = [](std::uint64_t type) {
    return Pb()
        .field(2, Pb().tag(1, 2).varint(0).tag(3, 0).varint(type).tag(3, 0).varint(1).bytes)
        .bytes;
  };
  std::string piece = Pb().field(1, pieceMessage("a", 0, Type::normal)).bytes;
  EXPECT_EQ(load(piece + settings(2)).modelType(), SentencePieceModelType::bpe);
  EXPECT_EQ(load(piece + settings(3)).modelType(), SentencePieceModelType::unigram);
  EXPECT_EQ(load(piece + settings(2) + settings(4)).modelType(), SentencePieceModelType::bpe);
  EXPECT_EQ(load(piece + settings(2) + settings(1)).modelType(), SentencePieceModelType::unigram);
  // Field 3 with another wire type is skipped, not read as the model type.
  EXPECT_EQ(
      load(piece + Pb().field(2, Pb().tag(3, 5).raw(std::string("\x02\0\0\0", 4)).bytes).bytes)
          .modelType(),
      SentencePieceModelType::unigram);
}

TEST(SentencePieceModelFile, DuplicateTextsMapToTheLaterIdentifier) {
  auto t = model({{"a", 0}, {"b", 0}, {"a", -1}});
  EXPECT_EQ(t.vocabularySize(), 3);
  EXPECT_EQ(t.tokenID("a"), 2);
  EXPECT_EQ(t.tokenID("b"), 1);
  EXPECT_EQ(t.tokenID("ab"), std::nullopt);
  EXPECT_EQ(t.token(0), "a");
  EXPECT_EQ(t.token(-1), std::nullopt);
  EXPECT_EQ(t.token(3), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Tokenizer JSON

TEST(SentencePieceJSON, ErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"([1, 2])", "Missing field: model"},
      {R"({})", "Missing field: model"},
      {R"({"model": []})", "Missing field: model"},
      {R"({"model": {"vocab": []}})", "Missing field: model.unk_id"},
      {R"({"model": {"unk_id": null, "vocab": []}})", "Missing field: model.unk_id"},
      {R"({"model": {"unk_id": "0", "vocab": []}})", "Missing field: model.unk_id"},
      {R"({"model": {"unk_id": 1e300, "vocab": []}})", "Missing field: model.unk_id"},
      {R"({"model": {"unk_id": 0.5, "vocab": []}})", "Missing field: model.unk_id"},
      {R"({"model": {"unk_id": 0}})", "Missing field: model.vocab"},
      {R"({"model": {"unk_id": 0, "vocab": [["a", 0], "b"]}})", "Missing field: model.vocab"},
      {R"({"model": {"unk_id": 0, "vocab": [["a", 0, 1]]}})",
       "Invalid JSON: model.vocab entry malformed"},
      {R"({"model": {"unk_id": 0, "vocab": [[0, "a"]]}})",
       "Invalid JSON: model.vocab entry malformed"},
      {R"({"model": {"unk_id": 0, "vocab": [["a"]]}})",
       "Invalid JSON: model.vocab entry malformed"},
  };
  for (const auto& c : cases) {
    try {
      SentencePieceTokenizer::fromTokenizerJSONData(c.json);
      ADD_FAILURE() << c.json << ": no error";
    } catch (const TokenizerError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.json;
    }
  }
  EXPECT_THROW(SentencePieceTokenizer::fromTokenizerJSONData("{\"model\":"),
               nlohmann::json::parse_error);
}

TEST(SentencePieceJSON, ReadsVocabularyAndType) {
  auto t = SentencePieceTokenizer::fromTokenizerJSONData(
      R"({"model": {"unk_id": 1, "type": "bpe", "vocab": [["▁a", -1.25], ["<unk>", 0], ["b", -3]]}})");
  EXPECT_EQ(t.modelType(), SentencePieceModelType::bpe);
  EXPECT_EQ(t.unknownTokenId(), 1);
  std::vector<SentencePieceToken> expected = {{"\xE2\x96\x81"
                                               "a",
                                               -1.25f, Type::normal},
                                              {"<unk>", 0, Type::normal},
                                              {"b", -3, Type::normal}};
  EXPECT_EQ(t.vocab(), expected);
  EXPECT_FLOAT_EQ(t.unknownTokenScore(), -13);

  for (const char* type : {R"("Unigram")", R"(7)", R"("BPE2")"}) {
    auto u = SentencePieceTokenizer::fromTokenizerJSONData(
        std::string(R"({"model": {"unk_id": 0, "vocab": [], "type": )") + type + "}}");
    EXPECT_EQ(u.modelType(), SentencePieceModelType::unigram) << type;
  }
  auto upper = SentencePieceTokenizer::fromTokenizerJSONData(
      R"({"model": {"unk_id": 0, "vocab": [], "type": "BpE"}})");
  EXPECT_EQ(upper.modelType(), SentencePieceModelType::bpe);

  auto empty =
      SentencePieceTokenizer::fromTokenizerJSONData(R"({"model": {"unk_id": 0, "vocab": []}})");
  EXPECT_EQ(empty.vocabularySize(), 0);
  EXPECT_EQ(empty.unknownTokenScore(), FLT_MAX);
  EXPECT_EQ(empty.modelType(), SentencePieceModelType::unigram);
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(SentencePieceUnigram, BestPathAndTies) {
  {
    auto t = model({{"<unk>", 0, Type::unknown},
                    {"\xE2\x96\x81"
                     "a",
                     -1},
                    {"\xE2\x96\x81", -2},
                    {"a", -2}});
    EXPECT_EQ(t.encodeWithByteFallback("a"), (std::vector<int>{1}));  // -1 beats -2 + -2
    // A chosen piece whose identifier is the unknown one is spelled out in bytes.
    auto noUnknown = model({{"\xE2\x96\x81"
                             "a",
                             -1},
                            {"\xE2\x96\x81", -2},
                            {"a", -2}});
    EXPECT_EQ(noUnknown.encodeWithByteFallback("a"), (std::vector<int>{0, 0, 0, 0}));
  }
  {
    // "▁ab": [▁, ab] and [▁a, b] both total -4; the path whose last piece starts earlier wins.
    auto t = model({{"<unk>", 0, Type::unknown},
                    {"\xE2\x96\x81"
                     "a",
                     -2},
                    {"b", -2},
                    {"\xE2\x96\x81", -2},
                    {"ab", -2}});
    EXPECT_EQ(t.encodeWithByteFallback("ab"), ids(t, {"\xE2\x96\x81", "ab"}));
  }
  {
    auto t = model({{"<unk>", 0, Type::unknown},
                    {"\xE2\x96\x81", -1},
                    {"hi", -1},
                    {"h", -3},
                    {"i", -3},
                    {"\xE2\x96\x81"
                     "there",
                     -2},
                    {"th", -4},
                    {"ere", -4}});
    EXPECT_EQ(t.encodeWithByteFallback("hi there"), ids(t, {"\xE2\x96\x81", "hi",
                                                            "\xE2\x96\x81"
                                                            "there"}));
  }
}

TEST(SentencePieceUnigram, TieInsideThePathKeepsTheEarlierStart) {
  auto t = model({{"<unk>", 0, Type::unknown},
                  {"\xE2\x96\x81"
                   "a",
                   -2},
                  {"b", -2},
                  {"\xE2\x96\x81", -2},
                  {"ab", -2},
                  {"c", -1}});
  EXPECT_EQ(t.encodeWithByteFallback("abc"), ids(t, {"\xE2\x96\x81", "ab", "c"}));
}

TEST(SentencePieceUnigram, UncoveredTextFallsBackToBytes) {
  auto pieces = bytePieces();
  pieces.insert(pieces.begin(), {"<unk>", 0, Type::unknown});
  pieces.push_back({"\xE2\x96\x81", -1});
  auto withBytes = model(pieces);
  // '€' is E2 82 AC; byte piece "<0xNN>" has identifier NN + 1 here.
  EXPECT_EQ(withBytes.encodeWithByteFallback("\xE2\x82\xAC"),
            (std::vector<int>{257, 0xE2 + 1, 0x82 + 1, 0xAC + 1}));
  EXPECT_EQ(withBytes.decode(withBytes.encodeWithByteFallback("\xE2\x82\xAC")), "\xE2\x82\xAC");

  auto withoutBytes = model({{"<unk>", 0, Type::unknown}, {"\xE2\x96\x81", -1}});
  EXPECT_EQ(withoutBytes.encodeWithByteFallback("\xE2\x82\xAC"), (std::vector<int>{1, 0, 0, 0}));
}

TEST(SentencePieceUnigram, EmptyTextEncodesTheWordMarker) {
  auto marker = model({{"<unk>", 0, Type::unknown}, {"\xE2\x96\x81", -1}});
  EXPECT_EQ(marker.encodeWithByteFallback(""), (std::vector<int>{1}));

  auto pieces = bytePieces();
  pieces.insert(pieces.begin(), {"<unk>", 0, Type::unknown});
  auto onlyBytes = model(pieces);
  EXPECT_EQ(onlyBytes.encodeWithByteFallback(""), (std::vector<int>{0xE2 + 1, 0x96 + 1, 0x81 + 1}));
}

TEST(SentencePieceUnigram, NormalisationOnlyTouchesSpaces) {
  // Tabs and line breaks pass through as text of their own; no Unicode normalisation.
  auto t = model({{"<unk>", 0, Type::unknown},
                  {"\xE2\x96\x81", -1},
                  {"a", -1},
                  {"\t", -1},
                  {"\n", -1},
                  {"e\xCC\x81", -1}});
  EXPECT_EQ(t.encodeWithByteFallback("a\ta\n"), ids(t, {"\xE2\x96\x81", "a", "\t", "a", "\n"}));
  EXPECT_EQ(t.encodeWithByteFallback("a  a"),
            ids(t, {"\xE2\x96\x81", "a", "\xE2\x96\x81", "\xE2\x96\x81", "a"}));
  // Precomposed é is not the decomposed piece.
  EXPECT_EQ(t.encodeWithByteFallback("e\xCC\x81"), ids(t, {"\xE2\x96\x81", "e\xCC\x81"}));
  EXPECT_EQ(t.encodeWithByteFallback("\xC3\xA9"), (std::vector<int>{1, 0, 0}));
}

TEST(SentencePieceBPE, MergesByScoreLeftmostFirst) {
  auto bpe = SentencePieceModelType::bpe;
  {
    // "▁abab": ab and ab score the same; the left one merges first, then "▁ab" beats "abab".
    auto t = model({{"<unk>", 0, Type::unknown},
                    {"\xE2\x96\x81", 0},
                    {"a", 0},
                    {"b", 0},
                    {"ab", -1},
                    {"\xE2\x96\x81"
                     "ab",
                     -2},
                    {"abab", -3}},
                   bpe);
    EXPECT_EQ(t.encodeWithByteFallback("abab"), ids(t, {"\xE2\x96\x81"
                                                        "ab",
                                                        "ab"}));
  }
  {
    // "▁bcd": "cd" has the higher score, so "bc" never forms.
    auto t = model({{"<unk>", 0, Type::unknown},
                    {"\xE2\x96\x81", 0},
                    {"b", 0},
                    {"c", 0},
                    {"d", 0},
                    {"bc", -2},
                    {"cd", -1}},
                   bpe);
    EXPECT_EQ(t.encodeWithByteFallback("bcd"), ids(t, {"\xE2\x96\x81", "b", "cd"}));
  }
  {
    // Control and byte pieces are never merge results, but a final symbol may still be one.
    auto t = model({{"<unk>", 0, Type::unknown},
                    {"\xE2\x96\x81", 0},
                    {"<", 0},
                    {"s", 0},
                    {">", 0},
                    {"<s", 5, Type::control},
                    {"<s>", 5, Type::control},
                    {"s>", -1, Type::byte},
                    {"\xE2\x96\x81<", -1}},
                   bpe);
    EXPECT_EQ(t.encodeWithByteFallback("<s>"), ids(t, {"\xE2\x96\x81<", "s", ">"}));
  }
}

TEST(SentencePieceBPE, EqualPairsMergeLeftFirst) {
  auto t = model({{"<unk>", 0, Type::unknown}, {"\xE2\x96\x81", 0}, {"a", 0}, {"aa", -1}},
                 SentencePieceModelType::bpe);
  EXPECT_EQ(t.encodeWithByteFallback("aaa"), ids(t, {"\xE2\x96\x81", "aa", "a"}));
}

TEST(SentencePieceBPE, UserDefinedPiecesAreWholeSymbols) {
  auto t = model({{"<unk>", 0, Type::unknown},
                  {"\xE2\x96\x81", 0},
                  {"a", 0},
                  {"b", 0},
                  {"[x]", 0, Type::userDefined},
                  {"[x]]", 0, Type::userDefined},
                  {"\xE2\x96\x81"
                   "a",
                   -1},
                  {"[x]b", -1}},
                 SentencePieceModelType::bpe);
  // The longest user-defined piece wins at a position; it then merges like any symbol.
  EXPECT_EQ(t.encodeWithByteFallback("a[x]]"), ids(t, {"\xE2\x96\x81"
                                                       "a",
                                                       "[x]]"}));
  EXPECT_EQ(t.encodeWithByteFallback("a[x]b"), ids(t, {"\xE2\x96\x81"
                                                       "a",
                                                       "[x]b"}));
  // Characters no piece has become bytes (no byte pieces here: the unknown id once per byte).
  EXPECT_EQ(t.encodeWithByteFallback("a\xC3\xA9"), (std::vector<int>{6, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST(SentencePieceDecode, PiecesBackToText) {
  auto pieces = bytePieces();  // ids 0..255
  std::vector<PieceSpec> extra = {
      {"<unk>", 0, Type::unknown},  // 256
      {"<s>", 0, Type::control},    // 257
      {"\xE2\x96\x81Hello", -1},    // 258
      {"\xE2\x96\x81world", -1},    // 259
      {"\xE2\x96\x81", -1},         // 260
      {"old", 0, Type::unused},     // 261
      {"<0xZZ>", 0},                // 262: byte form, no byte: contributes nothing
      {"<0x+A>", 0},                // 263: reads as byte 0x0A
      {"<0x\xC3\xA9\xC3\xA9>", 0},  // 264: six characters, no byte: nothing
      {"<0x\xC3\xA9>", 0},          // 265: five characters: text
      {"x", 0, Type::userDefined},  // 266
      {"\t", 0},                    // 267
  };
  pieces.insert(pieces.end(), extra.begin(), extra.end());
  auto t = model(pieces);
  struct Case {
    std::vector<int> ids;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{258, 259}, "Hello world"},
      {{258, 259, 260}, "Hello world"},
      {{260, 0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
      {{0xE2, 258}, "Hello"},  // a broken byte run is dropped, the text piece still counts
      {{258, 0xE2, 0x82}, "Hello"},
      {{257, 258, 261, -1, 268, 100000}, "Hello"},
      {{256}, "<unk>"},
      {{258, 262, 259}, "Hello world"},
      {{266, 263, 266}, "x\nx"},
      {{266, 264, 265}, "x<0x\xC3\xA9>"},
      {{267, 266, 260, 267}, "x"},
      {{0xE2, 262, 0x82, 0xAC}, "\xE2\x82\xAC"},  // a piece that contributes nothing keeps the run
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream name;
    for (int id : c.ids) name << id << ' ';
    EXPECT_EQ(t.decode(c.ids), c.text) << name.str();
  }
}

// ---------------------------------------------------------------------------------------------
// Agreement with Debian's spm_encode on models trained by tests/data/sentencepiece/make_models.sh

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<int> parseIds(const std::string& line) {
  std::istringstream in(line);
  std::vector<int> out;
  for (int id; in >> id;) out.push_back(id);
  return out;
}

// spm_encode gives one unknown identifier for a run of uncovered characters, we give one per
// byte; everything else must be identical.
std::vector<int> collapseUnknownRuns(const std::vector<int>& ids, int unknownId) {
  std::vector<int> out;
  for (int id : ids)
    if (!(id == unknownId && !out.empty() && out.back() == unknownId)) out.push_back(id);
  return out;
}

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

TEST(SentencePieceReference, AgreesWithSpmEncode) {
  const std::string dir = std::string(KESTRO_TEST_DATA_DIR) + "/sentencepiece/";
  const auto texts = readLines(dir + "texts.txt");
  ASSERT_GE(texts.size(), 15u);
  for (const std::string name : {"unigram", "unigram_bytes", "bpe", "bpe_bytes"}) {
    auto t = SentencePieceTokenizer::fromSentencePieceModelURL(dir + name + ".model");
    const bool byteFallback = name.ends_with("_bytes");
    EXPECT_EQ(t.modelType(), name.starts_with("bpe") ? SentencePieceModelType::bpe
                                                     : SentencePieceModelType::unigram);
    const auto expected = readLines(dir + name + ".expected");
    ASSERT_EQ(expected.size(), texts.size()) << name;
    int withUnknown = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<int> ours = t.encodeWithByteFallback(texts[i]);
      std::vector<int> reference = parseIds(expected[i]);
      const bool hasUnknown =
          std::find(reference.begin(), reference.end(), t.unknownTokenId()) != reference.end();
      if (byteFallback) {
        EXPECT_FALSE(hasUnknown) << name << ": " << texts[i];
        EXPECT_EQ(ours, reference) << name << ": " << texts[i];
      } else if (hasUnknown) {
        ++withUnknown;
        EXPECT_EQ(collapseUnknownRuns(ours, t.unknownTokenId()), reference)
            << name << ": " << texts[i];
      } else {
        EXPECT_EQ(ours, reference) << name << ": " << texts[i];
      }
      if (byteFallback || !hasUnknown) {
        EXPECT_EQ(t.decode(ours), trimmed(texts[i])) << name;
      }
    }
    if (!byteFallback) {
      EXPECT_GT(withUnknown, 0) << name << ": texts should reach uncovered characters";
    }
  }
}

}  // namespace
}  // namespace corvane
