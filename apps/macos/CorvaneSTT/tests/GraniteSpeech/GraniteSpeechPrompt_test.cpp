// Granite Speech's instruction, chat messages, tag parsing and tokenizer loading.

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechPrompt.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Task = GraniteSpeechTask;

TEST(GraniteSpeechPrompt, TasksAndLanguages) {
  for (const auto task : {Task::transcription, Task::speakerAttribution, Task::timestamps})
    EXPECT_EQ(graniteSpeechTask(rawValue(task)), task);
  EXPECT_EQ(rawValue(Task::speakerAttribution), "saa");
  EXPECT_EQ(graniteSpeechTask("ASR"), std::nullopt);
  EXPECT_EQ(graniteSpeechTask("transcribe"), std::nullopt);
  EXPECT_EQ(graniteLanguageNames().size(), 8u);
  EXPECT_EQ(graniteLanguageNames().at("zh"), "Chinese");
  const std::string system = kGraniteDefaultSystemPrompt;
  EXPECT_EQ(system.size(), 133u);
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 2);
  EXPECT_NE(system.back(), '.');
}

TEST(GraniteSpeechPrompt, Instructions) {
  struct Case {
    std::optional<std::string> prompt, language, source;
    std::vector<std::string> hotwords;
    bool punctuate;
    const char* want;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, false, "can you transcribe the speech into a written format?"},
      {{},
       {},
       {},
       {"  Granite ", "", "MLX"},
       false,
       "transcribe the speech to text. Keywords: Granite, MLX"},
      {{}, {}, {}, {" \n "}, false, "can you transcribe the speech into a written format?"},
      {{}, "FR", {}, {}, false, "Translate the speech to French."},
      {{},
       "FR",
       {},
       {},
       true,
       "Translate the speech to French with proper punctuation and capitalization."},
      {{}, "xx", {}, {}, false, "Translate the speech to xx."},
      {{}, "Klingon", {}, {"qapla"}, false, "Translate the speech to Klingon. Keywords: qapla"},
      {{}, {}, {}, {}, true, "transcribe the speech with proper punctuation and capitalization."},
      {{},
       {},
       "de",
       {},
       true,
       "The speech is in German. Transcribe it exactly; do not translate. transcribe the speech "
       "with "
       "proper punctuation and capitalization."},
      {"  Summarise.  ",
       {},
       "ja",
       {},
       false,
       "The speech is in Japanese. Transcribe it exactly; do not translate.   Summarise.  "},
      {"Go.", "fr", {}, {"a", "b"}, true, "Go. Keywords: a, b"},
  };
  for (const auto& c : cases)
    for (const bool plus : {false, true})
      EXPECT_EQ(granite::buildPrompt(plus, c.prompt, c.language, Task::transcription, c.source,
                                     c.hotwords, c.punctuate),
                c.want);
  EXPECT_EQ(granite::buildPrompt(true, {}, {}, Task::speakerAttribution, {}, {}, false),
            "Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and "
            "[Speaker 2]: tags before speaker turns.");
  EXPECT_EQ(
      granite::buildPrompt(true, {}, {}, Task::timestamps, {}, {}, false),
      "Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end "
      "time in centiseconds, e.g. hello [T:45] world [T:82]");
}

TEST(GraniteSpeechPrompt, BrokenPreconditionsThrowNamingTheConflict) {
  struct Case {
    bool plus;
    Task task;
    std::optional<std::string> prompt, language, source;
    std::vector<std::string> hotwords;
    bool punctuate;
    const char* names;  // a piece of the message
  };
  const Case cases[] = {
      {false, Task::speakerAttribution, {}, {}, {}, {}, false, "plus"},
      {false, Task::timestamps, {}, {}, {}, {}, false, "plus"},
      {true, Task::timestamps, "p", {}, {}, {}, false, "custom prompt"},
      {true, Task::speakerAttribution, {}, "en", {}, {}, false, "target language"},
      {true, Task::speakerAttribution, {}, {}, "en", {}, false, "source language"},
      {true, Task::timestamps, {}, {}, {}, {""}, false, "hotwords"},
      {true, Task::timestamps, {}, {}, {}, {}, true, "punctuation"},
      {true, Task::transcription, {}, "en", "fr", {}, false, "both"},
  };
  for (const auto& c : cases) {
    try {
      (void)granite::buildPrompt(c.plus, c.prompt, c.language, c.task, c.source, c.hotwords,
                                 c.punctuate);
      ADD_FAILURE() << c.names;
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

TEST(GraniteSpeechPrompt, ChatMessages) {
  const nlohmann::json system = {{"role", "system"}, {"content", kGraniteDefaultSystemPrompt}};
  const auto user = [](const std::string& content) {
    return nlohmann::json{{"role", "user"}, {"content", content}};
  };
  const std::string three = "<|audio|><|audio|><|audio|>";
  EXPECT_EQ(granite::chatMessages(true, 3, " hi ", {}),
            nlohmann::json::array({system, user(three + " hi")}));
  EXPECT_EQ(granite::chatMessages(false, 3, " hi ", {}),
            nlohmann::json::array({user(three + " hi ")}));
  // Only blanks are trimmed on the plus variant; line ends stay.
  EXPECT_EQ(granite::chatMessages(true, 0, "\thi\n", {})[1], user(" hi\n"));
  // A given system prompt serves either variant; an empty one suppresses the message.
  EXPECT_EQ(granite::chatMessages(true, 1, "x", std::string()),
            nlohmann::json::array({user("<|audio|> x")}));
  EXPECT_EQ(granite::chatMessages(false, 1, "x", std::string("S")),
            nlohmann::json::array({{{"role", "system"}, {"content", "S"}}, user("<|audio|>x")}));
}

TEST(GraniteSpeechPrompt, SpeakerTurns) {
  const auto turns = parseGraniteSegments("[Speaker 1]: hello [Speaker 2]: hi [Speaker 1]: bye",
                                          Task::speakerAttribution);
  ASSERT_TRUE(turns);
  EXPECT_EQ(*turns, nlohmann::json::parse(
                        R"([{"speaker_id": 1, "text": "hello"}, {"speaker_id": 2, "text": "hi"},
                                              {"speaker_id": 1, "text": "bye"}])"));
  EXPECT_EQ(parseGraniteSegments("\n [Speaker 1]:\ta\nb ", Task::speakerAttribution),
            nlohmann::json::parse(R"([{"speaker_id": 1, "text": "a\nb"}])"));
  for (const char* text :
       {"[Speaker 2]: hello", "hi [Speaker 1]: hello", "[Speaker 1]: [Speaker 2]: hi", "no tags",
        "[Speaker 1]: a [Speaker 3]: b", "[Speaker 99999999999999999999]: a",
        "[Speaker \xD9\xA1]: arabic-indic digit"})
    EXPECT_EQ(parseGraniteSegments(text, Task::speakerAttribution), std::nullopt) << text;
  EXPECT_EQ(parseGraniteSegments("[Speaker 1]: hello", Task::transcription), std::nullopt);
}

TEST(GraniteSpeechPrompt, WordTimes) {
  const auto one = [](const char* text) { return parseGraniteSegments(text, Task::timestamps); };
  EXPECT_EQ(one("hello [T:45] world [T:82]"),
            nlohmann::json::parse(R"([{"text": "hello world", "start": 0.0, "end": 0.82,
      "words": [{"word": "hello", "start": 0.0, "end": 0.45}, {"word": "world", "start": 0.45, "end": 0.82}]}])"));
  // Times modulo 1000 centiseconds are unwrapped against the previous one.
  EXPECT_EQ((*one("a [T:990] b [T:5]"))[0]["words"][1],
            nlohmann::json::parse(R"({"word": "b", "start": 9.9, "end": 10.05})"));
  EXPECT_EQ((*one("a [T:50] b [T:40]"))[0]["words"][1],
            nlohmann::json::parse(R"({"word": "b", "start": 0.5, "end": 10.4})"));
  EXPECT_EQ(one("_ [T:30] go [T:60]"),
            nlohmann::json::parse(R"([{"text": "go", "start": 0.3, "end": 0.6,
      "words": [{"word": "go", "start": 0.3, "end": 0.6}]}])"));
  EXPECT_EQ(one("_ [T:30]"), nlohmann::json::array());
  for (const char* text : {"a [T:1500] b [T:1200]", "two words [T:10]", "a [T:10] trailing",
                           "[T:10]", "plain text", "a [T:99999999999999999999]",
                           "a\xC2\xA0"
                           "b [T:10]"})
    EXPECT_EQ(one(text), std::nullopt) << text;
}

TEST(GraniteSpeechPrompt, TokenizerLoading) {
  const fs::path dir =
      fs::temp_directory_path() / ("granite-tokenizer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // "Ġ" is the byte-level stand-in of a space. The folder's own pre-tokenizer is one the strict
  // reader refuses, and the GPT2Tokenizer rule replaces it.
  std::ofstream(dir / "tokenizer.json") << R"({
    "model": {"type": "BPE", "vocab": {"h": 0, "i": 1, "\u0120": 2, "hi": 3, "\u0120hi": 4},
              "merges": ["h i", "\u0120 hi"]},
    "pre_tokenizer": {"type": "Whitespace"},
    "decoder": {"type": "ByteLevel"},
    "added_tokens": []})";
  EXPECT_THROW((void)loadGraniteSpeechTokenizer(dir), kestro::TokenizerError);  // no configuration
  std::ofstream(dir / "tokenizer_config.json") << R"({"tokenizer_class": "GPT2Tokenizer",
    "eos_token": "<|end_of_text|>",
    "added_tokens_decoder": {"5": {"content": "<|audio|>"}, "6": {"content": "<|end_of_text|>", "special": true}}})";
  const auto t = loadGraniteSpeechTokenizer(dir);
  EXPECT_EQ(t->encode("hi hi"), (std::vector<int>{3, 4}));
  EXPECT_EQ(t->encode("<|audio|><|audio|>hi"), (std::vector<int>{5, 5, 3}));
  EXPECT_EQ(t->eosTokenId(), 6);
  EXPECT_EQ(t->decode({3, 4, 6}), "hi hi<|end_of_text|>");
  EXPECT_EQ(t->decode({3, 4, 6}, kestro::SpecialTokens::skip), "hi hi");
  // Without the rule the strict reader refuses the folder's pre-tokenizer.
  try {
    (void)loadTokenizer(dir);
    ADD_FAILURE();
  } catch (const kestro::TokenizerError& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported pre-tokenizer type: Whitespace");
  }
  // Another class keeps its data as it is.
  std::ofstream(dir / "tokenizer_config.json") << R"({"tokenizer_class": "Qwen2Tokenizer"})";
  EXPECT_THROW((void)loadGraniteSpeechTokenizer(dir), kestro::TokenizerError);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
