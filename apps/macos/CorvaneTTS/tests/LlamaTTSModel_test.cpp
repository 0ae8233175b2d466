#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/LlamaTTSTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/ScopedEnvironment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using Kind = AudioGenerationError::Kind;
using OT = OrpheusTokens;

constexpr int kLlamaAudio = OT::audioTokenOffset;

/// The voice of the fixture folder with the reduced SNAC codec attached, never touching the Hub;
/// loaded once for the tests that leave it as they found it.
std::shared_ptr<LlamaTTSModel> llamaLoadVoice() {
  auto m = LlamaTTSModel::loadNetwork(llamaFixtures() / "voice");
  m->_snacModel = snac::SNAC::fromModelDirectory(llamaFixtures() / "snac_24khz");
  runBlocking(LlamaTTSModel::post_load_hook(m, llamaFixtures() / "voice", HubCache{}));
  return m;
}

std::shared_ptr<LlamaTTSModel> llamaVoice() {
  static const auto shared = llamaLoadVoice();
  return shared;
}

/// Another model object with the same parts, its weights never drawn.
std::shared_ptr<LlamaTTSModel> llamaSibling(const LlamaTTSModel& m) {
  auto other = std::make_shared<LlamaTTSModel>(m.configuration);
  other->tokenizer = m.tokenizer;
  other->_snacModel = m._snacModel;
  return other;
}

bool llamaEventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

Array llamaIds(const std::vector<int>& ids) {
  return Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, static_cast<int>(ids.size())},
               Dtype::Int32);
}

/// Columns `columns` of the last position's logits.
Array llamaPick(const Array& logits, const std::vector<int>& columns) {
  const Array last = tensor::astype(
      tensor::reshape(
          tensor::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), logits.shape(2)}),
          {logits.shape(2)}),
      Dtype::Float32);
  if (columns.empty()) return last;
  return tensor::take(last,
                      Array(std::vector<std::int32_t>(columns.begin(), columns.end()),
                            {static_cast<int>(columns.size())}, Dtype::Int32),
                      0);
}

/// Prompt logits, then one cached step per reference id, each against the reference rows.
void llamaCompareDecoding(LlamaTTSModel& m, const std::string& name, const std::vector<int>& prompt,
                          const std::vector<int>& columns, double tolerance) {
  const Array promptLogits = llamaExpected(name + "_prompt_logits");
  Array all = tensor::astype(m(llamaIds(prompt), nullptr), Dtype::Float32);
  all = tensor::reshape(all, {all.shape(1), all.shape(2)});
  if (!columns.empty())
    all = tensor::take(all,
                       Array(std::vector<std::int32_t>(columns.begin(), columns.end()),
                             {static_cast<int>(columns.size())}, Dtype::Int32),
                       1);
  EXPECT_LT(qwen3RelativeDiff(all, promptLogits), tolerance) << name << " prompt";
  auto caches = m.makeCache();
  const Array steps = llamaExpected(name + "_step_logits");
  const auto greedyIds = llamaInts(name + "_greedy");
  Array logits = m(llamaIds(prompt), &caches);
  for (int i = 0; i < steps.shape(0); ++i) {
    const Array want =
        tensor::reshape(tensor::slice(steps, {i, 0}, {i + 1, steps.shape(1)}), {steps.shape(1)});
    EXPECT_LT(qwen3RelativeDiff(llamaPick(logits, columns), want), tolerance)
        << name << " step " << i;
    if (i + 1 < steps.shape(0)) logits = m(llamaIds({greedyIds[i]}), &caches);
  }
  EXPECT_EQ(caches[0]->offset(), static_cast<int>(prompt.size() + steps.shape(0) - 1));
}

TEST(LlamaTTSDecoder, MatchesTheReferenceInEveryVariant) {
  const auto prompt = llamaInts("lm_prompt");
  struct Case {
    const char* name;
    double tolerance;
    bool tied;
  } cases[] = {{"required", 1e-4, true}, {"llama3", 1e-4, true}, {"untied", 1e-4, false},
               {"head_dim", 1e-4, true}, {"bf16", 2e-2, true},   {"quantized", 1e-4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    std::shared_ptr<LlamaTTSModel> m;
    const std::string failure = thrown(
        [&] { m = LlamaTTSModel::loadNetwork(llamaFixtures() / (std::string("lm_") + c.name)); });
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(printed,
              std::string(c.name) == "quantized" ? "Applying quantization from config...\n" : "");
    EXPECT_EQ(static_cast<bool>(m->lmHead), !c.tied);
    EXPECT_LT(llamaPeriodsDiff(m->model->layers[0].attention->rope._freqs.to_vector<float>(),
                               llamaFloats(std::string("lm_") + c.name + "_periods")),
              1e-6);
    llamaCompareDecoding(*m, std::string("lm_") + c.name, prompt, {}, c.tolerance);
  }
  // The quantized variant: layers stored with ".scales" are quantized, the rest stay floats
  // (the table's skip entry names one of those).
  const auto q = LlamaTTSModel::loadNetwork(llamaFixtures() / "lm_quantized");
  std::set<std::string> params;
  for (const auto& [name, _] : q->parameters()) params.insert(name);
  EXPECT_TRUE(params.count("model.layers.0.self_attn.q_proj.scales"));
  EXPECT_TRUE(params.count("model.embed_tokens.scales"));
  EXPECT_FALSE(params.count("model.layers.0.self_attn.k_proj.scales"));
  EXPECT_FALSE(params.count("model.layers.1.self_attn.v_proj.scales"));
  EXPECT_FALSE(params.count("lm_head.weight"));
  // The same folder without its quantization table cannot take the packed weights.
  const fs::path plain = copiedFolder(
      llamaFixtures() / "lm_quantized", "llama-unquantized",
      [](const fs::path& f) { editConfig(f, [](nlohmann::json& c) { c.erase("quantization"); }); });
  EXPECT_ANY_THROW(LlamaTTSModel::loadNetwork(plain));
  // A short cache list is refused.
  KVCacheList one{std::make_shared<KVCacheSimple>()};
  EXPECT_THROW((*q)(llamaIds({1, 2}), &one), std::invalid_argument);
}

TEST(LlamaTTSDecoder, LoadingFailures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    const char* needle;
  } cases[] = {
      {"no safetensors",
       [](const fs::path& f) {
         fs::remove(f / "model-00001-of-00002.safetensors");
         fs::remove(f / "model-00002-of-00002.safetensors");
       },
       "model.embed_tokens.weight"},
      {"untied without a head",
       [](const fs::path& f) {
         editConfig(f, [](nlohmann::json& c) { c["tie_word_embeddings"] = false; });
       },
       "lm_head.weight"},
      {"no config", [](const fs::path& f) { fs::remove(f / "config.json"); }, "config.json"},
      {"bad rope scaling",
       [](const fs::path& f) {
         editConfig(f, [](nlohmann::json& c) { c["rope_scaling"] = {{"factor", 2}}; });
       },
       "rope_scaling must contain either 'type' or 'rope_type'"},
  };
  for (const auto& c : cases) {
    const fs::path folder =
        copiedFolder(llamaFixtures() / "lm_required", std::string("llama-") + c.name, c.edit);
    const std::string message = thrown([&] { LlamaTTSModel::loadNetwork(folder); });
    EXPECT_NE(message.find(c.needle), std::string::npos) << c.name << ": " << message;
  }
}

TEST(LlamaTTSVoice, OrpheusTokenPositionsBothWays) {
  const auto m = llamaVoice();
  // Token 128266 + 4096 + 5 at position 1 is code 5 of level 1.
  std::vector<int> frame = {7, 4096 + 5, 8192 + 1, 12288 + 2, 16384 + 3, 20480 + 4, 24576 + 6};
  std::vector<int> ids;
  for (int c : frame) ids.push_back(c + kLlamaAudio);
  EXPECT_EQ(ids[1], 128266 + 4096 + 5);
  EXPECT_EQ(orpheus::generatedCodes(ids), frame);
  // Encoding the decoded scripted frames gives their codes back through the reference codec.
  const auto codes = llamaInts("voice_codes");
  const Array wave = orpheus::snacCodesToAudio(codes, *m->_snacModel);
  EXPECT_EQ(wave.ndim(), 1);
  EXPECT_LT(qwen3RelativeDiff(wave, llamaExpected("voice_wave")), 1e-4);
  const Array recording = tensor::astype(llamaExpected("voice_clone_recording"), Dtype::Float32);
  auto encoded = orpheus::audioToSNACCodes(recording, *m->_snacModel).to_vector<int>();
  for (int& c : encoded) c += kLlamaAudio;
  EXPECT_EQ(encoded, llamaInts("voice_clone_audio"));
}

std::vector<int> llamaFrame(int code) {
  std::vector<int> ids;
  for (int k = 0; k < 7; ++k) ids.push_back(kLlamaAudio + 4096 * k + code);
  return ids;
}

std::vector<int> llamaJoin(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LlamaTTSVoice, ParsesOutputRows) {
  const auto m = llamaVoice();
  const std::vector<int> zero = {0, 4096, 8192, 12288, 16384, 20480, 24576};
  auto fifteen = llamaJoin({llamaFrame(0), llamaFrame(0), {kLlamaAudio}});
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::vector<int> codes;
  } cases[] = {
      {"marker frame end", llamaJoin({{OT::startOfSpeech}, llamaFrame(0), {OT::endOfSpeech}}),
       zero},
      {"fifteen audio tokens give two frames",
       llamaJoin({{OT::startOfSpeech}, fifteen, {OT::endOfSpeech}}), llamaJoin({zero, zero})},
      {"last marker wins",
       llamaJoin({{OT::startOfSpeech}, llamaFrame(5), {OT::startOfSpeech}, llamaFrame(0)}), zero},
      {"six tokens are no frame", llamaJoin({{OT::startOfSpeech}, {kLlamaAudio, kLlamaAudio}}), {}},
      {"ends of speech removed anywhere",
       llamaJoin({{OT::startOfSpeech, kLlamaAudio, OT::endOfSpeech, kLlamaAudio + 4096,
                   kLlamaAudio + 8192, OT::endOfSpeech, kLlamaAudio + 12288, kLlamaAudio + 16384,
                   kLlamaAudio + 20480, kLlamaAudio + 24576}}),
       zero},
      {"no marker parsed whole",
       {1, 2, 3, 4, 5, 6, 7},
       {1 - kLlamaAudio, 2 - kLlamaAudio, 3 - kLlamaAudio, 4 - kLlamaAudio, 5 - kLlamaAudio,
        6 - kLlamaAudio, 7 - kLlamaAudio}},
  };
  for (const auto& c : cases) {
    const auto rows = m->parseOutput(llamaIds(c.ids));
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0], c.codes) << c.name;
  }
  // The marker's column of the last match holds for every row.
  const auto two = llamaJoin({{OT::startOfSpeech}, llamaFrame(0), {9}, llamaFrame(1)});
  std::vector<int> other(two.size(), kLlamaAudio);
  other[8] = OT::startOfSpeech;
  const auto flat = llamaJoin({two, other});
  const auto rows = m->parseOutput(Array(std::vector<std::int32_t>(flat.begin(), flat.end()),
                                         {2, static_cast<int>(two.size())}, Dtype::Int32));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<int>{1, 4097, 8193, 12289, 16385, 20481, 24577}));
}

TEST(LlamaTTSVoice, GeneratedCodesAreCheckedBeforeTheCodec) {
  // Without a start of speech among the generated ids, the prompt's is not looked for: text ids
  // fail naming their index instead of reaching the codec as negative codes.
  struct Case {
    const char* name;
    std::vector<int> ids;
    const char* needle;
  } cases[] = {
      {"text ids", {1, 2, 3, 4, 5, 6, 7}, "id 1 at code index 0"},
      {"stray special id",
       llamaJoin({{OT::startOfSpeech}, llamaFrame(0), {OT::padToken}, {1, 2, 3, 4, 5, 6}}),
       "id 128263 at code index 7"},
      {"wrong position",
       llamaJoin({{OT::startOfSpeech, kLlamaAudio, kLlamaAudio}, {1, 2, 3, 4, 5}}),
       "at code index 1"},
      {"too few", {OT::startOfSpeech, kLlamaAudio}, "No audio codes generated"},
      {"nothing", {}, "No audio codes generated"},
  };
  for (const auto& c : cases) {
    const auto [kind, message] = generationError([&] { orpheus::generatedCodes(c.ids); });
    EXPECT_EQ(kind, Kind::generationFailed) << c.name;
    EXPECT_NE(message.find(c.needle), std::string::npos) << c.name << ": " << message;
  }
}

TEST(LlamaTTSVoice, PromptRows) {
  auto m = llamaVoice();
  EXPECT_EQ(m->prepareInputIds({"Hello"}, std::string("tara"), std::nullopt, std::nullopt)
                .first.to_vector<int>(),
            llamaInts("voice_prompt"));
  EXPECT_EQ(m->prepareInputIds({"Hello"}, std::nullopt, std::nullopt, std::nullopt)
                .first.to_vector<int>(),
            llamaInts("voice_prompt_plain"));
  const auto [batch, mask] =
      m->prepareInputIds({"Hi", "Hello there"}, std::string("tara"), std::nullopt, std::nullopt);
  EXPECT_EQ(batch.shape(), llamaExpected("voice_batch").shape());
  EXPECT_EQ(batch.to_vector<int>(), llamaInts("voice_batch"));
  const auto flags = mask.to_vector<bool>();
  const auto flat = batch.to_vector<int>();
  for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(flags[i], flat[i] != OT::padToken) << i;
  // A clip without a transcript (or the reverse) gives no cloning block and no warning.
  const Array recording = tensor::astype(llamaExpected("voice_clone_recording"), Dtype::Float32);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(m->prepareInputIds({"Hello"}, std::string("tara"), recording, std::nullopt)
                .first.to_vector<int>(),
            llamaInts("voice_prompt"));
  EXPECT_EQ(
      m->prepareInputIds({"Hello"}, std::string("tara"), std::nullopt, std::string("ref words"))
          .first.to_vector<int>(),
      llamaInts("voice_prompt"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Escapes become a line break and a tab in generation only; a real line break is one byte.
  const auto lines =
      m->prepareInputIds({"a\nb"}, std::nullopt, std::nullopt, std::nullopt).first.to_vector<int>();
  EXPECT_EQ(lines, (std::vector<int>{OT::startOfHuman, 128000, 'a', '\n', 'b', OT::endOfText,
                                     OT::endOfHuman}));
  EXPECT_EQ(generationError([&] {
              m->prepareInputIds({}, std::nullopt, std::nullopt, std::nullopt);
            }).first,
            Kind::invalidInput);
}

TEST(LlamaTTSVoice, TheCloningBlockCarriesTheClipsCodes) {
  auto m = llamaVoice();
  const Array recording = tensor::astype(llamaExpected("voice_clone_recording"), Dtype::Float32);
  ::testing::internal::CaptureStdout();
  const auto ids =
      m->prepareInputIds({"Hello"}, std::string("tara"), recording, std::string("ref words"))
          .first.to_vector<int>();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\x1b[93mWARNING: Audio cloning doesn't work reliably on Orpheus.\x1b[0m\n"
            "A known issue affecting Torch and MLX versions.\n");
  const auto head = llamaInts("voice_clone_head"), tail = llamaInts("voice_clone_tail");
  const auto audio = llamaInts("voice_clone_audio");
  ASSERT_EQ(ids.size(), head.size() + audio.size() + tail.size());
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + head.size()), head);
  EXPECT_EQ(std::vector<int>(ids.begin() + head.size(), ids.end() - tail.size()), audio);
  EXPECT_EQ(std::vector<int>(ids.end() - tail.size(), ids.end()), tail);
  // Refused naming the shape: a clip that is not one-dimensional, or is empty.
  struct Bad {
    Array clip;
    const char* shape;
  } bad[] = {{tensor::reshape(recording, {1, 96}), "[1, 96]"}, {tensor::zeros({0}), "[0]"}};
  for (const auto& b : bad) {
    const auto [kind, message] = generationError(
        [&] { m->prepareInputIds({"Hello"}, std::nullopt, b.clip, std::string("r")); });
    EXPECT_EQ(kind, Kind::invalidInput);
    EXPECT_NE(message.find(b.shape), std::string::npos) << message;
  }
  auto bare = llamaSibling(*m);
  bare->_snacModel.reset();
  EXPECT_EQ(generationError([&] {
              bare->prepareInputIds({"Hello"}, std::nullopt, recording, std::string("r"));
            }),
            std::make_pair(Kind::modelNotInitialized,
                           std::string("SNAC model not loaded. Call post_load_hook first.")));
  bare->tokenizer.reset();
  EXPECT_EQ(generationError([&] {
              bare->prepareInputIds({"Hello"}, std::nullopt, std::nullopt, std::nullopt);
            }),
            std::make_pair(Kind::modelNotInitialized, std::string("Tokenizer not loaded")));
}

TEST(LlamaTTSVoice, DecodesPromptAndStepsLikeTheReference) {
  auto m = llamaVoice();
  llamaCompareDecoding(*m, "voice", llamaInts("voice_prompt"), llamaInts("voice_columns"), 1e-4);
}

TEST(LlamaTTSVoice, GeneratesTheScriptedFramesAndKeepsTheCacheBetweenCalls) {
  const auto m = llamaVoice();
  const auto cache = std::make_shared<TTSGenerationCache>();
  const Array audio = runBlocking(m->generate("Hello", std::string("tara"), std::nullopt,
                                              std::nullopt, cache, greedyParameters(100)));
  EXPECT_LT(qwen3RelativeDiff(audio, llamaExpected("voice_wave")), 1e-4);
  const auto offsetOf = [&](const std::shared_ptr<TTSGenerationCache>& c) {
    std::int64_t offset = -1;
    runBlocking(c->withExclusiveCache(
        m, [&] { return m->makeCache(); },
        [&](KVCacheList& k) {
          offset = k[0]->offset();
          return 0;
        }));
    return offset;
  };
  // The prompt and every generated id but the final end of speech.
  const auto prompt = static_cast<std::int64_t>(llamaInts("voice_prompt").size());
  const auto generated = static_cast<std::int64_t>(llamaInts("voice_greedy").size()) - 1;
  EXPECT_EQ(offsetOf(cache), prompt + generated);
  // Three steps are no frame, but their positions stay in the caches.
  EXPECT_THROW(runBlocking(m->generate("Hello", std::string("tara"), std::nullopt, std::nullopt,
                                       cache, greedyParameters(3))),
               AudioGenerationError);
  EXPECT_EQ(offsetOf(cache), 2 * prompt + generated + 3);
  // Another model on that cache fails, releasing the gate.
  EXPECT_THROW(runBlocking(llamaSibling(*m)->generate("Hello", std::nullopt, std::nullopt,
                                                      std::nullopt, cache, greedyParameters(5))),
               TTSGenerationCache::DifferentModel);
  EXPECT_FALSE(cache->gate()->isLocked());
}

TEST(LlamaTTSVoice, GenerationFailuresInTheirOrder) {
  auto m = llamaVoice();
  const auto cache = std::make_shared<TTSGenerationCache>();
  // A negative limit is refused before the gate is taken: the cache stays unbound for others.
  EXPECT_EQ(generationError([&] {
              runBlocking(m->generate("Hello", std::nullopt, std::nullopt, std::nullopt, cache,
                                      greedyParameters(-1)));
            }).first,
            Kind::invalidInput);
  const auto other = llamaSibling(*m);
  EXPECT_EQ(runBlocking(cache->withExclusiveCache(
                other, [&] { return other->makeCache(); }, [](KVCacheList&) { return 1; })),
            1);
  auto bare = llamaSibling(*m);
  bare->_snacModel.reset();
  bare->tokenizer.reset();
  EXPECT_EQ(generationError([&] {
              runBlocking(bare->generate("Hello", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, greedyParameters(5)));
            }),
            std::make_pair(Kind::modelNotInitialized, std::string("SNAC model not loaded")));
  bare->_snacModel = m->_snacModel;
  EXPECT_EQ(generationError([&] {
              runBlocking(bare->generate("Hello", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, greedyParameters(5)));
            }),
            std::make_pair(Kind::modelNotInitialized, std::string("Tokenizer not loaded")));
  // Too few steps for a frame (the start of speech and six audio tokens), and none at all.
  for (const int limit : {7, 0})
    EXPECT_EQ(generationError([&] {
                runBlocking(m->generate("Hello", std::string("tara"), std::nullopt, std::nullopt,
                                        std::nullopt, greedyParameters(limit)));
              }),
              std::make_pair(Kind::generationFailed, std::string("No audio codes generated")))
        << limit;
}

TEST(LlamaTTSVoice, StreamsTokensThenInfoThenTheAudio) {
  const auto m = llamaVoice();
  const auto events =
      drainEvents(m->generateStream("Hello", std::string("tara"), std::nullopt, std::nullopt,
                                    std::nullopt, greedyParameters(100)));
  EXPECT_EQ(events.error, "");
  EXPECT_EQ(events.tokens, llamaInts("voice_greedy"));
  ASSERT_EQ(events.info.size(), 1u);
  EXPECT_EQ(events.info[0].promptTokenCount, static_cast<int>(llamaInts("voice_prompt").size()));
  EXPECT_EQ(events.info[0].generationTokenCount, static_cast<int>(events.tokens.size()));
  ASSERT_EQ(events.audio.size(), 1u);
  ASSERT_EQ(events.kinds.back(), AudioGeneration::Kind::audio);
  const Array whole = runBlocking(m->generate("Hello", std::string("tara"), std::nullopt,
                                              std::nullopt, std::nullopt, greedyParameters(100)));
  EXPECT_EQ(maxDiff(events.audio[0], whole), 0.0);
  // Too few tokens: they are yielded, then the stream fails without audio.
  const auto shortRun = drainEvents(m->generateStream(
      "Hello", std::string("tara"), std::nullopt, std::nullopt, std::nullopt, greedyParameters(7)));
  const auto all = llamaInts("voice_greedy");
  EXPECT_EQ(shortRun.tokens, std::vector<int>(all.begin(), all.begin() + 7));
  EXPECT_EQ(shortRun.error,
            AudioGenerationError::generationFailed("No audio codes generated").what());
  EXPECT_TRUE(shortRun.audio.empty());
}

TEST(LlamaTTSVoice, ACancelledStreamReleasesTheGateAndAStreamWithoutItsModelEndsCancelled) {
  auto m = llamaVoice();
  const auto cache = std::make_shared<TTSGenerationCache>();
  {
    auto stream = m->generateStream("Hello", std::string("tara"), std::nullopt, std::nullopt, cache,
                                    greedyParameters(100));
    // One token in, a waiting generation queues at the gate; ending the stream lets it through.
    auto first = stream.next().get();
    ASSERT_TRUE(first);
    std::thread waiting([&] {
      runBlocking(m->generate("Hello", std::string("tara"), std::nullopt, std::nullopt, cache,
                              greedyParameters(100)));
    });
    EXPECT_TRUE(llamaEventually([&] { return cache->gate()->waiterCount() > 0; }));
    stream.cancel();
    drainEvents(stream);
    waiting.join();
  }
  EXPECT_TRUE(llamaEventually([&] { return !cache->gate()->isLocked(); }));
  auto gone = llamaSibling(*m);
  std::weak_ptr<LlamaTTSModel> watch = gone;
  auto orphan = gone->generateStream("Hello", std::string("tara"), std::nullopt, std::nullopt,
                                     std::shared_ptr<TTSGenerationCache>(), greedyParameters(100));
  gone.reset();
  const auto orphaned = drainEvents(orphan);
  EXPECT_TRUE(watch.expired());
  if (orphaned.tokens.empty()) {
    EXPECT_EQ(orphaned.error, kestro::CancellationError().what());
  }
}

TEST(LlamaTTSVoice, LoadsFromFoldersTheHubAndRow20) {
  kestro::testing::LoopbackServer server;
  FakeHub codec(server, "mlx-community/snac_24khz");
  for (const std::string file : {"config.json", "model.safetensors"})
    codec.addFile(file, readFile(llamaFixtures() / "snac_24khz" / file));
  codec.publish();
  FakeHub repo(server, "acme/orpheus");
  for (const std::string file :
       {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
        "tokenizer.json", "tokenizer_config.json"})
    repo.addFile(file, readFile(llamaFixtures() / "voice" / file));
  repo.publish();
  const fs::path dir =
      fs::path(KESTRO_TEST_BINARY_DIR) / "llama_scratch" / ("hub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const HubCache cache{dir, {}, server.url()};
  const auto fromFolder =
      runBlocking(LlamaTTSModel::fromModelDirectory(llamaFixtures() / "voice", cache));
  EXPECT_TRUE(fromFolder->tokenizer && fromFolder->_snacModel);
  EXPECT_EQ(fromFolder->sampleRate(), 24000);
  EXPECT_EQ(fromFolder->kvHeads(), (std::vector<int>{2, 2}));
  for (const std::string bad : {"acme", "/x", "acme/", ""}) {
    try {
      runBlocking(LlamaTTSModel::fromPretrained(bad, cache));
      ADD_FAILURE() << bad;
    } catch (const LlamaTTSModelError& e) {
      EXPECT_EQ(e.domain(), "LlamaTTSModel");
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + bad);
    }
  }
  // The snapshot through the given cache, the codec through the default one, which
  // HF_HUB_CACHE and HF_ENDPOINT point at a scratch folder and the loopback host.
  {
    const fs::path shared = dir.string() + "-default";
    fs::remove_all(shared);
    kestro::testing::ScopedEnvironment environment;
    environment.set("HF_HUB_CACHE", shared.string());
    environment.set("HF_ENDPOINT", server.url() + "/");
    const auto fromHub = runBlocking(LlamaTTSModel::fromPretrained("acme/orpheus", cache));
    EXPECT_TRUE(fromHub->tokenizer && fromHub->_snacModel);
    EXPECT_TRUE(fs::exists(
        ModelUtils::modelFolder(*RepoID::parse("mlx-community/snac_24khz"), HubCache{shared, {}})));
    for (const std::string type : {"orpheus", "llama"}) {
      auto row = runBlocking(TTS::loadModel(
          std::string(type), ModelSource::localDirectory(llamaFixtures() / "voice", "", cache),
          nullptr, std::nullopt));
      EXPECT_TRUE(std::dynamic_pointer_cast<LlamaTTSModel>(row)) << type;
    }
    auto hubRow = runBlocking(TTS::loadModel(std::string("orpheus"),
                                             ModelSource::repository("acme/orpheus", cache),
                                             nullptr, std::nullopt));
    EXPECT_TRUE(std::dynamic_pointer_cast<LlamaTTSModel>(hubRow));
    fs::remove_all(shared);
  }
  // A tokenizer set beforehand is kept; one with ids past the embedding is refused naming both.
  auto kept = std::make_shared<LlamaTTSModel>(fromFolder->configuration);
  kept->tokenizer = fromFolder->tokenizer;
  kept->_snacModel = fromFolder->_snacModel;
  runBlocking(LlamaTTSModel::post_load_hook(kept, dir / "nowhere", cache));
  EXPECT_EQ(kept->tokenizer, fromFolder->tokenizer);
  auto narrow = fromFolder->configuration;
  narrow.vocabularySize = 128100;
  auto small = std::make_shared<LlamaTTSModel>(narrow);
  small->_snacModel = fromFolder->_snacModel;
  const std::string refused = thrown(
      [&] { runBlocking(LlamaTTSModel::post_load_hook(small, llamaFixtures() / "voice", cache)); });
  EXPECT_NE(refused.find("128263"), std::string::npos) << refused;
  EXPECT_NE(refused.find("128100"), std::string::npos) << refused;
  EXPECT_FALSE(small->tokenizer);
  fs::remove_all(dir);
}

TEST(LlamaTTSVoice, DefaultParameters) {
  const auto p = llamaVoice()->defaultGenerationParameters();
  EXPECT_EQ(p.maxTokens, 1200);
  EXPECT_FLOAT_EQ(p.temperature, 0.6f);
  EXPECT_FLOAT_EQ(p.topP, 0.8f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_FLOAT_EQ(p.minP, 0.0f);
  EXPECT_EQ(p.repetitionPenalty, 1.3f);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_FALSE(p.seed || p.kvBits || p.maxKVSize);
}

}  // namespace
}  // namespace corvane
