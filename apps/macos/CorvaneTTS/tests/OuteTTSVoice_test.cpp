#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/BundleFinder/BundleFinder.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/Qwen3TestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using Kind = AudioGenerationError::Kind;

// The packaged resources of the synthesis module, for the default speaker.
const bool kBundle = [] {
  const fs::path resources = fs::path(KESTRO_TEST_DATA_DIR) / ".." / ".." / "Resources";
  ::setenv("PACKAGE_RESOURCE_BUNDLE_PATH", resources.c_str(), 1);
  return true;
}();

HubCache offline() {
  return HubCache{
      fs::path(KESTRO_TEST_BINARY_DIR) / "qwen3_scratch" / "offline", {}, "http://127.0.0.1:9"};
}

std::shared_ptr<OuteTTSModel> load(const std::string& name = "outetts") {
  return runBlocking(OuteTTSModel::fromModelDirectory(qwen3Fixtures() / name, offline()));
}

std::vector<int> expectedTokens() {
  return qwen3Ints("oute_greedy");
}

TEST(OuteTTSVoice, SanitizesCheckpointKeys) {
  auto m = load();
  std::map<std::string, Array> weights = {
      {"model.embed_tokens.weight", Array(1.0f)},
      {"lm_head.weight", Array(2.0f)},
      {"model.layers.0.self_attn.rotary_emb.inv_freq", Array(3.0f)},
      {"model.model.norm.weight", Array(4.0f)},
      {"model.lm_head.bias", Array(5.0f)}};
  const auto out = m->sanitize(weights);
  EXPECT_EQ(out.size(), 4u);
  for (const std::string k : {"model.model.embed_tokens.weight", "model.lm_head.weight",
                              "model.model.norm.weight", "model.lm_head.bias"})
    EXPECT_TRUE(out.count(k)) << k;
  // Two spellings of one weight are refused, naming both.
  weights["model.norm.weight"] = Array(6.0f);
  const std::string refused = thrown([&] { m->sanitize(weights); });
  EXPECT_NE(refused.find("\"model.norm.weight\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"model.model.norm.weight\""), std::string::npos) << refused;
  // Tied: the head is dropped in both spellings.
  auto config = m->configuration;
  config.tieWordEmbeddings = true;
  OuteTTSModel tied(config);
  const auto tiedOut =
      tied.sanitize({{"lm_head.weight", Array(1.0f)}, {"model.lm_head.weight", Array(1.0f)}});
  EXPECT_TRUE(tiedOut.empty());
}

TEST(OuteTTSVoice, LoadsTheCheckpointAndDecodesTheGreedyTokens) {
  auto m = load();
  EXPECT_EQ(m->sampleRate(), 24000);
  EXPECT_EQ(m->speaker, OuteTTSSpeaker::load(qwen3Fixtures() / "outetts" / "default_speaker.json"));
  EXPECT_FALSE(m->training());
  EXPECT_EQ(m->tokenMap->c1.size(), 1024u);
  // The prompt's ids, the greedy tokens under the forbidden mask and the normalised waveform.
  const auto ids = m->tokenizer->encode(buildPrompt("How are you", m->speaker));
  EXPECT_EQ(ids, qwen3Ints("oute_prompt_ids"));
  const int steps = static_cast<int>(expectedTokens().size());
  const auto events =
      drainEvents(m->generateStream("How are you?", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, greedyParameters(steps), 1e6));
  EXPECT_EQ(events.error, "");
  EXPECT_EQ(events.tokens, expectedTokens());
  ASSERT_EQ(events.audio.size(), 1u);
  // The codec's float32 floor: torch's float32 run of the same decode.
  const double floor32 = qwen3RelativeDiff(qwen3Expected("oute_wave_f32"), qwen3Expected("oute_wave"));
  EXPECT_LT(qwen3RelativeDiff(events.audio[0], qwen3Expected("oute_wave")), std::max(1e-4, 2 * floor32))
      << floor32;
  ASSERT_EQ(events.info.size(), 1u);
  EXPECT_EQ(events.info[0].promptTokenCount, static_cast<int>(ids.size()));
  EXPECT_EQ(events.info[0].generationTokenCount, steps);
  const Array whole =
      runBlocking(m->generate("How are you?", std::nullopt, std::nullopt, std::nullopt,
                              std::string("en"), greedyParameters(steps)));
  EXPECT_EQ(maxDiff(whole, events.audio[0]), 0.0);
  // Ten first-codebook and seven second-codebook tokens decode seven frames.
  std::vector<int> uneven;
  for (int i = 0; i < 10; ++i) uneven.push_back(m->tokenMap->c1.rbegin()->first - i);
  for (int i = 0; i < 7; ++i) uneven.push_back(m->tokenMap->c2.begin()->first + i);
  std::vector<int> seven;
  for (int i = 0; i < 7; ++i) seven.insert(seven.end(), {uneven[i], uneven[10 + i]});
  EXPECT_EQ(maxDiff(*m->decodeTokens(uneven), *m->decodeTokens(seven)), 0.0);
  EXPECT_FALSE(m->decodeTokens({1, 2, 3}));
}

TEST(OuteTTSVoice, TheQuantizedCheckpointMatchesItsDequantizedWeights) {
  auto m = load("outetts_quantized");
  auto& lm = *m->backbone;
  EXPECT_TRUE(dynamic_cast<tensor::nn::QuantizedLinear*>(lm.model->layers[1].mlp->up_proj.get()));
  EXPECT_TRUE(dynamic_cast<tensor::nn::QuantizedLinear*>(lm.model->layers[0].attention->wk.get()));
  EXPECT_FALSE(dynamic_cast<tensor::nn::QuantizedLinear*>(lm.model->layers[0].attention->wq.get()));
  const auto ids = qwen3Ints("oute_prompt_ids");
  const Array logits = lm(Array(std::vector<std::int32_t>(ids.begin(), ids.end()),
                                {1, static_cast<int>(ids.size())}, Dtype::Int32),
                          nullptr);
  EXPECT_LT(qwen3RelativeDiff(logits[0], qwen3Expected("oute_quantized_prompt_logits")), 1e-4);
}

TEST(OuteTTSVoice, StreamsEveryIntervalOfTokens) {
  auto m = load();
  // 2 s is 275 tokens: decodes after 275 and 550 and one at the end (the 552nd token completes a
  // code pair, so the end has new samples); 0.2 s is 27 tokens, three
  // pieces of 60 tokens. Each piece is, sample for sample, the new tail of the normalised decode
  // of the tokens so far, so the pieces end exactly where the chunk's final decode ends.
  struct Case {
    double interval;
    int tokens;
    std::vector<int> decodedAfter;
  } cases[] = {{2.0, 552, {275, 550, 552}}, {0.2, 60, {27, 54, 60}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    const auto events =
        drainEvents(m->generateStream("How are you?", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, greedyParameters(c.tokens), c.interval));
    EXPECT_EQ(events.error, "");
    ASSERT_EQ(events.tokens.size(), static_cast<std::size_t>(c.tokens));
    ASSERT_EQ(events.audio.size(), c.decodedAfter.size());
    std::vector<int> tokensBeforeAudio;
    int seen = 0;
    for (const auto kind : events.kinds) {
      if (kind == AudioGeneration::Kind::token) ++seen;
      if (kind == AudioGeneration::Kind::audio) tokensBeforeAudio.push_back(seen);
    }
    EXPECT_EQ(tokensBeforeAudio, c.decodedAfter);
    int sent = 0;
    for (std::size_t i = 0; i < events.audio.size(); ++i) {
      const std::vector<int> prefix(events.tokens.begin(),
                                    events.tokens.begin() + c.decodedAfter[i]);
      const Array decoded = *m->decodeTokens(prefix);
      const int end = sent + static_cast<int>(events.audio[i].size());
      ASSERT_EQ(end, decoded.size()) << i;
      EXPECT_EQ(maxDiff(events.audio[i], tensor::slice(decoded, {sent}, {end})), 0.0) << i;
      sent = end;
    }
  }
}

TEST(OuteTTSVoice, ChecksInTheirOrder) {
  auto m = load();
  const std::string limits =
      "OuteTTS token limit, word limit and streaming interval must be positive";
  const auto run = [&](const std::string& text, std::optional<std::string> voice,
                       std::optional<Array> refAudio, std::optional<std::string> refText,
                       GenerateParameters p, std::optional<double> interval) {
    return generationError([&] {
      if (interval) {
        const auto e = drainEvents(
            m->generateStream(text, voice, refAudio, refText, std::nullopt, p, *interval));
        if (!e.error.empty()) throw AudioGenerationError::invalidInput(e.error);
      } else {
        runBlocking(m->generate(text, voice, refAudio, refText, std::nullopt, p));
      }
    });
  };
  EXPECT_EQ(run("Hi.", std::nullopt, std::nullopt, std::nullopt, greedyParameters(0), std::nullopt)
                .second,
            limits);
  for (const double interval : {0.0, -1.0, double(INFINITY), double(NAN), 1e17})
    EXPECT_NE(run("Hi.", std::nullopt, std::nullopt, std::nullopt, greedyParameters(5), interval)
                  .second.find(limits),
              std::string::npos)
        << interval;
  m->maxChunkWords = 0;
  EXPECT_EQ(run("Hi.", std::nullopt, std::nullopt, std::nullopt, greedyParameters(5), std::nullopt)
                .second,
            limits);
  m->maxChunkWords = 30;
  // The limits come before the text, the text before the reference.
  EXPECT_EQ(
      run("...!", std::nullopt, Array({0.1f}), std::nullopt, greedyParameters(0), std::nullopt)
          .second,
      limits);
  EXPECT_EQ(
      run("...!", std::nullopt, Array({0.1f}), std::nullopt, greedyParameters(5), std::nullopt)
          .second,
      "OuteTTS text is empty");
  const std::string reference =
      "OuteTTS reference audio requires word alignment. Use createSpeaker(audio:text:words:), "
      "assign model.speaker, "
      "or pass a speaker JSON path as voice.";
  EXPECT_EQ(
      run("Hi.", std::nullopt, std::nullopt, std::string("hi"), greedyParameters(5), std::nullopt)
          .second,
      reference);
  // The prompt and the limit must fit the context: 4096 positions.
  const int promptLength = static_cast<int>(qwen3Ints("oute_prompt_ids").size());
  EXPECT_EQ(run("How are you", std::nullopt, std::nullopt, std::nullopt,
                greedyParameters(4097 - promptLength), std::nullopt)
                .second,
            "OuteTTS prompt and token limit exceed the model context");
  // Without a speaker the prompt ends in a line break, whose successor is a stop token.
  m->speaker.reset();
  EXPECT_EQ(
      run("Hi.", std::nullopt, std::nullopt, std::nullopt, greedyParameters(5), std::nullopt),
      std::make_pair(Kind::generationFailed,
                     std::string("OuteTTS produced no complete DAC frames; increase maxTokens")));
  // One token: a single first-codebook code and no pair.
  m->speaker = OuteTTSSpeaker::load(qwen3Fixtures() / "outetts" / "default_speaker.json");
  EXPECT_EQ(
      run("Hi.", std::nullopt, std::nullopt, std::nullopt, greedyParameters(1), std::nullopt).first,
      Kind::generationFailed);
  // A voice file: "~" is the home folder, and an invalid file fails validation.
  const fs::path home = copiedFolder(qwen3Fixtures() / "outetts", "home");
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  auto bad = nlohmann::json::parse(readFile(home / "default_speaker.json"));
  bad["words"][0]["c1"] = {1, 2, 3};
  writeFile(home / "bad.json", bad.dump());
  EXPECT_EQ(run("Hi.", std::string("~/bad.json"), std::nullopt, std::nullopt, greedyParameters(4),
                std::nullopt)
                .second,
            "Invalid OuteTTS speaker word or codec frame");
  EXPECT_NO_THROW(
      runBlocking(m->generate("Hi.", std::string("~/default_speaker.json"), std::nullopt,
                              std::nullopt, std::nullopt, greedyParameters(4))));
  ::setenv("HOME", savedHome.c_str(), 1);
  // Missing pieces.
  auto bare = std::make_shared<OuteTTSModel>(m->configuration);
  EXPECT_EQ(
      generationError([&] {
        runBlocking(bare->generate("Hi.", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   greedyParameters(0)));
      }),
      std::make_pair(Kind::modelNotInitialized, std::string("OuteTTS tokenizer and DAC codec")));
}

TEST(OuteTTSVoice, CancellingTheConsumerStopsBeforeTheNextToken) {
  auto m = load();
  // The consumer cancels inside the delivery of the first token, on the producer's thread, and
  // swaps the final norm for a copy that counts its reads: any further step would read it.
  tensor::Array& norm = m->backbone->model->norm->weight;
  const Array original = norm;
  std::promise<void> consumerWaits;
  std::shared_future<void> waits = consumerWaits.get_future().share();
  // The first step holds until the consumer waits for its token.
  norm = Array::deferred(original.shape(), original.dtype(), [original, waits] {
    waits.wait();
    return original;
  });
  const auto laterReads = std::make_shared<std::atomic<int>>(0);
  std::promise<void> cancelled;
  auto stream = m->generateStream("How are you?", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, greedyParameters(560), 2.0);
  auto first = stream.next();
  first.whenDone([&](const auto&) {
    norm = Array::deferred(original.shape(), original.dtype(), [original, laterReads] {
      ++*laterReads;
      return original;
    });
    stream.cancel();
    cancelled.set_value();
  });
  consumerWaits.set_value();
  cancelled.get_future().wait();
  const auto token = first.get();
  ASSERT_TRUE(token && token->tokenID());
  EXPECT_EQ(*token->tokenID(), expectedTokens()[0]);
  EXPECT_FALSE(stream.next().get());
  // The task ends and lets the voice go without another step.
  const std::weak_ptr<OuteTTSModel> watch = m;
  m.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*laterReads, 0);
}

TEST(OuteTTSVoice, BuildsASpeakerFromARecordingWithWordTimestamps) {
  auto m = load();
  const Array clip = qwen3Expected("clip");
  const auto speaker =
      m->createSpeaker(clip, "  A   test\n", {OuteTTSAlignedWord(" hello ", 1.0, 1.5)});
  const int samples = static_cast<int>(clip.size());
  EXPECT_EQ(speaker.text, "A test");
  ASSERT_EQ(speaker.words.size(), 1u);
  EXPECT_EQ(speaker.words[0].word, "hello");
  EXPECT_EQ(speaker.words[0].c1.size(), 132u - 55u);  // frames 55 ..< 132
  EXPECT_DOUBLE_EQ(speaker.words[0].duration, 1.03);
  const auto wf = qwen3Ints("clip_word_features"), gf = qwen3Ints("clip_global_features");
  EXPECT_EQ(speaker.words[0].features, (OuteTTSFeatures{wf[0], wf[1], wf[2]}));
  EXPECT_EQ(speaker.globalFeatures, (OuteTTSFeatures{gf[0], gf[1], gf[2]}));
  // The codes are the codec's of the loudness-normalised clip.
  auto& codec = *m->codecBox->model;
  const Array normalized = normalizeLoudness(clip, 24000);
  EXPECT_LT(maxDiff(normalized, qwen3Expected("clip_normalized")), 1e-6);
  const Array codes =
      codec.encode(codec.preprocess(tensor::reshape(normalized, {1, samples, 1})), 2).codes;
  const auto flat = tensor::astype(codes, Dtype::Int64).to_vector<std::int64_t>();
  const int F = codes.shape(2);
  EXPECT_EQ(speaker.words[0].c1, std::vector<std::int64_t>(flat.begin() + 55, flat.begin() + 132));
  EXPECT_EQ(speaker.words[0].c2,
            std::vector<std::int64_t>(flat.begin() + F + 55, flat.begin() + F + 132));

  const std::string order =
      "OuteTTS word timestamps must be ordered and lie within the reference audio";
  struct Case {
    const char* name;
    std::vector<OuteTTSAlignedWord> words;
    std::string message;
  } cases[] = {
      {"overlap", {{"a", 1.0, 1.5}, {"b", 1.4, 2.0}}, order},
      {"past the end", {{"a", 1.5, 2.1}}, order},
      {"blank word", {{" \n", 1.0, 1.5}}, order},
      {"NaN", {{"a", NAN, 1.5}}, order},
      {"empty span", {{"a", 1.0, 1.0}}, order},
      {"same frame",
       {{"a", 1.000, 1.005}, {"b", 1.006, 1.010}, {"c", 1.5, 1.9}},
       "OuteTTS aligned word has no codec frames"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generationError([&] { m->createSpeaker(clip, "a b c", c.words); }),
              std::make_pair(Kind::invalidInput, c.message))
        << c.name;
  EXPECT_EQ(generationError([&] { m->createSpeaker(clip, "a", {}); }).second,
            "Supply mono 24 kHz audio and word timestamps");
  EXPECT_EQ(generationError([&] {
              m->createSpeaker(tensor::reshape(clip, {1, samples}), "a", {{"a", 1, 2}});
            }).second,
            "Supply mono 24 kHz audio and word timestamps");
  Array withNaN = tensor::concatenate({clip, Array({NAN})}, 0);
  EXPECT_EQ(generationError([&] {
              m->createSpeaker(withNaN, "a", {{"a", 1, 2}});
            }),
            std::make_pair(Kind::audioDecodingFailed,
                           std::string("OuteTTS audio is empty or nonfinite")));
  EXPECT_EQ(generationError([&] {
              m->createSpeaker(clip, " \n", {{"a", 1, 2}});
            }).second,
            "OuteTTS speaker needs a transcript and aligned words");
  auto bare = std::make_shared<OuteTTSModel>(m->configuration);
  EXPECT_EQ(generationError([&] {
              bare->createSpeaker(clip, "a", {{"a", 1, 2}});
            }),
            std::make_pair(Kind::modelNotInitialized, std::string("OuteTTS DAC codec")));
}

TEST(OuteTTSVoice, LoaderRules) {
  const auto config = [](const std::string& name,
                         const std::function<void(nlohmann::json&)>& edit) {
    return copiedFolder(qwen3Fixtures() / "outetts", name,
                        [&](const fs::path& f) { editConfig(f, edit); });
  };
  struct Case {
    const char* name;
    fs::path folder;
    std::string message;
  } cases[] = {
      {"llama", config("llama", [](nlohmann::json& c) { c["model_type"] = "llama"; }),
       "This OuteTTS loader supports Qwen3-based OuteTTS 1.0 checkpoints"},
      {"44.1 kHz", config("rate", [](nlohmann::json& c) { c["sample_rate"] = 44100; }),
       "OuteTTS speech DAC requires a 24 kHz checkpoint"},
      {"hop 512",
       copiedFolder(qwen3Fixtures() / "outetts", "hop",
                    [](const fs::path& f) {
                      auto c = nlohmann::json::parse(readFile(f / "audio_codec" / "config.json"));
                      c["encoder_rates"] = {2, 4, 8, 8};
                      c["decoder_rates"] = {8, 8, 4, 2};
                      writeFile(f / "audio_codec" / "config.json", c.dump());
                    }),
       ""},
      {"bad default speaker",
       copiedFolder(qwen3Fixtures() / "outetts", "bad-speaker",
                    [](const fs::path& f) {
                      writeFile(f / "default_speaker.json", R"({"text":" ","words":[]})");
                    }),
       "OuteTTS speaker needs a transcript and aligned words"},
  };
  for (const auto& c : cases) {
    const std::string message =
        thrown([&] { runBlocking(OuteTTSModel::fromModelDirectory(c.folder, offline())); });
    if (!c.message.empty()) {
      EXPECT_EQ(message, AudioGenerationError::invalidInput(c.message).what()) << c.name;
    } else {
      EXPECT_NE(message, "") << c.name;
    }
  }
  // Without the folder's file the packaged speaker is used.
  const fs::path noSpeaker =
      copiedFolder(qwen3Fixtures() / "outetts", "no-speaker",
                   [](const fs::path& f) { fs::remove(f / "default_speaker.json"); });
  const auto packaged = runBlocking(OuteTTSModel::fromModelDirectory(noSpeaker, offline()));
  EXPECT_EQ(packaged->speaker,
            OuteTTSSpeaker::load(*BundleFinder::url("outetts_default_speaker", "json")));
  EXPECT_EQ(BundleFinder::locate().resourcePath, BundleFinder::module().resourcePath);
  // A repository id that does not parse fails before any network access.
  try {
    runBlocking(OuteTTSModel::fromPretrained("nope", std::nullopt, offline()));
    ADD_FAILURE();
  } catch (const TTSModelError& e) {
    EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
    EXPECT_EQ(e.payload(), "nope");
  }
}

TEST(OuteTTSVoice, ALoadWithNeitherDefaultSpeakerFails) {
  // The bundle is found once per process, so a fresh one looks in an empty resource folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path noSpeaker =
      copiedFolder(qwen3Fixtures() / "outetts", "neither-speaker",
                   [](const fs::path& f) { fs::remove(f / "default_speaker.json"); });
  const fs::path emptyResources = noSpeaker / "no-resources";
  fs::create_directories(emptyResources);
  EXPECT_EXIT(
      {
        ::setenv("PACKAGE_RESOURCE_BUNDLE_PATH", emptyResources.c_str(), 1);
        int code = 1;
        try {
          runBlocking(OuteTTSModel::fromModelDirectory(noSpeaker, offline()));
        } catch (const AudioGenerationError& e) {
          std::fprintf(stderr, "%s\n", e.what());
          code = e.kind() == Kind::modelNotInitialized ? 3 : 2;
        }
        std::fflush(stderr);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(3),
      "OuteTTS needs a default speaker: neither .*default_speaker.json nor the packaged "
      "outetts_default_speaker.json exists");
}

TEST(OuteTTSVoice, FetchesTheCodecWhenTheFolderHasNoneAndLoadsThroughRow26) {
  kestro::testing::LoopbackServer server;
  FakeHub codec(server, "mlx-community/dac-speech-24khz-1.5kbps");
  codec.addFile("config.json", readFile(qwen3Fixtures() / "dac_24khz" / "config.json"));
  codec.addFile("model.safetensors", readFile(qwen3Fixtures() / "dac_24khz" / "model.safetensors"));
  codec.publish();
  FakeHub repo(server, "acme/outetts");
  for (const std::string file : {"config.json", "model.safetensors", "tokenizer.json",
                                 "tokenizer_config.json", "default_speaker.json"})
    repo.addFile(file, readFile(qwen3Fixtures() / "outetts_qwen3" / file));
  repo.publish();
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / "qwen3_scratch" /
                       ("oute-hub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const HubCache cache{dir, {}, server.url()};
  const auto fetched =
      runBlocking(OuteTTSModel::fromModelDirectory(qwen3Fixtures() / "outetts_qwen3", cache));
  EXPECT_EQ(codec.count("/dac-speech-24khz-1.5kbps/resolve/"), 2);
  EXPECT_EQ(fetched->codecBox->model->hopLength, 320);
  // Row 26 from a folder with its own codec, which never asks the Hub for one, and from the Hub.
  auto row = runBlocking(
      TTS::loadModel(std::string("outetts"),
                     ModelSource::localDirectory(qwen3Fixtures() / "outetts", "acme/x", cache),
                     nullptr, std::nullopt));
  EXPECT_TRUE(std::dynamic_pointer_cast<OuteTTSModel>(row));
  EXPECT_EQ(codec.count("/dac-speech-24khz-1.5kbps/resolve/"), 2);
  auto hubRow = runBlocking(TTS::loadModel(std::string("oute_tts"),
                                           ModelSource::repository("acme/outetts", cache), nullptr,
                                           std::nullopt));
  const auto hub = std::dynamic_pointer_cast<OuteTTSModel>(hubRow);
  ASSERT_TRUE(hub);
  EXPECT_TRUE(hub->tokenMap && hub->speaker);
}

TEST(OuteTTSVoice, DefaultParameters) {
  const auto p = load()->defaultGenerationParameters();
  EXPECT_EQ(p.maxTokens, 1200);
  EXPECT_FLOAT_EQ(p.temperature, 0.4f);
  EXPECT_FLOAT_EQ(p.topP, 0.9f);
  EXPECT_EQ(p.topK, 40);
  EXPECT_FLOAT_EQ(p.minP, 0.05f);
  EXPECT_EQ(p.repetitionPenalty, 1.1f);
  EXPECT_EQ(p.repetitionContextSize, 64);
  EXPECT_FALSE(p.maxKVSize || p.kvBits || p.kvScheme || p.kvCache || p.seed);
}

}  // namespace
}  // namespace corvane
