#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/CacheFactories.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/VoxtralTTS/VoxtralTTS.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Json.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::expectClose;

fs::path voxtralReference() {
  static const fs::path dir = testing::generatedFixtures("voxtral_tts_reference");
  return dir;
}

Array voxtralWant(const std::string& key) { return testing::expectedArray(voxtralReference(), key); }

std::shared_ptr<VoxtralTTSModel> voxtralLoad(const std::string& name) {
  return testing::runBlocking(VoxtralTTSModel::fromModelDirectory(voxtralReference() / name));
}

std::shared_ptr<VoxtralTTSModel> voxtralNested() {
  static const std::shared_ptr<VoxtralTTSModel> model = voxtralLoad("nested");
  return model;
}

template <class F>
std::string voxtralError(F&& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A private copy of a reference folder, for the cases that change its files.
struct VoxtralScratch {
  fs::path folder;
  explicit VoxtralScratch(const std::string& name)
      : folder(fs::temp_directory_path() / ("voxtral_" + name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(folder);
    fs::copy(voxtralReference() / name, folder, fs::copy_options::recursive);
  }
  ~VoxtralScratch() { fs::remove_all(folder); }
};

TEST(VoxtralTTSLoading, BothLayoutsLoad) {
  for (const char* name : {"nested", "flat", "lone_original1", "escaping_voice"}) {
    SCOPED_TRACE(name);
    const auto model = voxtralLoad(name);
    EXPECT_EQ(model->availableVoices(), (std::vector<std::string>{"b", "casual_male"}));
    EXPECT_EQ(model->sampleRate(), 24000);
    EXPECT_EQ(model->configuration().decoderStrides, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(model->configuration().samplesPerFrame(), 16);
  }
  // Both layouts hold the same numbers.
  const auto flat = voxtralLoad("flat");
  expectClose(flat->audioDecoder->outputProjection->weight,
              voxtralNested()->audioDecoder->outputProjection->weight, "output projection", 1e-6);
  expectClose(flat->backbone->layers[1].attention->wq->weight,
              voxtralNested()->backbone->layers[1].attention->wq->weight, "wq", 0);
}

TEST(VoxtralTTSLoading, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"conflict", "Invalid input: Conflicting Voxtral checkpoint aliases: backbone.embed_tokens.weight"},
      {"duplicate", "Invalid input: Duplicate Voxtral tensor: norm.weight"},
      {"lone_original0",
       "Invalid input: Incomplete Voxtral weight normalization: "
       "audio_tokenizer.decoder_blocks.9.conv.parametrizations.weight.original0"},
      {"control_ids", "Invalid input: Voxtral tokenizer and model control token IDs disagree"},
      {"no_voices", "Model not initialized: Voxtral requires voice_embedding/*.safetensors"},
  };
  for (const auto& [name, message] : cases) EXPECT_EQ(voxtralError([&] { voxtralLoad(name); }), message) << name;
  EXPECT_NE(voxtralError([] { voxtralLoad("no_such_folder"); }), "");
  EXPECT_THROW(testing::runBlocking(VoxtralTTSModel::fromPretrained("not a repo id", HubCache{})),
               TTSModelError);

  VoxtralScratch empty("nested");
  fs::remove(empty.folder / "model.safetensors");
  EXPECT_EQ(voxtralError([&] { VoxtralTTSModel::load(empty.folder); }),
            "Model not initialized: No Voxtral safetensors weights at " + empty.folder.string());

  // A key no module has is left over for the strict update.
  VoxtralScratch extra("nested");
  tensor::save_safetensors((extra.folder / "z.safetensors").string(),
                           {{"audio_tokenizer.decoder_blocks.x.conv.weight", tensor::zeros({1})}});
  EXPECT_THROW(VoxtralTTSModel::load(extra.folder), std::exception);
}

TEST(VoxtralTTSLoading, SanitiseFoldsWeightNormAndDropsHeads) {
  const Array g = Array({2.0f, 3.0f}, {2, 1, 1});
  const Array v = Array({3.0f, 4.0f, 0.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f}, {2, 2, 2});
  const auto out = VoxtralTTSModel::sanitize(
      {{"audio_tokenizer.output_proj.conv.parametrizations.weight.original0", g},
       {"audio_tokenizer.output_proj.conv.parametrizations.weight.original1", v},
       {"output.weight", tensor::zeros({1})},
       {"language_model.model.lm_head.weight", tensor::zeros({1})}});
  ASSERT_EQ(out.size(), 1u);
  expectClose(out.at("audio_tokenizer.output_proj.weight"),
              Array({1.2f, 1.6f, 0.0f, 0.0f, 0.0f, 3.0f, 0.0f, 0.0f}, {2, 2, 2}), "folded", 1e-6);
  const Array bad = Array({1.0f}, {1, 1, 1});
  EXPECT_THROW(VoxtralTTSModel::sanitize({{"a.parametrizations.weight.original0", bad},
                                          {"a.parametrizations.weight.original1", v}}),
               AudioGenerationError);
}

TEST(VoxtralTTSVoices, StoreCases) {
  const auto nested = voxtralNested();
  // A file of one tensor under another name.
  const auto file = tensor::load_safetensors(
      (voxtralReference() / "nested" / "voice_embedding" / "b.safetensors").string());
  expectClose(nested->voiceEmbedding("b"), file.arrays.at("speaker"), "single tensor", 0);
  EXPECT_EQ(voxtralError([&] { nested->voiceEmbedding("nobody"); }),
            "Invalid input: Missing Voxtral voice embedding: nobody");

  VoxtralScratch broken("broken_voices");
  const auto model = VoxtralTTSModel::load(broken.folder);
  EXPECT_EQ(voxtralError([&] { model->voiceEmbedding("casual_male"); }),
            "Invalid input: Nonfinite Voxtral voice embedding: casual_male");
  EXPECT_EQ(voxtralError([&] { model->voiceEmbedding("b"); }),
            "Invalid input: Invalid Voxtral voice embedding shape for b");
  // A failed lookup keeps nothing: a mended file is read next time, and once loaded the
  // matrix outlives its file.
  fs::copy_file(voxtralReference() / "nested" / "voice_embedding" / "casual_male.safetensors",
                broken.folder / "voice_embedding" / "casual_male.safetensors",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(model->voiceEmbedding("casual_male").shape(), (tensor::Shape{4, 64}));
  fs::remove(broken.folder / "voice_embedding" / "casual_male.safetensors");
  EXPECT_EQ(model->voiceEmbedding("casual_male").shape(), (tensor::Shape{4, 64}));

  EXPECT_EQ(voxtralError([] { voxtralLoad("two_tensors")->voiceEmbedding("b"); }),
            "Invalid input: Invalid Voxtral voice embedding shape for b");
}

TEST(VoxtralTTSNumbers, NetworksAgainstTheReference) {
  const auto m = voxtralNested();
  std::vector<int> ids;
  for (float v : testing::values(voxtralWant("prompt_ids"))) ids.push_back(static_cast<int>(v));
  EXPECT_EQ(m->textProcessor->encode("Hello.", "casual_male", true), ids);
  const Array prompt = m->promptEmbeddings(ids, "casual_male");
  expectClose(prompt, voxtralWant("prompt_embeddings"), "prompt embeddings", 1e-6);

  KVCacheList caches;
  for (int i = 0; i < 2; ++i) caches.push_back(makeAttentionKVCache(std::nullopt));
  expectClose((*m->backbone)(prompt, caches), voxtralWant("prompt_hidden"), "prompt states");
  expectClose((*m->backbone)(voxtralWant("frame_input"), caches), voxtralWant("frame_hidden"),
              "frame state");

  const Array h = voxtralWant("head_h"), noise = voxtralWant("head_noise");
  EXPECT_EQ(testing::values(m->acousticHead->semanticCodes(h)), testing::values(voxtralWant("semantic")));
  expectClose(m->acousticHead->velocity(noise, h, 0.25f), voxtralWant("velocity"), "velocity");
  for (int steps : {1, 2, 8})
    for (const auto& [g, tag] : {std::pair{0.0f, "0"}, {1.0f, "1"}, {1.2f, "1_2"}}) {
      const std::string key = "frame_s" + std::to_string(steps) + "_g" + tag;
      EXPECT_EQ(testing::values(m->acousticHead->decodeFrame(h, steps, noise, g)),
                testing::values(voxtralWant(key)))
          << key;
    }

  const Array codes = voxtralWant("codes");
  expectClose(m->audioDecoder->embedCodes(codes), voxtralWant("embedded"), "code embedding");
  const Array one = tensor::slice(codes, {0, 0, 0}, {1, 1, 5});
  expectClose((*m->audioDecoder)(one), voxtralWant("samples_1"), "one frame");
  const Array samples = (*m->audioDecoder)(codes);
  EXPECT_EQ(samples.shape(), (tensor::Shape{1, 20 * 16}));
  expectClose(samples, voxtralWant("samples_20"), "twenty frames");
  expectClose(m->offsetAudioCodes(tensor::slice(codes, {0, 0, 0}, {1, 1, 5}).reshape({1, 5})),
              voxtralWant("offset_codes"), "offsets", 0);

  for (int heads : {2, 8, 12})
    expectClose(Array(alibiSlopes(heads), {heads}, tensor::float32),
                voxtralWant("alibi_" + std::to_string(heads)), "slopes", 1e-6);
}

TEST(VoxtralTTSNumbers, QuantizedCheckpoint) {
  const auto m = voxtralLoad("quantized");
  const auto& layer0 = m->backbone->layers[0];
  const auto& layer1 = m->backbone->layers[1];
  const auto quantized = [](const tensor::nn::Module& module) {
    return dynamic_cast<const tensor::nn::QuantizedLinear*>(&module);
  };
  ASSERT_TRUE(quantized(*layer0.attention->wq));
  EXPECT_EQ(quantized(*layer0.attention->wq)->bits(), 4);
  EXPECT_EQ(quantized(*layer1.feedForward->w2)->bits(), 8);
  EXPECT_FALSE(quantized(*layer0.attention->wo));  // skipped by the table, stored in float
  EXPECT_FALSE(quantized(*m->acousticHead->llmProjection));

  std::vector<int> ids;
  for (float v : testing::values(voxtralWant("prompt_ids"))) ids.push_back(static_cast<int>(v));
  KVCacheList caches;
  for (int i = 0; i < 2; ++i) caches.push_back(makeAttentionKVCache(std::nullopt));
  expectClose((*m->backbone)(m->promptEmbeddings(ids, "casual_male"), caches),
              voxtralWant("prompt_hidden_q"), "quantized prompt states");
  expectClose((*m->backbone)(voxtralWant("frame_input"), caches), voxtralWant("frame_hidden_q"),
              "quantized frame state");
}

TEST(VoxtralTTSNumbers, BFloat16Checkpoint) {
  const auto m = voxtralLoad("bfloat16");
  EXPECT_EQ(m->backbone->embedTokens->weight.dtype(), tensor::bfloat16);
  std::vector<int> ids;
  for (float v : testing::values(voxtralWant("prompt_ids"))) ids.push_back(static_cast<int>(v));
  KVCacheList caches;
  for (int i = 0; i < 2; ++i) caches.push_back(makeAttentionKVCache(std::nullopt));
  const Array prompt = m->promptEmbeddings(ids, "casual_male");
  EXPECT_EQ(prompt.dtype(), tensor::bfloat16);
  expectClose((*m->backbone)(prompt, caches), voxtralWant("prompt_hidden_bf16"), "prompt states", 3e-2);
  expectClose((*m->audioDecoder)(voxtralWant("codes")), voxtralWant("samples_20_bf16"), "samples", 3e-2);
}

TEST(VoxtralTTSConvolution, CausalPadding) {
  const Array x = Array({1.0f, 2.0f, 3.0f}, {1, 3, 1});
  VoxtralTTSConv reflect(1, 1, 3, 1, "reflect"), replicate(1, 1, 3, 1, "replicate");
  EXPECT_EQ(testing::values(reflect.padCausal(x, 2)), (std::vector<float>{3, 2, 1, 2, 3}));
  EXPECT_EQ(testing::values(reflect.padCausal(Array({7.0f}, {1, 1, 1}), 2)), (std::vector<float>{0, 0, 7}));
  EXPECT_EQ(testing::values(replicate.padCausal(x, 2)), (std::vector<float>{1, 1, 1, 2, 3}));
  EXPECT_EQ(testing::values(replicate.padCausal(x, 0)), testing::values(x));
  EXPECT_EQ(VoxtralTTSAudioDecoder::stageWindow(4), 16);
}

GenerateParameters voxtralParameters(int frames) {
  GenerateParameters p = voxtralNested()->defaultGenerationParameters();
  p.maxTokens = frames;
  p.seed = 5;
  return p;
}

void voxtralUseReferenceNoise(VoxtralTTSModel& m) {
  const Array noise = voxtralWant("gen_noise");
  m.frameNoise = [noise](std::size_t i) -> std::optional<Array> {
    return tensor::reshape(tensor::slice(noise, {static_cast<int>(i), 0, 0},
                                         {static_cast<int>(i) + 1, 1, 4}),
                           {1, 4});
  };
}

TEST(VoxtralTTSGeneration, OneShotMatchesTheReference) {
  const auto m = voxtralLoad("nested");
  voxtralUseReferenceNoise(*m);
  const Array audio = testing::runBlocking(m->generate(
      "Hello.", std::nullopt, std::nullopt, std::nullopt, std::string("fr"), voxtralParameters(6)));
  EXPECT_EQ(audio.dtype(), tensor::float32);
  expectClose(audio, voxtralWant("gen_audio"), "waveform", 1e-3);

  // Seeded draws repeat: two runs without the hook agree.
  m->frameNoise = nullptr;
  const auto run = [&] {
    return testing::runBlocking(m->generate("Hello.", "b", VoxtralTTSGenerationOptions(3, 1.0f, true), voxtralParameters(3)));
  };
  EXPECT_EQ(testing::values(run()), testing::values(run()));
}

TEST(VoxtralTTSGeneration, RequestChecks) {
  const auto m = voxtralNested();
  const std::string parameterMessage =
      "Invalid input: Voxtral requires positive maxTokens/streamingInterval, at least two "
      "denoising steps and finite nonnegative guidance";
  const auto generate = [&](const VoxtralTTSGenerationOptions& o, std::optional<int> maxTokens) {
    GenerateParameters p = voxtralParameters(1);
    p.maxTokens = maxTokens;
    return voxtralError([&] { testing::runBlocking(m->generate("Hi", "b", o, p)); });
  };
  EXPECT_EQ(generate(VoxtralTTSGenerationOptions(8, 1.2f, true), 0), parameterMessage);
  EXPECT_EQ(generate(VoxtralTTSGenerationOptions(1, 1.2f, true), 1), parameterMessage);
  EXPECT_EQ(generate(VoxtralTTSGenerationOptions(2, -0.5f, true), 1), parameterMessage);
  EXPECT_EQ(generate(VoxtralTTSGenerationOptions(2, std::numeric_limits<float>::quiet_NaN(), true), 1), parameterMessage);
  EXPECT_EQ(generate(VoxtralTTSGenerationOptions(2, std::numeric_limits<float>::infinity(), true), 1), parameterMessage);
  EXPECT_EQ(generate(VoxtralTTSGenerationOptions(2, 0.0f, true), 1), "");
  EXPECT_EQ(generate(VoxtralTTSGenerationOptions(2, -0.0f, true), 1), "");
  EXPECT_EQ(voxtralError([&] {
              testing::runBlocking(m->generate("Hi", "b", Array(0.0f), std::nullopt, std::nullopt, voxtralParameters(1)));
            }),
            "Invalid input: Voxtral TTS uses preset voices; this checkpoint does not expose "
            "reference-audio conditioning");
  EXPECT_EQ(voxtralError([&] {
              testing::runBlocking(m->generate("Hi", "b", std::nullopt, std::string("ref"), std::nullopt, voxtralParameters(1)));
            }),
            "Invalid input: Voxtral TTS uses preset voices; this checkpoint does not expose "
            "reference-audio conditioning");
  EXPECT_EQ(voxtralError([&] { testing::runBlocking(m->generate("Hi", "nobody", VoxtralTTSGenerationOptions(2, 1.0f, true), voxtralParameters(1))); }),
            "Invalid input: Unknown Voxtral voice: nobody");
  // One frame gives exactly one frame of samples.
  EXPECT_EQ(testing::runBlocking(m->generate("Hi", "b", VoxtralTTSGenerationOptions(2, 1.0f, true), voxtralParameters(1))).size(), 16);
}

std::vector<float> voxtralJoined(const testing::StreamEvents& events) {
  std::vector<float> all;
  for (const Array& a : events.audio) {
    const auto v = testing::values(a);
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

TEST(VoxtralTTSGeneration, Streams) {
  const auto m = voxtralLoad("nested");
  voxtralUseReferenceNoise(*m);
  const Array whole = voxtralWant("gen_audio");
  struct Case {
    double interval;
    std::size_t events;
  };
  // 0.01 s: one frame per chunk; 0.24 s: three, so six frames leave no final event; 2 s: 25,
  // so everything arrives as the final event.
  for (const Case c : {Case{0.01, 6}, Case{0.24, 2}, Case{2.0, 1}}) {
    SCOPED_TRACE(c.interval);
    auto stream = m->generateStream("Hello.", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, voxtralParameters(6), c.interval);
    const auto events = testing::drainEvents(stream);
    EXPECT_EQ(events.error, "");
    ASSERT_EQ(events.audio.size(), c.events);
    for (auto kind : events.kinds) EXPECT_EQ(kind, AudioGeneration::Kind::audio);
    const auto joined = voxtralJoined(events);
    const auto want = testing::values(whole);
    ASSERT_EQ(joined.size(), want.size());
    // Chunks carry up to 16 frames of decoded context, the whole history at this length; only
    // a first chunk of one frame differs, its reflection reading zeros where the one-shot decode
    // reads the next frame.
    double first = 0, rest = 0, peak = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double d = std::abs(joined[i] - want[i]);
      (i < 16 ? first : rest) = std::max(i < 16 ? first : rest, d);
      peak = std::max(peak, double(std::abs(want[i])));
    }
    EXPECT_LE(rest, 1e-4 * peak);
    if (c.interval > 0.1) {
      EXPECT_LE(first, 1e-4 * peak);
    }
    std::cout << "[ voxtral ] interval " << c.interval << ": largest difference to one-shot "
              << std::max(first, rest) << " (peak " << peak << ")\n";
  }
  // Each chunk is decodeFrames of its window.
  std::vector<Array> frames;
  const Array codes = voxtralWant("gen_codes");
  for (int i = 0; i < 6; ++i) frames.push_back(tensor::slice(codes, {0, i, 0}, {1, i + 1, 5}));
  auto stream = m->generateStream("Hello.", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  voxtralParameters(6), 0.01);
  const auto events = testing::drainEvents(stream);
  ASSERT_EQ(events.audio.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const std::vector<Array> known(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i + 1));
    expectClose(events.audio[i], m->decodeFrames(known, i), "chunk " + std::to_string(i), 1e-5);
  }

  // Check failures end the stream before any event.
  GenerateParameters zero = voxtralParameters(6);
  zero.maxTokens = 0;
  for (auto [refAudio, parameters, interval] :
       {std::tuple{std::optional<Array>(), zero, 2.0},
        std::tuple{std::optional<Array>(), voxtralParameters(6), 0.0},
        std::tuple{std::optional<Array>(), voxtralParameters(6), std::numeric_limits<double>::infinity()},
        std::tuple{std::optional<Array>(Array(0.0f)), voxtralParameters(6), 2.0}}) {
    auto failing = m->generateStream("Hello.", std::nullopt, refAudio, std::nullopt, std::nullopt,
                                     parameters, interval);
    const auto e = testing::drainEvents(failing);
    EXPECT_TRUE(e.kinds.empty());
    EXPECT_TRUE(e.error.starts_with("Invalid input: Voxtral")) << e.error;
  }
}

TEST(VoxtralTTSGeneration, LimitsEndCodeAndCancellation) {
  // The context: a prompt of exactly max_position_embeddings tokens is refused, one fewer leaves
  // room for one frame ("Hi." with voice b is 11 tokens).
  for (const auto& [limit, frames] : {std::pair{11, -1}, std::pair{12, 1}}) {
    VoxtralScratch folder("nested");
    auto config = kestro::json::Value::parse(kestro::readFileContents(folder.folder / "config.json"));
    config["max_position_embeddings"] = limit;
    std::ofstream(folder.folder / "config.json") << config.dump();
    const auto m = VoxtralTTSModel::load(folder.folder);
    const auto run = [&] {
      return testing::runBlocking(m->generate("Hi", "b", VoxtralTTSGenerationOptions(2, 1.0f, true),
                                              voxtralParameters(50)));
    };
    if (frames < 0)
      EXPECT_EQ(voxtralError(run), "Invalid input: Voxtral prompt exceeds the model context");
    else
      EXPECT_EQ(run().size(), 16 * frames);
  }

  // Prompt ids beyond the token embedding are refused rather than gathered.
  {
    VoxtralScratch folder("nested");
    auto config = kestro::json::Value::parse(kestro::readFileContents(folder.folder / "config.json"));
    config["vocab_size"] = 40;
    std::ofstream(folder.folder / "config.json") << config.dump();
    fs::remove(folder.folder / "model.safetensors");
    auto weights = tensor::load_safetensors((voxtralReference() / "nested" / "model.safetensors").string()).arrays;
    for (const char* key : {"tok_embeddings.weight", "mm_audio_embeddings.tok_embeddings.weight"})
      weights.at(key) = tensor::slice(weights.at(key), {0, 0}, {40, 64});
    tensor::save_safetensors((folder.folder / "model.safetensors").string(), weights);
    const auto m = VoxtralTTSModel::load(folder.folder);
    EXPECT_EQ(voxtralError([&] {
                testing::runBlocking(m->generate("Hi", "b", m->generationOptions, voxtralParameters(1)));
              }),
              "Invalid input: Voxtral prompt token 104 is outside the vocabulary");
  }

  // A quantized cache request is served and converts the caches after each frame.
  {
    const auto m = voxtralLoad("nested");
    GenerateParameters p = voxtralParameters(4);
    p.kvBits = 8;
    p.kvGroupSize = 16;
    voxtralUseReferenceNoise(*m);
    const Array audio = testing::runBlocking(m->generate("Hello.", "casual_male",
                                                         m->generationOptions, p));
    EXPECT_EQ(audio.size(), 4 * 16);
    for (float v : testing::values(audio)) ASSERT_TRUE(std::isfinite(v));
  }

  // An end code at the first frame: zero semantic logits pick code 1.
  {
    const auto m = voxtralLoad("nested");
    m->acousticHead->semanticOutput->weight = tensor::zeros_like(m->acousticHead->semanticOutput->weight);
    EXPECT_EQ(voxtralError([&] {
                testing::runBlocking(m->generate("Hi", "b", m->generationOptions, voxtralParameters(5)));
              }),
              "Generation failed: Voxtral generated no audio frames");
    auto stream = m->generateStream("Hi", "b", std::nullopt, std::nullopt, std::nullopt,
                                    voxtralParameters(5), 0.01);
    const auto events = testing::drainEvents(stream);
    EXPECT_TRUE(events.kinds.empty());
    EXPECT_EQ(events.error, "Generation failed: Voxtral generated no audio frames");
  }

  // A cancelled stream stops within one frame.
  {
    const auto m = voxtralLoad("nested");
    auto counter = std::make_shared<std::atomic<int>>(0);
    m->frameNoise = [counter](std::size_t) -> std::optional<Array> {
      ++*counter;
      return std::nullopt;
    };
    auto stream = m->generateStream("Hello.", "b", std::nullopt, std::nullopt, std::nullopt,
                                    voxtralParameters(4000), 0.01);
    ASSERT_TRUE(stream.next().get());
    stream.cancel();
    const int atCancel = counter->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(counter->load(), atCancel + 1);
    EXPECT_LT(counter->load(), 4000);
  }
}

TEST(VoxtralTTSRegistry, FolderAndHubThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / ("voxtral_hub_" + std::to_string(::getpid()));
  const auto voice = testing::runBlocking(TTS::loadModel(
      (voxtralReference() / "nested").string(), nullptr, std::nullopt, cache));
  ASSERT_TRUE(std::dynamic_pointer_cast<VoxtralTTSModel>(voice));
  EXPECT_EQ(voice->sampleRate(), 24000);
  const GenerateParameters defaults = voice->defaultGenerationParameters();
  EXPECT_EQ(defaults.maxTokens, 4096);
  EXPECT_EQ(defaults.temperature, 0.0f);
  EXPECT_EQ(defaults.kvGroupSize, 64);
  EXPECT_FALSE(defaults.seed);

  // The same folder served by a Hub: the voice files come with the snapshot.
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/voxtral-tts");
  const fs::path local = voxtralReference() / "nested";
  for (const auto& e : fs::recursive_directory_iterator(local))
    if (e.is_regular_file())
      hub.addFile(fs::relative(e.path(), local).generic_string(), testing::readFile(e.path()));
  hub.publish();
  cache.endpoint = server.url();
  const auto viaHub = testing::runBlocking(TTS::loadModel(
      std::string("voxtral_tts"), ModelSource::repository("acme/voxtral-tts", cache), nullptr,
      std::nullopt));
  const auto model = std::dynamic_pointer_cast<VoxtralTTSModel>(viaHub);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->availableVoices(), (std::vector<std::string>{"b", "casual_male"}));
  EXPECT_GT(hub.count("voice_embedding/b.safetensors"), 0);
  const std::size_t before = server.requests().size();
  try {
    testing::runBlocking(VoxtralTTSModel::fromPretrained("acme", cache));
    ADD_FAILURE() << "an invalid identifier was accepted";
  } catch (const TTSModelError& e) {
    EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
  }
  EXPECT_EQ(server.requests().size(), before);
  fs::remove_all(cache.directory);
}

TEST(VoxtralTTSRegistry, ModelKeysAndDefaults) {
  VoxtralTTSConfiguration c = VoxtralTTSConfiguration::decode(
      kestro::json::Value::parse(kestro::readFileContents(voxtralReference() / "nested" / "config.json")));
  auto model = std::make_shared<VoxtralTTSModel>(c);
  std::set<std::string> roots;
  for (const auto& [key, value] : model->parameters()) roots.insert(key.substr(0, key.find('.')));
  EXPECT_EQ(roots, (std::set<std::string>{"acoustic_transformer", "audio_embeddings", "audio_tokenizer",
                                          "backbone"}));
  EXPECT_EQ(model->audioEmbeddings->weight.shape(), (tensor::Shape{512, 64}));
  EXPECT_EQ(model->generationOptions.denoisingSteps, 8);
  EXPECT_FLOAT_EQ(model->generationOptions.guidanceScale, 1.2f);
  EXPECT_TRUE(model->generationOptions.sanitizeText);
  EXPECT_FALSE(model->textProcessor);
  EXPECT_TRUE(model->availableVoices().empty());
  EXPECT_EQ(voxtralError([&] {
              testing::runBlocking(model->generate("Hi", "b", model->generationOptions, voxtralParameters(1)));
            }),
            "Model not initialized: Voxtral speech tokenizer");
  // A voice file that "tekken.json" does not list is never registered.
  VoxtralScratch folder("nested");
  fs::copy_file(folder.folder / "voice_embedding" / "b.safetensors",
                folder.folder / "voice_embedding" / "zed.safetensors");
  EXPECT_EQ(VoxtralTTSModel::load(folder.folder)->availableVoices(),
            (std::vector<std::string>{"b", "casual_male"}));
}

}  // namespace
}  // namespace corvane
