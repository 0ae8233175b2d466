#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/FishSpeech/FishSpeechModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/FishSpeechTestSupport.h"
#include "Tensor/Random.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using testing::expectClose;
using testing::fishExpected;
using testing::fishReference;
using testing::fishScratchCopy;
using testing::readFile;
using testing::runBlocking;
using testing::values;

std::shared_ptr<FishSpeechModel> fishVoice(const std::string& variant) {
  static std::map<std::string, std::shared_ptr<FishSpeechModel>> voices;
  auto& voice = voices[variant];
  if (!voice) voice = FishSpeechModel::load(fishScratchCopy(variant, "voice-" + variant));
  return voice;
}

json fishFacts(const std::string& variant) {
  return json::parse(readFile(fishReference() / variant / "expected.json"));
}

GenerateParameters fishGreedy(int maxTokens) {
  GenerateParameters p = fishVoice("fish")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  p.temperature = 0.0f;
  return p;
}

void fishEditJSON(const fs::path& file, const std::function<void(json&)>& edit) {
  json j = json::parse(readFile(file));
  edit(j);
  std::ofstream(file) << j.dump();
}

std::string fishModelErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

std::vector<int> fishInts(const Array& a) {
  const Array c = tensor::contiguous(tensor::astype(tensor::reshape(a, {-1}), tensor::int32));
  return std::vector<int>(c.data<int>(), c.data<int>() + c.size());
}

std::vector<FishSpeechMessage> fishChunkConversation(const std::string& text) {
  auto c = makeReferenceSystemMessage({}, {});
  c.push_back({FishSpeechRole::user, {FishSpeechTextPart{text}}, true, true, {}});
  return c;
}

TEST(FishSpeechModel, DefaultsAndBias) {
  auto voice = fishVoice("fish");
  EXPECT_EQ(voice->sampleRate(), 44100);
  const auto p = voice->defaultGenerationParameters();
  EXPECT_EQ(p.maxTokens, 1024);
  EXPECT_FLOAT_EQ(p.temperature, 0.7f);
  EXPECT_FLOAT_EQ(p.topP, 0.7f);
  EXPECT_STREQ(FishSpeechModel::defaultRepositoryID, "mlx-community/fish-audio-s2-pro-8bit");

  const Array bias = voice->makeSemanticLogitBias();
  ASSERT_EQ(bias.shape(), (tensor::Shape{1, 4400}));
  const auto b = values(bias);
  for (int i : {300, 301, 2000, 4395, 297}) EXPECT_EQ(b[i], 0.0f) << i;
  for (int i : {0, 296, 298, 299, 4396, 4397, 4399}) EXPECT_EQ(b[i], -1e9f) << i;
}

TEST(FishSpeechModel, SampleToken) {
  // Greedy takes the lowest index among equal maxima, row by row.
  const Array logits({1.0f, 3.0f, 3.0f, 0.0f, 2.0f, -1.0f, 2.0f, 5.0f}, {2, 4});
  EXPECT_EQ(fishInts(FishSpeechModel::sampleToken(logits, 30, 0.0f, 0.7f)), (std::vector<int>{1, 3}));
  EXPECT_EQ(fishInts(FishSpeechModel::sampleToken(logits, 30, -1.0f, 0.7f)), (std::vector<int>{1, 3}));
  tensor::random::seed(3);
  const Array spread({0.0f, 5.0f, 4.9f, -1.0f, 4.95f}, {1, 5});
  std::set<int> seen;
  for (int i = 0; i < 60; ++i) {
    // Top-1 and a zero top-p keep the best token only.
    EXPECT_EQ(fishInts(FishSpeechModel::sampleToken(spread, 1, 1.0f, 1.0f))[0], 1);
    EXPECT_EQ(fishInts(FishSpeechModel::sampleToken(spread, 30, 1.0f, 0.0f))[0], 1);
    seen.insert(fishInts(FishSpeechModel::sampleToken(spread, 2, 1.0f, 1.0f))[0]);
  }
  EXPECT_EQ(seen, (std::set<int>{1, 4}));
}

TEST(FishSpeechModel, ReferenceAudioLayouts) {
  const auto shape = [](const Array& a) { return FishSpeechModel::prepareReferenceAudio(a).shape(); };
  const tensor::Shape want{1, 1, 16};
  EXPECT_EQ(shape(tensor::zeros({16})), want);
  EXPECT_EQ(shape(tensor::zeros({1, 16})), want);
  EXPECT_EQ(shape(tensor::zeros({16, 1})), want);
  EXPECT_EQ(shape(tensor::zeros({2, 16})), want);
  EXPECT_EQ(shape(tensor::zeros({16, 2})), want);
  EXPECT_EQ(shape(tensor::zeros({1, 1, 16})), want);
  EXPECT_EQ(shape(tensor::zeros({1, 16, 1})), want);
  EXPECT_EQ(shape(tensor::zeros({1, 2, 16})), want);
  // Channels are averaged.
  std::vector<float> stereo(32);
  for (int i = 0; i < 16; ++i) stereo[i] = 1.0f, stereo[16 + i] = 3.0f;
  for (float v : values(FishSpeechModel::prepareReferenceAudio(Array(stereo, {2, 16}))))
    EXPECT_FLOAT_EQ(v, 2.0f);
  std::vector<float> interleaved(32);
  for (int i = 0; i < 16; ++i) interleaved[2 * i] = 1.0f, interleaved[2 * i + 1] = 3.0f;
  for (float v : values(FishSpeechModel::prepareReferenceAudio(Array(interleaved, {16, 2}))))
    EXPECT_FLOAT_EQ(v, 2.0f);
}

TEST(FishSpeechModel, StreamingChunkBudget) {
  EXPECT_EQ(FishSpeechModel::streamingChunkBudget(0.5), 40);
  EXPECT_EQ(FishSpeechModel::streamingChunkBudget(1.25), 50);
  EXPECT_EQ(FishSpeechModel::streamingChunkBudget(2.0), 80);
  EXPECT_EQ(FishSpeechModel::streamingChunkBudget(100.0), 2400);
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(fishModelErrorOf([&] { FishSpeechModel::streamingChunkBudget(bad); }),
              "Streaming interval must be a finite positive number")
        << bad;
}

TEST(FishSpeechModel, GreedyFramesAndWaveformMatchTheReference) {
  for (const std::string variant : {"fish", "fish_split"}) {
    SCOPED_TRACE(variant);
    auto voice = fishVoice(variant);
    const std::string text = fishFacts(variant)["text"].get<std::string>();
    const Array codes = voice->generateCodes(fishChunkConversation(text), text, 3, 30, 0.7f, 0.0f);
    const Array frames = fishExpected(variant, "frames");
    ASSERT_EQ(codes.shape(), frames.shape());
    EXPECT_EQ(fishInts(codes), fishInts(frames));
    expectClose(voice->decodeCodes(frames), fishExpected(variant, "waveform"), "codec");
    const Array audio = runBlocking(
        voice->generate(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, fishGreedy(3)));
    expectClose(audio, fishExpected(variant, "waveform"), "voice");
  }
}

TEST(FishSpeechModel, ARepeatedTokenTakesTheAlternativeDraw) {
  // At temperature 0 the plain folder's best token comes back at its ninth step, within the
  // window of ten chosen tokens, so the alternative draw replaces it; the reference follows the
  // same rule on the voice's draw and checks the draw lies in the set it may come from.
  auto voice = fishVoice("fish");
  const std::string text = fishFacts("fish")["text"].get<std::string>();
  tensor::random::seed(3);
  const Array codes = voice->generateCodes(fishChunkConversation(text), text, 12, 30, 0.7f, 0.0f);
  const std::string folder = (fishReference() / "fish").string();
  const std::string script =
      "import sys, json, torch\nsys.path.insert(0, '" + std::string(KESTRO_TEST_DATA_DIR) +
      "')\nimport fish_speech_reference as r\n"
      "chosen = [int(c) + r.SEM_START for c in codes[0]]\n"
      "frames, replaced, allowed = r.frames_with_alternatives(r.load_weights('" + folder +
      "'), json.load(open('" + folder + "/config.json')), r.plain_ids(), chosen, 30, 12)\n"
      "frames = frames.numpy()\nfacts = np.array([replaced, int(allowed)], dtype=np.int32)\n";
  const auto want = tensor::testing::run_oracle({{"codes", codes}}, script, {"frames", "facts"});
  EXPECT_EQ(fishInts(codes), fishInts(want.at("frames")));
  const std::vector<int> facts = fishInts(want.at("facts"));
  EXPECT_GE(facts[0], 1) << "no step took the alternative draw";
  EXPECT_EQ(facts[1], 1) << "an alternative outside the draw's set";
}

TEST(FishSpeechModel, QuantizedCheckpointsMatchTheirDequantizedWeights) {
  for (const std::string variant : {"fish_quantized", "fish_quantization_config"}) {
    SCOPED_TRACE(variant);
    auto voice = FishSpeechModel::load(fishScratchCopy(variant, "q-" + variant));
    ASSERT_TRUE(voice->config.quantization);
    EXPECT_EQ(voice->config.quantization->bits, variant == "fish_quantized" ? 4 : 8);
    const auto [logits, hidden] = (*voice->model)(fishExpected(variant, "grid"), nullptr);
    expectClose(logits, fishExpected(variant, "logits"), "logits");
    expectClose(hidden, fishExpected(variant, "hidden"), "hidden");
    const std::string text = fishFacts(variant)["text"].get<std::string>();
    EXPECT_EQ(fishInts(voice->generateCodes(fishChunkConversation(text), text, 3, 30, 0.7f, 0.0f)),
              fishInts(fishExpected(variant, "frames")));
  }
}

TEST(FishSpeechModel, StreamYieldsEachChunkThenTheCounts) {
  auto voice = fishVoice("fish");
  const std::string text = fishFacts("fish")["text"].get<std::string>();
  const Array once = runBlocking(
      voice->generate(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, fishGreedy(2)));
  const auto events = testing::drainEvents(voice->generateStream(
      text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, fishGreedy(2), 2.0));
  ASSERT_EQ(events.error, "");
  ASSERT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio,
                                                               AudioGeneration::Kind::info}));
  EXPECT_EQ(values(events.audio[0]), values(once));
  EXPECT_EQ(events.info[0].generationTokenCount, 2);
  EXPECT_EQ(events.info[0].promptTokenCount,
            static_cast<int>(voice->tokenizer->encode(text).size()));
  EXPECT_EQ(events.info[0].prefillTime, 0);
  EXPECT_GT(events.info[0].tokensPerSecond, 0);

  // With a 40-byte budget the text splits in two chunks, one audio event each.
  const std::string longer = "one two three four five six seven. eight nine ten eleven twelve.";
  const auto split = testing::drainEvents(voice->generateStream(
      longer, std::nullopt, std::nullopt, std::nullopt, std::nullopt, fishGreedy(1), 0.5));
  ASSERT_EQ(split.error, "");
  EXPECT_EQ(split.audio.size(), splitFishText(longer, 40).size());
  EXPECT_EQ(split.info[0].generationTokenCount, 2);

  const auto bad = testing::drainEvents(voice->generateStream(
      text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, fishGreedy(1), -1.0));
  EXPECT_EQ(bad.error, "Invalid input: Streaming interval must be a finite positive number");
}

TEST(FishSpeechModel, SampledStreamJoinedEqualsGenerate) {
  auto voice = fishVoice("fish");
  GenerateParameters p = voice->defaultGenerationParameters();
  p.maxTokens = 3;
  const std::string text = "Hello there, fish. Sing.";
  tensor::random::seed(21);
  const Array once =
      runBlocking(voice->generate(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  tensor::random::seed(21);
  const auto events = testing::drainEvents(
      voice->generateStream(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, 7.5));
  ASSERT_EQ(events.error, "");
  ASSERT_FALSE(events.audio.empty());
  std::vector<float> joined;
  for (const auto& a : events.audio) {
    const auto v = values(a);
    joined.insert(joined.end(), v.begin(), v.end());
  }
  EXPECT_EQ(joined, values(once));
}

TEST(FishSpeechModel, CancellingTheConsumerStopsBeforeTheNextChunk) {
  auto voice = fishVoice("fish");
  const std::string text = "one two three four five six. seven eight nine ten. eleven twelve thirteen. fourteen fifteen sixteen.";
  ASSERT_GE(splitFishText(text, 40).size(), 3u);
  auto stream = voice->generateStream(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      fishGreedy(1), 0.5);
  std::size_t audio = 0;
  bool info = false;
  try {
    while (auto event = stream.next().get()) {
      if (event->kind() == AudioGeneration::Kind::info) info = true;
      if (event->kind() == AudioGeneration::Kind::audio && ++audio == 1) stream.cancel();
    }
  } catch (const std::exception&) {
  }
  EXPECT_EQ(audio, 1u);
  EXPECT_FALSE(info);
}

TEST(FishSpeechModel, TextWithoutChunksGivesNoAudio) {
  auto voice = fishVoice("fish");
  const Array none = runBlocking(voice->generate("<|speaker:0|>  ", std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, fishGreedy(2)));
  EXPECT_EQ(none.size(), 0u);
  const auto events = testing::drainEvents(voice->generateStream(
      "<|speaker:0|>", std::nullopt, std::nullopt, std::nullopt, std::nullopt, fishGreedy(2)));
  ASSERT_EQ(events.error, "");
  ASSERT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::info}));
  EXPECT_EQ(events.info[0].promptTokenCount, 0);
  EXPECT_EQ(events.info[0].generationTokenCount, 0);
  EXPECT_EQ(events.info[0].tokensPerSecond, 0);
}

TEST(FishSpeechModel, ReferenceRecordingConditionsTheConversation) {
  auto voice = fishVoice("fish");
  const Array reference = fishExpected("fish", "waveform");
  const Array audio = runBlocking(voice->generate("Hi.", std::nullopt, reference,
                                                  std::string("Hello there"), std::nullopt,
                                                  fishGreedy(1)));
  EXPECT_EQ(audio.ndim(), 1);
  EXPECT_EQ(audio.size() * 3, reference.size());
}

TEST(FishSpeechModel, GenerationErrors) {
  auto voice = fishVoice("fish");
  const auto generate = [&](const std::string& text, std::optional<Array> audio,
                            GenerateParameters p) {
    return fishModelErrorOf([&] {
      runBlocking(voice->generate(text, std::nullopt, audio, std::nullopt, std::nullopt, p));
    });
  };
  EXPECT_EQ(generate(" \n\t", std::nullopt, fishGreedy(1)), "Text prompt cannot be empty");
  EXPECT_EQ(generate("hi", std::nullopt, fishGreedy(0)), "Fish Speech maxTokens must be at least 1");
  EXPECT_EQ(generate("hi", tensor::zeros({1, 0}), fishGreedy(1)),
            "Fish Speech reference audio has no samples: [1, 0]");

  FishSpeechModel bare(voice->config);
  EXPECT_EQ(fishModelErrorOf([&] {
              runBlocking(bare.generate("hi", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, fishGreedy(1)));
            }),
            "Tokenizer not loaded");
  EXPECT_EQ(fishModelErrorOf([&] { bare.makeSemanticLogitBias(); }), "Tokenizer not loaded");
  EXPECT_EQ(fishModelErrorOf([&] { bare.decodeCodes(tensor::zeros({10, 1}, tensor::int32)); }),
            "Codec not loaded");
  bare.tokenizer = voice->tokenizer;
  EXPECT_EQ(fishModelErrorOf([&] {
              runBlocking(bare.generate("hi", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, fishGreedy(1)));
            }),
            "Codec not loaded");
  EXPECT_EQ(fishModelErrorOf([&] {
              bare.generateCodes(fishChunkConversation("hi"), "hi", 1, 30, 0.7f, 0.0f);
            }),
            "Semantic logit bias not initialized");

  // A prompt that fills the 160-position rotary table leaves no room for a frame.
  std::string wordy;
  for (int i = 0; i < 200; ++i) wordy += " ab";
  EXPECT_EQ(fishModelErrorOf([&] {
              voice->generateCodes(fishChunkConversation(wordy), wordy, 5, 30, 0.7f, 0.0f);
            }),
            "Fish Speech prompt exceeds its context window");
}

TEST(FishSpeechLoading, Failures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string message;
  } cases[] = {
      {"huge width",
       [](const fs::path& d) {
         fishEditJSON(d / "config.json", [](json& j) { j["text_config"]["dim"] = 1LL << 40; });
       },
       "Fish Speech configuration text_config.dim is too large"},
      {"embedding product",
       [](const fs::path& d) {
         fishEditJSON(d / "config.json", [](json& j) { j["text_config"]["vocab_size"] = 1 << 26; });
       },
       "Fish Speech configuration text_config.vocab_size is too large"},
      {"head grouping",
       [](const fs::path& d) {
         fishEditJSON(d / "config.json", [](json& j) { j["audio_decoder_config"]["n_head"] = 3; });
       },
       "Fish Speech configuration audio_decoder_config.n_head must be a multiple of n_local_heads"},
      {"odd head width",
       [](const fs::path& d) {
         fishEditJSON(d / "config.json", [](json& j) { j["text_config"]["head_dim"] = 15; });
       },
       "Fish Speech configuration text_config.head_dim must be even"},
      {"no layers",
       [](const fs::path& d) {
         fishEditJSON(d / "config.json", [](json& j) { j["text_config"]["n_layer"] = 0; });
       },
       "Fish Speech configuration text_config.n_layer must be positive"},
      {"codebook table",
       [](const fs::path& d) {
         fishEditJSON(d / "config.json",
                      [](json& j) { j["audio_decoder_config"]["num_codebooks"] = 1 << 24; });
       },
       "Fish Speech configuration audio_decoder_config.num_codebooks is too large"},
      {"codec codebooks",
       [](const fs::path& d) {
         fishEditJSON(d / "config.json", [](json& j) { j["n_codebooks"] = 8; });
         const std::string file = (d / "codec.safetensors").string();
         std::map<std::string, Array> kept;
         for (const auto& [key, value] : tensor::load_safetensors(file).arrays)
           if (key.find("quantizer.quantizer.quantizers.8.") != 0) kept.emplace(key, value);
         tensor::save_safetensors(file, kept);
       },
       "Fish Speech codec writes 9 codebooks but the model reads 10"},
      {"semantic range",
       [](const fs::path& d) {
         fishEditJSON(d / "config.json", [](json& j) { j["semantic_end_token_id"] = 4400; });
       },
       "Fish Speech semantic ids end at 4400 past the text vocabulary of 4400"},
      {"tokenizer ids",
       [](const fs::path& d) {
         fishEditJSON(d / "tokenizer.json", [](json& j) {
           j["added_tokens"].push_back({{"id", 4400}, {"content", "<|far|>"}, {"special", true},
                                        {"single_word", false}, {"lstrip", false},
                                        {"rstrip", false}, {"normalized", false}});
         });
       },
       "Fish Speech tokenizer ids reach past the text vocabulary: largest id 4400, vocab_size 4400"},
      {"end marker",
       [](const fs::path& d) {
         fishEditJSON(d / "tokenizer.json", [](json& j) {
           for (auto& t : j["added_tokens"])
             if (t["content"] == "<|im_end|>") t["content"] = "<|im_stop|>";
         });
         fishEditJSON(d / "config.json", [](json& j) { j["eos_token_id"] = 4401; });
       },
       "Fish Speech logit bias needs 4402 entries but the text vocabulary has 4400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = fishScratchCopy("fish", std::string("fail-") + c.name);
    c.damage(d);
    EXPECT_EQ(fishModelErrorOf([&] { FishSpeechModel::load(d); }), c.message);
  }
  EXPECT_NE(fishModelErrorOf([&] { FishSpeechModel::load(fishReference() / "none"); }), "");
}

TEST(FishSpeechLoading, RegistryRowElevenAndRepositoryIDs) {
  const fs::path d = fishScratchCopy("fish_split", "registry");
  const auto model = runBlocking(TTS::loadModel(std::optional<std::string>("fish_speech"),
                                                ModelSource::localDirectory(d, "", {}), nullptr,
                                                std::nullopt));
  auto voice = std::dynamic_pointer_cast<FishSpeechModel>(model);
  ASSERT_TRUE(voice);
  EXPECT_TRUE(fs::exists(d / "tokenizer.json"));
  ASSERT_TRUE(voice->modelDirectory);
  EXPECT_TRUE(fs::equivalent(*voice->modelDirectory, d));
  EXPECT_NE(fishModelErrorOf([&] {
              runBlocking(FishSpeechModel::fromPretrained("not a repository//id", HubCache{}));
            }),
            "");
}

}  // namespace
}  // namespace corvane
