// The recognition interface's records and streams, model-type rules, the recogniser loader's
// resolution and dispatch, text deltas and the added-token merge.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/Registry/STTModelType.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Executor.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/OpsCreation.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- records

TEST(STTRecords, OutputDescriptionWithAndWithoutLanguage) {
  STTOutput out{"hello", std::nullopt, std::nullopt, 3, 4, 7, 1.5, 2.25, 0.125, 1.005};
  EXPECT_EQ(out.description(),
            "STTOutput:\n  text: hello\n  prompt_tokens: 3\n  generation_tokens: 4\n  total_tokens: 7\n"
            "  prompt_tps: 1.50\n  generation_tps: 2.25\n  total_time: 0.12s\n  peak_memory_usage: 1.00 GB");
  out.language = "en";
  const std::string text = out.description();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
  EXPECT_NE(text.find("\n  language: en\n  prompt_tokens"), std::string::npos);
}

TEST(STTRecords, SummaryDividesThePromptRateByAtLeastOneMillisecond) {
  const STTGenerationInfo info{10, 5, 0, 2.5, 2.0, 0.1};
  EXPECT_EQ(info.summary(),
            "Prompt:     10 tokens, 10000.00 tokens/s, 0.000s\n"
            "Generation: 5 tokens, 2.00 tokens/s, 2.500s\n"
            "Peak Memory Usage: 0.1 GB");
}

TEST(STTRecords, ErrorTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {STTError::modelNotInitialized("x").what(), "Model not initialized: x"},
      {STTError::generationFailed("x").what(), "Generation failed: x"},
      {STTError::invalidInput("x").what(), "Invalid input: x"},
      {STTError::audioProcessingFailed("x").what(), "Audio processing failed: x"},
      {STTModelError::invalidRepositoryID("whisper").what(), "Invalid repository ID: whisper"},
      {STTModelError::unsupportedModelType(std::string("qwen2")).what(),
       "Unsupported STT model type: Optional(\"qwen2\")"},
      {STTModelError::unsupportedModelType(std::nullopt).what(), "Unsupported STT model type: nil"},
  };
  for (const auto& [actual, want] : cases) EXPECT_EQ(actual, want);
}

// A recogniser whose output records the parameters it was given.
class EchoModel : public STTGenerationModel {
 public:
  STTGenerateParameters defaultGenerationParameters() const override {
    STTGenerateParameters p;
    p.task = "default";
    p.chunkDuration = 7;
    return p;
  }
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  STTOutput generate(const tensor::Array&, const STTGenerateParameters& p) override {
    STTOutput out;
    out.text = p.task + std::to_string(p.chunkDuration);
    return out;
  }
  STTGenerationStream generateStream(const tensor::Array& audio, const STTGenerateParameters& p) override {
    const STTOutput out = generate(audio, p);
    return makeGenerationStream([out](const STTGenerationContinuation& c) { c.yield(STTGeneration::result(out)); });
  }
};

TEST(STTRecords, ConvenienceFormsUseTheDefaultsWhenNoParametersAreGiven) {
  EchoModel model;
  const tensor::Array audio = tensor::zeros({4});
  EXPECT_EQ(model.generate(audio).text, model.generate(audio, model.defaultGenerationParameters()).text);
  STTGenerateParameters other;
  other.task = "given";
  EXPECT_EQ(model.generate(audio, std::optional(other)).text, "given0.000000");
  EXPECT_EQ(model.sampleRate(), 16000);
  auto stream = model.generateStream(audio);
  auto event = stream.next().get();
  ASSERT_TRUE(event && event->output());
  EXPECT_EQ(event->output()->text, "default7.000000");
  EXPECT_FALSE(stream.next().get());
}

// ---------------------------------------------------------------- streams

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

TEST(GenerationStream, ATaskCancelledBeforeItStartsRunsNothing) {
  ManualExecutor executor;
  std::atomic<bool> ran{false};
  auto stream = makeGenerationStream([&](const STTGenerationContinuation& c) {
    ran = true;
    c.yield(STTGeneration::token("x"));
  }, executor);
  stream.cancel();
  executor.runAll();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(stream.next().get());
}

TEST(GenerationStream, AWorkErrorEndsTheStreamWithIt) {
  auto stream = makeGenerationStream([](const STTGenerationContinuation& c) {
    c.yield(STTGeneration::token("a"));
    throw STTError::invalidInput("x");
  });
  EXPECT_EQ(*stream.next().get()->tokenText(), "a");
  try {
    stream.next().get();
    FAIL() << "no error";
  } catch (const STTError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid input: x");
  }
}

TEST(GenerationStream, DroppingTheStreamCancelsTheRunningWork) {
  std::atomic<bool> sawCancellation{false};
  std::atomic<bool> started{false};
  {
    auto stream = makeGenerationStream([&](const STTGenerationContinuation& c) {
      started = true;
      c.yield(STTGeneration::token("first"));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        if (kestro::currentTaskIsCancelled()) {
          sawCancellation = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_EQ(*stream.next().get()->tokenText(), "first");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sawCancellation && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(started);
  EXPECT_TRUE(sawCancellation);
}

// ---------------------------------------------------------------- model types

TEST(ModelTypes, Normalisation) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"  Whisper\n", "whisper"}, {"   ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
      {"Parakeet_TDT", "parakeet_tdt"}, {"Qwen3-ASR", "qwen3-asr"}, {"\u00C9COLE", "\u00E9cole"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeModelType(in), want) << in.value_or("<none>");
}

TEST(ModelTypes, InferenceRulesInOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"owner/Parakeet-TDT-0.6B", "parakeet"},
      {"owner/whisper-large-turbo", "whisper"},
      {"owner/mms-1b-all", "wav2vec2"},
      {"owner/Voxtral-Mini-Realtime", "voxtral_realtime"},
      {"owner/voxtral-mini", "voxtral"},
      {"owner/nemotron-speech-transcribe", "nemotron_transcribe"},
      {"owner/nemotron-asr", "nemotron_asr"},
      {"owner/granite-speech-nar", "granite_speech_nar"},
      {"owner/granite-speech-3", "granite_speech"},
      {"narrow/granite", "granite_speech_nar"},
      {"sonark-2.5", "sonark2"},
      {"owner/whisper-forced-align", std::nullopt},
      {"owner/mimo-vibevoice", "mimo_v2_asr"},
      {"owner/parakeet-nemotron", "parakeet"},
      {"owner/lasr-whisper", "lasr_ctc"},
      {"/models/Whisper-Small", "whisper"},
      {"", std::nullopt},
      {"owner/qwen2-7b", std::nullopt},
      {"owner/higgs-audio-v3-stt", "higgs_audio_3"},
      {"owner/turboctc", "granite_speech5_ctc"},
      {"owner/Fun-ASR-Nano", "fun_asr_nano"},
      {"owner/fire-red", "fireredasr2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(inferModelType(text), want) << text;
}

// ---------------------------------------------------------------- loader

struct Call {
  std::string loader;
  FamilyLoad load;
};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("stt-loader-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    cache_.directory = root_ / "cache";
    for (const auto& [name, loader] : RecogniserLoaders::standard().loaders) {
      (void)loader;
      fakes_.loaders[name] = [this, name = name](const FamilyLoad& load) -> STTModelPointer {
        calls_.push_back({name, load});
        return std::make_shared<EchoModel>();
      };
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path folder(const std::string& name, const std::optional<std::string>& config) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    if (config) std::ofstream(dir / "config.json") << *config;
    return dir;
  }

  Call load(const std::string& repo, const std::optional<std::string>& type = std::nullopt,
            const std::optional<std::string>& token = std::nullopt) {
    calls_.clear();
    STT::loadModel(repo, type, token, cache_, fakes_);
    EXPECT_EQ(calls_.size(), 1u);
    return calls_.empty() ? Call{} : calls_.back();
  }

  fs::path root_;
  HubCache cache_;
  RecogniserLoaders fakes_;
  std::vector<Call> calls_;
};

TEST_F(LoaderTest, EveryDispatchRowReachesItsLoaderWithItsArguments) {
  const fs::path dir = folder("model", std::string("{}"));
  const auto canonical = fs::canonical(dir);
  struct Row {
    std::string type;
    std::string withFolder, withoutFolder;
    // The arguments: 'f' folder, 't' text, 'r' resolved folder's text, 'c' cache, 'b' bfloat16,
    // 'k' token.
    std::string folderArgs, textArgs;
  };
  const std::vector<Row> rows = {
      {"higgs_audio_3", "HiggsAudio3Model.fromPretrained", "HiggsAudio3Model.fromPretrained", "rc", "tc"},
      {"sonark2", "Sonark2Model.fromPretrained", "Sonark2Model.fromPretrained", "tbc", "tbc"},
      {"sonark_2", "Sonark2Model.fromPretrained", "Sonark2Model.fromPretrained", "tbc", "tbc"},
      {"parakeet_tdt_five_value", "Sonark2Model.fromPretrained", "Sonark2Model.fromPretrained", "tbc", "tbc"},
      {"moss_music", "MossMusicModel.fromModelDirectory", "MossMusicModel.fromPretrained", "f", "tc"},
      {"moss_transcribe_diarize", "MossTranscribeDiarizeModel.fromModelDirectory", "MossTranscribeDiarizeModel.fromPretrained", "f", "tc"},
      {"mega_asr", "MegaASRModel.fromModelDirectory", "MegaASRModel.fromPretrained", "f", "tc"},
      {"mimo", "MiMoASRModel.fromModelDirectory", "MiMoASRModel.fromPretrained", "fc", "tc"},
      {"mimo_audio", "MiMoASRModel.fromModelDirectory", "MiMoASRModel.fromPretrained", "fc", "tc"},
      {"mimo_v2_asr", "MiMoASRModel.fromModelDirectory", "MiMoASRModel.fromPretrained", "fc", "tc"},
      {"mimo_v2.5_asr", "MiMoASRModel.fromModelDirectory", "MiMoASRModel.fromPretrained", "fc", "tc"},
      {"qwen2_audio", "Qwen2AudioModel.fromModelDirectory", "Qwen2AudioModel.fromPretrained", "f", "tc"},
      {"qwen3_asr", "Qwen3ASRModel.fromModelDirectory", "Qwen3ASRModel.fromPretrained", "f", "tc"},
      {"glmasr", "GLMASRModel.fromModelDirectory", "GLMASRModel.fromPretrained", "f", "tc"},
      {"glm", "GLMASRModel.fromModelDirectory", "GLMASRModel.fromPretrained", "f", "tc"},
      {"ming_v3_asr", "MingASRModel.fromModelDirectory", "MingASRModel.fromPretrained", "f", "tc"},
      {"vibevoice", "VibeVoiceASRModel.fromModelDirectory", "VibeVoiceASRModel.fromPretrained", "f", "tc"},
      {"vibevoice_asr", "VibeVoiceASRModel.fromModelDirectory", "VibeVoiceASRModel.fromPretrained", "f", "tc"},
      {"voxtral", "VoxtralModel.fromModelDirectory", "VoxtralModel.fromPretrained", "f", "tc"},
      {"voxtral_realtime", "VoxtralRealtimeModel.fromDirectory", "VoxtralRealtimeModel.fromPretrained", "f", "tc"},
      {"cohere_asr", "CohereTranscribeModel.fromDirectory", "CohereTranscribeModel.fromPretrained", "f", "tc"},
      {"cohere", "CohereTranscribeModel.fromDirectory", "CohereTranscribeModel.fromPretrained", "f", "tc"},
      {"parakeet", "ParakeetModel.fromDirectory", "ParakeetModel.fromPretrained", "f", "tc"},
      {"parakeet_tdt", "ParakeetModel.fromDirectory", "ParakeetModel.fromPretrained", "f", "tc"},
      {"canary", "CanaryModel.fromDirectory", "CanaryModel.fromPretrained", "f", "tc"},
      {"wav2vec", "Wav2Vec2CTCModel.fromModelDirectory", "Wav2Vec2CTCModel.fromPretrained", "f", "tc"},
      {"wav2vec2", "Wav2Vec2CTCModel.fromModelDirectory", "Wav2Vec2CTCModel.fromPretrained", "f", "tc"},
      {"mms", "Wav2Vec2CTCModel.fromModelDirectory", "Wav2Vec2CTCModel.fromPretrained", "f", "tc"},
      {"lasr", "LasrCTCModel.fromModelDirectory", "LasrCTCModel.fromPretrained", "f", "tc"},
      {"lasr_ctc", "LasrCTCModel.fromModelDirectory", "LasrCTCModel.fromPretrained", "f", "tc"},
      {"moonshine", "MoonshineModel.fromDirectory", "MoonshineModel.fromPretrained", "f", "tc"},
      {"nemotron", "NemotronASRModel.fromDirectory", "NemotronASRModel.fromPretrained", "fb", "tbc"},
      {"nemotron_asr", "NemotronASRModel.fromDirectory", "NemotronASRModel.fromPretrained", "fb", "tbc"},
      {"nemotron_transcribe", "NemotronTranscribeModel.fromDirectory", "NemotronTranscribeModel.fromPretrained", "f", "tkc"},
      {"nemo_speechlm", "NemotronTranscribeModel.fromDirectory", "NemotronTranscribeModel.fromPretrained", "f", "tkc"},
      {"nemotron3_5_transcribe", "NemotronTranscribeModel.fromDirectory", "NemotronTranscribeModel.fromPretrained", "f", "tkc"},
      {"fireredasr2", "FireRedASR2Model.fromDirectory", "FireRedASR2Model.fromPretrained", "f", "tc"},
      {"firered", "FireRedASR2Model.fromDirectory", "FireRedASR2Model.fromPretrained", "f", "tc"},
      {"fire_red", "FireRedASR2Model.fromDirectory", "FireRedASR2Model.fromPretrained", "f", "tc"},
      {"fun_asr_nano", "FunASRNanoModel.fromModelDirectory", "FunASRNanoModel.fromPretrained", "f", "tc"},
      {"sensevoice", "SenseVoiceModel.fromDirectory", "SenseVoiceModel.fromPretrained", "f", "tc"},
      {"whisper", "WhisperModel.fromDirectory", "WhisperModel.fromPretrained", "fc", "tc"},
      {"granite_speech5_ctc", "GraniteSpeech5CTCModel.fromPretrained", "GraniteSpeech5CTCModel.fromPretrained", "tc", "tc"},
      {"granite_speech_nar", "GraniteSpeechNARModel.fromModelDirectory", "GraniteSpeechNARModel.fromPretrained", "f", "tc"},
      {"granite_speech", "GraniteSpeechModel.fromDirectory", "GraniteSpeechModel.fromPretrained", "f", "tc"},
      {"granite_speech_plus", "GraniteSpeechModel.fromDirectory", "GraniteSpeechModel.fromPretrained", "f", "tc"},
  };
  const auto check = [&](const Call& call, const std::string& args, const std::string& text) {
    EXPECT_EQ(call.load.folder.has_value(), args.find('f') != std::string::npos);
    if (call.load.folder) {
      EXPECT_EQ(*call.load.folder, canonical);
    }
    const bool wantsText = args.find('t') != std::string::npos || args.find('r') != std::string::npos;
    EXPECT_EQ(call.load.text.has_value(), wantsText);
    if (args.find('t') != std::string::npos) {
      EXPECT_EQ(call.load.text, text);
    }
    if (args.find('r') != std::string::npos) {
      EXPECT_EQ(call.load.text, canonical.string());
    }
    EXPECT_EQ(call.load.cache == &cache_, args.find('c') != std::string::npos);
    EXPECT_EQ(call.load.computeDType.has_value(), args.find('b') != std::string::npos);
    if (call.load.computeDType) {
      EXPECT_EQ(*call.load.computeDType, tensor::Dtype::BFloat16);
    }
    EXPECT_EQ(call.load.hfToken == std::optional<std::string>("tok"), args.find('k') != std::string::npos);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    const Call local = load(dir.string(), " " + row.type + " ", "tok");
    EXPECT_EQ(local.loader, row.withFolder);
    check(local, row.folderArgs, dir.string());
    const Call remote = load("owner/name", row.type, "tok");
    EXPECT_EQ(remote.loader, row.withoutFolder);
    check(remote, row.textArgs, "owner/name");
  }
}

TEST_F(LoaderTest, TypeResolutionFromFoldersAndNames) {
  struct Case {
    std::string name;
    std::optional<std::string> config;
    std::string loader;
  };
  const std::vector<Case> cases = {
      {"a", R"({"model_type": "Parakeet"})", "ParakeetModel.fromDirectory"},
      {"b", R"({"model_type": 3, "architecture": ["x"], "model_version": "whisper"})", "WhisperModel.fromDirectory"},
      {"c", R"({"model_type": "parakeet", "tessolv": {"container_format": "tessolv-five-value-parakeet-v1"}})",
       "Sonark2Model.fromPretrained"},
      {"d", R"({"model_type": "parakeet", "tessolv": {"container_format": "other"}})", "ParakeetModel.fromDirectory"},
      {"whisper-small", R"([1, 2])", "WhisperModel.fromDirectory"},
      {"moonshine-tiny", R"({"hidden": 3})", "MoonshineModel.fromDirectory"},
  };
  for (const auto& c : cases) {
    const fs::path dir = folder(c.name, c.config);
    EXPECT_EQ(load(dir.string()).loader, c.loader) << c.name;
  }
  // An explicit type wins without reading the configuration, which here is not even JSON.
  const fs::path broken = folder("broken", std::string("{not json"));
  EXPECT_EQ(load(broken.string(), "Whisper  ").loader, "WhisperModel.fromDirectory");
  EXPECT_THROW(load(broken.string()), nlohmann::json::parse_error);
  // A folder without a configuration fails with the read error even when its name would infer.
  const fs::path bare = folder("whisper-bare", std::nullopt);
  EXPECT_THROW(STT::loadModel(bare.string(), std::nullopt, std::nullopt, cache_, fakes_), fs::filesystem_error);
  // A path beginning with "~" is found under the home folder.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path homeDir = fs::path(home) / ("stt-loader-home-" + std::to_string(::getpid()));
  fs::create_directories(homeDir / "whisper-x");
  std::ofstream(homeDir / "whisper-x" / "config.json") << "{}";
  const std::string tildePath = "~/" + homeDir.filename().string() + "/whisper-x";
  const fs::path resolved = fs::canonical(homeDir / "whisper-x");
  const Call tilde = load(tildePath);
  EXPECT_EQ(tilde.loader, "WhisperModel.fromDirectory");
  EXPECT_EQ(tilde.load.folder, resolved);
  // Rows 2 and 27 hand the text over unexpanded; row 1 hands over the resolved folder's text.
  EXPECT_EQ(load(tildePath, "sonark2").load.text, tildePath);
  EXPECT_EQ(load(tildePath, "granite_speech5_ctc").load.text, tildePath);
  EXPECT_EQ(load(tildePath, "higgs_audio_3").load.text, resolved.string());
  fs::remove_all(homeDir);

  // Links are resolved, and a relative path is taken from the working folder.
  // The type is inferred from the text the caller passed, not from the resolved folder.
  const fs::path target = folder("whisper-target", std::string("{}"));
  const fs::path link = root_ / "parakeet-link";
  fs::create_directory_symlink(target, link);
  const Call linked = load(link.string());
  EXPECT_EQ(linked.loader, "ParakeetModel.fromDirectory");
  EXPECT_EQ(linked.load.folder, fs::canonical(target));
  const Call relative = load(fs::relative(target, fs::current_path()).string());
  EXPECT_EQ(relative.loader, "WhisperModel.fromDirectory");
  EXPECT_EQ(relative.load.folder, fs::canonical(target));
}

TEST_F(LoaderTest, LoaderErrors) {
  const auto message = [&](auto f) {
    try {
      f();
    } catch (const STTModelError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  const fs::path qwen = folder("qwen", std::string(R"({"model_type": "qwen2", "audio_channels": 8})"));
  const fs::path mimo = folder("mimo-like", std::string(R"({"model_type": "qwen2", "audio_channels": 8, "speech_vocab_size": 1})"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {message([&] { STT::loadModel("whisper", std::nullopt, cache_, fakes_); }), "Invalid repository ID: whisper"},
      {message([&] { load("owner/zzz"); }), "Unsupported STT model type: nil"},
      {message([&] { load("owner/zzz", "  "); }), "Unsupported STT model type: Optional(\"  \")"},
      {message([&] { load("owner/x", "qwen3-asr"); }), "Unsupported STT model type: Optional(\"qwen3-asr\")"},
      {message([&] { load(qwen.string()); }), "Unsupported STT model type: Optional(\"qwen2\")"},
      {message([&] { load("no-slash", "qwen2"); }), "Invalid repository ID: no-slash"},
      {message([&] { load(folder("qwen-list", std::string("[1]")).string(), "qwen2"); }),
       "Unsupported STT model type: Optional(\"qwen2\")"},
      {message([&] { load("owner/x", "sonark"); }), "Unsupported STT model type: Optional(\"sonark\")"},
  };
  for (const auto& [actual, want] : cases) EXPECT_EQ(actual, want);
  const Call mimoCall = load(mimo.string());
  EXPECT_EQ(mimoCall.loader, "MiMoASRModel.fromModelDirectory");
  EXPECT_EQ(mimoCall.load.folder, fs::canonical(mimo));
  EXPECT_EQ(mimoCall.load.cache, &cache_);
  // The "qwen2" row reads the folder's configuration even when the type is given.
  EXPECT_THROW(load(folder("qwen-bare", std::nullopt).string(), "qwen2"), fs::filesystem_error);
  // A regular file is no model folder: its text is taken for an identifier.
  EXPECT_FALSE(resolveLocalDirectory(file.string()));
  EXPECT_TRUE(resolveLocalDirectory(root_.string()));
}

// Requests for one file of the fake hub's repository, and whether each carried the token.
std::vector<bool> authorisedRequests(const kestro::testing::LoopbackServer& server, const std::string& file) {
  std::vector<bool> out;
  for (const auto& r : server.requests())
    if (r.path.size() >= file.size() && r.path.compare(r.path.size() - file.size(), file.size(), file) == 0)
      out.push_back(r.header("Authorization") == std::optional<std::string>("Bearer tok"));
  return out;
}

class HubLoaderTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    ::unsetenv("HF_TOKEN");  // only the caller's token may reach the hub here
    cache_.endpoint = server_.url();
  }
  kestro::testing::LoopbackServer server_;
  testing::FakeHub hub_{server_};
};

TEST_F(HubLoaderTest, IdentifiersLookTheirTypeUpOnTheHubOnlyInTheTwoArgumentForm) {
  hub_.addFile("config.json", R"({"model_type": "Whisper"})");
  hub_.publish();
  calls_.clear();
  STT::loadModel("acme/voice", std::string("tok"), cache_, fakes_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].loader, "WhisperModel.fromPretrained");
  EXPECT_EQ(calls_[0].load.text, std::optional<std::string>("acme/voice"));
  EXPECT_EQ(calls_[0].load.cache, &cache_);
  EXPECT_EQ(authorisedRequests(server_, "/config.json"), std::vector<bool>{true});
  // The four-argument form never asks the hub: the name infers nothing.
  const auto before = server_.requests().size();
  EXPECT_THROW(load("acme/voice"), STTModelError);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(HubLoaderTest, ErrorsOfTheTypeLookupPassThroughUnchanged) {
  hub_.publish();  // a repository without "config.json"
  try {
    STT::loadModel("acme/voice", std::nullopt, cache_, fakes_);
    FAIL() << "no error";
  } catch (const kestro::HubError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_TRUE(calls_.empty());
}

// "qwen2" without a folder: the snapshot is downloaded without the caller's token and its own
// configuration decides.
TEST_F(HubLoaderTest, Qwen2RepositoriesLoadFromTheirSnapshot) {
  struct Case {
    const char* name;
    std::string config;
    bool viaTypeLookup;
    std::string want;  // the loader, or the error text
  };
  const std::vector<Case> cases = {
      {"both keys, type looked up", R"({"model_type": "qwen2", "audio_channels": 8, "speech_vocab_size": null})", true,
       "MiMoASRModel.fromModelDirectory"},
      {"both keys, type given", R"({"model_type": "x", "audio_channels": 8, "speech_vocab_size": 2})", false,
       "MiMoASRModel.fromModelDirectory"},
      {"one key", R"({"model_type": "qwen2", "audio_channels": 8})", true,
       "Unsupported STT model type: Optional(\"qwen2\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestro::testing::LoopbackServer server;
    testing::FakeHub hub(server);
    hub.addFile("config.json", c.config);
    hub.addFile("model.safetensors", "weights");
    hub.publish();
    HubCache cache{root_ / ("cache-" + std::to_string(&c - cases.data())), {}, server.url()};
    calls_.clear();
    std::string got;
    try {
      if (c.viaTypeLookup)
        STT::loadModel("acme/voice", std::string("tok"), cache, fakes_);
      else
        STT::loadModel("acme/voice", std::string(" QWEN2 "), std::string("tok"), cache, fakes_);
      got = calls_.empty() ? "no call" : calls_.back().loader;
    } catch (const STTModelError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
    const fs::path snapshot = ModelUtils::modelFolder(RepoID{"acme", "voice"}, cache);
    EXPECT_TRUE(fs::exists(snapshot / "model.safetensors"));
    EXPECT_EQ(authorisedRequests(server, "/model.safetensors"), std::vector<bool>{false});
    if (!calls_.empty()) {
      EXPECT_EQ(calls_.back().load.folder, snapshot);
      EXPECT_EQ(calls_.back().load.cache, &cache);
      EXPECT_FALSE(calls_.back().load.hfToken);
    }
  }
}

TEST_F(LoaderTest, TheStandardLoadersOfUnbuiltFamiliesNameTheirType) {
  const fs::path dir = folder("m", std::string("{}"));
  try {
    STT::loadModel(dir.string(), std::string("moss_music"), std::nullopt, cache_);
    FAIL();
  } catch (const STTModelError& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported STT model type: Optional(\"moss_music\")");
  }
}

TEST(RepositoryIdentifiers, Parsing) {
  const std::vector<std::pair<std::string, std::optional<RepoID>>> cases = {
      {"owner/name", RepoID{"owner", "name"}}, {"a/b/c", RepoID{"a", "b/c"}},
      {"noslash", std::nullopt}, {"/lead", std::nullopt}, {"trail/", std::nullopt}, {"", std::nullopt},
      // What would change a Hub URL or a cache folder is refused.
      {"owner/na me", std::nullopt}, {"owner/name?x=1", std::nullopt}, {"owner/name#x", std::nullopt},
      {"owner/..", std::nullopt}, {"../name", std::nullopt}, {"owner/a/../b", std::nullopt},
      {"owner/./b", std::nullopt}, {"owner/caf\xc3\xa9", std::nullopt},
      {"my-org/model_v1.5", RepoID{"my-org", "model_v1.5"}}, {"owner/..a", RepoID{"owner", "..a"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(RepoID::parse(text), want) << text;
}

// ---------------------------------------------------------------- text deltas and tokenizers

TEST(TextDeltas, Rules) {
  struct Case {
    std::string previous, current;
    bool isFinal;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Hel", "Hello", false, "lo"},
      {"Hello", "Hel", false, std::nullopt},
      {"Hello", "Hel", true, "Hel"},
      {"Hel", "Hel\xEF\xBF\xBD", false, std::nullopt},
      {"Hel", "Hel\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
      {"", "abc", false, "abc"},
      {"abc", "abd", false, "abd"},
      {"abc", "abc", true, std::nullopt},
      {"e\xCC\x81", "\xC3\xA9", false, "\xC3\xA9"},
      {"caf", "cafe\xCC\x81", false, "e\xCC\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(textDelta(c.previous, c.current, c.isFinal), c.want) << c.current;
}

TEST(Tokenizers, AddedTokensMerge) {
  const nlohmann::json config = {{"added_tokens_decoder",
                                  {{"5", {{"content", "<b>"}}}, {"7", {{"content", "<c>"}}}, {"x", {{"content", "<d>"}}},
                                   {"2", "not an object"}}}};
  const nlohmann::json data = {{"model", {}},
                               {"added_tokens", {{{"id", 9}, {"content", "<z>"}}, {{"id", 5}, {"content", "<a>"}},
                                                 {{"content", "<no id>"}}}}};
  const auto merged = mergeAddedTokens(config, data);
  const nlohmann::json want = {{{"id", 5}, {"content", "<a>"}}, {{"content", "<c>"}, {"id", 7}},
                               {{"id", 9}, {"content", "<z>"}}};
  EXPECT_EQ(merged.at("added_tokens"), want);
  EXPECT_EQ(mergeAddedTokens(config, nlohmann::json::array()), nlohmann::json::array());
}

TEST(Tokenizers, LoadingAFolder) {
  const fs::path dir = fs::temp_directory_path() / ("stt-tokenizer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "tokenizer.json") << R"({"added_tokens": []})";
  try {
    loadTokenizer(dir);
    FAIL();
  } catch (const kestro::TokenizerError& e) {
    EXPECT_EQ(e.kind(), kestro::TokenizerError::Kind::missingConfig);
  }
  std::ofstream(dir / "tokenizer_config.json") << R"({"tokenizer_class": "Nothing"})";
  try {
    loadTokenizer(dir, std::string("OtherClass"));
    FAIL();
  } catch (const kestro::TokenizerError& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported tokenizer class: OtherClass");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
