#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/Qwen3TestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/ScopedEnvironment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using Kind = AudioGenerationError::Kind;

constexpr int A = 151679;  // the first audio token

/// The voice of the fixture folder with the reduced SNAC codec attached, never touching the Hub;
/// loaded once for the tests that leave it as they found it.
std::shared_ptr<Qwen3Model> loadVoice() {
  auto m = Qwen3Model::loadNetwork(qwen3Fixtures() / "snac_voice");
  m->_snacModel = snac::SNAC::fromModelDirectory(qwen3Fixtures() / "snac_24khz");
  runBlocking(Qwen3Model::post_load_hook(m, qwen3Fixtures() / "snac_voice", HubCache{}));
  return m;
}

std::shared_ptr<Qwen3Model> voice() {
  static const auto shared = loadVoice();
  return shared;
}

/// Another model object with the same parts, its weights never drawn.
std::shared_ptr<Qwen3Model> sibling(const Qwen3Model& m) {
  auto other = std::make_shared<Qwen3Model>(m.configuration);
  other->tokenizer = m.tokenizer;
  other->_snacModel = m._snacModel;
  return other;
}

/// Waits for a condition, up to a deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

/// Delegates to a tokenizer; the first encoding waits until another caller queues at `cache`'s
/// gate (for up to 20 s) and notes how many wait.
struct Qwen3SNACWatchingTokenizer : kestro::PretrainedTokenizer {
  Qwen3SNACWatchingTokenizer(std::shared_ptr<kestro::PretrainedTokenizer> inner,
                             std::shared_ptr<TTSGenerationCache> cache)
      : inner(std::move(inner)), cache(std::move(cache)) {}
  void watch() const {
    if (calls.fetch_add(1) != 0) return;
    eventually([&] { return cache->gate()->waiterCount() > 0; });
    waitingDuringFirst = cache->gate()->waiterCount();
  }
  std::vector<int> encode(const std::string& text) const override {
    watch();
    return inner->encode(text);
  }
  std::vector<int> encode(const std::string& text, kestro::AddSpecialTokens add) const override {
    watch();
    return inner->encode(text, add);
  }
  std::string decode(const std::vector<int>& ids) const override { return inner->decode(ids); }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens special) const override {
    return inner->decode(ids, special);
  }
  std::optional<int> tokenToId(const std::string& token) const override {
    return inner->tokenToId(token);
  }
  std::optional<int> eosTokenId() const override { return inner->eosTokenId(); }
  std::optional<int> bosTokenId() const override { return inner->bosTokenId(); }
  std::vector<int> applyChatTemplate(const nlohmann::json& messages,
                                     kestro::GenerationPrompt prompt) const override {
    return inner->applyChatTemplate(messages, prompt);
  }

  std::shared_ptr<kestro::PretrainedTokenizer> inner;
  std::shared_ptr<TTSGenerationCache> cache;
  mutable std::atomic<int> calls{0};
  mutable std::atomic<std::size_t> waitingDuringFirst{0};
};

std::vector<int> frame(int code) {
  std::vector<int> ids;
  for (int k = 0; k < 7; ++k) ids.push_back(A + 4096 * k + code);
  return ids;
}

std::vector<std::int32_t> row(std::initializer_list<std::vector<int>> parts) {
  std::vector<std::int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Qwen3SNACVoice, ParsesRowsIntoCodes) {
  const auto m = voice();
  const std::vector<int> zeroFrame = {0, 4096, 8192, 12288, 16384, 20480, 24576};
  auto thirteen = frame(0);
  const auto six = std::vector<int>(thirteen.begin(), thirteen.begin() + 6);
  for (int k = 0; k < 6; ++k) thirteen.push_back(A + 4096 * k + 1);
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    std::vector<int> codes;
  } cases[] = {
      {"marker frame end", row({{151674, 151670}, frame(0), {151671}}), zeroFrame},
      {"thirteen after the marker", row({{151670}, thirteen}), zeroFrame},
      {"six after the marker", row({{151670}, six}), {}},
      {"last marker wins", row({{151670}, frame(5), {151670}, frame(0)}), zeroFrame},
      {"turn then text then audio", row({{151674, 1234}, frame(0)}), zeroFrame},
      {"turn without audio keeps all",
       row({{151674}, std::vector<int>(7, 100)}),
       {151674 - A, 100 - A, 100 - A, 100 - A, 100 - A, 100 - A, 100 - A}},
      {"no marker parsed whole",
       row({{7, 8, 9, 10, 11, 12, 13}}),
       {7 - A, 8 - A, 9 - A, 10 - A, 11 - A, 12 - A, 13 - A}},
      {"ends of speech removed anywhere",
       row({{151670, A, 151671, A + 4096, A + 8192, 151671, A + 12288, A + 16384, A + 20480,
             A + 24576, 151671}}),
       zeroFrame},
  };
  for (const auto& c : cases) EXPECT_EQ(m->parseOutputRow(c.ids), c.codes) << c.name;
  // Batch and matrix forms give the same rows.
  const std::vector<std::vector<std::int32_t>> rows = {cases[0].ids,
                                                       row({{151670}, frame(0), {1, 2}})};
  EXPECT_EQ(m->parseOutputBatch(rows), (std::vector<std::vector<int>>{zeroFrame, zeroFrame}));
  std::vector<std::int32_t> flat = rows[0];
  flat.insert(flat.end(), rows[1].begin(), rows[1].end());
  EXPECT_EQ(m->parseOutput(Array(flat, {2, 10}, Dtype::Int32)), m->parseOutputBatch(rows));
}

TEST(Qwen3SNACVoice, KeepsOnlyGeneratedAudioCodesOfTheirFramePositions) {
  const auto m = voice();
  // A prompt marker is not looked at: generated ids without one are parsed whole, so a text id
  // fails naming its index instead of reaching SNAC as a negative code.
  const auto [kind, message] = generationError([&] {
    generatedAudioCodes(*m, {1, 2, 3, 4, 5, 6, 7});
  });
  EXPECT_EQ(kind, Kind::generationFailed);
  EXPECT_NE(message.find("id 1 "), std::string::npos) << message;
  EXPECT_NE(message.find("index 0"), std::string::npos) << message;
  // An audio token in the wrong position of its frame.
  auto swapped = frame(3);
  std::swap(swapped[1], swapped[2]);
  swapped.insert(swapped.begin(), 151670);
  const auto wrong = generationError([&] { generatedAudioCodes(*m, swapped); });
  EXPECT_EQ(wrong.first, Kind::generationFailed);
  EXPECT_NE(wrong.second.find("index 1"), std::string::npos) << wrong.second;
  auto six = frame(0);
  six.pop_back();
  six.insert(six.begin(), 151670);
  EXPECT_EQ(generationError([&] { generatedAudioCodes(*m, six); }),
            std::make_pair(Kind::generationFailed, std::string("No audio codes generated")));
  auto good = frame(9);
  good.insert(good.begin(), {151674, 151670});
  EXPECT_EQ(generatedAudioCodes(*m, good),
            (std::vector<int>{9, 4105, 8201, 12297, 16393, 20489, 24585}));
}

TEST(Qwen3SNACVoice, PromptRows) {
  auto m = voice();
  const auto [ids, mask] =
      m->prepareInputIds({"Hello"}, std::string("tara"), std::nullopt, std::nullopt);
  EXPECT_EQ(ids.to_vector<int>(), qwen3Ints("snac_prompt"));
  EXPECT_EQ(m->prepareInputIds({"Hello"}, std::nullopt, std::nullopt, std::nullopt)
                .first.to_vector<int>(),
            qwen3Ints("snac_prompt_plain"));
  const auto [batch, batchMask] =
      m->prepareInputIds({"Hi", "Hello there"}, std::string("tara"), std::nullopt, std::nullopt);
  const auto expectedBatch = qwen3Expected("snac_batch");
  EXPECT_EQ(batch.shape(), expectedBatch.shape());
  EXPECT_EQ(batch.to_vector<int>(), qwen3Ints("snac_batch"));
  const auto flags = batchMask.to_vector<bool>();
  const auto flat = batch.to_vector<int>();
  for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(flags[i], flat[i] != 151676) << i;
  // A recording without a transcript (or the reverse) is ignored.
  const Array recording = tensor::astype(qwen3Expected("snac_wave_whole"), Dtype::Float32);
  EXPECT_EQ(m->prepareInputIds({"Hello"}, std::string("tara"), recording, std::nullopt)
                .first.to_vector<int>(),
            qwen3Ints("snac_prompt"));
  EXPECT_EQ(
      m->prepareInputIds({"Hello"}, std::string("tara"), std::nullopt, std::string("ref words"))
          .first.to_vector<int>(),
      qwen3Ints("snac_prompt"));
}

TEST(Qwen3SNACVoice, TheCloningBlockCarriesTheRecordingsCodes) {
  auto m = voice();
  const Array recording = tensor::astype(qwen3Expected("snac_clone_recording"), Dtype::Float32);
  ::testing::internal::CaptureStdout();
  const auto ids =
      m->prepareInputIds({"Hello"}, std::string("tara"), recording, std::string("ref words"))
          .first.to_vector<int>();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "\x1b[93mWARNING: Audio cloning doesn't work reliably on this model.\x1b[0m\n");
  const auto head = qwen3Ints("snac_clone_head"), tail = qwen3Ints("snac_clone_tail");
  ASSERT_GT(ids.size(), head.size() + tail.size());
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + head.size()), head);
  EXPECT_EQ(std::vector<int>(ids.end() - tail.size(), ids.end()), tail);
  // The audio tokens: the reference codec's three levels interleaved seven to a frame.
  const auto audio = qwen3Ints("snac_clone_audio");
  ASSERT_EQ(audio.size() % 7, 0u);
  EXPECT_EQ(std::vector<int>(ids.begin() + head.size(), ids.end() - tail.size()), audio);
  // Refused: a recording that is not 1-D or is empty, and a vocabulary without the audio tokens.
  for (const Array& bad : {tensor::reshape(recording, {1, 96}), tensor::zeros({0})})
    EXPECT_EQ(generationError([&] {
                m->prepareInputIds({"Hello"}, std::nullopt, bad, std::string("r"));
              }).first,
              Kind::invalidInput);
  auto small = sibling(*m);
  small->vocabularySize = 180350;
  EXPECT_EQ(generationError([&] {
              small->prepareInputIds({"Hello"}, std::nullopt, recording, std::string("r"));
            }).first,
            Kind::invalidInput);
  small->_snacModel.reset();
  EXPECT_EQ(generationError([&] {
              small->prepareInputIds({"Hello"}, std::nullopt, recording, std::string("r"));
            }),
            std::make_pair(Kind::modelNotInitialized,
                           std::string("SNAC model not loaded. Call post_load_hook first.")));
}

TEST(Qwen3SNACVoice, DecodesFiftyOneFramesWholeAndInChunksOfFifty) {
  const auto m = voice();
  const auto codes = qwen3Ints("snac_codes");
  ASSERT_EQ(codes.size(), 51u * 7u);
  EXPECT_LT(qwen3RelativeDiff(decodeCodes(codes, *m->_snacModel, 51), qwen3Expected("snac_wave_whole")),
            1e-4);
  EXPECT_LT(
      qwen3RelativeDiff(decodeCodes(codes, *m->_snacModel, 50), qwen3Expected("snac_wave_chunked")),
      1e-4);
  const std::vector<int> fifty(codes.begin(), codes.begin() + 350);
  EXPECT_EQ(decodeCodes(fifty, *m->_snacModel, 50).size(),
            decodeInterleavedCodes(fifty, *m->_snacModel).size());
}

TEST(Qwen3SNACVoice, GeneratesTheScriptedFramesGreedily) {
  const auto m = voice();
  const auto cache = std::make_shared<TTSGenerationCache>();
  const Array audio = runBlocking(m->generate("Hello", std::string("tara"), std::nullopt,
                                              std::nullopt, cache, greedyParameters(100)));
  EXPECT_LT(qwen3RelativeDiff(audio, qwen3Expected("snac_generated_wave")), 1e-4);
  EXPECT_EQ(audio.dtype(), Dtype::Float32);
  // The second generation on the cache continues after everything the first put there.
  const auto prompt = static_cast<std::int64_t>(qwen3Ints("snac_prompt").size());
  const auto generated = static_cast<std::int64_t>(qwen3Ints("snac_voice_greedy").size()) - 1;
  std::int64_t offset = -1;
  runBlocking(cache->withExclusiveCache(
      m, [&] { return m->makeCache(); },
      [&](KVCacheList& c) {
        offset = c[0]->offset();
        return 0;
      }));
  EXPECT_EQ(offset, prompt + generated);
  const Array second = runBlocking(m->generate("Hello", std::string("tara"), std::nullopt,
                                               std::nullopt, cache, greedyParameters(100)));
  runBlocking(cache->withExclusiveCache(
      m, [&] { return m->makeCache(); },
      [&](KVCacheList& c) {
        offset = c[0]->offset();
        return 0;
      }));
  EXPECT_GE(offset, 2 * prompt + 2);
  // Two generations started together on a fresh cache take turns: one gives the first audio,
  // the other the second; sharing the caches at once would give neither.
  // Two generations started together on a fresh cache take turns: while the first is inside its
  // generation (holding in its prompt's encoding), the second waits at the gate; both then give
  // the audio and the cache the sequential pair gave.
  {
    const auto together = std::make_shared<TTSGenerationCache>();
    const auto watching = std::make_shared<Qwen3SNACWatchingTokenizer>(m->tokenizer, together);
    m->tokenizer = watching;
    std::latch start(2);
    Array results[2];
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i)
      runs.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = runBlocking(m->generate("Hello", std::string("tara"), std::nullopt,
                                             std::nullopt, together, greedyParameters(100)));
      });
    for (auto& run : runs) run.join();
    m->tokenizer = watching->inner;
    EXPECT_EQ(watching->waitingDuringFirst.load(), 1u);
    for (const Array& result : results) {
      ASSERT_EQ(result.size(), audio.size());
      EXPECT_EQ(std::min(maxDiff(result, audio), maxDiff(result, second)), 0.0);
    }
    std::int64_t both = -1;
    runBlocking(together->withExclusiveCache(
        m, [&] { return m->makeCache(); },
        [&](KVCacheList& c) {
          both = c[0]->offset();
          return 0;
        }));
    EXPECT_EQ(both, offset);
  }
  // Another model on that cache fails, and the cache stays its first model's.
  const auto other = sibling(*m);
  EXPECT_THROW(runBlocking(other->generate("Hello", std::nullopt, std::nullopt, std::nullopt, cache,
                                           greedyParameters(5))),
               TTSGenerationCache::DifferentModel);
  EXPECT_FALSE(cache->gate()->isLocked());
  // Escapes become a line break and a tab before encoding.
  const auto [escaped, _] =
      m->prepareInputIds({"a\nb\tc"}, std::nullopt, std::nullopt, std::nullopt);
  auto raw = escaped.to_vector<int>();
  EXPECT_NE(std::find(raw.begin(), raw.end(), 10), raw.end());
}

TEST(Qwen3SNACVoice, ChecksInTheirOrder) {
  auto m = voice();
  const auto cache = std::make_shared<TTSGenerationCache>();
  // A negative limit is refused before the gate is taken: the cache stays unbound.
  EXPECT_EQ(generationError([&] {
              runBlocking(m->generate("Hello", std::nullopt, std::nullopt, std::nullopt, cache,
                                      greedyParameters(-1)));
            }).first,
            Kind::invalidInput);
  const auto other = sibling(*m);
  EXPECT_EQ(runBlocking(cache->withExclusiveCache(
                other, [&] { return other->makeCache(); }, [](KVCacheList&) { return 1; })),
            1);
  auto bare = sibling(*m);
  bare->_snacModel.reset();
  EXPECT_EQ(generationError([&] {
              runBlocking(bare->generate("Hello", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, greedyParameters(5)));
            }),
            std::make_pair(Kind::modelNotInitialized, std::string("SNAC model not loaded")));
  bare->_snacModel = m->_snacModel;
  bare->tokenizer.reset();
  EXPECT_EQ(generationError([&] {
              runBlocking(bare->generate("Hello", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, greedyParameters(5)));
            }),
            std::make_pair(Kind::modelNotInitialized, std::string("Tokenizer not loaded")));
  // Too few steps for a frame, and none at all.
  for (const int limit : {8, 0})
    EXPECT_EQ(generationError([&] {
                runBlocking(m->generate("Hello", std::string("tara"), std::nullopt, std::nullopt,
                                        std::nullopt, greedyParameters(limit)));
              }),
              std::make_pair(Kind::generationFailed, std::string("No audio codes generated")))
        << limit;
}

TEST(Qwen3SNACVoice, StreamsTokensThenInfoThenTheAudio) {
  const auto m = voice();
  const auto events =
      drainEvents(m->generateStream("Hello", std::string("tara"), std::nullopt, std::nullopt,
                                    std::nullopt, greedyParameters(100)));
  EXPECT_EQ(events.error, "");
  EXPECT_EQ(events.tokens, qwen3Ints("snac_voice_greedy"));  // the generated ids and a final 151671
  ASSERT_EQ(events.info.size(), 1u);
  EXPECT_EQ(events.info[0].promptTokenCount, static_cast<int>(qwen3Ints("snac_prompt").size()));
  EXPECT_EQ(events.info[0].generationTokenCount, static_cast<int>(events.tokens.size()));
  ASSERT_EQ(events.audio.size(), 1u);
  const Array whole = runBlocking(m->generate("Hello", std::string("tara"), std::nullopt,
                                              std::nullopt, std::nullopt, greedyParameters(100)));
  EXPECT_EQ(maxDiff(events.audio[0], whole), 0.0);
  // The interval form is the same stream; one whose model writes too few audio tokens yields
  // them, then fails.
  const auto shortRun =
      drainEvents(m->generateStream("Hello", std::string("tara"), std::nullopt, std::nullopt,
                                    std::nullopt, greedyParameters(8), 0.5));
  EXPECT_EQ(shortRun.tokens, std::vector<int>(events.tokens.begin(), events.tokens.begin() + 8));
  EXPECT_EQ(shortRun.error,
            AudioGenerationError::generationFailed("No audio codes generated").what());
  EXPECT_TRUE(shortRun.audio.empty());
}

TEST(Qwen3SNACVoice, AStreamWhoseModelIsGoneEndsCancelledAndACancelledOneReleasesTheGate) {
  auto m = voice();
  const auto cache = std::make_shared<TTSGenerationCache>();
  auto stream = m->generateStream("Hello", std::string("tara"), std::nullopt, std::nullopt, cache,
                                  greedyParameters(100));
  stream.cancel();
  drainEvents(std::move(stream));
  EXPECT_TRUE(eventually([&] { return !cache->gate()->isLocked(); }));
  EXPECT_NO_THROW(runBlocking(cache->withExclusiveCache(
      m, [&] { return m->makeCache(); }, [](KVCacheList&) { return 0; })));
  // A stream holds its model weakly: released before the task runs, it ends cancelled.
  auto gone = sibling(*m);
  std::weak_ptr<Qwen3Model> watch = gone;
  auto orphan = gone->generateStream("Hello", std::string("tara"), std::nullopt, std::nullopt,
                                     std::shared_ptr<TTSGenerationCache>(), greedyParameters(100));
  gone.reset();
  const auto orphaned = drainEvents(std::move(orphan));
  EXPECT_TRUE(watch.expired());
  if (orphaned.tokens.empty()) {
    EXPECT_EQ(orphaned.error, kestro::CancellationError().what());
  }
}

TEST(Qwen3SNACVoice, LoadsFromFoldersAndTheHubThroughRow28) {
  kestro::testing::LoopbackServer server;
  FakeHub codec(server, "mlx-community/snac_24khz");
  codec.addFile("config.json", readFile(qwen3Fixtures() / "snac_24khz" / "config.json"));
  codec.addFile("model.safetensors",
                readFile(qwen3Fixtures() / "snac_24khz" / "model.safetensors"));
  codec.publish();
  FakeHub repo(server, "acme/qwen3-snac");
  for (const std::string file :
       {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"})
    repo.addFile(file, readFile(qwen3Fixtures() / "snac_voice" / file));
  repo.publish();
  const fs::path dir =
      fs::path(KESTRO_TEST_BINARY_DIR) / "qwen3_scratch" / ("hub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const HubCache cache{dir, {}, server.url()};
  const auto fromFolder =
      runBlocking(Qwen3Model::fromModelDirectory(qwen3Fixtures() / "snac_voice", cache));
  EXPECT_TRUE(fromFolder->tokenizer && fromFolder->_snacModel);
  EXPECT_EQ(fromFolder->sampleRate(), 24000);
  const auto fromHub = runBlocking(Qwen3Model::fromPretrained("acme/qwen3-snac", cache));
  EXPECT_TRUE(fromHub->tokenizer && fromHub->_snacModel);
  for (const std::string bad : {"acme", "/x", "acme/", ""}) {
    try {
      runBlocking(Qwen3Model::fromPretrained(bad, cache));
      ADD_FAILURE() << bad;
    } catch (const Qwen3ModelError& e) {
      EXPECT_EQ(e.domain(), "Qwen3Model");
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + bad);
    }
  }
  // Row 28 from the Hub.
  auto hubRow = runBlocking(TTS::loadModel(std::string("qwen"),
                                           ModelSource::repository("acme/qwen3-snac", cache),
                                           nullptr, std::nullopt));
  EXPECT_TRUE(std::dynamic_pointer_cast<Qwen3Model>(hubRow));
  // Row 28 from a folder: its loader gets the Hub client's default cache, whose folder and host
  // come from HF_HUB_CACHE and HF_ENDPOINT, so the codec comes from the host they name and
  // lands in that folder, not in the caller's cache.
  {
    const fs::path shared = dir.string() + "-default";
    fs::remove_all(shared);
    kestro::testing::ScopedEnvironment environment;
    environment.set("HF_HUB_CACHE", shared.string());
    environment.set("HF_ENDPOINT", server.url() + "/");
    const int fetched = codec.count("/mlx-community/snac_24khz/resolve/");
    auto folderRow = runBlocking(TTS::loadModel(std::string("qwen"),
                                                ModelSource::localDirectory(
                                                    qwen3Fixtures() / "snac_voice", "", cache),
                                                nullptr, std::nullopt));
    const auto loaded = std::dynamic_pointer_cast<Qwen3Model>(folderRow);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->tokenizer && loaded->_snacModel);
    EXPECT_GT(codec.count("/mlx-community/snac_24khz/resolve/"), fetched);
    EXPECT_TRUE(fs::exists(ModelUtils::modelFolder(*RepoID::parse("mlx-community/snac_24khz"),
                                                   HubCache{shared, {}})));
    fs::remove_all(shared);
  }
  // A tokenizer with ids beyond the embedding is refused naming both.
  const fs::path wide =
      copiedFolder(qwen3Fixtures() / "snac_voice", "wide-tokenizer", [](const fs::path& f) {
        editConfig(f, [](nlohmann::json& c) { c["vocab_size"] = 151600; });
      });
  const std::string refused = thrown([&] {
    auto cfg = Qwen3Configuration::decode(nlohmann::json::parse(readFile(wide / "config.json")));
    auto small = std::make_shared<Qwen3Model>(cfg);
    small->_snacModel = voice()->_snacModel;
    runBlocking(Qwen3Model::post_load_hook(small, wide, cache));
  });
  EXPECT_NE(refused.find("151676"), std::string::npos) << refused;
  EXPECT_NE(refused.find("151600"), std::string::npos) << refused;
}

TEST(Qwen3SNACVoice, DefaultParameters) {
  const auto p = voice()->defaultGenerationParameters();
  EXPECT_EQ(p.maxTokens, 1200);
  EXPECT_FLOAT_EQ(p.temperature, 0.6f);
  EXPECT_FLOAT_EQ(p.topP, 0.8f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.repetitionPenalty, 1.3f);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_FALSE(p.seed);
  EXPECT_FALSE(p.kvBits);
}

}  // namespace
}  // namespace corvane
