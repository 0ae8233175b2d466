#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/FishSpeech/FishSpeechConversation.h"
#include "CorvaneTTS/tests/FishSpeechTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using testing::fishReference;
using testing::fishScratchCopy;
using testing::fishScratchRoot;
using testing::readFile;

// A tokenizer of hand-chosen ids for whole strings; semantic ids start at 300.
class FishHandTokenizer : public FishSpeechTokenizing {
 public:
  int vocabSize() const override { return 4400; }
  int semanticBeginID() const override { return 300; }
  int semanticEndID() const override { return 4395; }
  int eosTokenID() const override { return 4396; }
  int padTokenID() const override { return 4397; }
  std::vector<int> encode(const std::string& text) const override {
    static const std::map<std::string, std::vector<int>> ids{
        {"<|im_start|>user\n", {1, 2}},
        {"Hi", {3}},
        {"<|im_end|>\n", {4, 5}},
        {"<|im_start|>assistant\n<|voice|>", {6, 7, 8}},
        {"<|im_start|>system\n", {9, 2}}};
    const auto it = ids.find(text);
    if (it == ids.end()) throw std::runtime_error("unexpected text: " + text);
    return it->second;
  }
  std::optional<int> tokenToId(const std::string&) const override { return std::nullopt; }
  std::string decode(const std::vector<int>&) const override { return ""; }
};

std::vector<int> fishRow(const Array& grid, int row) {
  const Array r = tensor::contiguous(tensor::astype(
      tensor::reshape(tensor::slice(grid, {row, 0}, {row + 1, grid.shape(1)}), {-1}),
      tensor::int32));
  return std::vector<int>(r.data<int>(), r.data<int>() + r.size());
}

std::string fishErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

TEST(FishSpeechConversation, RolesAndModalities) {
  EXPECT_EQ(rawValue(FishSpeechRole::system), "system");
  EXPECT_EQ(rawValue(FishSpeechRole::assistant), "assistant");
  EXPECT_EQ(rawValue(FishSpeechModality::interleave), "interleave");
  EXPECT_EQ(fishModalityToken(FishSpeechModality::text), "<|text|>");
  EXPECT_EQ(fishModalityToken(FishSpeechModality::voice), "<|voice|>");
  EXPECT_EQ(fishModalityToken(FishSpeechModality::interleave), "<|interleave|>");
}

TEST(FishSpeechConversation, EncodesTextMessagesAndTheOpenVoiceTurn) {
  const FishHandTokenizer tok;
  const Array user = encodeConversation(
      tok, 10, {{FishSpeechRole::user, {FishSpeechTextPart{"Hi"}}, true, true, {}}});
  ASSERT_EQ(user.shape(), (tensor::Shape{11, 5}));
  EXPECT_EQ(user.dtype(), tensor::int32);
  EXPECT_EQ(fishRow(user, 0), (std::vector<int>{1, 2, 3, 4, 5}));
  for (int r = 1; r <= 10; ++r) EXPECT_EQ(fishRow(user, r), std::vector<int>(5, 0)) << r;

  const Array open = encodeConversation(
      tok, 10, {{FishSpeechRole::assistant, {}, true, false, FishSpeechModality::voice}});
  EXPECT_EQ(fishRow(open, 0), (std::vector<int>{6, 7, 8}));

  const Array none = encodeConversation(tok, 10, {});
  EXPECT_EQ(none.shape(), (tensor::Shape{11, 0}));
  EXPECT_EQ(none.dtype(), tensor::int32);
}

TEST(FishSpeechConversation, CodePartsFillTheSemanticRowAndTheCodeRows) {
  const FishHandTokenizer tok;
  std::vector<int> codes(30);
  for (int j = 0; j < 10; ++j)
    for (int f = 0; f < 3; ++f) codes[j * 3 + f] = 100 * j + f + 7;
  const Array grid = encodeConversation(
      tok, 10,
      {{FishSpeechRole::user, {FishSpeechTextPart{"Hi"}}, true, true, {}},
       {FishSpeechRole::assistant, {FishSpeechVQPart{Array(codes, {10, 3})}}, false, false, {}}});
  ASSERT_EQ(grid.shape(), (tensor::Shape{11, 8}));
  EXPECT_EQ(fishRow(grid, 0), (std::vector<int>{1, 2, 3, 4, 5, 307, 308, 309}));
  for (int j = 0; j < 10; ++j)
    EXPECT_EQ(fishRow(grid, j + 1),
              (std::vector<int>{0, 0, 0, 0, 0, 100 * j + 7, 100 * j + 8, 100 * j + 9}))
        << j;

  // Rows past K are ignored and missing rows stay zero.
  std::vector<int> twelve(12 * 2);
  for (int i = 0; i < 24; ++i) twelve[i] = i;
  const Array wide = encodeConversation(
      tok, 3, {{FishSpeechRole::assistant, {FishSpeechVQPart{Array(twelve, {12, 2})}}, false, false, {}}});
  ASSERT_EQ(wide.shape(), (tensor::Shape{4, 2}));
  EXPECT_EQ(fishRow(wide, 0), (std::vector<int>{300, 301}));
  EXPECT_EQ(fishRow(wide, 3), (std::vector<int>{4, 5}));
  const Array narrow = encodeConversation(
      tok, 4, {{FishSpeechRole::assistant, {FishSpeechVQPart{Array({5, 6, 7, 8}, {2, 2})}}, false, false, {}}});
  EXPECT_EQ(fishRow(narrow, 2), (std::vector<int>{7, 8}));
  EXPECT_EQ(fishRow(narrow, 3), (std::vector<int>{0, 0}));
  EXPECT_EQ(fishRow(narrow, 4), (std::vector<int>{0, 0}));
  const Array empty = encodeConversation(
      tok, 4, {{FishSpeechRole::assistant, {FishSpeechVQPart{tensor::zeros({0, 0}, tensor::int32)}}, false, false, {}}});
  EXPECT_EQ(empty.shape(), (tensor::Shape{5, 0}));
}

TEST(FishSpeechConversation, ReferenceSystemMessage) {
  const auto plain = makeReferenceSystemMessage({}, {});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].role, FishSpeechRole::system);
  EXPECT_TRUE(plain[0].addIMStart && plain[0].addIMEnd);
  EXPECT_FALSE(plain[0].modality);
  ASSERT_EQ(plain[0].parts.size(), 1u);
  EXPECT_EQ(std::get<FishSpeechTextPart>(plain[0].parts[0]).text,
            "convert the provided text to speech");
  // Texts without codes are the plain message too.
  EXPECT_EQ(makeReferenceSystemMessage({"hello"}, {})[0].parts.size(), 1u);

  const auto m = makeReferenceSystemMessage(
      {"hello", "<|speaker:5|>hi"},
      {tensor::ones({10, 2}, tensor::int32), tensor::zeros({10, 1}, tensor::int32)});
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].parts.size(), 4u);
  EXPECT_EQ(std::get<FishSpeechTextPart>(m[0].parts[0]).text,
            "convert the provided text to speech reference to the following:\n\nText:\n");
  EXPECT_EQ(std::get<FishSpeechTextPart>(m[0].parts[1]).text,
            "<|speaker:0|>hello\n<|speaker:5|>hi");
  EXPECT_EQ(std::get<FishSpeechTextPart>(m[0].parts[2]).text, "\n\nSpeech:\n");
  const Array codes = std::get<FishSpeechVQPart>(m[0].parts[3]).codes;
  EXPECT_EQ(codes.shape(), (tensor::Shape{10, 3}));
  EXPECT_EQ(codes.dtype(), tensor::int32);
  EXPECT_EQ(fishRow(codes, 4), (std::vector<int>{1, 1, 0}));
}

TEST(FishSpeechConversation, SplittingText) {
  EXPECT_EQ(splitFishText("Hello world", 300), (std::vector<std::string>{"Hello world"}));
  EXPECT_EQ(splitFishText("  \n ", 300), (std::vector<std::string>{}));

  std::string paragraph;
  std::vector<std::string> words;
  for (int i = 0; paragraph.size() < 700; ++i) {
    words.push_back("word" + std::to_string(i % 37) + (i % 3 ? "" : "s"));
    paragraph += (i ? " " : "") + words.back();
  }
  const auto chunks = splitFishText(paragraph, 300);
  ASSERT_GE(chunks.size(), 3u);
  std::string rejoined;
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), 300u);
    rejoined += (rejoined.empty() ? "" : " ") + c;
  }
  EXPECT_EQ(rejoined, paragraph);  // every cut falls between words

  EXPECT_EQ(splitFishText("intro <|speaker:0|>Hi there <|speaker:1|>Bye", 300),
            (std::vector<std::string>{"<|speaker:0|>Hi there\n<|speaker:1|>Bye"}));
  EXPECT_EQ(splitBySpeakerTags("x <|speaker:1|>  <|speaker:2|> yo "),
            (std::vector<std::string>{"<|speaker:1|>", "<|speaker:2|> yo"}));
  EXPECT_EQ(splitFishText("x <|speaker:1|>  <|speaker:2|> yo ", 300),
            (std::vector<std::string>{"<|speaker:2|> yo"}));
}

TEST(FishSpeechConversation, ByteChunking) {
  using V = std::vector<std::string>;
  EXPECT_EQ(chunkTextByUTF8Bytes("", 4), V{});
  EXPECT_EQ(chunkTextByUTF8Bytes("abc", 0), (V{"a", "b", "c"}));
  EXPECT_EQ(chunkTextByUTF8Bytes("abc", -3), (V{"a", "b", "c"}));
  EXPECT_EQ(splitFishText("abc", 0), (V{"a", "b", "c"}));
  // Cut after the last white space ...
  EXPECT_EQ(chunkTextByUTF8Bytes("aaa bbb", 5), (V{"aaa ", "bbb"}));
  EXPECT_EQ(chunkTextByUTF8Bytes("aa\nbb cc", 6), (V{"aa\nbb ", "cc"}));
  // ... unless everything before it is blank: then right before the character.
  EXPECT_EQ(chunkTextByUTF8Bytes("   abcdef", 4), (V{"   a", "bcde", "f"}));
  // Two-byte characters are never cut.
  EXPECT_EQ(chunkTextByUTF8Bytes("\xC3\xA9\xC3\xA9\xC3\xA9", 3), (V{"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"}));
  // An oversized character (e + combining acute, 3 bytes) splits into its scalars.
  EXPECT_EQ(chunkTextByUTF8Bytes("ab e\xCC\x81", 2), (V{"ab", " ", "e", "\xCC\x81"}));
  // A scalar wider than the limit stands alone.
  EXPECT_EQ(chunkTextByUTF8Bytes("\xE2\x82\xAC", 1), (V{"\xE2\x82\xAC"}));
}

TEST(FishSpeechConversation, SpeakerSegmentsAndGroups) {
  using V = std::vector<std::string>;
  EXPECT_EQ(chunkSpeakerSegment("<|speaker:12|>", 300), V{});
  EXPECT_EQ(chunkSpeakerSegment("<|speaker:0|>abcd", 15), (V{"<|speaker:0|>ab", "<|speaker:0|>cd"}));
  // A body limit under 2 becomes 1.
  EXPECT_EQ(chunkSpeakerSegment("<|speaker:0|>ab", 14), (V{"<|speaker:0|>a", "<|speaker:0|>b"}));
  EXPECT_EQ(chunkSpeakerSegment("<|speaker:0|>ab", 3), (V{"<|speaker:0|>a", "<|speaker:0|>b"}));
  // Without a complete tag the segment is cut with the limit unchanged.
  EXPECT_EQ(chunkSpeakerSegment("<|speaker:0 abcd", 8), (V{"<|speake", "r:0 abcd"}));

  EXPECT_EQ(groupTextChunks({"aa", "bb", "cc"}, 5, 5), (V{"aa\nbb", "cc"}));
  EXPECT_EQ(groupTextChunks(V(7, "a"), 5, 300), (V{"a\na\na\na\na", "a\na"}));
  EXPECT_EQ(groupTextChunks({"toolong", "b"}, 5, 3), (V{"toolong", "b"}));
  EXPECT_EQ(groupTextChunks({}, 5, 300), V{});
}

TEST(FishSpeechTokenizer, LoadsBothFolderKindsAndKnowsTheSemanticRange) {
  for (const std::string variant : {"fish", "fish_split"}) {
    SCOPED_TRACE(variant);
    const fs::path d = fishScratchCopy(variant, "range-" + variant);
    const auto tok = FishSpeechTokenizer::load(d, std::nullopt);
    EXPECT_EQ(tok->semanticBeginID(), 300);
    EXPECT_EQ(tok->semanticEndID(), 4395);
    EXPECT_EQ(tok->vocabSize(), 4396);
    EXPECT_EQ(FishSpeechTokenizer::load(d, 4400)->vocabSize(), 4400);
    EXPECT_EQ(tok->eosTokenID(), 4396);
    EXPECT_EQ(tok->padTokenID(), 4397);
    EXPECT_EQ(tok->tokenToId("<|semantic:17|>"), 317);

    // The plain system message, the user text and the open voice turn, as the reference encodes.
    auto messages = makeReferenceSystemMessage({}, {});
    const json facts = json::parse(readFile(d / "expected.json"));
    messages.push_back({FishSpeechRole::user, {FishSpeechTextPart{facts["text"].get<std::string>()}},
                        true, true, {}});
    messages.push_back({FishSpeechRole::assistant, {}, true, false, FishSpeechModality::voice});
    const Array grid = encodeConversation(*tok, 10, messages);
    EXPECT_EQ(fishRow(grid, 0), facts["prompt_ids"].get<std::vector<int>>());
    EXPECT_EQ(fishRow(grid, 10), std::vector<int>(grid.shape(1), 0));
  }
}

TEST(FishSpeechTokenizer, PadFallsBackToTheUnknownTokenThenZero) {
  const fs::path d = fishScratchCopy("fish", "no-pad");
  json t = json::parse(readFile(d / "tokenizer.json"));
  for (auto& token : t["added_tokens"])
    if (token["content"] == "<|pad|>") token["content"] = "<|nopad|>";
  std::ofstream(d / "tokenizer.json") << t.dump();
  EXPECT_EQ(FishSpeechTokenizer::load(d, std::nullopt)->padTokenID(), 0);
  t["model"]["unk_token"] = "a";
  std::ofstream(d / "tokenizer.json") << t.dump();
  EXPECT_EQ(FishSpeechTokenizer::load(d, std::nullopt)->padTokenID(), 97);
}

TEST(FishSpeechTokenizer, WritesTokenizerJSONFromVocabularyAndMerges) {
  const fs::path d = fishScratchCopy("fish_split", "synth");
  ASSERT_FALSE(fs::exists(d / "tokenizer.json"));
  prepareFishTokenizerFiles(d);
  ASSERT_TRUE(fs::exists(d / "tokenizer.json"));
  const std::string text = readFile(d / "tokenizer.json");
  EXPECT_EQ(text.rfind("{\n  \"version\": \"1.0\",\n  \"truncation\": null,\n  \"padding\": null,\n", 0), 0u);
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys, modelKeys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  for (const auto& [k, v] : doc["model"].items()) modelKeys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "truncation", "padding", "added_tokens",
                                            "normalizer", "pre_tokenizer", "post_processor",
                                            "decoder", "model"}));
  EXPECT_EQ(modelKeys, (std::vector<std::string>{"type", "dropout", "unk_token",
                                                 "continuing_subword_prefix", "end_of_word_suffix",
                                                 "fuse_unk", "byte_fallback", "vocab", "merges"}));
  EXPECT_EQ(doc["normalizer"], (json{{"type", "NFC"}}));
  EXPECT_EQ(doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"],
            "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
            "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
  EXPECT_EQ(doc["pre_tokenizer"]["pretokenizers"][1]["use_regex"], false);
  EXPECT_EQ(json::parse(doc["model"]["vocab"].dump()), json::parse(readFile(d / "vocab.json")));
  // Merges keep their file order without the version line; added tokens sorted by id.
  std::ifstream merges(d / "merges.txt");
  std::string first, second;
  std::getline(merges, first);
  std::getline(merges, second);
  EXPECT_EQ(first.rfind("#", 0), 0u);
  EXPECT_EQ(doc["model"]["merges"][0], second);
  ASSERT_EQ(doc["added_tokens"].size(), 8u + 4096u);
  EXPECT_EQ(doc["added_tokens"][0]["id"], 296);
  EXPECT_EQ(doc["added_tokens"][0]["content"], "<|im_start|>");
  EXPECT_EQ(doc["added_tokens"][0]["special"], true);
  EXPECT_EQ(doc["added_tokens"][4]["id"], 300);
  int largest = -1;
  for (const auto& [k, v] : doc["model"]["vocab"].items()) largest = std::max(largest, v.get<int>());
  EXPECT_EQ(fishVocabularySizeHint(d), largest + 1);
  // An existing file is never rewritten.
  const auto stamp = fs::last_write_time(d / "tokenizer.json");
  synthesizeFishTokenizerJSON(d);
  EXPECT_EQ(fs::last_write_time(d / "tokenizer.json"), stamp);
}

TEST(FishSpeechTokenizer, AFolderWithTokenizerJSONOnlyGainsItsConfig) {
  const fs::path d = fishScratchCopy("fish", "config-only");
  fs::remove(d / "tokenizer_config.json");
  const std::string before = readFile(d / "tokenizer.json");
  prepareFishTokenizerFiles(d);
  EXPECT_EQ(readFile(d / "tokenizer.json"), before);
  EXPECT_EQ(readFile(d / "tokenizer_config.json"),
            "{\n  \"eos_token\": \"<|endoftext|>\",\n  \"pad_token\": \"<|pad|>\",\n"
            "  \"tokenizer_class\": \"Qwen3Tokenizer\"\n}");
  // No vocabulary files: nothing to write.
  const fs::path bare = fishScratchRoot() / "bare";
  fs::create_directories(bare);
  synthesizeFishTokenizerJSON(bare);
  EXPECT_FALSE(fs::exists(bare / "tokenizer.json"));
  EXPECT_EQ(fishVocabularySizeHint(bare), std::nullopt);
}

TEST(FishSpeechTokenizer, DamagedFilesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string vocab;
    std::string message;
  } cases[] = {
      {"not UTF-8", "{\"a\": \"\xff\"}", "Fish tokenizer vocab.json is not UTF-8 JSON"},
      {"not JSON", "{", "Fish tokenizer vocab.json is not UTF-8 JSON"},
      {"an array", "[1, 2]", "Fish tokenizer vocab.json is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = fishScratchCopy("fish_split", std::string("bad-") + c.name);
    std::ofstream(d / "vocab.json", std::ios::binary) << c.vocab;
    const std::string message = fishErrorOf([&] { synthesizeFishTokenizerJSON(d); });
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_FALSE(fs::exists(d / "tokenizer.json"));
  }

  // Ids beyond Int32 cannot sit in the grid.
  const fs::path wide = fishScratchCopy("fish_split", "wide-id");
  json config = json::parse(readFile(wide / "tokenizer_config.json"));
  config["added_tokens_decoder"]["2147483648"] = {{"content", "<|far|>"}, {"special", true}};
  std::ofstream(wide / "tokenizer_config.json") << config.dump();
  EXPECT_EQ(fishErrorOf([&] { synthesizeFishTokenizerJSON(wide); }),
            "Fish tokenizer id beyond Int32: 2147483648");
  EXPECT_FALSE(fs::exists(wide / "tokenizer.json"));
  const fs::path far = fishScratchCopy("fish", "far-vocab");
  json doc = json::parse(readFile(far / "tokenizer.json"));
  doc["model"]["vocab"]["zz"] = 4294967296LL;
  std::ofstream(far / "tokenizer.json") << doc.dump();
  EXPECT_EQ(fishErrorOf([&] { fishVocabularySizeHint(far); }), "Fish tokenizer id beyond Int32: zz");

  // Every semantic token must be present.
  const fs::path missing = fishScratchCopy("fish", "missing-semantic");
  json t = json::parse(readFile(missing / "tokenizer.json"));
  auto& added = t["added_tokens"];
  for (auto it = added.begin(); it != added.end(); ++it)
    if ((*it)["content"] == "<|semantic:4095|>") {
      added.erase(it);
      break;
    }
  std::ofstream(missing / "tokenizer.json") << t.dump();
  EXPECT_EQ(fishErrorOf([&] { FishSpeechTokenizer::load(missing, std::nullopt); }),
            "Fish tokenizer is missing semantic tokens; expected 4096 semantic IDs.");
}

}  // namespace
}  // namespace corvane
