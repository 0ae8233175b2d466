// The Breeze voice end to end: its loader's key rules, quantization and files, the prompts, greedy
// and guided generation against the reference, the stream, every error text, the registry's row
// and the release-size build.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Breeze/BreezeTTSModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/BreezeTestSupport.h"
#include "Tensor/tests/Oracle.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::breezeFake;
using testing::breezeModel;
using testing::breezeReference;
using testing::breezeWant;
using testing::expectClose;
using testing::kBreezeK;

constexpr const char* kBreezeModelTextA = "the cat is here, calm.";
constexpr const char* kBreezeModelTextB = "in the sun \u00e9t\u00e9";
constexpr const char* kBreezeInstruction = " speak calmly";
constexpr const char* kBreezeTranscript = "the sea";

std::vector<int> breezeIntValues(const Array& a) {
  const Array c = tensor::contiguous(a.astype(tensor::Dtype::Int32));
  return std::vector<int>(c.data<int>(), c.data<int>() + c.size());
}

Array breezeFlat(const Array& a) { return tensor::reshape(a, {a.shape(1), a.shape(2)}); }

TEST(BreezeLoading, SanitizeDropsAndCopiesByTheKeyRules) {
  const Array a = tensor::zeros({1}), b = tensor::ones({1});
  std::map<std::string, Array> in{{"codec_model.encoder.weight", a},
                                  {"x.codec_model.kept", a},
                                  {"depth_decoder.model.embed_tokens.initialized", a},
                                  {"backbone_model.layers.3.self_attn.rotary_emb.inv_freq", a},
                                  {"depth_decoder.model.embed_tokens.weight", b},
                                  {"backbone_model.embed_tokens.embed_audio_tokens.weight", a},
                                  {"lm_head.weight", a}};
  const auto out = BreezeTTSModel::sanitize(in);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backbone_model.embed_tokens.embed_audio_tokens.weight",
                                            "depth_decoder.model.embed_tokens.weight",
                                            "lm_head.weight", "x.codec_model.kept"}));
  EXPECT_EQ(testing::values(out.at("backbone_model.embed_tokens.embed_audio_tokens.weight")),
            std::vector<float>{1});
  EXPECT_EQ(BreezeTTSModel::sanitize({{"lm_head.weight", a}}).size(), 1u);
}

TEST(BreezeLoading, QuantizationSelectorFollowsTheScalesAndThePerLayerTable) {
  auto config = BreezeTTSConfig::load(breezeReference() / "quant" / "config.json");
  const Array x = tensor::zeros({1});
  const std::map<std::string, Array> weights{
      {"lm_head.scales", x}, {"a.scales", x}, {"skipped.scales", x}, {"plain.weight", x}};
  config.perLayerQuantization->perLayerQuantization.insert_or_assign(
      "skipped", BaseConfiguration::QuantizationOption::skip());
  struct Case {
    std::string layer;
    std::optional<int> group;
  } cases[] = {{"lm_head", 64}, {"a", 32}, {"skipped", 32}, {"plain", std::nullopt},
               {"absent", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    const auto spec = BreezeTTSModel::quantizationParameters(c.layer, weights, config);
    ASSERT_EQ(spec.has_value(), c.group.has_value());
    if (spec) {
      EXPECT_EQ(spec->group_size, c.group);
      EXPECT_EQ(spec->bits, 4);
      EXPECT_EQ(spec->mode, "affine");
    }
  }
  EXPECT_FALSE(BreezeTTSModel::quantizationParameters("lm_head", {}, config));
  auto plain = config;
  plain.quantization.reset();
  plain.perLayerQuantization.reset();
  EXPECT_FALSE(BreezeTTSModel::quantizationParameters("a", weights, plain));
  // Only the layers stored with scales are quantized.
  auto model = breezeModel("quant");
  EXPECT_TRUE(dynamic_cast<tensor::nn::QuantizedLinear*>(model->lmHead.get()));
  EXPECT_TRUE(dynamic_cast<tensor::nn::QuantizedLinear*>(
      model->backboneModel->layers[0].attention->wq.get()));
  EXPECT_TRUE(dynamic_cast<tensor::nn::QuantizedLinear*>(
      model->depthDecoder->model->layers[0].mlp->gate.get()));
  EXPECT_FALSE(dynamic_cast<tensor::nn::QuantizedLinear*>(
      model->backboneModel->layers[0].attention->wk.get()));
  EXPECT_FALSE(dynamic_cast<tensor::nn::QuantizedLinear*>(model->textEncoderProjection.get()));
}

TEST(BreezeLoading, ReadsTheFolderInNameOrderAndLeavesNoInitialValue) {
  const fs::path folder = breezeReference() / "base";
  const auto weights = BreezeTTSModel::loadCheckpointWeights(folder);
  EXPECT_FALSE(weights.count("decoder_model.weight"));  // the speech tokenizer's file
  EXPECT_TRUE(weights.count("codec_model.decoder.weight"));
  EXPECT_TRUE(BreezeTTSModel::loadCheckpointWeights(breezeReference() / "minimal").empty());
  auto model = breezeModel("base");
  // The later shard's norm, and the depth decoder's code table under the backbone's key.
  EXPECT_NE(testing::values(model->backboneModel->norm->weight)[0], 7.0f);
  EXPECT_EQ(testing::values(model->backboneModel->embedTokens->embedAudioTokens->weight),
            testing::values(model->depthDecoder->model->embedTokens->weight));
  for (const auto& [key, value] : model->parameters()) EXPECT_FALSE(value.pending()) << key;
  EXPECT_EQ(model->sampleRate(), 24000);
  const auto d = model->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 750);
  EXPECT_FLOAT_EQ(d.temperature, 0.9f);
  EXPECT_EQ(d.topK, 50);
  EXPECT_EQ(d.repetitionPenalty, 1.0f);
}

TEST(BreezeLoading, FailuresOfTheFolder) {
  const auto noTokenizer = testing::copiedFolder(breezeReference() / "base", "breeze-no-audio",
                                                 [](const fs::path& f) {
                                                   fs::remove_all(f / "audio_tokenizer");
                                                 });
  EXPECT_EQ(testing::generationError([&] {
              testing::runBlocking(BreezeTTSModel::fromModelDirectory(noTokenizer));
            }).second,
            "Breeze checkpoint has no audio_tokenizer directory");
  testing::writeFile(noTokenizer / "audio_tokenizer", "not a folder");
  EXPECT_EQ(testing::generationError([&] {
              testing::runBlocking(BreezeTTSModel::fromModelDirectory(noTokenizer));
            }).second,
            "Breeze checkpoint has no audio_tokenizer directory");
  // A missing tensor fails the verified update.
  const auto missing = testing::copiedFolder(breezeReference() / "base", "breeze-missing",
                                             [](const fs::path& f) {
                                               fs::remove(f / "model-00002-of-00002.safetensors");
                                             });
  EXPECT_THROW(testing::runBlocking(BreezeTTSModel::fromModelDirectory(missing)),
               std::exception);
  // The folder's own speech tokenizer (decoder only) turns the frames into audio.
  auto loaded = testing::runBlocking(BreezeTTSModel::fromModelDirectory(breezeReference() / "base"));
  EXPECT_FALSE(loaded->audioTokenizer->encoderModel);
  // The greedy frames of the base folder, decoded by the speech tokenizer's own reference.
  const auto spoken = loaded->generateResult(kBreezeModelTextA, std::nullopt, std::nullopt,
                                             std::nullopt, testing::greedyParameters(4));
  const std::vector<int> frames = testing::breezeInts("base.greedy.frames");
  const std::string script =
      "import sys, torch\nsys.path.insert(0, '" + std::string(KESTRO_TEST_DATA_DIR) +
      "')\nimport qwen3tts_tokenizer_reference as speech\n"
      "wd = speech.decoder_weights()\nW = {k: speech.T(v) for k, v in wd.items()}\n"
      "with torch.no_grad():\n"
      "    wave = speech.decode(W, wd, frames.reshape(1, -1, 4).transpose(0, 2, 1))\n"
      "wave = np.asarray(wave, dtype=np.float32).reshape(-1)\n";
  const auto want = tensor::testing::run_oracle(
      {{"frames", Array(frames, {1, static_cast<int>(frames.size()) / kBreezeK, kBreezeK})}},
      script, {"wave"});
  const Array reference = want.at("wave");
  ASSERT_LE(spoken.audio.size(), reference.size());
  expectClose(spoken.audio, tensor::slice(reference, {0}, {static_cast<int>(spoken.audio.size())}),
              "speech tokenizer waveform");
  for (const std::string id : {"noslash", "/name", "owner/", "a/../b"})
    EXPECT_THROW(testing::runBlocking(BreezeTTSModel::fromPretrained(id, HubCache{})),
                 TTSModelError)
        << id;
}

TEST(BreezeModel, TheTokenizerReadsTheFolder) {
  auto model = breezeModel("base");
  EXPECT_EQ(model->tokenizer->encode(std::string("[S0]") + kBreezeModelTextA,
                                     kestro::AddSpecialTokens::yes),
            testing::breezeInts("tokens.plain"));
  EXPECT_EQ(model->tokenizer->encode(std::string("[S0]<ins_bos>") + kBreezeInstruction +
                                         "<ins_eos>" + kBreezeModelTextB,
                                     kestro::AddSpecialTokens::yes),
            testing::breezeInts("tokens.instruct"));
  const auto ids = model->tokenizer->encode(std::string(kBreezeModelTextB));
  EXPECT_EQ(model->tokenizer->decode(ids), kBreezeModelTextB);
}

TEST(BreezeModel, PromptTextsAndPrompts) {
  struct Case {
    std::optional<std::string> instruction;
    std::string text;
  } cases[] = {{std::nullopt, "[S0]hi"},
               {"", "[S0]hi"},
               {"   ", "[S0]hi"},
               {" calm", "[S0]<ins_bos> calm<ins_eos>hi"}};
  for (const auto& c : cases) EXPECT_EQ(BreezeTTSModel::promptText("hi", c.instruction), c.text);

  auto model = breezeModel("base");
  expectClose(breezeFlat(model->buildPrompt(kBreezeModelTextA, kBreezeInstruction, std::nullopt,
                                            std::nullopt)),
              breezeWant("base.guided.cond"), "instructed");
  expectClose(breezeFlat(model->buildPrompt(kBreezeModelTextA, std::nullopt, std::nullopt,
                                            std::string("ignored without a clip"))),
              breezeWant("base.guided.uncond"), "transcript alone");
  const Array clip = model->buildPrompt(kBreezeModelTextB, std::nullopt, testing::breezeClip(),
                                        std::string(kBreezeTranscript));
  expectClose(breezeFlat(clip), breezeWant("base.clip.cond"), "clip");
  // P = T1 + R + 1 + T2.
  const int t1 = static_cast<int>(model->tokenizer->encode(std::string("[S0]") + kBreezeTranscript,
                                                           kestro::AddSpecialTokens::yes).size());
  const int t2 = static_cast<int>(model->tokenizer->encode(std::string("[S0]") + kBreezeModelTextB,
                                                           kestro::AddSpecialTokens::yes).size());
  EXPECT_EQ(clip.shape(1), t1 + 3 + 1 + t2);
  // Every rank of the same clip gives the same prompt.
  for (const Array& shaped : {tensor::reshape(testing::breezeClip(), {1, 12}),
                              tensor::reshape(testing::breezeClip(), {1, 1, 12})})
    expectClose(breezeFlat(model->buildPrompt(kBreezeModelTextB, std::nullopt, shaped,
                                              std::string(kBreezeTranscript))),
                breezeWant("base.clip.cond"), "ranked clip");
}

struct BreezeRun {
  std::string variant, name, text;
  std::optional<std::string> voice;
  bool clip;
  float penalty;
  int steps;
};

TEST(BreezeModel, GreedyAndGuidedFramesMatchTheReferenceExactly) {
  const BreezeRun runs[] = {
      {"base", "greedy", kBreezeModelTextA, std::nullopt, false, 1.0f, 4},
      {"base", "guided", kBreezeModelTextA, kBreezeInstruction, false, 1.3f, 3},
      {"base", "clip", kBreezeModelTextB, std::nullopt, true, 1.0f, 2},
      {"proj", "greedy", kBreezeModelTextA, std::nullopt, false, 1.0f, 3},
      {"quant", "greedy", kBreezeModelTextA, std::nullopt, false, 1.0f, 3},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.variant + "." + r.name);
    auto model = breezeModel(r.variant);
    auto p = testing::greedyParameters(r.steps);
    p.repetitionPenalty = r.penalty;
    p.seed = 5;  // unused: greedy
    std::vector<int> tokens;
    const auto result = model->generateResult(
        r.text, r.voice, r.clip ? std::optional<Array>(testing::breezeClip()) : std::nullopt,
        r.clip ? std::optional<std::string>(kBreezeTranscript) : std::nullopt, p,
        [&](int c) { tokens.push_back(c); });
    const auto want = testing::breezeInts(r.variant + "." + r.name + ".frames");
    auto& fake = breezeFake(*model);
    ASSERT_EQ(fake.decoded.size(), 1u);
    EXPECT_EQ(fake.decoded[0].shape(), (tensor::Shape{1, r.steps, kBreezeK}));
    EXPECT_EQ(breezeIntValues(fake.decoded[0]), want);
    std::vector<int> firsts;
    for (int t = 0; t < r.steps; ++t) firsts.push_back(want[t * kBreezeK]);
    EXPECT_EQ(tokens, firsts);
    // The stand-in's samples, cut to its valid length.
    std::vector<float> samples;
    for (const int c : want) samples.push_back(static_cast<float>(c) / 100.0f);
    samples.pop_back();
    EXPECT_EQ(testing::values(result.audio), samples);
    EXPECT_EQ(result.info.generationTokenCount, r.steps);
    EXPECT_EQ(result.info.promptTokenCount,
              breezeWant(r.variant + "." + r.name + ".cond").shape(0));
    EXPECT_EQ(fake.encodes, r.clip ? 1 : 0);
    for (const int c : want) EXPECT_LT(c, 64);
  }
}

TEST(BreezeModel, TheEndClassEndsWithAnEmptyWaveform) {
  auto model = breezeModel("ending");
  ASSERT_EQ(breezeWant("ending.greedy.frames").shape(0), 0);
  const auto result = model->generateResult(kBreezeModelTextA, std::nullopt, std::nullopt,
                                            std::nullopt, testing::greedyParameters(4));
  EXPECT_EQ(result.audio.shape(), (tensor::Shape{0}));
  EXPECT_EQ(result.info.generationTokenCount, 0);
  EXPECT_TRUE(breezeFake(*model).decoded.empty());
  const auto events = testing::drainEvents(model->generateStream(
      kBreezeModelTextA, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      testing::greedyParameters(4)));
  using K = AudioGeneration::Kind;
  EXPECT_EQ(events.kinds, (std::vector<K>{K::info, K::audio}));
  EXPECT_EQ(events.error, "");
}

TEST(BreezeModel, TheStreamGivesTokensInfoAndTheAudioOfGenerate) {
  auto model = breezeModel("base");
  const auto p = testing::greedyParameters(4);
  const Array audio = testing::runBlocking(model->generate(
      kBreezeModelTextA, std::nullopt, std::nullopt, std::nullopt, std::string("fr"), p));
  const auto events = testing::drainEvents(model->generateStream(
      kBreezeModelTextA, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, 0.25));
  using K = AudioGeneration::Kind;
  EXPECT_EQ(events.kinds,
            (std::vector<K>{K::token, K::token, K::token, K::token, K::info, K::audio}));
  ASSERT_EQ(events.audio.size(), 1u);
  EXPECT_EQ(testing::values(events.audio[0]), testing::values(audio));
  ASSERT_EQ(events.info.size(), 1u);
  EXPECT_EQ(events.info[0].generationTokenCount, 4);
  EXPECT_GT(events.info[0].tokensPerSecond, 0);
}

TEST(BreezeModel, CancelledAndReleasedStreams) {
  auto model = breezeModel("base");
  const auto p = testing::greedyParameters(4);
  {
    auto stream = model->generateStream(kBreezeModelTextA, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, p);
    int tokens = 0;
    std::string error;
    try {
      while (auto event = stream.next().get()) {
        if (event->tokenID() && ++tokens == 1) stream.cancel();
        EXPECT_FALSE(event->audioSamples());
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The consumer's cancel ends its stream at once; the task stops at its next frame.
    EXPECT_EQ(tokens, 1);
    EXPECT_EQ(error, "");
  }
  // Inside a task the next frame's check stops the loop.
  auto context = std::make_shared<kestro::TaskContext>();
  kestro::CurrentTaskScope scope(context);
  int reported = 0;
  EXPECT_THROW(model->generateResult(kBreezeModelTextA, std::nullopt, std::nullopt, std::nullopt,
                                     p, [&](int) { ++reported, context->cancel(); }),
               kestro::CancellationError);
  EXPECT_EQ(reported, 1);

  static kestro::VirtualScheduler executor;
  // Loaded on this thread, so that no finished task still holds the model.
  auto temporary = BreezeTTSModel::load(breezeReference() / "base");
  temporary->audioTokenizer = std::make_shared<testing::BreezeFakeSpeechTokenizer>();
  temporary->streamExecutor = &executor;
  auto orphan = temporary->generateStream(kBreezeModelTextA, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, p);
  temporary.reset();
  executor.runUntilIdle();
  const auto events = testing::drainEvents(orphan);
  EXPECT_TRUE(events.kinds.empty());
  EXPECT_EQ(events.error, "");
}

TEST(BreezeModel, ErrorTexts) {
  using E = AudioGenerationError::Kind;
  auto model = breezeModel("base");
  const auto p = testing::greedyParameters(2);
  const std::optional<std::string> transcript(kBreezeTranscript);
  const auto clip = testing::breezeClip();
  auto bare = std::make_shared<BreezeTTSModel>(model->config);
  auto noSpeech = std::make_shared<BreezeTTSModel>(model->config);
  noSpeech->tokenizer = model->tokenizer;
  auto refuses = [](const std::shared_ptr<BreezeTTSModel>& m, const std::optional<Array>& audio,
                    const std::optional<std::string>& text, const GenerateParameters& q) {
    return testing::generationError([&] {
      m->generateResult("hi", std::nullopt, audio, text, q);
    });
  };
  auto with = [&](auto edit) {
    auto q = p;
    edit(q);
    return q;
  };
  struct Case {
    std::pair<E, std::string> got;
    E kind;
    std::string message;
  } cases[] = {
      {refuses(bare, std::nullopt, std::nullopt, p), E::modelNotInitialized,
       "Breeze text tokenizer is not loaded"},
      {refuses(noSpeech, std::nullopt, std::nullopt, p), E::modelNotInitialized,
       "Breeze audio tokenizer is not loaded"},
      {refuses(model, clip, std::nullopt, p), E::invalidInput,
       "Breeze voice cloning needs a reference transcript"},
      {refuses(model, clip, std::string(""), p), E::invalidInput,
       "Breeze voice cloning needs a reference transcript"},
      {refuses(model, std::nullopt, std::nullopt, with([](auto& q) { q.maxTokens = 0; })),
       E::invalidInput, "maxTokens must be positive"},
      {refuses(model, std::nullopt, std::nullopt, with([](auto& q) { q.maxTokens = -3; })),
       E::invalidInput, "maxTokens must be positive"},
      {refuses(model, tensor::zeros({1, 1, 1, 12}), transcript, p), E::invalidInput,
       "Reference audio must have one to three dimensions"},
      {refuses(model, Array(1.0f), transcript, p), E::invalidInput,
       "Reference audio must have one to three dimensions"},
      {refuses(model, tensor::zeros({2, 12}), transcript, p), E::invalidInput,
       "Breeze accepts one reference clip per request"},
      {refuses(model, tensor::zeros({0}), transcript, p), E::invalidInput,
       "Reference audio is empty"},
      {refuses(model, tensor::full({12}, Array(67.0f)), transcript, p), E::invalidInput,
       "Breeze audio codes must lie in [0, 67), found 67"},
      {refuses(model, std::nullopt, std::nullopt,
               with([](auto& q) { q.temperature = std::numeric_limits<float>::quiet_NaN(); })),
       E::invalidInput, "temperature must be finite"},
      {refuses(model, std::nullopt, std::nullopt,
               with([](auto& q) { q.topP = std::numeric_limits<float>::infinity(); })),
       E::invalidInput, "topP must be finite"},
      {refuses(model, std::nullopt, std::nullopt, with([](auto& q) { q.repetitionPenalty = 0; })),
       E::invalidInput, "repetitionPenalty must be finite and positive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.first, c.kind) << c.message;
    EXPECT_EQ(c.got.second, c.message);
  }
  // A speech tokenizer without an encoder, or with another codebook count.
  auto decoderOnly = std::make_shared<testing::BreezeFakeSpeechTokenizer>();
  decoderOnly->encoderModel = std::shared_ptr<Qwen3TTSSpeechTokenizerEncoder>();
  model->audioTokenizer = decoderOnly;
  EXPECT_EQ(refuses(model, clip, transcript, p).second,
            "Encoder not available for this speech tokenizer");
  model->audioTokenizer = std::make_shared<testing::BreezeFakeSpeechTokenizer>(3);
  EXPECT_EQ(refuses(model, clip, transcript, p).second,
            "The speech tokenizer gave reference codes of another shape than [1, 4, frames]");
  // Through the stream the error ends it.
  auto streamed = testing::drainEvents(bare->generateStream("hi", std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt, p));
  EXPECT_TRUE(streamed.kinds.empty());
  EXPECT_EQ(streamed.error, "Model not initialized: Breeze text tokenizer is not loaded");
}

TEST(BreezeModel, TheReleaseSizeBuildsWithoutDrawingItsInitialValues) {
  const auto config = BreezeTTSConfig::decode(nlohmann::json::parse(R"({"backbone_config": {}})"));
  const std::size_t before = tensor::get_active_memory();
  const auto start = std::chrono::steady_clock::now();
  BreezeTTSModel model(config);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t count = 0;
  for (const auto& [key, value] : model.parameters()) count += static_cast<std::size_t>(value.size());
  EXPECT_GT(count, 5'000'000'000u);
  EXPECT_LT(tensor::get_active_memory() - before, 100u << 20);
  std::cout << "release Breeze: " << count << " values built in " << seconds << " s\n";
}

TEST(BreezeRegistry, RowFourLoadsAFolderAndAHubRepository) {
  const fs::path folder = breezeReference() / "base";
  const auto local = testing::runBlocking(TTS::loadModel(
      std::optional<std::string>("breeze"), ModelSource::localDirectory(folder, "", HubCache{}),
      nullptr, std::nullopt));
  ASSERT_TRUE(std::dynamic_pointer_cast<BreezeTTSModel>(local));

  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/breeze-tts");
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      hub.addFile(fs::relative(entry.path(), folder).string(), testing::readFile(entry.path()));
  hub.publish();
  HubCache cache;
  cache.directory = testing::copiedFolder(breezeReference() / "minimal", "breeze-hub");
  cache.endpoint = server.url();
  const auto fromHub = testing::runBlocking(TTS::loadModel(
      std::optional<std::string>("breeze_tts"), ModelSource::repository("acme/breeze-tts", cache),
      nullptr, std::nullopt));
  auto breeze = std::dynamic_pointer_cast<BreezeTTSModel>(fromHub);
  ASSERT_TRUE(breeze);
  EXPECT_TRUE(breeze->audioTokenizer);
  EXPECT_GT(hub.count("/acme/breeze-tts/resolve/"), 0);
}

}  // namespace
}  // namespace corvane
