// The Marvis voice: voice names, splitting and chunk sizes, the prompt's Mimi codes, greedy
// segments whose chunks join into the reference's samples at every interval, the streams, the
// errors, and its loader's files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Marvis/MarvisTTSModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/MarvisTestSupport.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::marvisModel;
using testing::marvisReference;
using testing::marvisWant;
using Voice = MarvisTTSModel::Voice;
using Quality = MarvisTTSModel::QualityLevel;

std::vector<MarvisTTSModel::GenerationResult> marvisDrain(MarvisTTSModel::ResultStream stream,
                                                          std::string* error = nullptr) {
  std::vector<MarvisTTSModel::GenerationResult> out;
  try {
    while (auto r = stream.next().get()) out.push_back(std::move(*r));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return out;
}

std::vector<float> marvisJoined(const std::vector<MarvisTTSModel::GenerationResult>& results) {
  std::vector<float> all;
  for (const auto& r : results) all.insert(all.end(), r.audio.begin(), r.audio.end());
  return all;
}

void marvisExpectSamples(const std::vector<float>& got, const std::string& key) {
  testing::expectClose(Array(got), marvisWant(key), key, 1e-4);
}

TEST(MarvisVoice, NamesSplittingChunksAndFactors) {
  struct Name {
    std::optional<std::string> name;
    Voice voice;
  } names[] = {{std::nullopt, Voice::conversationalA},
               {"", Voice::conversationalA},
               {" \n ", Voice::conversationalA},
               {"conversational_a", Voice::conversationalA},
               {"  Conversational_B\t", Voice::conversationalB}};
  for (const auto& n : names) EXPECT_EQ(MarvisTTSModel::resolveVoice(n.name), n.voice);
  const auto unknown = testing::generationError([] { MarvisTTSModel::resolveVoice(" conversational_c"); });
  EXPECT_EQ(unknown.first, AudioGenerationError::Kind::invalidInput);
  EXPECT_EQ(unknown.second, "Unknown Marvis voice:  conversational_c");
  EXPECT_EQ(MarvisTTSModel::voiceFromRawValue("Conversational_a"), std::nullopt);
  EXPECT_EQ(MarvisTTSModel::qualityFromRawValue(24), Quality::high);
  EXPECT_EQ(MarvisTTSModel::qualityFromRawValue(12), std::nullopt);

  struct Split {
    std::string text;
    std::optional<std::string> pattern;
    std::vector<std::string> segments;
  } splits[] = {
      {"  one \n\n two\n", std::string("(\n+)"), {"one", "two"}},
      {" \n\n  \n", std::string("(\n+)"), {""}},
      {"a\nb", std::nullopt, {"a\nb"}},
      {"a\nb", std::string("(unclosed"), {"a\nb"}},
      {"a. b. c", std::string("\\. "), {"a", "b", "c"}},
      {"keep  ", std::string("x"), {"keep"}},
  };
  for (const auto& s : splits) EXPECT_EQ(MarvisTTSModel::splitText(s.text, s.pattern), s.segments) << s.text;

  struct Interval {
    double seconds;
    int frames;
  } intervals[] = {{0.5, 6}, {2.0, 25}, {0.0, 1}, {-1.0, 1}, {0.1, 1}, {0.16, 2}};
  for (const auto& i : intervals) EXPECT_EQ(MarvisTTSModel::framesPerChunk(i.seconds), i.frames) << i.seconds;
  for (const double bad : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300})
    EXPECT_EQ(testing::generationError([&] { MarvisTTSModel::framesPerChunk(bad); }).first,
              AudioGenerationError::Kind::invalidInput);
  EXPECT_DOUBLE_EQ(MarvisTTSModel::realTimeFactor(0.123, 0.08), 1.54);
  EXPECT_DOUBLE_EQ(MarvisTTSModel::realTimeFactor(1.0, 0.0), 0.0);
}

TEST(MarvisVoice, ThePromptEncodesToTheCodecsCodes) {
  auto model = marvisModel();
  const fs::path prompts = marvisReference() / "voice" / "prompts";
  EXPECT_EQ(*model->_promptURLs,
            (std::vector<fs::path>{prompts / "conversational_a.wav", prompts / "conversational_b.wav"}));
  const auto [rate, wave] = loadAudioArray(prompts / "conversational_a.wav");
  EXPECT_EQ(rate, 24000);
  const auto [tokens, mask] = model->tokenizeAudio(wave, false);
  ASSERT_EQ(tokens.shape(), (tensor::Shape{10, 5}));
  const Array codes = tensor::slice(tokens, {0, 0}, {10, 4});
  EXPECT_EQ(testing::values(tensor::transpose(codes, {1, 0})),
            testing::values(marvisWant("voice.prompt_codes")));
  EXPECT_EQ(testing::values(tensor::slice(mask, {0, 4}, {10, 5})), std::vector<float>(10, 0.0f));
  EXPECT_EQ(model->tokenizeAudio(wave, true).first.shape(), (tensor::Shape{11, 5}));
  // The 48 kHz prompt is read at the codec's rate: ten frames, not twenty.
  const auto [rate48, wave48] = loadAudioArray(prompts / "conversational_b.wav", 24000);
  EXPECT_EQ(rate48, 24000);
  EXPECT_EQ(model->tokenizeAudio(wave48, false).first.shape(0), 10);
  const auto [textTokens, textMask] = model->tokenizeTextSegment("hi", 0);
  EXPECT_EQ(textTokens.shape(), (tensor::Shape{6, 5}));  // <bos> [ 0 ] h i
  EXPECT_EQ(testing::values(tensor::slice(textTokens, {0, 4}, {6, 5})),
            (std::vector<float>{256, '[', '0', ']', 'h', 'i'}));
  EXPECT_EQ(testing::values(tensor::slice(textMask, {0, 0}, {6, 4})), std::vector<float>(24, 0.0f));
}

TEST(MarvisVoice, ChunksJoinIntoTheReferenceSamplesAtEveryInterval) {
  auto model = marvisModel();
  for (const double interval : {0.0, 0.5, 2.0}) {
    SCOPED_TRACE(interval);
    const auto results = marvisDrain(
        model->generate(std::vector<std::string>{"hi"}, Voice::conversationalA, Quality::low,
                        std::nullopt, std::nullopt, interval));
    const int perChunk = MarvisTTSModel::framesPerChunk(interval);
    ASSERT_EQ(results.size(), static_cast<std::size_t>((5 + perChunk - 1) / perChunk));
    int frames = 0;
    for (const auto& r : results) {
      frames += r.frameCount;
      EXPECT_EQ(r.sampleCount, r.frameCount * 1920);
      EXPECT_EQ(r.sampleRate, 24000);
      EXPECT_DOUBLE_EQ(r.audioDuration, r.sampleCount / 24000.0);
    }
    EXPECT_EQ(frames, 5);
    marvisExpectSamples(marvisJoined(results), "voice.hi.samples");
  }
  // The caller's clip and transcript stand in for the voice's files.
  const auto [rate, wave] = loadAudioArray(marvisReference() / "voice" / "prompts" / "conversational_a.wav");
  const auto cloned = marvisDrain(model->generate(std::vector<std::string>{"hi"}, std::nullopt,
                                                  Quality::maximum, wave,
                                                  std::string("hello there"), 2.0));
  marvisExpectSamples(marvisJoined(cloned), "voice.hi.samples");
  // One segment per line through the registry's stream; generate keeps the lines together.
  const auto events = testing::drainEvents(model->generateStream(
      "hi\n\nyo\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      model->defaultGenerationParameters(), 2.0));
  EXPECT_EQ(events.error, "");
  ASSERT_EQ(events.audio.size(), 2u);
  marvisExpectSamples(testing::values(events.audio[0]), "voice.hi.samples");
  marvisExpectSamples(testing::values(events.audio[1]), "voice.yo.samples");
  const Array whole = testing::runBlocking(model->generate(
      "hi", std::string("conversational_a"), std::nullopt, std::nullopt, std::nullopt,
      model->defaultGenerationParameters()));
  marvisExpectSamples(testing::values(whole), "voice.hi.samples");
  EXPECT_TRUE(marvisDrain(model->generate(std::vector<std::string>{}, Voice::conversationalA,
                                          Quality::low, std::nullopt, std::nullopt, 1.0))
                  .empty());
}

TEST(MarvisVoice, PromptErrorsAndCodecChecks) {
  auto model = marvisModel();
  const auto run = [&](std::optional<Voice> voice, std::optional<Array> audio,
                       std::optional<std::string> text) {
    std::string error;
    marvisDrain(model->generate(std::vector<std::string>{"hi"}, voice, Quality::low, audio, text, 1.0),
                &error);
    return error;
  };
  EXPECT_EQ(run(std::nullopt, std::nullopt, std::nullopt),
            "`voice` or `refAudio`/`refText` must be specified.");
  EXPECT_EQ(run(std::nullopt, tensor::zeros({100}), std::nullopt), "Voice not found");
  EXPECT_EQ(run(Voice::conversationalA, tensor::zeros({2, 100}), std::string("x")),
            "Invalid input: The Marvis prompt recording must be a non-empty 1-D array of samples");
  EXPECT_EQ(run(Voice::conversationalA, tensor::zeros({0}), std::string("x")),
            "Invalid input: The Marvis prompt recording must be a non-empty 1-D array of samples");
  model->_promptURLs = std::vector<fs::path>{};
  EXPECT_EQ(run(Voice::conversationalA, std::nullopt, std::nullopt), "Voice not found");
  const std::string unknown = testing::drainEvents(model->generateStream(
      "hi", std::string("nobody"), std::nullopt, std::nullopt, std::nullopt,
      model->defaultGenerationParameters())).error;
  EXPECT_EQ(unknown, "Invalid input: Unknown Marvis voice: nobody");

  const auto args = CSMModelArgs::load(marvisReference() / "voice" / "config.json");
  auto threeBooks = std::make_shared<Mimi>(testing::marvisTinyMimiConfig(3));
  EXPECT_EQ(testing::generationError([&] {
              MarvisTTSModel(args, "", std::nullopt, model->_textTokenizer,
                             std::make_shared<MimiTokenizer>(threeBooks));
            }).second,
            "The Mimi codec has 3 codebooks for 4 in the model");
  auto wide = testing::marvisTinyMimiConfig();
  wide.quantizerBins = 128;
  EXPECT_EQ(testing::generationError([&] {
              MarvisTTSModel(args, "", std::nullopt, model->_textTokenizer,
                             std::make_shared<MimiTokenizer>(std::make_shared<Mimi>(wide)));
            }).second,
            "The Mimi codebooks hold 128 codes, more than the model's audio vocabulary of 66");
}

TEST(MarvisVoice, CancelledAndReleasedStreams) {
  auto model = marvisModel();
  auto stream = model->generate(std::vector<std::string>{"hi", "yo"}, Voice::conversationalA,
                                Quality::low, std::nullopt, std::nullopt, 0.0);
  auto first = stream.next().get();
  ASSERT_TRUE(first);
  stream.cancel();
  EXPECT_FALSE(stream.next().get());

  static kestro::VirtualScheduler executor;
  auto temporary = marvisModel();
  temporary->streamExecutor = &executor;
  auto orphan = temporary->generateStream("hi", std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, temporary->defaultGenerationParameters());
  temporary.reset();
  executor.runUntilIdle();
  const auto events = testing::drainEvents(orphan);
  EXPECT_TRUE(events.kinds.empty());
  EXPECT_EQ(events.error, "");
}

TEST(MarvisLoading, FilesQuantizationAndRepositoryIds) {
  auto model = marvisModel();
  // The later shard's projection; every parameter from the checkpoint.
  EXPECT_NE(testing::values(model->model->projection->weight)[0], 0.0f);
  for (const auto& [key, value] : model->parameters()) {
    EXPECT_TRUE(key.starts_with("model.")) << key;
    EXPECT_FALSE(value.pending()) << key;
  }
  EXPECT_EQ(model->sampleRate(), 24000);
  const auto d = model->defaultGenerationParameters();
  EXPECT_FLOAT_EQ(d.topP, 0.8f);
  EXPECT_EQ(d.maxTokens, 750);
  // "model.safetensors" alone when present.
  const auto single = testing::copiedFolder(marvisReference() / "voice", "marvis-single",
                                            [](const fs::path& f) {
                                              fs::copy_file(f / "model-00001-of-00002.safetensors",
                                                            f / "model.safetensors");
                                            });
  EXPECT_EQ(MarvisTTSModel::loadWeights(single).size(),
            tensor::load_safetensors((single / "model.safetensors").string()).arrays.size());
  EXPECT_THROW(MarvisTTSModel::loadFolder(single, testing::marvisTinyMimi(), "a/b"), std::exception);
  // No prompts folder: an empty list, and only a reference pair speaks.
  const auto bare = testing::copiedFolder(marvisReference() / "voice", "marvis-bare",
                                          [](const fs::path& f) { fs::remove_all(f / "prompts"); });
  EXPECT_TRUE(marvisModel(bare)->_promptURLs->empty());
  // The repository id is refused before anything is fetched; the cache limit is set anyway.
  const std::size_t before = tensor::set_cache_limit(12345);
  try {
    testing::runBlocking(MarvisTTSModel::fromPretrained("not a repo", HubCache{}, {}));
    ADD_FAILURE();
  } catch (const MarvisLoadingError& e) {
    EXPECT_EQ(e.domain(), "MarvisTTSModel");
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "Invalid repository ID: not a repo");
  }
  EXPECT_EQ(tensor::set_cache_limit(before), 104857600u);
}

TEST(MarvisRegistry, RowSevenLoadsAHubRepositoryWithTheFullSizeMimi) {
  // A CSM with the release's frame shape served by the loopback hub; the preset-size Mimi is
  // already in the cache, where the codec's loader looks before it downloads.
  const fs::path generated = testing::generatedFixtures("marvis_hub_reference");
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/marvis-csm");
  for (const auto& entry : fs::recursive_directory_iterator(generated / "voice"))
    if (entry.is_regular_file())
      hub.addFile(fs::relative(entry.path(), generated / "voice").string(),
                  testing::readFile(entry.path()));
  hub.publish();
  HubCache cache;
  cache.directory = fs::path(KESTRO_TEST_BINARY_DIR) / "qwen3_scratch" /
                    ("marvis-hub-" + std::to_string(::getpid()));
  fs::remove_all(cache.directory);
  cache.endpoint = server.url();
  const fs::path codecFolder =
      ModelUtils::modelFolder({"kyutai", "moshiko-pytorch-bf16"}, cache);
  fs::create_directories(codecFolder);
  fs::create_symlink(generated / "mimi" / "model.safetensors",
                     codecFolder / "tokenizer-e351c8d8-checkpoint125.safetensors");
  const auto loaded = testing::runBlocking(TTS::loadModel(
      std::optional<std::string>("csm"), ModelSource::repository("acme/marvis-csm", cache),
      nullptr, std::nullopt));
  auto model = std::dynamic_pointer_cast<MarvisTTSModel>(loaded);
  ASSERT_TRUE(model);
  EXPECT_GT(hub.count("/acme/marvis-csm/resolve/"), 0);
  EXPECT_EQ(model->sampleRate(), 24000);
  for (const auto& [key, value] : model->parameters()) EXPECT_FALSE(value.pending()) << key;
  // One greedy frame at 8 codebooks through the full-size codec: one frame of samples.
  model->samplerFactory = [] {
    return [](const Array& logits) { return tensor::argmax(logits, -1); };
  };
  model->frameLimit = 1;
  const Array clip = tensor::full({3840}, Array(0.05f));
  const auto results = marvisDrain(model->generate(std::vector<std::string>{"hi"}, std::nullopt,
                                                   Quality::low, clip, std::string("hello"), 0.0));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].frameCount, 1);
  EXPECT_EQ(results[0].sampleCount, 1920);

  // create: the repository's tokenizer files through the given client (no weights), the same
  // published codec, and a model whose prompt encodes like the loaded one's.
  kestro::HubClient client({server.url(), std::string(), cache.directory, nullptr});
  const int weightRequests = hub.count(".safetensors");
  const auto created = testing::runBlocking(MarvisTTSModel::create(
      CSMModelArgs::load(generated / "voice" / "config.json"), client, cache, "acme/marvis-csm",
      std::nullopt, {}));
  EXPECT_EQ(hub.count(".safetensors"), weightRequests);
  EXPECT_EQ(created->sampleRate(), 24000);
  EXPECT_EQ(created->_textTokenizer->encode("[0]hello there"),
            model->_textTokenizer->encode("[0]hello there"));
  try {
    testing::runBlocking(MarvisTTSModel::create(CSMModelArgs::load(generated / "voice" / "config.json"),
                                                client, cache, "../x", std::nullopt, {}));
    ADD_FAILURE() << "an invalid repository id was accepted";
  } catch (const MarvisLoadingError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "Invalid repository ID: ../x");
  }
  fs::remove_all(cache.directory);
}

}  // namespace
}  // namespace corvane
