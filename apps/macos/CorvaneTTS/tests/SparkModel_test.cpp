// The Spark voice end to end on the reference folder: loading and its faults, prompts and
// logits under a scripted sampler, generation in both modes, reference-audio checks, the lazy
// wav2vec2, streaming, and the registry row through a loopback Hub.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/SparkTestSupport.h"
#include "Platform/Foundation/Executor.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;
using testing::greedy;
using testing::jsonInts;
using testing::script;
using testing::sparkExpected;
using testing::sparkJSON;
using testing::sparkModel;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// A private copy of the reference folder, removed with the value.
struct FolderCopy {
  fs::path path;
  explicit FolderCopy(const std::string& name) {
    path = fs::temp_directory_path() / ("spark-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::copy(testing::sparkReference() / "spark", path, fs::copy_options::recursive);
  }
  ~FolderCopy() { fs::remove_all(path); }
};

Array generate(SparkModel& m, const std::string& text, const std::optional<std::string>& voice,
               const std::optional<Array>& ref = std::nullopt,
               const std::optional<std::string>& refText = std::nullopt,
               std::optional<GenerateParameters> p = std::nullopt,
               const std::optional<std::string>& language = std::nullopt) {
  return testing::runBlocking(
      m.generate(text, voice, ref, refText, language, p.value_or(greedy(m))));
}

std::vector<int> appended(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string& text() {
  static const std::string t = sparkJSON()["text"];
  return t;
}
const std::string& refText() {
  static const std::string t = sparkJSON()["ref_text"];
  return t;
}

template <class F>
SparkTTSError::Kind sparkError(F&& f) {
  try {
    f();
  } catch (const SparkTTSError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no SparkTTSError";
  return SparkTTSError::Kind::invalidRepo;
}

template <class F>
std::string invalidInput(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput) << e.what();
    return e.message();
  }
  ADD_FAILURE() << "no AudioGenerationError";
  return "";
}

// ---- prompts, logits and generation -----------------------------------------------------

TEST(SparkGeneration, DefaultParameters) {
  const auto p = sparkModel()->defaultGenerationParameters();
  EXPECT_EQ(p.maxTokens, 3000);
  EXPECT_FLOAT_EQ(p.temperature, 0.8f);
  EXPECT_FLOAT_EQ(p.topP, 0.95f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_FLOAT_EQ(p.minP, 0.0f);
  EXPECT_EQ(p.repetitionPenalty, 1.3f);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_FALSE(p.presencePenalty);
  EXPECT_FALSE(p.frequencyPenalty);
  EXPECT_EQ(p.presenceContextSize, 20);
  EXPECT_EQ(p.frequencyContextSize, 20);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.quantizedKVStart, 0);
  EXPECT_FALSE(p.maxKVSize);
  EXPECT_FALSE(p.kvBits);
  EXPECT_EQ(sparkModel()->sampleRate(), 16000);
}

TEST(SparkGeneration, PromptsEncodeToTheReferenceIds) {
  auto& m = *sparkModel();
  const auto& j = sparkJSON();
  for (const auto& [name, prompt] : j["prompts"].items()) {
    EXPECT_EQ(m.tokenizer->encode(prompt.get<std::string>()), jsonInts(j["ids"][name])) << name;
  }
  EXPECT_EQ(
      controllablePrompt(text(), SparkGender::male, SparkLevel::moderate, SparkLevel::moderate),
      j["prompts"]["controllable_male"].get<std::string>());
  // Special-token texts decode back unchanged.
  const auto ids = jsonInts(j["ids"]["clone_transcript"]);
  EXPECT_EQ(m.tokenizer->decode(ids, kestro::SpecialTokens::keep),
            j["prompts"]["clone_transcript"].get<std::string>());
}

TEST(SparkGeneration, ControllableRunMatchesTheReference) {
  auto& m = *sparkModel();
  const auto& j = sparkJSON();
  const auto seen = script(m, jsonInts(j["script_ctrl"]));
  const Array wave = generate(m, text(), std::string("MALE"));
  testing::expectNear(wave, sparkExpected("wave_ctrl"), "waveform");
  const Array expected = sparkExpected("logits_ctrl");
  ASSERT_EQ(seen->seen.size(), std::size_t(expected.shape(0)));
  for (std::size_t i = 0; i < seen->seen.size(); ++i)
    testing::expectNear(tensor::reshape(seen->seen[i], {expected.shape(1)}),
                        tensor::take(expected, int(i), 0), "step " + std::to_string(i), 2e-4);
}

TEST(SparkGeneration, VoiceSelectsTheGenderAndLanguageChangesNothing) {
  auto& m = *sparkModel();
  const auto& j = sparkJSON();
  const Array male = tensor::take(sparkExpected("logits_ctrl"), 0, 0);
  const Array female = sparkExpected("logits_female");
  struct Case {
    std::optional<std::string> voice;
    std::optional<std::string> language;
    bool male;
  };
  for (const Case& c : {Case{"male", std::nullopt, true}, Case{"MaLe", "zh", true},
                       Case{"female", std::nullopt, false}, Case{"", std::nullopt, false},
                       Case{std::nullopt, "english", false}, Case{"males", std::nullopt, false}}) {
    const auto seen = script(m, jsonInts(j["script_ctrl"]));
    const Array wave = generate(m, text(), c.voice, std::nullopt, std::string("ignored"),
                                std::nullopt, c.language);
    testing::expectNear(tensor::reshape(seen->seen.front(), {male.shape(0)}),
                        c.male ? male : female, c.voice.value_or("none"), 2e-4);
    testing::expectNear(wave, sparkExpected("wave_ctrl"), "waveform");
  }
}

TEST(SparkGeneration, CloningRunsOnTheReferenceTokens) {
  auto& m = *sparkModel();
  const auto& j = sparkJSON();
  const Array clip = sparkExpected("clip_short");
  // The model's own global tokens are ignored while cloning.
  const auto written = appended({jsonInts(j["script_ctrl"])[0]}, jsonInts(j["script_clone"]));
  const auto seen = script(m, written);
  const Array wave = generate(m, text(), std::string("male"), clip, refText());
  testing::expectNear(wave, sparkExpected("wave_clone"), "waveform");
  const Array expected = sparkExpected("logits_clone");
  testing::expectNear(tensor::reshape(seen->seen.front(), {expected.shape(1)}),
                      tensor::take(expected, 0, 0), "prompt logits", 2e-4);
  // [1, n] gives the same tokens as [n].
  const auto flat = m.referenceTokens(clip, refText());
  const auto row = m.referenceTokens(tensor::reshape(clip, {1, clip.shape(0)}), refText());
  EXPECT_EQ(flat.globalTokens, row.globalTokens);
  EXPECT_EQ(flat.semanticTokens, row.semanticTokens);
  const auto plain = m.referenceTokens(sparkExpected("clip_long"), std::nullopt);
  EXPECT_EQ(plain.globalTokens.size(), 4u);
  EXPECT_FALSE(plain.semanticTokens);
}

TEST(SparkGeneration, OutputsWithoutUsableTokensAreRefused) {
  auto& m = *sparkModel();
  const auto& j = sparkJSON();
  const auto ctrl = jsonInts(j["script_ctrl"]);
  const int stop = j["stop"];
  const std::vector<int> globals(ctrl.begin(), ctrl.begin() + 4),
      semantics(ctrl.begin() + 4, ctrl.end() - 1);
  GenerateParameters none = greedy(m);
  none.maxTokens = 0;
  script(m, ctrl);
  EXPECT_EQ(
      sparkError([&] { generate(m, text(), std::nullopt, std::nullopt, std::nullopt, none); }),
      SparkTTSError::Kind::noAudioTokens);
  script(m, {stop});
  EXPECT_EQ(sparkError([&] { generate(m, text(), std::nullopt); }),
            SparkTTSError::Kind::noAudioTokens);
  // Semantic tokens but too few global ones.
  script(m, appended(appended({globals[0], globals[1], globals[2]}, semantics), {stop}));
  EXPECT_EQ(sparkError([&] { generate(m, text(), std::nullopt); }),
            SparkTTSError::Kind::noAudioTokens);
  // More global tokens than the codec reads: the first ones are used.
  script(m, appended(appended(globals, appended({globals[1]}, semantics)), {stop}));
  testing::expectNear(generate(m, text(), std::nullopt), sparkExpected("wave_ctrl"),
                      "first globals");
  // An id its codebook lacks names kind and id.
  script(m, appended(appended(globals, {int(j["semantic_64"])}), {stop}));
  try {
    generate(m, text(), std::nullopt);
    ADD_FAILURE();
  } catch (const SparkTTSError& e) {
    EXPECT_EQ(e.kind(), SparkTTSError::Kind::tokenOutOfRange);
    EXPECT_EQ(e.tokenKind(), "semantic");
    EXPECT_EQ(e.tokenId(), 64);
    EXPECT_STREQ(e.what(), "tokenOutOfRange");
  }
  script(m, appended(appended({int(j["global_16"]), globals[1], globals[2], globals[3]}, semantics),
                     {stop}));
  try {
    generate(m, text(), std::nullopt);
    ADD_FAILURE();
  } catch (const SparkTTSError& e) {
    EXPECT_EQ(e.tokenKind(), "global");
    EXPECT_EQ(e.tokenId(), 16);
  }
  // The step limit reached without a stop token still decodes what was written.
  GenerateParameters limited = greedy(m);
  limited.maxTokens = int(ctrl.size()) - 1;
  script(m, ctrl);
  testing::expectNear(generate(m, text(), std::nullopt, std::nullopt, std::nullopt, limited),
                      sparkExpected("wave_ctrl"), "at the limit");
  GenerateParameters negative = greedy(m);
  negative.maxTokens = -1;
  EXPECT_NE(invalidInput([&] {
              generate(m, text(), std::nullopt, std::nullopt, std::nullopt, negative);
            }).find("-1"),
            std::string::npos);
}

TEST(SparkGeneration, ReferenceAudioFaultsAreRefusedNamingTheValue) {
  auto& m = *sparkModel();
  script(m, jsonInts(sparkJSON()["script_clone"]));
  EXPECT_NE(
      invalidInput([&] { generate(m, text(), std::nullopt, tensor::zeros({0})); }).find("empty"),
      std::string::npos);
  Array nan = tensor::ones({2000});
  nan = tensor::concatenate({nan, Array(std::vector<float>{std::nanf("")})}, 0);
  EXPECT_NE(invalidInput([&] { generate(m, text(), std::nullopt, nan); }).find("finite"),
            std::string::npos);
  EXPECT_NE(invalidInput([&] {
              generate(m, text(), std::nullopt, tensor::ones({2, 3000}));
            }).find("[2, 3000]"),
            std::string::npos);
  EXPECT_NE(invalidInput([&] {
              generate(m, text(), std::nullopt, tensor::ones({399}), refText());
            }).find("399"),
            std::string::npos);
  // Without a transcript a short recording is only repeated to the segment.
  EXPECT_NO_THROW(generate(m, text(), std::nullopt, tensor::ones({1, 399, 1}) * Array(0.1f)));
}

// ---- loading ----------------------------------------------------------------------------

TEST(SparkLoading, RefusesBrokenFoldersNamingWhatIsWrong) {
  {
    FolderCopy f("config");
    std::ofstream(f.path / "config.json") << R"({"hidden_size": "wide"})";
    EXPECT_THROW(testing::loadSpark(f.path), DecodingError);
  }
  {
    FolderCopy f("shape");
    auto weights =
        tensor::load_safetensors((f.path / "BiCodec" / "model.safetensors").string()).arrays;
    weights["prenet.linear.bias"] = tensor::zeros({5});
    tensor::save_safetensors((f.path / "BiCodec" / "model.safetensors").string(), weights);
    try {
      testing::loadSpark(f.path);
      ADD_FAILURE();
    } catch (const tensor::nn::UpdateError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("prenet.linear.bias"), std::string::npos) << what;
      EXPECT_NE(what.find("[5]"), std::string::npos) << what;
      EXPECT_NE(what.find("[48]"), std::string::npos) << what;
    }
  }
  {
    FolderCopy f("missing");
    auto weights =
        tensor::load_safetensors((f.path / "BiCodec" / "model.safetensors").string()).arrays;
    weights.erase("prenet.linear.bias");
    tensor::save_safetensors((f.path / "BiCodec" / "model.safetensors").string(), weights);
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(testing::loadSpark(f.path));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Warning: "), std::string::npos) << out;
    EXPECT_NE(out.find("leaves 1 parameters unset: prenet.linear.bias"), std::string::npos) << out;
  }
  {
    FolderCopy f("none");
    tensor::save_safetensors((f.path / "BiCodec" / "model.safetensors").string(),
                             {{"elsewhere.weight", tensor::zeros({2})}});
    try {
      testing::loadSpark(f.path);
      ADD_FAILURE();
    } catch (const tensor::nn::UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find("BiCodec/model.safetensors"), std::string::npos)
          << e.what();
    }
  }
}

TEST(SparkLoading, Wav2Vec2LoadsOnceOnFirstNeedAndRetriesAfterAFailure) {
  FolderCopy f("w2v");
  const fs::path file = f.path / "wav2vec2-large-xlsr-53" / "model.safetensors";
  const fs::path aside = f.path / "aside.safetensors";
  fs::rename(file, aside);
  auto m = testing::loadSpark(f.path);
  const auto& j = sparkJSON();
  const Array clip = sparkExpected("clip_short");
  script(*m, jsonInts(j["script_clone"]));
  EXPECT_ANY_THROW(generate(*m, text(), std::nullopt, clip, refText()));
  EXPECT_FALSE(m->wav2vec2Loaded());
  // Cloning without a transcript needs no wav2vec2.
  script(*m, jsonInts(j["script_clone"]));
  testing::expectNear(generate(*m, text(), std::nullopt, clip), sparkExpected("wave_clone"),
                      "no transcript");
  EXPECT_FALSE(m->wav2vec2Loaded());
  fs::rename(aside, file);
  std::shared_ptr<SparkWav2Vec2> a, b;
  std::thread t1([&] { a = m->wav2vec2Model(); });
  std::thread t2([&] { b = m->wav2vec2Model(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(m->wav2vec2Loaded());
  fs::remove(file);  // loaded once: later calls do not read it again
  script(*m, jsonInts(j["script_clone"]));
  testing::expectNear(generate(*m, text(), std::nullopt, clip, refText()),
                      sparkExpected("wave_clone"), "transcript");
}

// ---- streaming --------------------------------------------------------------------------

struct AudioOnlyEvents {
  std::vector<Array> events;
  std::string error;
};

AudioOnlyEvents drainAudioOnly(AudioGenerationStream stream) {
  AudioOnlyEvents r;
  try {
    while (auto event = stream.next().get()) {
      const auto* audio = event->audioSamples();
      if (!audio) {
        ADD_FAILURE() << "an event that is not audio";
        continue;
      }
      r.events.push_back(*audio);
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

/// Holds tasks until told to run them.
class HeldExecutor : public kestro::Executor {
 public:
  void async(kestro::Task task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void runAll() {
    std::deque<kestro::Task> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }

 private:
  std::mutex mutex_;
  std::deque<kestro::Task> tasks_;
};

TEST(SparkStreaming, EachFormYieldsTheWholeWaveformOnce) {
  auto m = sparkModel();
  const auto& j = sparkJSON();
  const Array expected = sparkExpected("wave_ctrl");
  for (const auto interval :
       {std::optional<double>(), std::optional<double>(0.5), std::optional<double>(-7)}) {
    script(*m, jsonInts(j["script_ctrl"]));
    auto stream = interval ? m->generateStream(text(), std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, greedy(*m), *interval)
                           : m->generateStream(text(), std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, greedy(*m));
    const AudioOnlyEvents r = drainAudioOnly(std::move(stream));
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.events.size(), 1u);
    testing::expectNear(r.events[0], expected, "stream");
  }
  script(*m, {int(j["stop"])});
  const AudioOnlyEvents failed = drainAudioOnly(m->generateStream(
      text(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, greedy(*m)));
  EXPECT_TRUE(failed.events.empty());
  EXPECT_EQ(failed.error, "noAudioTokens");
}

TEST(SparkStreaming, CancellingStopsAtTheNextStep) {
  auto m = sparkModel();
  const auto& j = sparkJSON();
  auto state = script(*m, std::vector<int>(50, jsonInts(j["script_ctrl"])[0]));
  std::promise<void> reached, cancelled;
  auto cancelledFuture = cancelled.get_future().share();
  state->hook = [&, cancelledFuture](std::size_t i) {
    if (i != 2) return;
    reached.set_value();
    cancelledFuture.wait_for(std::chrono::seconds(30));
  };
  auto stream =
      m->generateStream(text(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, greedy(*m));
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stream.cancel();
  cancelled.set_value();
  const AudioOnlyEvents r = drainAudioOnly(std::move(stream));
  EXPECT_TRUE(r.events.empty());
  // The step after the cancel checks it before sampling again; wait for the run to end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->finished) break;
    }
    std::this_thread::yield();
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  EXPECT_EQ(state->seen.size(), 3u);
  m->samplerFactory = nullptr;
}

TEST(SparkStreaming, AModelReleasedBeforeItsTaskEndsWithNoEvent) {
  FolderCopy f("release");
  auto m = testing::loadSpark(f.path);
  std::weak_ptr<SparkModel> watch = m;
  HeldExecutor executor;
  m->streamExecutor = &executor;
  auto stream =
      m->generateStream(text(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, greedy(*m));
  m.reset();
  EXPECT_TRUE(watch.expired());
  executor.runAll();
  const AudioOnlyEvents r = drainAudioOnly(std::move(stream));
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.error, "");
}

// ---- the Hub and the registry -----------------------------------------------------------

TEST(SparkLoading, LoadsThroughTheHubAndRegistryRow32) {
  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = fs::temp_directory_path() / ("spark-hub-" + std::to_string(::getpid()));
  cache.endpoint = server.url();
  for (const std::string id : {"not a repo id", ""}) {
    try {
      testing::runBlocking(SparkModel::fromPretrained(id, cache));
      ADD_FAILURE() << id;
    } catch (const SparkTTSError& e) {
      EXPECT_EQ(e.kind(), SparkTTSError::Kind::invalidRepo);
      EXPECT_EQ(e.repositoryID(), id);
      EXPECT_STREQ(e.what(), "invalidRepo");
    }
  }
  EXPECT_TRUE(server.requests().empty());

  const auto saved = SparkModel::defaultSizes();
  SparkModel::defaultSizes() = testing::sparkSizes();
  const fs::path root = testing::sparkReference() / "spark";
  const std::string repo = "acme/Spark-TTS-tiny";
  testing::FakeHub hub(server, repo);
  for (const char* file :
       {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json",
        "BiCodec/model.safetensors", "wav2vec2-large-xlsr-53/model.safetensors"})
    hub.addFile(file, readFile(root / file));
  hub.addFile("other/unused.bin", "x");
  hub.addFile("src/model.py", "x");
  hub.publish();
  // One download; the later types find the snapshot in the cache.
  for (const char* type : {"spark", "spark_tts", "qwen2"}) {
    SCOPED_TRACE(type);
    auto model = testing::runBlocking(
        TTS::loadModel(repo, std::optional<std::string>(type), nullptr, cache));
    auto* spark = dynamic_cast<SparkModel*>(model.get());
    ASSERT_NE(spark, nullptr);
    EXPECT_EQ(hub.count("BiCodec/model.safetensors"), 1);
    EXPECT_EQ(hub.count("wav2vec2-large-xlsr-53/model.safetensors"), 1);
    EXPECT_EQ(hub.count("other/unused.bin"), 0);
    EXPECT_EQ(hub.count("src/model.py"), 0);
    script(*spark, jsonInts(sparkJSON()["script_ctrl"]));
    testing::expectNear(generate(*spark, text(), std::nullopt), sparkExpected("wave_ctrl"),
                        "hub model");
  }
  fs::remove_all(cache.directory);
  SparkModel::defaultSizes() = saved;
}

}  // namespace
}  // namespace corvane
