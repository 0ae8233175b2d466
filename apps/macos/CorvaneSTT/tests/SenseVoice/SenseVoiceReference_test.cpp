// SenseVoice against the torch reference of tests/data/make_sensevoice_fixtures.py: the encoder,
// the log-probabilities, recognition and its tables, the stream, loading and the registry row.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceModel.h"
#include "CorvaneSTT/tests/SenseVoice/SenseVoiceFixtures.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Module.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;
using testing::kSenseVoiceData;
using testing::kSenseVoiceFolder;
using testing::maxAbsDiff;
using testing::senseVoiceEditedFolder;
using testing::senseVoiceExpected;
using testing::senseVoiceExpectedArray;
using testing::senseVoiceFixture;
using testing::senseVoiceRecording;

std::string expectedText(const std::string& key) {
  return senseVoiceExpected().at(key).at("text").get<std::string>();
}

std::vector<int32_t> expectedIDs(const std::string& key, const char* field = "ids") {
  return senseVoiceExpected().at(key).at(field).get<std::vector<int32_t>>();
}

std::string tagOf(const STTOutput& out, const char* key) {
  return std::get<std::string>(out.segments->front().at(key));
}

TEST(SenseVoiceReference, EncoderStatesAndLogProbabilities) {
  auto m = senseVoiceFixture();
  struct Case {
    const char* key;
    const char* recording;
    const char* language;
    bool itn;
  };
  for (const Case c : {Case{"short", "short", "auto", false}, Case{"long", "long", "auto", false},
                       Case{"short.en_itn", "short", "en", true}}) {
    SCOPED_TRACE(c.key);
    const std::string recording = c.recording;
    const Array features = tensor::expand_dims(senseVoiceExpectedArray(recording + ".features"), 0);
    const auto [textNorm, tags] = m->buildQueries(1, c.language, c.itn);
    const Array x = tensor::concatenate({tags, textNorm, features}, 1);
    const Array states = tensor::squeeze((*m->encoder)(x), 0);
    EXPECT_LT(maxAbsDiff(states, senseVoiceExpectedArray(std::string(c.key) + ".encoded")), 2e-4);
    const Array lp = tensor::squeeze((*m)(features, c.language, c.itn), 0);
    EXPECT_LT(maxAbsDiff(lp, senseVoiceExpectedArray(std::string(c.key) + ".log_probs")), 2e-4);
    const auto frames =
        tensor::astype(tensor::argmax(lp, -1), tensor::Dtype::Int32).to_vector<int32_t>();
    EXPECT_EQ(frames, expectedIDs(c.key, "frame_ids"));
  }
  // A batch of two repeats the queries for every row.
  const Array one = tensor::expand_dims(senseVoiceExpectedArray("short.features"), 0);
  const Array both = (*m)(tensor::concatenate({one, one}, 0), "auto", false);
  ASSERT_EQ(both.shape(), (Shape{2, 29, 64}));
  EXPECT_LT(maxAbsDiff(tensor::slice(both, {1, 0, 0}, {2, 29, 64}),
                       tensor::expand_dims(senseVoiceExpectedArray("short.log_probs"), 0)),
            2e-4);
}

TEST(SenseVoiceReference, RecognitionMatchesTheReference) {
  auto m = senseVoiceFixture();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const STTOutput out = m->generate(senseVoiceRecording(name), m->defaultGenerationParameters());
    EXPECT_EQ(out.text, expectedText(name));
    const auto frames = expectedIDs(name, "frame_ids");
    // A 64-class head never reaches the tag tables' ids.
    EXPECT_EQ(out.language, std::optional<std::string>("unknown"));
    ASSERT_TRUE(out.segments);
    ASSERT_EQ(out.segments->size(), 1u);
    const STTSegment& s = out.segments->front();
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(std::get<std::string>(s.at("text")), out.text);
    EXPECT_EQ(tagOf(out, "language"), "unknown");
    EXPECT_EQ(tagOf(out, "emotion"), "token_" + std::to_string(frames[1]));
    EXPECT_EQ(tagOf(out, "event"), "token_" + std::to_string(frames[2]));
    EXPECT_EQ(out.promptTokens + out.generationTokens + out.totalTokens, 0);
    EXPECT_EQ(out.totalTime, 0);
    EXPECT_EQ(out.peakMemoryUsage, 0);
    const auto [ids, text] =
        m->greedyCTCDecode(tensor::slice(senseVoiceExpectedArray(name + ".log_probs"), {4, 0},
                                         {static_cast<int>(frames.size()), 64}));
    EXPECT_EQ(ids, expectedIDs(name));
    EXPECT_EQ(text, out.text);
  }
}

TEST(SenseVoiceReference, LanguageRowsOfBothForms) {
  auto m = senseVoiceFixture();
  const Array audio = senseVoiceRecording("short");
  // The direct form with row 4 and the text-normalisation row 14.
  EXPECT_EQ(m->generate(audio, "en", true, false).text, expectedText("short.en_itn"));
  // The protocol lower-cases and maps "English" to "en", always with row 15; the direct form
  // takes "English" as a code outside the table, row 0.
  const std::string enWithout = m->generate(audio, "en", false, false).text;
  EXPECT_NE(enWithout, expectedText("short"));
  auto p = m->defaultGenerationParameters();
  for (const char* english : {"English", "ENGLISH", "en"}) {
    p.language = english;
    EXPECT_EQ(m->generate(audio, p).text, enWithout) << english;
  }
  EXPECT_EQ(m->generate(audio, "English", false, false).text, expectedText("short"));
  p.language = std::nullopt;
  EXPECT_EQ(m->generate(audio, p).text, expectedText("short"));
  p.language = "klingon";
  EXPECT_EQ(m->generate(audio, p).text, expectedText("short"));
}

TEST(SenseVoiceTables, QueryRowsAndLanguageNames) {
  for (auto [code, row] : std::vector<std::pair<std::string, int>>{{"auto", 0},
                                                                   {"zh", 3},
                                                                   {"en", 4},
                                                                   {"yue", 7},
                                                                   {"ja", 11},
                                                                   {"ko", 12},
                                                                   {"nospeech", 13},
                                                                   {"English", 0},
                                                                   {"EN", 0},
                                                                   {"", 0},
                                                                   {"fr", 0}})
    EXPECT_EQ(SenseVoiceModel::languageRow(code), row) << code;
  for (auto [name, code] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{std::nullopt, "auto"},
                                                                       {"zh", "zh"},
                                                                       {"Chinese", "zh"},
                                                                       {"MANDARIN", "zh"},
                                                                       {"en", "en"},
                                                                       {"English", "en"},
                                                                       {"yue", "yue"},
                                                                       {"Cantonese", "yue"},
                                                                       {"ja", "ja"},
                                                                       {"japanese", "ja"},
                                                                       {"ko", "ko"},
                                                                       {"Korean", "ko"},
                                                                       {"nospeech", "nospeech"},
                                                                       {"NoSpeech", "nospeech"},
                                                                       {"auto", "auto"},
                                                                       {"french", "auto"},
                                                                       {"", "auto"},
                                                                       {" en", "auto"}})
    EXPECT_EQ(SenseVoiceModel::normalizeLanguage(name), code) << name.value_or("(none)");
  const SenseVoiceModel& m = *senseVoiceFixture();
  const auto p = m.defaultGenerationParameters();
  EXPECT_EQ(p.language, std::optional<std::string>("auto"));
  EXPECT_EQ(p.maxTokens, 0);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.chunkDuration, 1200.0f);
  EXPECT_EQ(p.minChunkDuration, 1.0f);
  EXPECT_EQ(p.repetitionContextSize, 32);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.task, "transcribe");
  EXPECT_EQ(m.sampleRate(), 16000);
}

// Log-probabilities [frames, 25010] whose arg-max at frame i is ids[i].
Array peaks(const std::vector<int32_t>& ids) {
  const int V = 25010, n = static_cast<int>(ids.size());
  std::vector<float> v(static_cast<size_t>(n) * V, -10.0f);
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i) * V + ids[i]] = -0.1f;
  return Array(v, {n, V});
}

TEST(SenseVoiceTables, TagsOfTheFirstThreeFrames) {
  struct Case {
    std::vector<int32_t> frames;
    const char* language;
    const char* emotion;
    const char* event;
  };
  const Case cases[] = {
      {{24884, 25001, 24993, 7}, "zh", "happy", "Speech"},
      {{24885, 25004, 24995, 0}, "en", "neutral", "BGM"},
      {{24888, 25002, 24997, 0}, "yue", "sad", "Laughter"},
      {{24892, 25003, 24999, 0}, "ja", "angry", "Applause"},
      {{24896, 25005, 24993, 0}, "ko", "fearful", "Speech"},
      {{24992, 25006, 24993, 0}, "nospeech", "disgusted", "Speech"},
      {{24886, 25007, 24994, 0}, "unknown", "surprised", "token_24994"},
      {{5, 25008, 5, 0}, "unknown", "other", "token_5"},
      {{25009, 25009, 25001, 0}, "unknown", "unk", "token_25001"},
      {{0, 24000, 0, 0}, "unknown", "token_24000", "token_0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto tags = SenseVoiceModel::parseTags(peaks(c.frames));
    EXPECT_EQ(tags, (SenseVoiceTags{
                        {"language", c.language}, {"emotion", c.emotion}, {"event", c.event}}));
  }
}

TEST(SenseVoiceTables, GreedyCollapseAndText) {
  SenseVoiceModel m(senseVoiceFixture()->config);
  struct Case {
    std::vector<int32_t> frames;
    std::vector<int32_t> ids;
    const char* text;
  };
  const Case cases[] = {
      {{7, 7, 0, 7, 9, 9, 0}, {7, 7, 9}, "7 7 9"},
      {{0, 0, 0}, {}, ""},
      {{15, 200}, {15, 200}, "15 200"},
      {{3}, {3}, "3"},
      {{0, 4, 4, 4, 0, 0, 4}, {4, 4}, "4 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [ids, text] = m.greedyCTCDecode(peaks(c.frames));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(text, c.text);
  }
  // A token list: pieces joined, "▁" as spaces, ids past the list skipped, the ends trimmed.
  SenseVoiceTokenizer list;
  list.tokenList = std::vector<std::string>{"<blank>", "\u2581hel", "lo", "\u2581wor", "ld",
                                            "\t",      "\u2581",    "\n", "x",         "\u00e9"};
  m.tokenizer = list;
  EXPECT_EQ(m.greedyCTCDecode(peaks({1, 2, 12, 0})).second, "hello");
  EXPECT_EQ(list.decode({1, 2, 3, 4}), "hello world");
  EXPECT_EQ(list.decode({5, 6, 1, 2, 6, 5}), "hello");
  EXPECT_EQ(list.decode({7, 8, 7}), "\nx\n");
  EXPECT_EQ(list.decode({9, -1, 100}), "\u00e9");
  EXPECT_EQ(m.greedyCTCDecode(peaks({0, 0})).second, "");
  EXPECT_EQ(SenseVoiceTokenizer{}.decode({15, 200}), "15 200");
}

TEST(SenseVoiceReference, AudioWithoutAFrameRunsOnTheQueriesAlone) {
  auto m = senseVoiceFixture();
  for (int n : {0, 1, 399}) {
    SCOPED_TRACE(n);
    const STTOutput out = m->generate(tensor::slice(senseVoiceRecording("short"), {0}, {n}),
                                      m->defaultGenerationParameters());
    EXPECT_EQ(out.text, "");
    ASSERT_TRUE(out.segments);
    EXPECT_EQ(tagOf(out, "language"), "unknown");
  }
  EXPECT_EQ((*m)(tensor::zeros({1, 0, 112}), "auto", false).shape(), (Shape{1, 4, 64}));
}

TEST(SenseVoiceReference, VerboseRecognitionPrintsTheTagsAndTheText) {
  auto m = senseVoiceFixture();
  const auto frames = expectedIDs("short", "frame_ids");
  ::testing::internal::CaptureStdout();
  const STTOutput out = m->generate(senseVoiceRecording("short"), "auto", false, true);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "Language: unknown\nEmotion: token_" + std::to_string(frames[1]) +
                         "\nEvent: token_" + std::to_string(frames[2]) + "\nText: " + out.text +
                         "\n");
  EXPECT_EQ(SenseVoiceModel::verboseReport(
                {{"language", "en"}, {"emotion", "neutral"}, {"event", "Speech"}}, "hello"),
            "Language: en\nEmotion: neutral\nEvent: Speech\nText: hello\n");
  EXPECT_EQ(SenseVoiceModel::verboseReport({{"language", "yue"}}, ""),
            "Language: yue\nEmotion: ?\nEvent: ?\nText: \n");
  ::testing::internal::CaptureStdout();
  m->generate(senseVoiceRecording("short"), m->defaultGenerationParameters());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

// Holds tasks until the test runs them.
class ManualExecutor : public kestro::Executor {
 public:
  void async(kestro::Task task) override { tasks_.push_back(std::move(task)); }
  void runAll() {
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
  }

 private:
  std::deque<kestro::Task> tasks_;
};

TEST(SenseVoiceStream, TheResultAloneEqualToGenerate) {
  auto m = senseVoiceFixture();
  auto p = m->defaultGenerationParameters();
  p.language = "English";
  const STTOutput once = m->generate(senseVoiceRecording("short"), p);
  const auto events = drain(m->generateStream(senseVoiceRecording("short"), p));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].output());
  EXPECT_EQ(*events[0].output(), once);
  // Cancelled before its task starts: nothing runs and no event comes.
  ManualExecutor executor;
  auto stream = m->generateStream(senseVoiceRecording("short"), p, executor);
  stream.cancel();
  executor.runAll();
  EXPECT_FALSE(stream.next().get());
}

std::shared_ptr<SenseVoiceModel> loadEdited(const std::string& name,
                                            const std::function<void(const fs::path&)>& edit) {
  return SenseVoiceModel::fromDirectory(senseVoiceEditedFolder(name, edit));
}

void refuses(const std::string& name, const std::function<void(const fs::path&)>& edit,
             const std::string& part) {
  SCOPED_TRACE(name);
  try {
    loadEdited(name, edit);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

const fs::path kFirst = "model-00001-of-00002.safetensors";
const fs::path kSecond = "model-00002-of-00002.safetensors";

std::map<std::string, Array> weightsOf(const fs::path& file) {
  return tensor::load_safetensors((kSenseVoiceFolder / file).string()).arrays;
}

void editConfig(const fs::path& folder, const std::function<void(nlohmann::json&)>& edit) {
  std::ifstream in(folder / "config.json");
  nlohmann::json c = nlohmann::json::parse(in);
  in.close();
  edit(c);
  std::ofstream(folder / "config.json") << c.dump();
}

TEST(SenseVoiceLoading, StatisticsFromAmMvnElseTheConfiguration) {
  const Array audio = senseVoiceRecording("short");
  const auto features = [&](const std::shared_ptr<SenseVoiceModel>& m) {
    return m->extractFeatures(audio);
  };
  EXPECT_LT(testing::maxRelativeDiff(features(senseVoiceFixture()),
                                     senseVoiceExpectedArray("short.features")),
            1e-4);
  auto fromConfig = loadEdited("no-mvn", [](const fs::path& f) { fs::remove(f / "am.mvn"); });
  EXPECT_LT(testing::maxRelativeDiff(features(fromConfig),
                                     senseVoiceExpectedArray("short.features_config")),
            1e-4);
  auto meansOnly = loadEdited("means-only", [](const fs::path& f) {
    fs::remove(f / "am.mvn");
    editConfig(f, [](nlohmann::json& c) { c.erase("cmvn_istd"); });
  });
  EXPECT_FALSE(meansOnly->cmvnMeans);
  EXPECT_LT(testing::maxRelativeDiff(features(meansOnly), senseVoiceExpectedArray("short.lfr")),
            1e-4);
}

TEST(SenseVoiceLoading, TokenizerChoices) {
  auto m = senseVoiceFixture();
  ASSERT_TRUE(m->tokenizer && m->tokenizer->tokenizer && m->tokenizer->tokenList);
  const Array audio = senseVoiceRecording("short");
  const auto p = m->defaultGenerationParameters();
  const auto textOf = [&](const std::shared_ptr<SenseVoiceModel>& model) {
    return model->generate(audio, p).text;
  };
  auto listOnly = loadEdited("tokens", [](const fs::path& f) { fs::remove(f / "tokenizer.json"); });
  ASSERT_TRUE(listOnly->tokenizer);
  EXPECT_FALSE(listOnly->tokenizer->tokenizer);
  EXPECT_EQ(textOf(listOnly), expectedText("short"));
  auto none = loadEdited("no-tokenizer", [](const fs::path& f) {
    fs::remove(f / "tokenizer.json");
    fs::remove(f / "tokens.json");
  });
  EXPECT_FALSE(none->tokenizer);
  EXPECT_EQ(textOf(none), senseVoiceExpected().at("short").at("decimal_text").get<std::string>());
  // A broken tokenizer.json fails the whole tokenizer, the good token list with it.
  auto broken = loadEdited("broken-tokenizer", [](const fs::path& f) {
    std::ofstream(f / "tokenizer.json") << "{not json";
  });
  EXPECT_FALSE(broken->tokenizer);
  auto brokenModel = loadEdited("broken-model", [](const fs::path& f) {
    fs::remove(f / "tokenizer.json");
    std::ofstream(f / "b.model") << "not a model";
  });
  EXPECT_FALSE(brokenModel->tokenizer);
  auto brokenList = loadEdited("broken-list", [](const fs::path& f) {
    fs::remove(f / "tokenizer.json");
    std::ofstream(f / "tokens.json") << R"(["a", 3])";
  });
  EXPECT_FALSE(brokenList->tokenizer);
}

TEST(SenseVoiceLoading, TheLastWeightFileByNameWins) {
  auto swapped = loadEdited("swapped", [](const fs::path& f) {
    fs::rename(f / kFirst, f / "b.safetensors");
    fs::rename(f / kSecond, f / "a.safetensors");
  });
  EXPECT_EQ(maxAbsDiff(*swapped->ctcLo->bias, tensor::zeros({64})), 0.0);
  EXPECT_GT(maxAbsDiff(*senseVoiceFixture()->ctcLo->bias, tensor::zeros({64})), 0.0);
  // The misspelt shift and the proper key load the same encoder.
  auto proper = loadEdited("sanm-shift", [](const fs::path& f) {
    editConfig(f, [](nlohmann::json& c) {
      c["encoder_conf"].erase("sanm_shfit");
      c["encoder_conf"]["sanm_shift"] = 1;
    });
  });
  EXPECT_EQ(
      proper->generate(senseVoiceRecording("short"), proper->defaultGenerationParameters()).text,
      expectedText("short"));
}

TEST(SenseVoiceLoading, RefusalsNameTheirCause) {
  const auto rewrite = [](const fs::path& f,
                          const std::function<void(std::map<std::string, Array>&)>& edit) {
    for (const fs::path& file : {kFirst, kSecond}) {
      auto w = weightsOf(file);
      edit(w);
      tensor::save_safetensors((f / file).string(), w);
    }
  };
  refuses(
      "missing-bias",
      [&](const fs::path& f) { rewrite(f, [](auto& w) { w.erase("ctc.ctc_lo.bias"); }); },
      "ctc_lo.bias");
  refuses(
      "extra-key",
      [&](const fs::path& f) {
        rewrite(f, [](auto& w) { w.insert_or_assign("encoder.extra.weight", tensor::zeros({2})); });
      },
      "encoder.extra.weight");
  refuses(
      "wrong-shape",
      [&](const fs::path& f) {
        rewrite(f, [](auto& w) { w.insert_or_assign("embed.weight", tensor::zeros({15, 112})); });
      },
      "embed.weight");
  refuses(
      "no-weights",
      [](const fs::path& f) {
        fs::remove(f / kFirst);
        fs::remove(f / kSecond);
      },
      "No safetensors files found in");
  refuses(
      "input-size",
      [](const fs::path& f) { editConfig(f, [](nlohmann::json& c) { c["input_size"] = 96; }); },
      "input_size");
  refuses(
      "heads",
      [](const fs::path& f) {
        editConfig(f, [](nlohmann::json& c) { c["encoder_conf"]["attention_heads"] = 3; });
      },
      "encoder_conf.attention_heads");
  refuses(
      "no-config", [](const fs::path& f) { fs::remove(f / "config.json"); }, "config.json");
  refuses(
      "short-mvn",
      [](const fs::path& f) {
        std::ofstream(f / "am.mvn") << "<AddShift> 2 2\n<LearnRateCoef> 0 [ 1 2 ]\n"
                                       "<Rescale> 2 2\n<LearnRateCoef> 0 [ 1 2 ]\n";
      },
      "am.mvn");
  // A piece that is no number is skipped, and the section is one value short.
  refuses(
      "skipped-piece",
      [](const fs::path& f) {
        std::ifstream in(kSenseVoiceFolder / "am.mvn");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const size_t first = text.find("[ ", text.find("<Rescale>")) + 2;
        text.replace(first, text.find(' ', first) - first, "x");
        std::ofstream(f / "am.mvn") << text;
      },
      "The <Rescale> section of am.mvn holds 111 values; expected 112");
  refuses(
      "no-rescale",
      [](const fs::path& f) {
        std::ofstream(f / "am.mvn") << "<AddShift> <LearnRateCoef> 0 [ 1 ]";
      },
      "Failed to parse CMVN stats with pattern: <Rescale>");
  refuses(
      "short-config-cmvn",
      [](const fs::path& f) {
        fs::remove(f / "am.mvn");
        editConfig(f, [](nlohmann::json& c) { c["cmvn_means"] = std::vector<float>{1, 2}; });
      },
      "cmvn_means");
  try {
    SenseVoiceModel::fromPretrained("sensevoice", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const SenseVoiceModelError& e) {
    EXPECT_EQ(e.domain(), "SenseVoiceModel");
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(std::string(e.what()), "Invalid repository ID: sensevoice");
  }
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SenseVoiceLoading, TheHubLoaderDownloadsTheFolderAndSendsNoTokenOfItsOwn) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub fake(server);
  for (const auto& entry : fs::directory_iterator(kSenseVoiceFolder))
    fake.addFile(entry.path().filename().string(), fileBytes(entry.path()));
  fake.publish();
  const fs::path cache = fs::temp_directory_path() / "sensevoice-hub-cache";
  fs::remove_all(cache);
  const char* token = std::getenv("HF_TOKEN");
  const std::optional<std::string> saved = token ? std::optional<std::string>(token) : std::nullopt;
  ::unsetenv("HF_TOKEN");
  auto m = SenseVoiceModel::fromPretrained("acme/voice", HubCache{cache, {}, server.url()});
  if (saved) ::setenv("HF_TOKEN", saved->c_str(), 1);
  EXPECT_EQ(m->generate(senseVoiceRecording("short"), m->defaultGenerationParameters()).text,
            expectedText("short"));
  EXPECT_GE(fake.count("am.mvn"), 1);
  EXPECT_GE(fake.count("tokenizer.json"), 1);
  for (const auto& request : server.requests())
    EXPECT_FALSE(request.header("Authorization")) << request.path;
  fs::remove_all(cache);
}

TEST(SenseVoiceLoading, RowTwentyFiveLoadsTheFolderThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "sensevoice-registry-cache";
  const STTModelPointer model =
      STT::loadModel(kSenseVoiceFolder.string(), std::nullopt, std::nullopt, cache);
  ASSERT_TRUE(std::dynamic_pointer_cast<SenseVoiceModel>(model));
  EXPECT_EQ(model->generate(senseVoiceRecording("long"), model->defaultGenerationParameters()).text,
            expectedText("long"));
}

}  // namespace
}  // namespace corvane
