#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Audio8/Audio8Model.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/Audio8TestSupport.h"
#include "Tensor/Random.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using testing::audio8Expected;
using testing::audio8Reference;
using testing::audio8ReducedCodecSizes;
using testing::expectClose;
using testing::readFile;
using testing::runBlocking;
using testing::values;

json audio8Facts(const std::string& variant) {
  return json::parse(readFile(audio8Reference() / variant / "expected.json"));
}

std::shared_ptr<Audio8Model> audio8Voice(const std::string& variant) {
  static std::map<std::string, std::shared_ptr<Audio8Model>> voices;
  auto& voice = voices[variant];
  if (!voice) voice = Audio8Model::load(audio8Reference() / variant, audio8ReducedCodecSizes());
  return voice;
}

GenerateParameters audio8VoiceParameters(int maxTokens, std::uint64_t seed = 11) {
  GenerateParameters p = audio8Voice("arktts")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  p.seed = seed;
  return p;
}

// A copy of a variant folder this process may change.
fs::path audio8Copy(const std::string& variant, const std::string& name) {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / ("audio8-" + std::to_string(getpid()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("audio8-" + std::to_string(getpid())), ec);
    });
    return r;
  }();
  const fs::path d = root / name;
  fs::remove_all(d);
  fs::create_directories(root);
  fs::copy(audio8Reference() / variant, d, fs::copy_options::recursive);
  return d;
}

void audio8EditJSON(const fs::path& file, const std::function<void(json&)>& edit) {
  json j = json::parse(readFile(file));
  edit(j);
  std::ofstream(file) << j.dump();
}

template <class F>
std::string audio8ErrorOf(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

TEST(Audio8Model, PromptsMatchTheReferenceTokenizer) {
  auto voice = audio8Voice("arktts");
  const json facts = audio8Facts("arktts");
  const Audio8Prompt plain = voice->buildAudio8Prompt(facts["text"], std::nullopt, false);
  EXPECT_EQ(plain.prefix, facts["plain_prefix"].get<std::vector<int>>());
  EXPECT_TRUE(plain.suffix.empty());
  // A transcript without a reference waveform is ignored.
  EXPECT_EQ(voice->buildAudio8Prompt(facts["text"], std::string("ignored"), false).prefix,
            plain.prefix);
  const Audio8Prompt cloned = voice->buildAudio8Prompt(facts["text"], facts["ref_text"], true);
  EXPECT_EQ(cloned.prefix, facts["clone_prefix"].get<std::vector<int>>());
  EXPECT_EQ(cloned.suffix, facts["clone_suffix"].get<std::vector<int>>());
  const Array grid = voice->makeInputGrid(cloned.prefix, cloned.suffix,
                                          audio8Expected("arktts", "codec_codes"));
  EXPECT_EQ(values(grid), values(audio8Expected("arktts", "voice_ref_grid")));
  EXPECT_EQ(grid.dtype(), tensor::int32);
}

TEST(Audio8Model, TextPreparation) {
  EXPECT_EQ(normalizeAudio8Text(" a\t\tb \n c\u00a0 "), "a b c");
  EXPECT_EQ(normalizeAudio8Text(" \t\n"), "");
  EXPECT_EQ(prepareReferenceText("  hi  there "), "<|speaker:0|>hi there");
  EXPECT_EQ(prepareReferenceText("x <|speaker:12|> y"), "x <|speaker:12|> y");
  EXPECT_EQ(prepareReferenceText("<|speaker:|> y"), "<|speaker:0|><|speaker:|> y");
}

TEST(Audio8Model, GreedyVoiceMatchesTheReference) {
  for (const std::string variant : {"arktts", "falcon"}) {
    SCOPED_TRACE(variant);
    auto voice = audio8Voice(variant);
    const json facts = audio8Facts(variant);
    Audio8GenerationOptions greedy;
    greedy.doSample = false;
    const Array audio = runBlocking(voice->generate(facts["text"].get<std::string>(), std::nullopt,
                                                    std::nullopt, audio8VoiceParameters(3), greedy));
    expectClose(audio, audio8Expected(variant, "voice_waveform"), "plain");
    const Array cloned =
        runBlocking(voice->generate(facts["text"].get<std::string>(),
                                    audio8Expected(variant, "codec_audio"),
                                    facts["ref_text"].get<std::string>(), audio8VoiceParameters(2),
                                    greedy));
    expectClose(cloned, audio8Expected(variant, "voice_ref_waveform"), "with reference");
  }
  EXPECT_EQ(audio8Voice("arktts")->sampleRate(), 44100);
}

TEST(Audio8Model, ProtocolEntryIgnoresVoiceAndLanguage) {
  auto voice = audio8Voice("falcon");
  const auto a = runBlocking(voice->generate("hello", std::string("alba"), std::nullopt,
                                             std::nullopt, std::string("en"),
                                             audio8VoiceParameters(2)));
  const auto b = runBlocking(voice->generate("hello", std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, audio8VoiceParameters(2)));
  EXPECT_EQ(values(a), values(b));
  EXPECT_EQ(a.shape(), (tensor::Shape{2 * 2048}));
}

TEST(Audio8Model, ReferenceShapes) {
  auto voice = audio8Voice("falcon");
  const std::string message =
      "Audio8 reference must be a finite, nonempty mono waveform at 44,100 Hz";
  const auto nonFinite = [](float bad) {
    std::vector<float> v(2048, 0.1f);
    v[7] = bad;
    return Array(v, {2048});
  };
  struct Case {
    const char* name;
    Array audio;
    bool accepted;
  } cases[] = {
      {"[N]", tensor::full({2048}, Array(0.1f)), true},
      {"[1, N]", tensor::full({1, 2048}, Array(0.1f)), true},
      {"[N, 1]", tensor::full({2048, 1}, Array(0.1f)), true},
      {"[1, N, 1]", tensor::full({1, 2048, 1}, Array(0.1f)), true},
      {"[2, N]", tensor::full({2, 2048}, Array(0.1f)), false},
      {"[1, N, 2]", tensor::full({1, 2048, 2}, Array(0.1f)), false},
      {"empty", tensor::zeros({0}), false},
      {"NaN", nonFinite(std::numeric_limits<float>::quiet_NaN()), false},
      {"infinity", nonFinite(std::numeric_limits<float>::infinity()), false},
  };
  for (const auto& c : cases) {
    const std::string error = audio8ErrorOf([&] {
      runBlocking(voice->generate("hi", c.audio, std::string("ref"), audio8VoiceParameters(1),
                                  Audio8GenerationOptions{false}));
    });
    EXPECT_EQ(error, c.accepted ? "" : message) << c.name;
  }
}

TEST(Audio8Model, GenerationErrors) {
  auto voice = audio8Voice("falcon");
  const Array ok = tensor::full({2048}, Array(0.1f));
  const auto generate = [&](const std::string& text, std::optional<Array> audio,
                            std::optional<std::string> refText) {
    return audio8ErrorOf([&] {
      runBlocking(voice->generate(text, audio, refText, audio8VoiceParameters(1),
                                  Audio8GenerationOptions{false}));
    });
  };
  EXPECT_EQ(generate(" \t\n ", ok, std::nullopt), "Text must not be empty");
  EXPECT_EQ(generate("hi", ok, std::nullopt), "refText is required with Audio8 reference audio");
  EXPECT_EQ(generate("hi", ok, std::string("  ")),
            "refText is required with Audio8 reference audio");
  // Text errors come before the waveform is looked at.
  EXPECT_EQ(generate("", tensor::zeros({0}), std::string("r")), "Text must not be empty");

  Audio8Model unloaded(audio8Voice("falcon")->config, audio8ReducedCodecSizes());
  EXPECT_EQ(audio8ErrorOf([&] {
              runBlocking(unloaded.generate("hi", std::nullopt, std::nullopt, std::nullopt,
                                            Audio8GenerationOptions{}));
            }),
            "Audio8 tokenizer is unavailable");
}

TEST(Audio8Model, LongReferenceIsRefusedBeforeTheCodecRuns) {
  auto voice = Audio8Model::load(audio8Reference() / "falcon", audio8ReducedCodecSizes());
  // Without its encoder a codec that ran would fail otherwise; the context check comes first.
  voice->codec->encoder = std::shared_ptr<Audio8CodecEncoder>();
  const Array longReference = tensor::full({160 * 2048}, Array(0.1f));
  EXPECT_EQ(audio8ErrorOf([&] {
              runBlocking(voice->generate("hi", longReference, std::string("ref"),
                                          audio8VoiceParameters(1), Audio8GenerationOptions{}));
            }),
            "Audio8 prompt exceeds its context window");
}

TEST(Audio8Model, StreamYieldsTheWaveformOnceThenTheCounts) {
  auto voice = audio8Voice("falcon");
  const auto params = audio8VoiceParameters(3, 5);
  const Array once = runBlocking(
      voice->generate("hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, params));
  const auto events = testing::drainEvents(
      voice->generateStream("hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, params));
  ASSERT_EQ(events.error, "");
  ASSERT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio,
                                                               AudioGeneration::Kind::info}));
  EXPECT_EQ(values(events.audio[0]), values(once));
  const Audio8Prompt prompt = voice->buildAudio8Prompt("hello", std::nullopt, false);
  EXPECT_EQ(events.info[0].promptTokenCount, static_cast<int>(prompt.prefix.size()));
  EXPECT_EQ(events.info[0].generationTokenCount, static_cast<int>(once.size() / 2048));
  EXPECT_EQ(events.info[0].prefillTime, 0);
  EXPECT_GT(events.info[0].tokensPerSecond, 0);
}

TEST(Audio8Model, ALeavingConsumerEndsTheRunAtItsNextFrame) {
  // Uncancelled, the run makes every frame the context allows, about 130; the consumer leaves
  // at once, and the task, which holds the voice while it runs, must let go of it within the
  // time of 30 frames (three ten-frame runs measured here, so the bound follows the machine).
  const auto voice = Audio8Model::load(audio8Reference() / "falcon", audio8ReducedCodecSizes());
  const auto t0 = std::chrono::steady_clock::now();
  const Array ten = runBlocking(voice->generate("hello", std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, audio8VoiceParameters(10, 5)));
  ASSERT_EQ(ten.size(), 10 * 2048);
  const auto bound = 3 * (std::chrono::steady_clock::now() - t0);
  {
    auto stream = voice->generateStream("hello", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, audio8VoiceParameters(1000, 5));
    stream.cancel();
    EXPECT_TRUE(testing::drainEvents(stream).kinds.empty());
  }
  const auto start = std::chrono::steady_clock::now();
  while (voice.use_count() > 1 && std::chrono::steady_clock::now() - start < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(voice.use_count(), 1);
}

TEST(Audio8Loading, Failures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string message;  // "other: " for errors of other layers
  } cases[] = {
      {"another extension",
       [](const fs::path& d) {
         audio8EditJSON(d / "config.json", [](json& j) { j["codec_filename"] = "codec.bin"; });
       },
       "Audio8 requires its published safetensors codec"},
      {"a directory part",
       [](const fs::path& d) {
         audio8EditJSON(d / "config.json",
                        [](json& j) { j["codec_filename"] = "sub/codec.safetensors"; });
       },
       "Audio8 requires its published safetensors codec"},
      {"an absolute path",
       [](const fs::path& d) {
         audio8EditJSON(d / "config.json",
                        [](json& j) { j["codec_filename"] = "/tmp/codec.safetensors"; });
       },
       "Audio8 requires its published safetensors codec"},
      {"a codec key repeating a backbone key",
       [](const fs::path& d) {
         auto codec = tensor::load_safetensors((d / "codec.safetensors").string()).arrays;
         codec.emplace("model.norm.weight", tensor::ones({64}));
         tensor::save_safetensors((d / "codec.safetensors").string(), codec);
       },
       "Duplicate Audio8 weight: model.norm.weight"},
      {"end marker id",
       [](const fs::path& d) {
         audio8EditJSON(d / "config.json", [](json& j) { j["eos_token_id"] = 296; });
       },
       "Audio8 tokenizer has an incompatible <|im_end|> ID"},
      {"first semantic token",
       [](const fs::path& d) {
         audio8EditJSON(d / "tokenizer.json", [](json& j) {
           for (auto& t : j["added_tokens"])
             if (t["content"] == "<|semantic:0|>") t["content"] = "<|semantic:x|>";
         });
       },
       "Audio8 tokenizer has an incompatible <|semantic:0|> ID"},
      {"last semantic token",
       [](const fs::path& d) {
         audio8EditJSON(d / "tokenizer.json", [](json& j) {
           for (auto& t : j["added_tokens"])
             if (t["content"] == "<|semantic:4095|>") t["id"] = 4397;
         });
       },
       "Audio8 tokenizer has an incompatible <|semantic:4095|> ID"},
      {"a token id past the embedding",
       [](const fs::path& d) {
         audio8EditJSON(d / "tokenizer.json", [](json& j) {
           j["added_tokens"].push_back({{"id", 4400}, {"content", "<|late|>"}, {"special", true}});
         });
       },
       "Audio8 tokenizer ids reach past the vocabulary: largest id 4400, vocab_size 4400"},
      {"a configuration rule",
       [](const fs::path& d) {
         audio8EditJSON(d / "config.json", [](json& j) { j["slow_backbone"] = "rnn"; });
       },
       "Unsupported Audio8 slow_backbone: rnn"},
      {"a missing backbone key",
       [](const fs::path& d) {
         auto model = tensor::load_safetensors((d / "model.safetensors").string()).arrays;
         model.erase("model.norm.weight");
         tensor::save_safetensors((d / "model.safetensors").string(), model);
       },
       "other: "},
      {"an extra key",
       [](const fs::path& d) {
         auto model = tensor::load_safetensors((d / "model.safetensors").string()).arrays;
         model.emplace("model.extra.weight", tensor::ones({2}));
         tensor::save_safetensors((d / "model.safetensors").string(), model);
       },
       "other: "},
  };
  for (const auto& c : cases) {
    const fs::path folder = audio8Copy("arktts", "failure");
    c.damage(folder);
    const std::string error =
        audio8ErrorOf([&] { Audio8Model::load(folder, audio8ReducedCodecSizes()); });
    if (c.message == "other: ")
      EXPECT_EQ(error.rfind("other: ", 0), 0u) << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.message) << c.name;
  }
  // Any other bare name ending in ".safetensors" is read.
  const fs::path renamed = audio8Copy("arktts", "renamed");
  fs::rename(renamed / "codec.safetensors", renamed / "voice-codec.safetensors");
  audio8EditJSON(renamed / "config.json",
                 [](json& j) { j["codec_filename"] = "voice-codec.safetensors"; });
  EXPECT_NO_THROW(Audio8Model::load(renamed, audio8ReducedCodecSizes()));
}

TEST(Audio8Loading, RegistryRowOneAndRepositoryIDs) {
  const Audio8CodecSizes saved = Audio8Model::defaultCodecSizes();
  Audio8Model::defaultCodecSizes() = audio8ReducedCodecSizes();
  for (const char* type : {"audio8", "arktts"}) {
    const auto model = runBlocking(TTS::loadModel(
        std::optional<std::string>(type),
        ModelSource::localDirectory(audio8Reference() / "falcon", "", {}), nullptr, std::nullopt));
    auto voice = std::dynamic_pointer_cast<Audio8Model>(model);
    ASSERT_TRUE(voice) << type;
    EXPECT_TRUE(voice->config.usesFalconSlow());
  }
  Audio8Model::defaultCodecSizes() = saved;
  try {
    runBlocking(Audio8Model::fromPretrained("not a repository//id", HubCache{}));
    ADD_FAILURE() << "no error";
  } catch (const TTSModelError& e) {
    EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
  }
  EXPECT_STREQ(Audio8Model::defaultRepositoryID, "mlx-community/Audio8-TTS-Preview-0.6b-bf16");
}

}  // namespace
}  // namespace corvane
