#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/tests/Qwen3TestSupport.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using Kind = AudioGenerationError::Kind;

OuteTTSSpeaker exampleSpeaker() {
  return OuteTTSSpeaker{
      "Hello there",
      {{"Hello", 0.40, {1, 2}, {3, 4}, {45, 12, 30}}, {"there", 0.35, {5}, {6}, {40, 15, 28}}},
      std::nullopt};
}

TEST(OuteTTSSpeaker, ValidatesEachRule) {
  const std::string transcript = "OuteTTS speaker needs a transcript and aligned words";
  const std::string word = "Invalid OuteTTS speaker word or codec frame";
  struct Case {
    const char* name;
    std::function<void(OuteTTSSpeaker&)> edit;
    std::string message;
  } cases[] = {
      {"valid", [](OuteTTSSpeaker&) {}, ""},
      {"zero duration passes", [](OuteTTSSpeaker& s) { s.words[0].duration = 0; }, ""},
      {"blank transcript", [](OuteTTSSpeaker& s) { s.text = " \n\t "; }, transcript},
      {"no words", [](OuteTTSSpeaker& s) { s.words.clear(); }, transcript},
      {"five c1, four c2",
       [](OuteTTSSpeaker& s) {
         s.words[0].c1 = {1, 2, 3, 4, 5}, s.words[0].c2 = {1, 2, 3, 4};
       },
       word},
      {"code 1024", [](OuteTTSSpeaker& s) { s.words[1].c2 = {1024}; }, word},
      {"code -1", [](OuteTTSSpeaker& s) { s.words[1].c1 = {-1}; }, word},
      {"feature 101", [](OuteTTSSpeaker& s) { s.words[0].features.pitch = 101; }, word},
      {"feature -1", [](OuteTTSSpeaker& s) { s.words[0].features.energy = -1; }, word},
      {"negative duration", [](OuteTTSSpeaker& s) { s.words[0].duration = -0.1; }, word},
      {"NaN duration", [](OuteTTSSpeaker& s) { s.words[0].duration = std::nan(""); }, word},
      {"infinite duration", [](OuteTTSSpeaker& s) { s.words[0].duration = INFINITY; }, word},
      {"empty word", [](OuteTTSSpeaker& s) { s.words[1].word = ""; }, word},
      {"no codes", [](OuteTTSSpeaker& s) { s.words[1].c1.clear(), s.words[1].c2.clear(); }, word},
  };
  for (const auto& c : cases) {
    auto s = exampleSpeaker();
    c.edit(s);
    const auto [kind, message] = c.message.empty()
                                     ? std::make_pair(Kind::invalidInput, std::string())
                                     : generationError([&] { s.validate(); });
    if (c.message.empty()) {
      EXPECT_NO_THROW(s.validate()) << c.name;
    } else {
      EXPECT_EQ(kind, Kind::invalidInput) << c.name;
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
}

TEST(OuteTTSSpeaker, LoadsAndSavesCompactlyAndAtomically) {
  const fs::path dir = copiedFolder(qwen3Fixtures() / "outetts", "speaker-files");
  // Without "global_features" (or with null) a file loads, and saving writes no such key.
  auto loaded = OuteTTSSpeaker::load(dir / "default_speaker.json");
  EXPECT_EQ(loaded, exampleSpeaker());
  auto json = nlohmann::json::parse(readFile(dir / "default_speaker.json"));
  json["global_features"] = nullptr;
  json["extra"] = 1;
  writeFile(dir / "null.json", json.dump());
  EXPECT_EQ(OuteTTSSpeaker::load(dir / "null.json"), exampleSpeaker());
  loaded.save(dir / "saved.json");
  const std::string saved = readFile(dir / "saved.json");
  EXPECT_EQ(saved.find("global_features"), std::string::npos);
  EXPECT_EQ(saved.find('\n'), std::string::npos);
  EXPECT_EQ(
      saved.rfind("{\"text\":\"Hello there\",\"words\":[{\"word\":\"Hello\",\"duration\":0.4,", 0),
      0u)
      << saved;
  auto withGlobal = exampleSpeaker();
  withGlobal.globalFeatures = OuteTTSFeatures{1, 2, 3};
  withGlobal.save(dir / "global.json");
  EXPECT_EQ(OuteTTSSpeaker::load(dir / "global.json"), withGlobal);
  EXPECT_NE(withGlobal, exampleSpeaker());
  // An invalid profile writes nothing; a present file stays as it was.
  auto blank = exampleSpeaker();
  blank.text = "  \n";
  EXPECT_EQ(generationError([&] { blank.save(dir / "saved.json"); }).second,
            "OuteTTS speaker needs a transcript and aligned words");
  EXPECT_EQ(readFile(dir / "saved.json"), saved);
  EXPECT_FALSE(fs::exists(dir / "never.json"));
  EXPECT_THROW(blank.save(dir / "never.json"), AudioGenerationError);
  EXPECT_FALSE(fs::exists(dir / "never.json"));
  // Decoding errors name the key; whole numbers only; a file failing validation is not returned.
  struct Case {
    const char* name;
    std::string text;
    std::string part;
  } cases[] = {
      {"not JSON", "{", "JSON"},
      {"missing words", R"({"text":"a"})", "words"},
      {"fractional code",
       R"({"text":"a","words":[{"word":"a","duration":1,"c1":[1.5],"c2":[1],"features":{"energy":1,"spectral_centroid":1,"pitch":1}}]})",
       "c1"},
      {"missing pitch",
       R"({"text":"a","words":[{"word":"a","duration":1,"c1":[1],"c2":[1],"features":{"energy":1,"spectral_centroid":1}}]})",
       "pitch"},
      {"string duration",
       R"({"text":"a","words":[{"word":"a","duration":"1","c1":[1],"c2":[1],"features":{"energy":1,"spectral_centroid":1,"pitch":1}}]})",
       "duration"},
      {"invalid profile",
       R"({"text":"a","words":[{"word":"a","duration":1,"c1":[1],"c2":[1,2],"features":{"energy":1,"spectral_centroid":1,"pitch":1}}]})",
       "Invalid OuteTTS speaker word or codec frame"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "case.json", c.text);
    EXPECT_NE(thrown([&] { OuteTTSSpeaker::load(dir / "case.json"); }).find(c.part),
              std::string::npos)
        << c.name;
  }
  EXPECT_THROW(OuteTTSSpeaker::load(dir / "missing.json"), std::exception);
}

TEST(OuteTTSSignals, LoudnessAndFeaturesMatchTheReference) {
  for (const std::string name : {"silence", "tone", "chirp", "short"}) {
    SCOPED_TRACE(name);
    const Array in = qwen3Expected("loud_" + name + "_in");
    EXPECT_LT(maxDiff(normalizeLoudness(in, 24000), qwen3Expected("loud_" + name)), 1e-6);
    const auto f = extractFeatures(in, 24000);
    EXPECT_EQ((std::vector<int>{static_cast<int>(f.energy), static_cast<int>(f.spectralCentroid),
                                static_cast<int>(f.pitch)}),
              qwen3Ints("features_" + name));
  }
  // Silence passes no gate: unchanged samples, all features 0. A short segment has no pitch.
  const Array silence = qwen3Expected("loud_silence_in");
  EXPECT_EQ(maxDiff(normalizeLoudness(silence, 24000), silence), 0.0);
  EXPECT_EQ(extractFeatures(silence, 24000), (OuteTTSFeatures{0, 0, 0}));
  const auto shortOne = extractFeatures(qwen3Expected("loud_short_in"), 24000);
  EXPECT_EQ(shortOne.pitch, 0);
  EXPECT_GT(shortOne.energy, 0);
  EXPECT_EQ(extractFeatures(tensor::zeros({0}), 24000), (OuteTTSFeatures{0, 0, 0}));
  for (const Array& bad : {tensor::zeros({0}), Array({0.1f, NAN, 0.2f}), Array({INFINITY})})
    EXPECT_EQ(generationError([&] { normalizeLoudness(bad, 24000); }),
              std::make_pair(Kind::audioDecodingFailed,
                             std::string("OuteTTS audio is empty or nonfinite")));
}

TEST(OuteTTSText, NormalisesAndChunks) {
  EXPECT_EQ(normalizeText("  \u201CHi\u201D\t\u2014\nyou\u2026  "), "\"Hi\" - you...");
  // NEL is white space to "\\s" (a space, step 1); the C0 control goes in step 4.
  EXPECT_EQ(normalizeText("a\x01"
                          "b\u0085c \u2018x\u2019 \u2013"),
            "ab c 'x' -");
  EXPECT_EQ(chunkText("Dr. Smith paid 3.50 dollars!", 30),
            (std::vector<std::string>{"Dr Smith paid 3 50 dollars"}));
  EXPECT_EQ(chunkText("One two. Three four five. Six.", 3),
            (std::vector<std::string>{"One two", "Three four five", "Six"}));
  EXPECT_EQ(chunkText("One two three four five. Six", 3),
            (std::vector<std::string>{"One two three four five", "Six"}));
  EXPECT_TRUE(chunkText("?!", 30).empty());
  EXPECT_TRUE(chunkText("  ", 30).empty());
  EXPECT_EQ(chunkText("\u4F60\u597D\u3002\u518D\u89C1\uFF01x\uFE15y", 1),
            (std::vector<std::string>{"\u4F60\u597D", "\u518D\u89C1", "x", "y"}));
  EXPECT_TRUE(containsCJK("a\u3042"));
  EXPECT_TRUE(containsCJK("\u4E00"));
  EXPECT_FALSE(containsCJK("caf\u00E9 \uAC00"));
}

TEST(OuteTTSText, BuildsThePromptByteForByte) {
  const auto prompt = buildPrompt("How are you", exampleSpeaker());
  const auto bytes = qwen3Ints("oute_prompt_text");
  EXPECT_EQ(prompt, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(prompt,
            "<|im_start|>\n<|text_start|>Hello there. How are "
            "you<|text_end|>\n<|audio_start|>\n<|word_start|>Hello"
            "<|features|><|t_0.40|><|energy_45|><|spectral_centroid_12|><|pitch_30|><|code|><|c1_1|"
            "><|c2_3|><|c1_2|>"
            "<|c2_4|><|word_end|>\n<|word_start|>there.<|features|><|t_0.35|><|energy_40|><|"
            "spectral_centroid_15|>"
            "<|pitch_28|><|code|><|c1_5|><|c2_6|><|word_end|>\n<|word_start|>");
  EXPECT_EQ(buildPrompt("How are you", std::nullopt),
            "<|im_start|>\n<|text_start|>How are you<|text_end|>\n<|audio_start|>\n");
  // Terminal marks: none added after "?", "." and ". " after a bare transcript, and the CJK forms.
  struct Case {
    std::string text, lastWord, expectedText, expectedWord;
  } cases[] = {
      {"Is it?", "it?", "Is it? Go", "it?"},
      {"Hi", "Hi", "Hi. Go", "Hi."},
      {"\u3053\u3093\u306B\u3061\u306F", "x", "\u3053\u3093\u306B\u3061\u306F\u3002Go", "x\u3002"},
      {"\u4F60\u597D\uFF01", "x", "\u4F60\u597D\uFF01Go", "x"},
  };
  for (const auto& c : cases) {
    auto s = exampleSpeaker();
    s.text = c.text;
    s.words.back().word = c.lastWord;
    const auto p = buildPrompt("Go", s);
    EXPECT_NE(p.find("<|text_start|>" + c.expectedText + "<|text_end|>"), std::string::npos) << p;
    EXPECT_NE(p.find("<|word_start|>" + c.expectedWord + "<|features|><|t_0.35|>"),
              std::string::npos)
        << p;
  }
  OuteTTSSpeaker::Word w{"x", 1, {7}, {8}, {1, 2, 3}};
  EXPECT_NE(wordPrompt(w).find("<|t_1.00|>"), std::string::npos);
  w.duration = 0.345;
  EXPECT_NE(wordPrompt(w).find("<|t_0.34|>"), std::string::npos);
  EXPECT_EQ(codeTokens({1, 2, 3}, {4, 5}), "<|c1_1|><|c2_4|><|c1_2|><|c2_5|>");
  EXPECT_EQ(featureTokens({1, 2, 3}), "<|energy_1|><|spectral_centroid_2|><|pitch_3|>");
  auto invalid = exampleSpeaker();
  invalid.words[0].c1 = {2000};
  EXPECT_EQ(generationError([&] { buildPrompt("Go", invalid); }).second,
            "Invalid OuteTTS speaker word or codec frame");
}

OuteTTSTokenMap::Lookups lookups(std::map<std::string, int> vocabulary,
                                 std::map<int, std::string> overrides = {}) {
  auto reverse = std::make_shared<std::map<int, std::string>>();
  for (const auto& [t, id] : vocabulary) (*reverse)[id] = t;
  for (const auto& [id, t] : overrides) (*reverse)[id] = t;
  auto forward = std::make_shared<std::map<std::string, int>>(std::move(vocabulary));
  return {[forward](const std::string& t) -> std::optional<int> {
            const auto it = forward->find(t);
            return it == forward->end() ? std::nullopt : std::optional<int>(it->second);
          },
          [reverse](int id) -> std::optional<std::string> {
            const auto it = reverse->find(id);
            return it == reverse->end() ? std::nullopt : std::optional<std::string>(it->second);
          }};
}

std::map<std::string, int> smallVocabulary() {
  std::map<std::string, int> v = {{"a", 0},
                                  {"b", 1},
                                  {"<|im_end|>", 2},
                                  {"<|audio_end|>", 3},
                                  {"<|im_start|>", 4},
                                  {"<|word_start|>", 5},
                                  {"<|t_0.10|>", 6},
                                  {"<|pitch_3|>", 7},
                                  {"<|text_start|>", 8},
                                  {"<|features|>", 9}};
  for (int i = 0; i < 4; ++i) {
    v["<|c1_" + std::to_string(i) + "|>"] = 10 + i;
    v["<|c2_" + std::to_string(i) + "|>"] = 14 + i;
  }
  return v;
}

TEST(OuteTTSText, TokenMapAndItsRefusals) {
  const OuteTTSTokenMap map(lookups(smallVocabulary()), 20, 4);
  EXPECT_EQ(map.c1.at(12), 2);
  EXPECT_EQ(map.c2.at(17), 3);
  EXPECT_EQ(map.stop, (std::set<int>{2, 3}));
  // Special tokens other than the word, feature, duration, code and stop ones are forbidden, and
  // so are ids beyond the tokenizer's vocabulary but below V.
  EXPECT_EQ(map.forbidden, (std::set<int>{4, 8, 18, 19}));
  auto noAudioEnd = smallVocabulary();
  noAudioEnd.erase("<|audio_end|>");
  EXPECT_EQ(OuteTTSTokenMap(lookups(noAudioEnd), 20, 4).stop, (std::set<int>{2}));
  const std::string missing = "Tokenizer is missing OuteTTS codec tokens";
  const std::string distinct = "OuteTTS codec tokens must have distinct IDs";
  auto noCode = smallVocabulary();
  noCode.erase("<|c2_3|>");
  auto shared = smallVocabulary();
  shared["<|c2_1|>"] = 11;  // also c1_1's id
  auto noStop = smallVocabulary();
  noStop.erase("<|im_end|>");
  noStop.erase("<|audio_end|>");
  struct Case {
    const char* name;
    OuteTTSTokenMap::Lookups lookups;
    int vocabulary;
    std::string message;
  } cases[] = {
      {"missing code", lookups(noCode), 20, missing},
      {"id maps back to another token", lookups(smallVocabulary(), {{12, "<|c1_9|>"}}), 20,
       missing},
      {"id outside the vocabulary", lookups(smallVocabulary()), 16, missing},
      {"shared id", lookups(shared, {{11, "<|c1_1|>"}}), 20, missing},
      {"no stop token", lookups(noStop), 20, "Tokenizer is missing OuteTTS stop tokens"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generationError([&] { OuteTTSTokenMap(c.lookups, c.vocabulary, 4); }),
              std::make_pair(Kind::invalidInput, c.message))
        << c.name;
  // Every first-codebook code on one id that maps back to each of them in turn: the lookups
  // agree, the map has one entry instead of four.
  auto calls = std::make_shared<int>(0);
  const OuteTTSTokenMap::Lookups collide{[](const std::string& t) -> std::optional<int> {
                                           if (t == "<|im_end|>") return 2;
                                           if (t.rfind("<|c1_", 0) == 0) return 10;
                                           return 14 + std::stoi(t.substr(5));
                                         },
                                         [calls](int id) -> std::optional<std::string> {
                                           if (id == 2) return "<|im_end|>";
                                           if (id == 10)
                                             return "<|c1_" + std::to_string((*calls)++ % 4) + "|>";
                                           if (id >= 14 && id < 18)
                                             return "<|c2_" + std::to_string(id - 14) + "|>";
                                           return std::nullopt;
                                         }};
  EXPECT_EQ(generationError([&] { OuteTTSTokenMap(collide, 20, 4); }),
            std::make_pair(Kind::invalidInput, distinct));
}

}  // namespace
}  // namespace corvane
