#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/Registry/TTS.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/OpsCreation.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using kestro::Async;
using kestro::testing::LoopbackServer;
using kestro::testing::Reply;

class FakeVoice : public SpeechGenerationModel {
 public:
  int sampleRate() const override { return 24000; }
  GenerateParameters defaultGenerationParameters() const override { return {}; }
  Async<tensor::Array> generate(const std::string&, const std::optional<std::string>&,
                                const std::optional<tensor::Array>&,
                                const std::optional<std::string>&,
                                const std::optional<std::string>&,
                                const GenerateParameters&) override {
    co_return tensor::zeros({1});
  }
  AudioGenerationStream generateStream(const std::string&, const std::optional<std::string>&,
                                       const std::optional<tensor::Array>&,
                                       const std::optional<std::string>&,
                                       const std::optional<std::string>&,
                                       const GenerateParameters&) override {
    return AudioGenerationStream::make().first;
  }
};

class PassThrough : public TextProcessor {
 public:
  std::string process(const std::string& t, const std::optional<std::string>&) override {
    return t;
  }
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Temporary folders, a loopback Hub and a loader that records what a row asks for.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvane-tts-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    cache_.directory = root_ / "hub";
    cache_.endpoint = server_.url();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path folder(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    for (const auto& [file, text] : files) writeFile(dir / file, text);
    return dir;
  }
  FamilyLoader recorder() {
    return [this](const FamilyLoad& load) -> Async<LoadedVoice> {
      loads_.push_back(load);
      co_return std::make_shared<FakeVoice>();
    };
  }
  template <class F>
  void run(F body) {
    kestro::runTask(kestro::ConcurrentQueue::global(), std::move(body)).value();
  }
  const FamilyLoad& last() {
    EXPECT_FALSE(loads_.empty());
    return loads_.back();
  }
  void dispatch(std::optional<std::string> type, ModelSource source,
                std::shared_ptr<TextProcessor> processor = nullptr,
                std::optional<std::string> token = std::nullopt) {
    run([&]() -> Async<void> {
      co_await TTS::loadModel(type, source, processor, token, recorder());
    });
  }
  template <class F>
  void expectError(F body, const std::string& text) {
    try {
      run(std::move(body));
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const TTSModelError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }

  fs::path root_;
  LoopbackServer server_;
  HubCache cache_;
  std::vector<FamilyLoad> loads_;
};

TEST(TTSNames, InferTheTypeFromTheReference) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"org/Kokoro-82M-bf16", "kokoro"},
      {"org/VibeVoice-1.5B", std::nullopt},
      {"org/VibeVoice-Realtime-0.5B", "vibevoice_streaming"},
      {"org/Llama-OuteTTS-1.0-1B", "outetts"},
      {"Qwen/Qwen3-TTS-12Hz-1.7B-Base", "qwen3"},
      {"org/qwen3_tts-base", "qwen3_tts"},
      {"org/MOSS-TTS-Local-Transformer", "moss_tts_local"},
      {"org/moss-tts-nano-local-transformer", "moss_tts_nano"},
      {"org/moss-tts", "moss_tts_delay"},
      {"org/moss-audio", std::nullopt},
      {"sesame/anything", "csm"},
      {"org/sonark-voice", "pocket_tts"},
      {"org/Dia-1.6B-0626", "dia"},
      {"org/ming-3.0-tts-tiny-0.5b", "lingv3_tts"},
      {"org/Ming-TTS-0.5B", "dense"},
      {"org/Ming-Omni-TTS-16.8B", "bailingmm"},
      {"org/plain-model", std::nullopt},
      {"org/Zonos2-base", "zonos2"},
      {"org/breeze-asr", std::nullopt},
      {"org/Breeze-TTS", "breeze"},
      {"org/LongCat-AudioDiT", "longcat_audiodit"},
      {"org/longcat", std::nullopt},
      {"org/ArkTTS", "arktts"},
      {"org/Spark-TTS-0.5B", "spark"},
      {"org/fish-speech-1.5", "fish_speech"},
      {"org/fish_qwen3_omni", "fish_qwen3_omni"},
      {"org/echo-voice", "echo_tts"},
      {"canopylabs/orpheus-3b", "llama_tts"},
      {"org/Voxtral-4B-TTS", "voxtral_tts"},
      {"org/voxtral-mini", std::nullopt},
      {"org/VoxCPM2", "voxcpm2"},
      {"org/VoxCPM-0.5B", "voxcpm"},
      {"org/IndexTTS-2", "indextts"},
      {"org/kitten-nano", "kitten_tts"},
      {"org/chatterbox", "chatterbox"},
  };
  for (const auto& [reference, type] : cases) {
    EXPECT_EQ(TTS::inferModelType(reference), type) << reference;
  }
  EXPECT_EQ(TTS::supportedModelTypes().size(), 76u);
}

TEST_F(Registry, ReadsTheTypeOfAFolder) {
  const std::string tada = R"({"architectures":["TadaForCausalLM"]})";
  const std::string oute = R"({"<|c1_0|>":1,"<|c2_0|>":2,"<|word_start|>":3,"<|features|>":4})";
  const std::pair<std::map<std::string, std::string>, std::optional<std::string>> cases[] = {
      {{{"model/config.json", tada}}, "tada"},
      {{{"config.json", R"({"architectures":["TadaForCausalLM"],"model_type":"llama"})"}}, "tada"},
      {{{"config.json", R"({"model_type":"outetts"})"}}, "outetts"},
      {{{"config.json", R"({"model_type":"llama","tokenizer_name":"x/OuteTTS-tok"})"}}, "outetts"},
      {{{"config.json", R"({"model_type":"qwen3"})"}, {"added_tokens.json", oute}}, "outetts"},
      {{{"config.json", R"({"model_type":"qwen3"})"},
        {"tokenizer_config.json",
         R"({"added_tokens_decoder":{"1":{"content":"<|c1_0|>"},"2":{"content":"<|c2_0|>"},)"
         R"("3":{"content":"<|word_start|>"},"4":{"content":"<|features|>"}}})"}},
       "outetts"},
      {{{"config.json", R"({"model_type":"Kokoro"})"}}, "Kokoro"},  // taken unchanged
      {{{"config.json", R"({"architecture":"bark"})"}}, "bark"},
      {{{"config.json", R"({"model_version":"v2"})"}}, "v2"},
      {{{"config.json", R"({"flow_lm":{},"mimi":1})"}}, "pocket_tts"},
      {{{"config.json", R"({"flow_lm":{}})"}}, std::nullopt},
      {{{"config.json", R"([1, 2])"}}, std::nullopt},
      {{{"config.json", R"({"model_type":"qwen3"})"}, {"added_tokens.json", "not json"}}, "qwen3"},
  };
  int i = 0;
  for (const auto& [files, type] : cases) {
    const fs::path dir = folder("case" + std::to_string(i++), files);
    EXPECT_EQ(TTS::modelTypeFromDirectory(dir), type) << dir;
  }
  // Only a "model/config.json" that is not TADA: the root configuration must be read.
  const fs::path nested = folder("nested", {{"model/config.json", R"({"architectures":["X"]})"}});
  EXPECT_THROW(TTS::modelTypeFromDirectory(nested), fs::filesystem_error);
  EXPECT_THROW(TTS::modelTypeFromDirectory(folder("bad", {{"config.json", "{"}})),
               nlohmann::json::parse_error);
  EXPECT_THROW(TTS::tadaModelType("not json"), nlohmann::json::parse_error);
  EXPECT_EQ(TTS::tadaModelType(R"({"architectures":["TadaForCausalLM", 3]})"), std::nullopt);
}

TEST_F(Registry, TakesFoldersOnlyWithAConfiguration) {
  const fs::path model = folder("voice", {{"config.json", R"({"model_type":"kokoro"})"}});
  EXPECT_EQ(TTS::localModelDirectory(model.string()), model);
  EXPECT_EQ(TTS::localModelDirectory(folder("bare", {{"weights.bin", "x"}}).string()),
            std::nullopt);
  EXPECT_EQ(TTS::localModelDirectory((root_ / "missing").string()), std::nullopt);
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(TTS::localModelDirectory("~/voice"), root_.string() + "/voice");
  setenv("HOME", saved.c_str(), 1);

  // A folder reference loads from the folder through the first entry point.
  run([&]() -> Async<void> {
    co_await TTS::loadModel(model.string(), nullptr, std::nullopt, cache_, recorder());
  });
  EXPECT_EQ(last().familyClass, "KokoroModel");
  EXPECT_EQ(last().folder, model);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Registry, ExplicitTypesAreNormalisedForFolders) {
  const fs::path model = folder("voice", {{"config.json", R"({"model_type":"bark"})"}});
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {" Kokoro \n", "KokoroModel"}, {"   ", "BarkModel"}, {std::nullopt, "BarkModel"}};
  for (const auto& [type, family] : cases) {
    run([&]() -> Async<void> {
      co_await TTS::loadModel(model.string(), type, nullptr, cache_, recorder());
    });
    EXPECT_EQ(last().familyClass, family);
  }
  // Hub references go to the dispatch unchecked, without a token.
  run([&]() -> Async<void> {
    co_await TTS::loadModel("kokoro", std::optional<std::string>("kokoro"), nullptr, cache_,
                            recorder());
  });
  EXPECT_EQ(last().repositoryID, "kokoro");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Registry, ErrorTexts) {
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel("kokoro", nullptr, std::nullopt, cache_, recorder());
      },
      "Invalid repository ID: kokoro");
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel(std::nullopt, ModelSource::repository("org/plain", cache_), nullptr,
                                std::nullopt, recorder());
      },
      "Unsupported model type: nil");
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel(std::optional<std::string>("  "),
                                ModelSource::repository("org/plain", cache_), nullptr, std::nullopt,
                                recorder());
      },
      "Unsupported model type:   ");
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel(std::optional<std::string>("wavenet"),
                                ModelSource::repository("org/plain", cache_), nullptr, std::nullopt,
                                recorder());
      },
      "Unsupported model type: wavenet");
  // The families not built yet refuse with their type.
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel(std::optional<std::string>("MOSS_TTS_NANO"),
                                ModelSource::repository("org/voice", cache_), nullptr,
                                std::nullopt);
      },
      "Unsupported model type: moss_tts_nano");
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel(std::optional<std::string>("moss_tts_nano"),
                                ModelSource::localDirectory(root_, "", cache_), nullptr,
                                std::nullopt);
      },
      "Unsupported model type: moss_tts_nano");
}

TEST_F(Registry, HubReferencesResolveThroughTheirConfiguration) {
  // An earlier download of a TADA voice decides without a request.
  writeFile(cache_.directory / "corvane" / "org_tada-voice" / "model" / "config.json",
            R"({"architectures":["TadaForCausalLM"]})");
  run([&]() -> Async<void> {
    co_await TTS::loadModel("org/tada-voice", nullptr, std::string("tok"), cache_, recorder());
  });
  EXPECT_EQ(last().familyClass, "TADAModel");
  EXPECT_EQ(last().hfToken, "tok");
  EXPECT_TRUE(server_.requests().empty());

  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  auto serve = [&](const std::string& path, const std::string& body) {
    for (const std::string revision : {"main", commit.c_str()}) {
      server_.on(
          "GET",
          path.substr(0, path.find("{rev}")) + revision + path.substr(path.find("{rev}") + 5),
          Reply{200, {{"X-Repo-Commit", commit}, {"ETag", "\"e1\""}}, body});
    }
  };
  serve("/org/voice/resolve/{rev}/config.json", R"({"model_type":"kokoro"})");
  run([&]() -> Async<void> {
    co_await TTS::loadModel("org/voice", nullptr, std::nullopt, cache_, recorder());
  });
  EXPECT_EQ(last().familyClass, "KokoroModel");

  // No root configuration: a TADA "model/config.json" still decides; anything else is the 404.
  serve("/org/nested/resolve/{rev}/model/config.json", R"({"architectures":["TadaForCausalLM"]})");
  run([&]() -> Async<void> {
    co_await TTS::loadModel("org/nested", nullptr, std::string("tok"), cache_, recorder());
  });
  EXPECT_EQ(last().familyClass, "TADAModel");
  bool bearer = false;
  for (const auto& r : server_.requests()) {
    if (r.path.find("org/nested/resolve/main/model/config.json") != std::string::npos) {
      bearer = r.header("Authorization") == std::optional<std::string>("Bearer tok");
    }
  }
  EXPECT_TRUE(bearer);
  serve("/org/other/resolve/{rev}/model/config.json", R"({"architectures":["LlamaForCausalLM"]})");
  try {
    run([&]() -> Async<void> {
      co_await TTS::loadModel("org/other", nullptr, std::nullopt, cache_, recorder());
    });
    ADD_FAILURE() << "loaded";
  } catch (const kestro::HubError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

struct RowCase {
  const char* type;
  const char* family;
  const char* hubLoader;
  const char* folderLoader;  // null: refused
  CacheArgument hubCache, folderCache;
};

TEST_F(Registry, EveryRowReachesItsLoaderWithItsArguments) {
  using C = CacheArgument;
  const RowCase cases[] = {
      {"audio8", "Audio8Model", "fromPretrained(_:cache:)", "fromModelDirectory(_:)", C::Source,
       C::None},
      {"ming_omni_tts", "MingOmniModel", "fromPretrained(_:cache:)",
       "fromModelDirectory(_:speakerWeightsURL:)", C::Source, C::None},
      {"bark", "BarkModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:cache:)", C::Source,
       C::Source},
      {"breeze_tts", "BreezeTTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:)",
       C::Source, C::None},
      {"chatterbox_turbo", "ChatterboxModel", "fromPretrained(_:)",
       "fromModelDirectory(_:hfToken:)", C::None, C::None},
      {"confucius4_tts", "Confucius4Model", "fromPretrained(_:cache:)", "fromModelDirectory(_:)",
       C::Source, C::None},
      {"sesame", "MarvisTTSModel", "fromPretrained(_:cache:progressHandler:)", nullptr, C::Source,
       C::None},
      {"ming_dense", "MingDenseModel", "fromPretrained(_:cache:)",
       "fromModelDirectory(_:speakerWeightsURL:)", C::Source, C::None},
      {"dia", "DiaTTSModel", "fromPretrained(_:cache:)", nullptr, C::Source, C::None},
      {"echo", "EchoTTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:cache:)",
       C::Source, C::Default},
      {"fish_qwen3_omni", "FishSpeechModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:)",
       C::Source, C::None},
      {"higgs_audio_v2", "HiggsV2Model", "fromPretrained(_:cache:codecSource:)",
       "fromModelDirectory(_:cache:codecSource:)", C::Source, C::Source},
      {"higgs_multimodal_qwen3", "HiggsAudio3TTSModel", "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)", C::Source, C::None},
      {"index_tts", "IndexTTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:cache:)",
       C::Source, C::Default},
      {"irodori", "IrodoriTTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:cache:)",
       C::Source, C::Default},
      {"kitten", "KittenTTSModel", "fromPretrained(_:textProcessor:cache:)",
       "fromModelDirectory(_:textProcessor:)", C::Source, C::None},
      {"kokoro_tts", "KokoroModel", "fromPretrained(_:textProcessor:cache:)",
       "fromModelDirectory(_:textProcessor:)", C::Source, C::None},
      {"kugelaudio", "KugelAudioModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:cache:)",
       C::Source, C::Default},
      {"ming_tiny", "MingTinyModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:)",
       C::Source, C::None},
      {"orpheus_tts", "LlamaTTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:cache:)",
       C::Source, C::Default},
      {"audiodit", "LongCatModel", "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:tokenizerRevision:)", C::Source, C::Source},
      {"melo_tts", "MeloTTSModel", "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:frontendDirectory:)", C::Source, C::Source},
      {"moss_tts", "MossTTSModel", "fromPretrained(_:hfToken:cache:)",
       "fromModelDirectory(_:hfToken:cache:)", C::Source, C::Default},
      {"moss_tts_nano", "MossTTSNanoModel", "fromPretrained(_:hfToken:cache:)",
       "fromModelDirectory(_:hfToken:cache:)", C::Source, C::Default},
      {"omnivoice", "OmniVoiceModel", "fromPretrained(_:cache:)", nullptr, C::Source, C::None},
      {"oute_tts", "OuteTTSModel", "fromPretrained(_:hfToken:cache:)",
       "fromModelDirectory(_:cache:)", C::Source, C::Source},
      {"sonark", "PocketTTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:)", C::Source,
       C::None},
      {"qwen3_tts", "Qwen3TTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:)",
       C::Source, C::None},
      {"rumik", "RumikModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:cache:)", C::Source,
       C::Default},
      {"soprano", "SopranoModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:repo:)",
       C::Source, C::None},
      {"spark_tts", "SparkModel", "fromPretrained(_:cache:)", nullptr, C::Source, C::None},
      {"tada_tts", "TADAModel", "fromPretrained(_:cache:hfToken:)",
       "fromModelDirectory(_:cache:tokenizerDirectory:hfToken:)", C::Source, C::Source},
      {"vibevoice", "VibeVoiceTTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:cache:)",
       C::Source, C::Source},
      {"vibevoice_streaming", "VibeVoiceRealtimeModel", "fromPretrained(_:hfToken:cache:)",
       "fromModelDirectory(_:tokenizerDirectory:hfToken:cache:)", C::Source, C::Default},
      {"voxcpm1.5", "VoxCPMModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:hfToken:)",
       C::Source, C::None},
      {"vox_cpm2", "VoxCPM2Model", "fromPretrained(_:cache:)", "fromModelDirectory(_:hfToken:)",
       C::Source, C::None},
      {"voxtral_tts", "VoxtralTTSModel", "fromPretrained(_:cache:)", "fromModelDirectory(_:)",
       C::Source, C::None},
      {"zonos2", "Zonos2Model", "fromPretrained(_:cache:)", "fromDirectory(_:cache:)",
       C::Source, C::Source},
  };
  const fs::path model = folder("model", {{"config.json", "{}"}});
  const fs::path defaultCache = kestro::HubClient::defaultCacheDirectory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    dispatch(std::string(c.type), ModelSource::repository("org/voice", cache_), nullptr,
             std::string("tok"));
    EXPECT_EQ(last().familyClass, c.family);
    EXPECT_EQ(last().loader, c.hubLoader);
    EXPECT_EQ(last().repositoryID, "org/voice");
    EXPECT_EQ(last().cache.has_value(), c.hubCache != C::None);
    if (last().cache) {
      EXPECT_EQ(last().cache->directory, cache_.directory);
    }
    const bool tada = std::string(c.family) == "TADAModel";
    EXPECT_EQ(last().hfToken, tada ? std::optional<std::string>("tok") : std::nullopt);
    if (!c.folderLoader) {
      expectError(
          [&]() -> Async<void> {
            co_await TTS::loadModel(std::string(c.type),
                                    ModelSource::localDirectory(model, "hint", cache_), nullptr,
                                    std::nullopt, recorder());
          },
          "Unsupported model type: " + last().modelType + " from local directory");
      continue;
    }
    dispatch(std::string(c.type), ModelSource::localDirectory(model, "org/hint", cache_), nullptr,
             std::string("tok"));
    EXPECT_EQ(last().loader, c.folderLoader);
    EXPECT_EQ(last().folder, model);
    EXPECT_EQ(last().cacheArgument, c.folderCache);
    if (c.folderCache == C::Source) {
      EXPECT_EQ(last().cache->directory, cache_.directory);
    }
    if (c.folderCache == C::Default) {
      EXPECT_EQ(last().cache->directory, defaultCache);
    }
    EXPECT_EQ(last().hfToken, tada ? std::optional<std::string>("tok") : std::nullopt);
    if (std::string(c.family) == "SopranoModel") {
      EXPECT_EQ(last().repo, "org/hint");
    }
    if (std::string(c.family) == "LongCatModel") {
      EXPECT_EQ(last().tokenizerRevision, "main");
    }
    if (std::string(c.family) == "HiggsV2Model") {
      EXPECT_EQ(last().codecSource, "mlx-community/higgs-audio-v2-tokenizer");
    }
  }
}

TEST_F(Registry, TextProcessorsOnlyForKittenAndKokoro) {
  auto mine = std::make_shared<PassThrough>();
  dispatch(std::string("kitten"), ModelSource::repository("org/voice", cache_), mine);
  EXPECT_EQ(last().textProcessor, mine);
  dispatch(std::string("kokoro"), ModelSource::repository("org/voice", cache_));
  auto* kokoro = dynamic_cast<KokoroMultilingualProcessor*>(last().textProcessor.get());
  ASSERT_NE(kokoro, nullptr);
  EXPECT_EQ(kokoro->cache.directory, cache_.directory);
  EXPECT_EQ(kokoro->lexiconRepo, TTS::kKokoroLexiconRepo);
  dispatch(std::string("kitten"), ModelSource::localDirectory(root_, "", cache_));
  EXPECT_NE(last().textProcessor, nullptr);
  EXPECT_NE(last().textProcessor, mine);
  dispatch(std::string("bark"), ModelSource::repository("org/voice", cache_), mine);
  EXPECT_EQ(last().textProcessor, nullptr);
}

TEST_F(Registry, GenericLanguageModelTypesLookAtTheCheckpoint) {
  const fs::path oute = folder("oute", {{"config.json", R"({"model_type":"outetts"})"}});
  dispatch(std::string("llama"), ModelSource::localDirectory(oute, "", cache_));
  EXPECT_EQ(last().familyClass, "OuteTTSModel");
  EXPECT_EQ(last().cache->directory, cache_.directory);
  const fs::path tada =
      folder("tada", {{"config.json", R"({"architectures":["TadaForCausalLM"]})"}});
  dispatch(std::string("qwen3"), ModelSource::localDirectory(tada, "", cache_));
  EXPECT_EQ(last().familyClass, "TADAModel");
  const fs::path plain = folder("plain", {{"config.json", R"({"model_type":"qwen3"})"}});
  dispatch(std::string("qwen"), ModelSource::localDirectory(plain, "org/OuteTTS-like", cache_));
  EXPECT_EQ(last().familyClass, "OuteTTSModel");
  dispatch(std::string("qwen"), ModelSource::localDirectory(plain, "", cache_));
  EXPECT_EQ(last().familyClass, "Qwen3Model");

  // "qwen2" is Spark when the name says so; otherwise no row takes it.
  dispatch(std::string("qwen2"), ModelSource::repository("org/SPARK-tts", cache_));
  EXPECT_EQ(last().familyClass, "SparkModel");
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel(std::string("qwen2"),
                                ModelSource::localDirectory(plain, "org/spark", cache_), nullptr,
                                std::nullopt, recorder());
      },
      "Unsupported model type: spark from local directory");
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel(std::string("qwen2"),
                                ModelSource::localDirectory(plain, "", cache_), nullptr,
                                std::nullopt, recorder());
      },
      "Unsupported model type: qwen2");

  // A Hub id the parser rejects is refused before any download; other types pass it on.
  expectError(
      [&]() -> Async<void> {
        co_await TTS::loadModel(std::string("qwen3"), ModelSource::repository("not a repo", cache_),
                                nullptr, std::nullopt, recorder());
      },
      "Invalid repository ID: not a repo");
  EXPECT_TRUE(server_.requests().empty());
  dispatch(std::string("kokoro"), ModelSource::repository("not a repo", cache_));
  EXPECT_EQ(last().repositoryID, "not a repo");
}

TEST_F(Registry, GenericTypesOnTheHubInspectTheirSnapshot) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const std::map<std::string, std::string> files = {
      {"config.json", R"({"model_type":"llama","tokenizer_name":"OuteAI/OuteTTS-1.0"})"},
      {"model.safetensors", "weights"}};
  nlohmann::json siblings = nlohmann::json::array();
  for (const auto& [path, body] : files) {
    siblings.push_back({{"rfilename", path}, {"size", body.size()}});
    for (const std::string revision : {"main", commit.c_str()}) {
      server_.on("GET", "/org/voice/resolve/" + revision + "/" + path,
                 Reply{200, {{"X-Repo-Commit", commit}, {"ETag", "\"e\""}}, body});
    }
  }
  const std::string listing = nlohmann::json{{"sha", commit}, {"siblings", siblings}}.dump();
  for (const std::string revision : {"main", commit.c_str()}) {
    server_.on("GET", "/api/models/org/voice/revision/" + revision, Reply{200, {}, listing});
  }
  dispatch(std::string("llama"), ModelSource::repository("org/voice", cache_), nullptr,
           std::string("tok"));
  // The snapshot says OuteTTS; the voice still loads from the Hub, without the token.
  EXPECT_EQ(last().familyClass, "OuteTTSModel");
  EXPECT_EQ(last().loader, "fromPretrained(_:hfToken:cache:)");
  EXPECT_EQ(last().hfToken, std::nullopt);
  bool bearer = false;
  for (const auto& r : server_.requests()) {
    bearer = bearer || r.header("Authorization") == std::optional<std::string>("Bearer tok");
  }
  EXPECT_TRUE(bearer);
}

}  // namespace
}  // namespace corvane
