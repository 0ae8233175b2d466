#include "CorvaneTTS/Kokoro/KokoroMultilingualProcessor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneG2P/T5.h"
#include "CorvaneTTS/TextProcessing/MisakiTextProcessor.h"
#include "CorvaneTTS/tests/EngineTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/KokoroTestSupport.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using LexiconKind = LexiconError::Kind;

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- the lexicon format and the word walk, no files ----------------------------------------

TEST(KokoroLexicon, ParsesTheTabSeparatedFormat) {
  const struct {
    const char* name;
    std::string text;
    KokoroLexicon expected;
  } cases[] = {
      {"word lower-cased, spaces dropped", "Hola\t\u02c8o l a\n", {{"hola", "\u02c8ola"}}},
      {"no tab and empty lines skipped",
       "sin tabulador\n\n\nmundo\tm u n d o",
       {{"mundo", "mundo"}}},
      {"the later line wins", "hola\tA\nHOLA\tB\n", {{"hola", "B"}}},
      {"split at the first tab only", "a\tb\tc\n", {{"a", "b\tc"}}},
      {"CR LF line ends",
       "gato\tg a t o\r\nperro\tpero\r\n",
       {{"gato", "gato"}, {"perro", "pero"}}},
      {"keys composed", "E\u0301cole\tekol\n", {{"\u00e9cole", "ekol"}}},
      {"empty word kept, empty phonemes kept", "\tx\ny\t\n", {{"", "x"}, {"y", ""}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseKokoroLexicon(c.text), c.expected);
  }
}

TEST(KokoroLexicon, StripsOnlyTheCombiningDiacriticalMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u00e9cole", "ecole"},
      {"ni\u00f1o", "nino"},
      {"\u01d6", "u"},                   // u with diaeresis and macron: two marks
      {"\u0451\u0436", "\u0435\u0436"},  // Cyrillic yo: e and a diaeresis
      {"\u0430\u0483", "\u0430\u0483"},  // the Cyrillic titlo lies outside the range
      {"\u0928\u092e\u0938\u094d\u0924\u0947", "\u0928\u092e\u0938\u094d\u0924\u0947"},
      {"\ufb01", "\ufb01"},  // compatibility forms stay
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stripCombiningMarks(in), out) << in;
}

TEST(KokoroLexicon, WalksWordsAndKeepsSentencePunctuation) {
  const KokoroLexicon lexicon = {{"hola", "\u02c8ola"}, {"mundo", "m\u02c8undo"}, {"ecole", "ekol"},
                                 {"caf\u00e9", "kafe"}, {"l'eau", "lo"},          {"a", "\u0250"}};
  const std::pair<std::string, std::string> cases[] = {
      {"\u00a1Hola, mundo!", "\u02c8ola , m\u02c8undo !"},
      {"Hola 42 mundo", "\u02c8ola m\u02c8undo"},
      {"Gato", "gato"},
      {"\u00c9cole", "ekol"},
      {"cafe\u0301", "kafe"},
      {"\u00abHola\u00bb \u2014 mundo\u2026", "\u02c8ola m\u02c8undo"},
      {"L'eau-de", "l'eau-de"},
      {"L'eau", "lo"},
      {"hola.mundo;hola:hola?", "\u02c8ola . m\u02c8undo ; \u02c8ola : \u02c8ola ?"},
      {"hola \u0301mundo", "\u02c8ola m\u02c8undo"},  // the accent rides on the space
      {"\u0301a", "\u0250"},                          // a lone accent joins the word
      {"?", "?"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(processWithLexicon(in, lexicon), out) << in;
  EXPECT_EQ(lookupWord("\u00e9cole", lexicon), "ekol");
  EXPECT_EQ(lookupWord("zzz", lexicon), "zzz");
}

TEST(KokoroLexicon, SplitsForTheNeuralModel) {
  const struct {
    std::string text;
    bool characterLevel;
    std::vector<std::string> tokens;
  } cases[] = {
      {"\u65e5\u672c\u3002", true, {"\u65e5", "\u672c", "\u3002"}},
      {"\u65e5 \u672c\u3000\n", true, {"\u65e5", "\u672c"}},
      {"\u0928\u092e\u0938\u094d\u0924\u0947, \u0926\u0941\u0928\u093f\u092f\u093e\u0964",
       false,
       {"\u0928\u092e\u0938\u094d\u0924\u0947", ",", "\u0926\u0941\u0928\u093f\u092f\u093e",
        "\u0964"}},
      {"rock'n-roll 42 + x!", false, {"rock'n-roll", "x", "!"}},
      {"", false, {}},
      {"", true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(splitForNeuralG2P(c.text, c.characterLevel), c.tokens) << c.text;
  for (const auto& [token, spoken, kept] :
       std::vector<std::tuple<std::string, bool, std::string>>{{"\u3002", false, ""},
                                                               {"\u65e5", true, ""},
                                                               {", ", false, ","},
                                                               {"a,", true, ","},
                                                               {"\u0964", false, ""},
                                                               {"!?;:.,\"", false, "!?;:.,"}}) {
    EXPECT_EQ(hasSpokenCharacter(token), spoken) << token;
    EXPECT_EQ(keptPunctuation(token), kept) << token;
  }
}

TEST(KokoroMultilingualProcessorTables, VoicesAndErrorTexts) {
  const std::pair<std::string, std::optional<std::string>> voices[] = {
      {"af_heart", "en-us"}, {"a", "en-us"},        {"bf_emma", "en-gb"},       {"ef_dora", "es"},
      {"ff_siwis", "fr"},    {"hf_alpha", "hi"},    {"if_sara", "it"},          {"jf_alpha", "ja"},
      {"pf_dora", "pt"},     {"zf_xiaobei", "cmn"}, {"Af_heart", std::nullopt}, {"", std::nullopt},
      {"kf_x", std::nullopt}};
  for (const auto& [voice, language] : voices)
    EXPECT_EQ(KokoroMultilingualProcessor::languageForVoice(voice), language) << voice;
  EXPECT_EQ(KokoroMultilingualProcessor::voiceLanguageMap().size(), 9u);
  EXPECT_EQ(KokoroMultilingualProcessor::lexiconFiles().size(), 13u);
  EXPECT_EQ(KokoroMultilingualProcessor::lexiconFiles().at("pt-br"), "pt_lexicon.tsv");
  EXPECT_EQ(KokoroMultilingualProcessor::neuralLanguageCodes().at("zh"), "zho-s");

  const std::tuple<LexiconError, LexiconKind, std::string, std::string> errors[] = {
      {LexiconError::unsupportedLanguage("ko"), LexiconKind::unsupportedLanguage, "ko",
       "Unsupported language: ko. Available: es, fr, it, pt, de, ru, ar, cs, fa, nl, sv, sw, ja, "
       "hi, cmn"},
      {LexiconError::lexiconNotFound("fr_lexicon.tsv"), LexiconKind::lexiconNotFound,
       "fr_lexicon.tsv",
       "Lexicon file not found: fr_lexicon.tsv. Call prepare(for:) before processing text."},
      {LexiconError::lexiconNotDownloaded("a/b"), LexiconKind::lexiconNotDownloaded, "a/b",
       "Lexicons not downloaded. Call prepare(for:) before processing text. Repo: a/b"},
      {LexiconError::neuralModelNotDownloaded("a/g"), LexiconKind::neuralModelNotDownloaded, "a/g",
       "Neural G2P model not downloaded. Call prepare(for:) before processing text. Repo: a/g"},
      {LexiconError::invalidRepo("x"), LexiconKind::invalidRepo, "x",
       "Invalid HuggingFace repo: x"},
  };
  for (const auto& [error, kind, payload, text] : errors) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.payload(), payload);
    EXPECT_EQ(error.what(), text);
  }
}

// ---- the processor over a loopback Hub ------------------------------------------------------

const char* kSpanish = "Hola\t\u02c8o l a\nmundo\tm\u02c8undo\n";
const char* kPortuguese = "ol\u00e1\t\u0254l\u02c8a\n";

class KokoroProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvane-kokoro-text-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    cache_.directory = root_ / "hub";
    cache_.endpoint = server_.url();
    lexicons_.addFile("es_lexicon.tsv", kSpanish);
    lexicons_.addFile("pt_lexicon.tsv", kPortuguese);
    lexicons_.addFile("de_lexicon.tsv",
                      "stra\xdf"
                      "e\t\u0283t\u0281a\u02d0s\u0259\n");
    lexicons_.publish();
    const fs::path g2p = generated() / "g2p";
    neural_.addFile("config.json", readBytes(g2p / "config.json"));
    neural_.addFile("model.safetensors", readBytes(g2p / "model.safetensors"));
    neural_.publish();
  }
  void TearDown() override { fs::remove_all(root_); }

  static fs::path generated() { return testing::generatedFixtures("kokoro_g2p_reference"); }
  static std::string expected(const std::string& tag, const std::string& token) {
    static const nlohmann::json table =
        nlohmann::json::parse(readBytes(generated() / "expected.json"));
    return table.at(tag).at(token).get<std::string>();
  }
  KokoroMultilingualProcessor processor(std::string lexicons = "acme/lexicons",
                                        std::string neural = "acme/g2p") {
    return KokoroMultilingualProcessor(std::move(lexicons), std::move(neural), cache_);
  }
  static void prepare(KokoroMultilingualProcessor& p, const std::string& language) {
    kestro::runTask(kestro::ConcurrentQueue::global(), [&p, language] {
      return p.prepareFor(language);
    }).value();
  }
  static LexiconError lexiconErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const LexiconError& e) {
      return e;
    }
    ADD_FAILURE() << "no LexiconError";
    return LexiconError::invalidRepo("");
  }

  fs::path root_;
  kestro::testing::LoopbackServer server_;
  testing::FakeHub lexicons_{server_, "acme/lexicons"};
  testing::FakeHub neural_{server_, "acme/g2p"};
  HubCache cache_;
};

TEST_F(KokoroProcessorTest, StartsEmptyAndRoutesByLanguage) {
  KokoroMultilingualProcessor p = processor();
  EXPECT_EQ(p.lexiconFolder(), cache_.directory / "corvane" / "acme_lexicons");
  EXPECT_EQ(p.neuralModelFolder(), cache_.directory / "corvane" / "acme_g2p");
  EXPECT_FALSE(p.lexiconDirectory());
  EXPECT_EQ(p.englishProcessor().cache.directory, cache_.directory);
  // English, prepared or not, is the English processor's: unprepared it fails with its error.
  for (const std::optional<std::string>& language :
       {std::optional<std::string>(), std::optional<std::string>("EN"),
        std::optional<std::string>("en-au"), std::optional<std::string>("en-gb"),
        std::optional<std::string>("english")}) {
    EXPECT_THROW(p.process("cat", language), MisakiTextProcessor::MisakiError)
        << language.value_or("none");
  }
  const LexiconError unsupported = lexiconErrorOf([&] { p.process("annyeong", "KO"); });
  EXPECT_EQ(unsupported.kind(), LexiconKind::unsupportedLanguage);
  EXPECT_EQ(unsupported.payload(), "ko");
  // Nothing is fetched for a code without an engine.
  prepare(p, "ko");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(cache_.directory));
  // Neither folder exists yet.
  const LexiconError noFile = lexiconErrorOf([&] { p.process("hola", "es"); });
  EXPECT_EQ(noFile.kind(), LexiconKind::lexiconNotFound);
  EXPECT_STREQ(
      noFile.what(),
      "Lexicon file not found: es_lexicon.tsv. Call prepare(for:) before processing text.");
  for (const char* code : {"ja", "hi", "cmn", "ZH"}) {
    const LexiconError noModel = lexiconErrorOf([&] { p.process("", code); });
    EXPECT_EQ(noModel.kind(), LexiconKind::neuralModelNotDownloaded) << code;
    EXPECT_EQ(noModel.payload(), "acme/g2p");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(KokoroProcessorTest, LexiconLanguagesFetchTheirFileOnce) {
  KokoroMultilingualProcessor p = processor();
  prepare(p, "ES");
  EXPECT_EQ(p.lexiconDirectory(), p.lexiconFolder());
  EXPECT_EQ(lexicons_.count("/es_lexicon.tsv"), 1);
  EXPECT_EQ(lexicons_.count("/pt_lexicon.tsv"), 0);
  EXPECT_EQ(p.process("\u00a1Hola, mundo!", "es"), "\u02c8ola , m\u02c8undo !");
  // A second call reads no file, and prepareFor() on a present file fetches nothing.
  const auto first = p.loadLexicon("es");
  fs::remove(p.lexiconFolder() / "es_lexicon.tsv");
  EXPECT_EQ(p.process("Mundo 7", "es"), "m\u02c8undo");
  EXPECT_EQ(p.loadLexicon("es"), first);
  prepare(p, "pt");
  prepare(p, "pt");
  EXPECT_EQ(lexicons_.count("/pt_lexicon.tsv"), 1);
  // "pt-br" reads the Portuguese file but is cached under its own code.
  EXPECT_EQ(p.process("Ol\u00e1!", "pt-BR"), "\u0254l\u02c8a !");
  EXPECT_NE(p.loadLexicon("pt-br"), p.loadLexicon("pt"));
  EXPECT_EQ(*p.loadLexicon("pt-br"), *p.loadLexicon("pt"));
  // A new processor finds a file an earlier run fetched, without prepareFor().
  KokoroMultilingualProcessor later = processor();
  EXPECT_EQ(later.process("ol\u00e1", "pt"), "\u0254l\u02c8a");
  EXPECT_FALSE(later.lexiconDirectory());
}

TEST_F(KokoroProcessorTest, FailedFetchesAndReadsLeaveNothingBehind) {
  KokoroMultilingualProcessor bad = processor("not a repo", "../g2p");
  const LexiconError lexicon = lexiconErrorOf([&] { prepare(bad, "fr"); });
  EXPECT_EQ(lexicon.kind(), LexiconKind::invalidRepo);
  EXPECT_STREQ(lexicon.what(), "Invalid HuggingFace repo: not a repo");
  const LexiconError neural = lexiconErrorOf([&] { prepare(bad, "ja"); });
  EXPECT_STREQ(neural.what(), "Invalid HuggingFace repo: ../g2p");
  EXPECT_FALSE(bad.lexiconDirectory());
  EXPECT_TRUE(server_.requests().empty());

  // The Hub refuses an unknown repository; the folder stays unrecorded.
  KokoroMultilingualProcessor missing = processor("acme/none");
  EXPECT_ANY_THROW(prepare(missing, "es"));
  EXPECT_FALSE(missing.lexiconDirectory());

  // A repository without the language's file downloads nothing, so the read fails.
  KokoroMultilingualProcessor p = processor();
  const LexiconError absent = lexiconErrorOf([&] { prepare(p, "sv"); });
  EXPECT_EQ(absent.kind(), LexiconKind::lexiconNotFound);
  EXPECT_EQ(absent.payload(), "sv_lexicon.tsv");

  // A file that is not UTF-8 is refused each time: nothing was cached.
  const std::string notText =
      "Lexicon file is not UTF-8 text: " + (p.lexiconFolder() / "de_lexicon.tsv").string();
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { prepare(p, "de"); }, [&] { p.process("stra\u00dfe", "de"); }}) {
    try {
      attempt();
      ADD_FAILURE() << "read a file that is not UTF-8";
    } catch (const LexiconError&) {
      ADD_FAILURE() << "a LexiconError";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), notText);
    }
  }
  std::ofstream(p.lexiconFolder() / "de_lexicon.tsv", std::ios::binary)
      << "stra\u00dfe\t\u0283t\u0281a\u02d0s\u0259\n";
  EXPECT_EQ(p.process("Stra\u00dfe.", "de"), "\u0283t\u0281a\u02d0s\u0259 .");
}

TEST_F(KokoroProcessorTest, NeuralLanguagesConvertTokenByToken) {
  KokoroMultilingualProcessor p = processor();
  prepare(p, "ja");
  EXPECT_EQ(neural_.count("/config.json"), 1);
  EXPECT_EQ(neural_.count("/model.safetensors"), 1);
  const std::string hindi[] = {"\u0928\u092e\u0938\u094d\u0924\u0947",
                               "\u0926\u0941\u0928\u093f\u092f\u093e"};
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"\u65e5\u672c\u3002", "ja"}, expected("jpn", "\u65e5") + " " + expected("jpn", "\u672c")},
      {{"\u65e5", "zh"}, expected("zho-s", "\u65e5")},
      {{"\u4e2d \u6587\uff01", "CMN"},
       expected("zho-s", "\u4e2d") + " " + expected("zho-s", "\u6587")},
      {{hindi[0] + ", " + hindi[1] + "\u0964", "hi"},
       expected("hin", hindi[0]) + " , " + expected("hin", hindi[1])},
      {{hindi[0] + "! 42", "hi"}, expected("hin", hindi[0]) + " !"},
      {{"", "ja"}, ""},
      {{"\u3002\u3001 ", "ja"}, ""},
  };
  for (const auto& [input, out] : cases)
    EXPECT_EQ(p.process(input.first, input.second), out) << input.first << " " << input.second;
  // The model is loaded once: a second call does not need its folder.
  const auto model = p.loadNeuralG2P();
  EXPECT_EQ(model->maxLength(), 50);
  fs::remove_all(p.neuralModelFolder());
  EXPECT_EQ(p.process("\u65e5", "ja"), expected("jpn", "\u65e5"));
  EXPECT_EQ(p.loadNeuralG2P(), model);
}

TEST_F(KokoroProcessorTest, AnInterruptedModelDownloadIsFetchedAgain) {
  KokoroMultilingualProcessor p = processor();
  // Only the checkpoint arrived last time: the folder is not a model yet.
  fs::create_directories(p.neuralModelFolder());
  fs::copy_file(generated() / "g2p" / "model.safetensors",
                p.neuralModelFolder() / "model.safetensors");
  prepare(p, "hi");
  EXPECT_EQ(neural_.count("/config.json"), 1);
  EXPECT_EQ(p.process("\u65e5", "zh"), expected("zho-s", "\u65e5"));
  // A complete folder is taken as it is.
  const std::size_t requests = server_.requests().size();
  prepare(p, "cmn");
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(KokoroProcessorTest, EnglishGoesToTheEnglishProcessor) {
  testing::FakeHub english(server_, MisakiTextProcessor::defaultRepository().text());
  const fs::path resources = testing::resourceFolder();
  for (const char* f : {"us_gold.json", "us_silver.json", "gb_gold.json", "us_bart_config.json",
                        "us_bart.safetensors"})
    english.addFile(f, readBytes(resources / f));
  english.publish();
  KokoroMultilingualProcessor p = processor();
  prepare(p, "EN-US");
  EXPECT_TRUE(p.englishProcessor().resourceDirectory());
  EXPECT_FALSE(p.lexiconDirectory());
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "\u00f0\u0259 k\u02c8\u00e6t."},
      {"EN", "\u00f0\u0259 k\u02c8\u00e6t."},
      {"en-au", "\u00f0\u0259 k\u02c8\u00e6t."},
      {"en-GB", "\u00f0\u0259 k\u02c8at."},
  };
  for (const auto& [language, out] : cases)
    EXPECT_EQ(p.process("The cat.", language), out) << language.value_or("none");
  EXPECT_TRUE(p.englishProcessor().hasEngine(true));
  EXPECT_TRUE(p.englishProcessor().hasEngine(false));
}

TEST_F(KokoroProcessorTest, KokoroPreparesTheLanguageBeforeProcessing) {
  auto p = std::make_shared<KokoroMultilingualProcessor>("acme/lexicons", "acme/g2p", cache_);
  auto model = testing::runBlocking(
      KokoroModel::fromModelDirectory(testing::kokoroReference() / "kokoro_groups", p));
  const auto r = testing::runBlocking(
      model->generateWithDurations("\u00a1Hola, mundo!", "af_heart", std::nullopt, std::nullopt,
                                   "es", model->defaultGenerationParameters()));
  EXPECT_EQ(r.phonemes, "\u02c8ola , m\u02c8undo !");
  EXPECT_EQ(p->lexiconDirectory(), p->lexiconFolder());
}

}  // namespace
}  // namespace corvane
