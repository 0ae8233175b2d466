#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCodecs/MossAudioTokenizer/MossAudioTokenizer.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/MossTTS/MossSampling.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/MossTTS/MossTTSTestSupport.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;

constexpr double kMossTolerance = 1e-4;

Array mossBatch(const std::string& key) { return tensor::expand_dims(mossExpected(key), 0); }

void mossExpectRows(const std::vector<MossTTSGeneration>& got, const std::string& name) {
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].startLength, mossExpectedInts(name.substr(0, name.find('_')) + "_start" + name.substr(name.find('_', name.find('_') + 1)))[0])
      << name;
  EXPECT_EQ(got[0].generationIDs.shape(), mossExpected(name).shape()) << name;
  EXPECT_EQ(mossInts(got[0].generationIDs), mossExpectedInts(name)) << name;
}

// A loopback Hub serving every file of a fixture folder under one repository.
struct MossHub {
  kestro::testing::LoopbackServer server;
  std::vector<std::unique_ptr<FakeHub>> repos;
  fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / "moss_tts_scratch" / ("hub-" + std::to_string(::getpid()));
  HubCache cache;

  MossHub() {
    fs::remove_all(dir);
    cache = HubCache{dir, {}, server.url()};
  }
  ~MossHub() { fs::remove_all(dir); }
  FakeHub& serve(const std::string& repo, const fs::path& base) {
    repos.push_back(std::make_unique<FakeHub>(server, repo));
    for (const auto& entry : fs::recursive_directory_iterator(base))
      if (entry.is_regular_file()) repos.back()->addFile(fs::relative(entry.path(), base).string(), readFile(entry.path()));
    repos.back()->publish();
    return *repos.back();
  }
};

TEST(MossTTSModel, LoadingAndSanitizing) {
  auto delay = mossVoice("delay");
  EXPECT_TRUE(delay->languageModel && !delay->localModel);
  EXPECT_EQ(delay->embExt.size(), 4u);
  EXPECT_EQ(delay->lmHeads[1].weight.shape(), (tensor::Shape{17, 64}));
  EXPECT_TRUE(delay->tokenizer && delay->audioTokenizer());
  EXPECT_EQ(delay->config.modelPath, (mossFixtures() / "delay").string());
  EXPECT_EQ(delay->sampleRate(), 16);
  auto nogen = mossVoice("delay_nogen");
  EXPECT_FALSE(nogen->audioTokenizer());
  auto local = mossVoice("local");
  EXPECT_TRUE(local->localModel && local->localTransformer && local->speechEmbeddingToLocalMLP && !local->languageModel);
  EXPECT_EQ(local->localToSpeechEmbeddingMLPs.size(), 5u);
  EXPECT_EQ(local->makeCache().size(), 2u);

  const Array one = tensor::zeros({1});
  const std::map<std::string, Array> weights{{"model.a", one}, {"b", one}, {"model.model.c", one}};
  EXPECT_EQ(delay->sanitize(weights).count("a") + delay->sanitize(weights).count("b") +
                delay->sanitize(weights).count("model.c"),
            3u);
  EXPECT_EQ(local->sanitize(weights).size(), 3u);
  EXPECT_EQ(local->sanitize(weights).count("model.a"), 1u);
  // A key present with and without the prefix would keep whichever came last.
  try {
    delay->sanitize({{"lm_heads.0.weight", one}, {"model.lm_heads.0.weight", one}});
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_STREQ(e.what(), "Invalid input: The checkpoint keys \"lm_heads.0.weight\" and \"model.lm_heads.0.weight\" "
                           "both load into \"lm_heads.0.weight\"");
  }
  EXPECT_THROW(runBlocking(MossTTSModel::fromModelDirectory(mossFixtures() / "delay_collision", std::nullopt,
                                                            mossOfflineCache())),
               AudioGenerationError);
  EXPECT_THROW(runBlocking(MossTTSModel::fromPretrained("not a repo", std::nullopt, mossOfflineCache())), TTSModelError);
}

TEST(MossTTSModel, NetworksMatchTheReference) {
  auto delay = mossVoice("delay");
  const Array input = mossBatch("delay_hidden_input");
  const Array whole = mossExpected("delay_hidden_full");
  EXPECT_LT(mossRelativeDiff(tensor::squeeze((*delay->languageModel)(std::nullopt, delay->buildInputsEmbeds(input), nullptr), 0), whole),
            kMossTolerance);
  // Prompt, then one row at a time through the same caches.
  const int t = input.shape(1);
  auto caches = delay->makeCache();
  std::vector<Array> parts;
  parts.push_back((*delay->languageModel)(std::nullopt, delay->buildInputsEmbeds(tensor::slice(input, {0, 0, 0}, {1, t - 2, 5})), &caches));
  for (int r = t - 2; r < t; ++r)
    parts.push_back((*delay->languageModel)(std::nullopt, delay->buildInputsEmbeds(tensor::slice(input, {0, r, 0}, {1, r + 1, 5})), &caches));
  EXPECT_LT(mossRelativeDiff(tensor::squeeze(tensor::concatenate(parts, 1), 0), whole), kMossTolerance);
  const Array prompt = mossBatch("delay_prompt_generation");
  const Array hidden = (*delay->languageModel)(std::nullopt, delay->buildInputsEmbeds(prompt), nullptr);
  const Array last = tensor::slice(hidden, {0, prompt.shape(1) - 1, 0}, {1, prompt.shape(1), 64});
  for (int j = 0; j <= 4; ++j) {
    const Array logits = tensor::reshape(delay->headLogits(last, j), {-1});
    const Array expected = mossExpected("delay_logits_" + std::to_string(j));
    if (j > 0) {
      EXPECT_EQ(tensor::slice(logits, {16}, {17}).item<float>(), -INFINITY);
      EXPECT_LT(mossRelativeDiff(tensor::slice(logits, {0}, {16}), tensor::slice(expected, {0}, {16})), kMossTolerance);
    } else {
      EXPECT_LT(mossRelativeDiff(logits, expected), kMossTolerance);
    }
  }

  auto local = mossVoice("local");
  const Array x = mossExpected("local_tf_input");
  EXPECT_LT(mossRelativeDiff((*local->localTransformer)(x), mossExpected("local_tf_output5")), kMossTolerance);
  EXPECT_LT(mossRelativeDiff((*local->localTransformer)(tensor::slice(x, {0, 0, 0}, {1, 1, 32})), mossExpected("local_tf_output1")),
            kMossTolerance);
  const auto logits = local->forwardLocal(mossBatch("local_prompt_generation"), std::nullopt, nullptr);
  ASSERT_EQ(logits.size(), 5u);
  for (int c = 0; c <= 4; ++c)
    EXPECT_LT(mossRelativeDiff(tensor::squeeze(logits[c], 0), mossExpected("local_forward_logits_" + std::to_string(c))), kMossTolerance);
  const auto some = local->forwardLocal(mossBatch("local_prompt_generation"), std::nullopt, nullptr, std::nullopt, std::vector<int>{2});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_LT(mossRelativeDiff(tensor::squeeze(some[0], 0), mossExpected("local_forward_logits_2")), kMossTolerance);
  // The local embedding stops after the given channel count.
  const Array ids = mossBatch("local_prompt_generation");
  EXPECT_EQ(tensor::testing::max_abs_diff(local->localModel->embed(ids, 0), local->localModel->embeddingList[0](tensor::squeeze(tensor::slice(ids, {0, 0, 0}, {1, ids.shape(1), 1}), 2))),
            0.0);
}

TEST(MossTTSModel, GreedyLoopsMatchTheReference) {
  auto delay = mossVoice("delay");
  const auto loop = [&](const std::string& prompt, int steps, float penalty) {
    return delay->generateDelayPatternIDs(mossBatch(prompt), steps, 0.0f, 1.0f, 50, 0.0f, 1.0f, 50, penalty);
  };
  // Audio start, gen slots, the delay slot with its countdown, audio end and then im end.
  mossExpectRows(loop("delay_prompt_generation", 16, 1.3f), "delay_rows_generation");
  mossExpectRows(loop("delay_prompt_continuation", 6, 1.0f), "delay_rows_continuation");
  mossExpectRows(loop("delay_prompt_clone", 3, 1.0f), "delay_rows_clone");
  const auto none = loop("delay_prompt_generation", 0, 1.0f);
  EXPECT_EQ(none[0].generationIDs.shape(0), 0);
  EXPECT_EQ(none[0].startLength, 0);
  auto local = mossVoice("local");
  for (const auto& [name, nvq] : std::vector<std::pair<std::string, std::optional<int>>>{
           {"all", std::nullopt}, {"0", 0}, {"2", 2}, {"9", 9}})
    mossExpectRows(local->generateLocalIDs(mossBatch("local_prompt_generation"), 4, 0.0f, 1.0f, 50, 1.0f, 0.0f, 1.0f, 50, 1.2f, nvq),
                   "local_rows_" + name);
  // Decoding: the de-delayed codes of each run of valid rows, the prompt part cut from the first.
  const auto rows = loop("delay_prompt_generation", 16, 1.3f);
  EXPECT_EQ(mossInts(mossTTSApplyDeDelayPattern(tensor::slice(rows[0].generationIDs, {0, 1}, {rows[0].generationIDs.shape(0), 5}))),
            mossExpectedInts("delay_codes_generation"));
  const auto [wave, decoded] = delay->decodeGenerations(rows);
  EXPECT_LT(mossRelativeDiff(wave, mossExpected("delay_wave_generation")), kMossTolerance);
  EXPECT_EQ(decoded, 3);  // three frames between the all-pad rows
  EXPECT_LT(mossRelativeDiff(delay->decodeGenerations(loop("delay_prompt_continuation", 6, 1.0f)).first,
                             mossExpected("delay_wave_continuation")),
            kMossTolerance);
  const auto localRows = local->generateLocalIDs(mossBatch("local_prompt_generation"), 4, 0.0f, 1.0f, 50, 1.0f, 0.0f, 1.0f, 50, 1.2f);
  EXPECT_LT(mossRelativeDiff(local->decodeGenerations(localRows).first, mossExpected("local_wave_all")), kMossTolerance);
  const auto silent = delay->decodeGenerations({{0, tensor::full({3, 5}, Array(16), Dtype::Int32)}});
  EXPECT_EQ(silent.first.shape(), (tensor::Shape{0, 1}));
  EXPECT_EQ(silent.second, 0);
}

// Same minus-infinity pattern and finite values within the tolerance.
void mossExpectFiltered(const Array& ours, const std::string& key) {
  const auto a = tensor::astype(tensor::flatten(ours), Dtype::Float32).to_vector<float>();
  const auto b = tensor::astype(mossExpected(key), Dtype::Float32).to_vector<float>();
  ASSERT_EQ(a.size(), b.size()) << key;
  double scale = 0, worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::isinf(a[i]), std::isinf(b[i])) << key << " " << i;
    if (std::isfinite(a[i]) && std::isfinite(b[i])) {
      scale = std::max(scale, std::fabs(static_cast<double>(b[i])));
      worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    }
  }
  EXPECT_LT(worst, kMossTolerance * std::max(scale, 1e-12)) << key;
}

TEST(MossTTSModel, SampledStepLogits) {
  std::map<int, Array> seen;
  const auto observe = [&](int channel, const Array& logits) { seen.emplace(channel, logits); };
  auto delay = mossVoice("delay");
  delay->sampledLogitsObserver = observe;
  delay->generateDelayPatternIDs(mossBatch("delay_prompt_generation"), 1, 1.5f, 0.9f, 50, 0.8f, 0.9f, 5, 1.3f);
  ASSERT_EQ(seen.count(0), 1u);
  mossExpectFiltered(seen.at(0), "delay_sampled_text");
  seen.clear();
  delay->generateDelayPatternIDs(mossBatch("delay_prompt_continuation"), 1, 1.5f, 0.9f, 50, 0.8f, 0.9f, 5, 1.3f);
  delay->sampledLogitsObserver = nullptr;
  ASSERT_EQ(seen.size(), 5u);
  for (int k = 1; k <= 4; ++k) mossExpectFiltered(seen.at(k), "delay_sampled_audio_" + std::to_string(k));
  seen.clear();
  auto local = mossVoice("local");
  local->sampledLogitsObserver = observe;
  local->generateLocalIDs(mossBatch("local_prompt_generation"), 1, 1.5f, 0.9f, 50, 1.0f, 0.8f, 0.9f, 5, 1.2f);
  local->sampledLogitsObserver = nullptr;
  ASSERT_EQ(seen.count(0), 1u);
  mossExpectFiltered(seen.at(0), "local_sampled_text");
}

TEST(MossTTSModel, RequestsThroughGenerate) {
  auto delay = mossVoice("delay");
  const Array audio = mossExpected("ref_audio");
  EXPECT_EQ(mossInts(delay->encodeReferenceAudio(audio)), mossExpectedInts("ref_codes"));
  const auto prompt = [&](std::optional<Array> ref, std::optional<std::string> text) {
    return mossInts(delay->buildPrompt("Hi", ref, text, std::nullopt));
  };
  EXPECT_EQ(prompt(std::nullopt, std::nullopt), mossExpectedInts("delay_prompt_generation"));
  EXPECT_EQ(prompt(std::nullopt, "Yo "), mossExpectedInts("delay_prompt_generation"));
  EXPECT_EQ(prompt(audio, std::nullopt), mossExpectedInts("delay_prompt_clone"));
  EXPECT_EQ(prompt(audio, "Yo "), mossExpectedInts("delay_prompt_continuation"));
  EXPECT_EQ(mossInts(mossVoice("local")->buildPrompt("Hi", std::nullopt, std::nullopt, std::nullopt)),
            mossExpectedInts("local_prompt_generation"));
  // The text settings of generation_config.json are greedy, so the whole request is exact.
  const Array wave = runBlocking(delay->generate("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, mossGreedy()));
  EXPECT_LT(mossRelativeDiff(wave, mossExpected("delay_wave_generation")), kMossTolerance);
  const auto events = drainEvents(delay->generateStream("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, mossGreedy()));
  EXPECT_EQ(events.error, "");
  ASSERT_EQ(events.audio.size(), 1u);
  EXPECT_EQ(events.kinds, std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio});
  EXPECT_EQ(tensor::testing::max_abs_diff(events.audio[0], wave), 0.0);
}

TEST(MossTTSModel, DefaultsAndLoopArguments) {
  auto delay = mossVoice("delay");
  auto nogen = mossVoice("delay_nogen");
  auto local = mossVoice("local");
  const auto d = delay->defaultGenerationParameters();
  EXPECT_EQ(std::make_tuple(d.maxTokens, d.temperature, d.topP, d.topK, d.repetitionPenalty),
            std::make_tuple(std::optional<int>(16), 0.0f, 0.9f, 5, std::optional<float>(1.3f)));
  const auto n = nogen->defaultGenerationParameters();
  EXPECT_EQ(std::make_tuple(n.maxTokens, n.temperature, n.topP, n.topK, n.repetitionPenalty),
            std::make_tuple(std::optional<int>(4096), 1.7f, 0.8f, 25, std::optional<float>(1.0f)));
  EXPECT_EQ(n.kvGroupSize, 64);
  EXPECT_EQ(n.repetitionContextSize, 20);
  EXPECT_FALSE(n.seed || n.maxKVSize || n.kvBits);
  const auto l = local->defaultGenerationParameters();
  EXPECT_EQ(std::make_tuple(l.maxTokens, l.temperature, l.topP, l.topK, l.repetitionPenalty),
            std::make_tuple(std::optional<int>(4096), 1.0f, 0.95f, 50, std::optional<float>(1.1f)));

  GenerateParameters p;
  p.temperature = 0.4f;
  p.topP = 0.7f;
  p.topK = 9;
  const auto a = delay->loopArguments(p);
  EXPECT_EQ(std::make_tuple(a.maxNewTokens, a.textTemperature, a.textTopP, a.textTopK, a.audioRepetitionPenalty),
            std::make_tuple(16, 0.0f, 0.9f, 50, 1.3f));
  EXPECT_EQ(std::make_tuple(a.audioTemperature, a.audioTopP, a.audioTopK), std::make_tuple(0.4f, 0.7f, 9));
  EXPECT_FALSE(a.textRepetitionPenalty);
  const auto b = nogen->loopArguments(p);
  EXPECT_EQ(std::make_tuple(b.maxNewTokens, b.textTemperature, b.textTopP, b.audioRepetitionPenalty),
            std::make_tuple(4096, 1.5f, 1.0f, 1.0f));
  p.maxTokens = 7;
  p.repetitionPenalty = 1.2f;
  EXPECT_EQ(std::make_pair(delay->loopArguments(p).maxNewTokens, delay->loopArguments(p).audioRepetitionPenalty),
            std::make_pair(7, 1.2f));
  const auto c = local->loopArguments(GenerateParameters{});
  EXPECT_EQ(std::make_tuple(c.maxNewTokens, c.textTemperature, c.textTopP, c.textTopK, c.textRepetitionPenalty, c.audioRepetitionPenalty),
            std::make_tuple(4096, 1.5f, 1.0f, 50, std::optional<float>(1.0f), 1.1f));
}

TEST(MossTTSModel, ErrorMessages) {
  auto delay = mossVoice("delay");
  auto local = mossVoice("local");
  auto bare = std::make_shared<MossTTSModel>(delay->config);
  const Array prompt = mossBatch("delay_prompt_generation");
  GenerateParameters nanTemperature, zeroPenalty, infTopP;
  nanTemperature.temperature = NAN;
  zeroPenalty.repetitionPenalty = 0.0f;
  infTopP.topP = INFINITY;
  MossQwen3Config ungrouped = local->config.localTransformerConfig();
  ungrouped.numKeyValueHeads = 3;
  using Kind = AudioGenerationError::Kind;
  struct Case {
    std::function<void()> call;
    Kind kind;
    const char* message;
  } cases[] = {
      {[&] { bare->decodeAudioTokenIDs(tensor::zeros({1, 4}, Dtype::Int32)); }, Kind::modelNotInitialized, "MOSS audio tokenizer is not initialized"},
      {[&] { bare->encodeReferenceAudio(tensor::zeros({8})); }, Kind::modelNotInitialized, "MOSS audio tokenizer is not initialized"},
      {[&] { bare->decodeGenerations({{0, tensor::zeros({4, 5}, Dtype::Int32)}}); }, Kind::modelNotInitialized, "MOSS audio tokenizer is not initialized"},
      {[&] { runBlocking(bare->generate("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, mossGreedy())); },
       Kind::modelNotInitialized, "MOSS tokenizer is not initialized"},
      {[&] { mossVoice("delay_nogen")->buildPrompt("a", tensor::zeros({8}), std::nullopt, std::nullopt); },
       Kind::modelNotInitialized, "MOSS audio tokenizer is not initialized"},
      {[&] { local->forwardLocal(std::nullopt, std::nullopt, nullptr); }, Kind::invalidInput, "inputIDs or inputEmbeddings are required"},
      {[&] { local->forwardLocal(std::nullopt, tensor::zeros({1, 2, 64}), nullptr); }, Kind::invalidInput,
       "labels are required when inputEmbeddings are provided"},
      {[&] { local->forwardLocal(std::nullopt, tensor::zeros({1, 2, 64}), nullptr, tensor::zeros({1, 2, 3}, Dtype::Int32)); },
       Kind::invalidInput, "Expected labels shape [batch, seq, 5], got [1, 2, 3]"},
      {[&] { delay->forwardLocal(prompt, std::nullopt, nullptr); }, Kind::modelNotInitialized,
       "MOSS local-transformer modules are not initialized"},
      {[&] { delay->generateLocalIDs(prompt, 1, 0, 1, 50, 1, 0, 1, 50, 1); }, Kind::modelNotInitialized,
       "MOSS local-transformer modules are not initialized"},
      {[&] { delay->buildInputsEmbeds(tensor::zeros({1, 2, 4}, Dtype::Int32)); }, Kind::invalidInput,
       "Expected input_ids shape [batch, seq, 5], got [1, 2, 4]"},
      {[&] { local->buildInputsEmbeds(tensor::zeros({2, 5}, Dtype::Int32)); }, Kind::invalidInput,
       "Expected input_ids shape [batch, seq, 5], got [2, 5]"},
      {[&] { delay->generateDelayPatternIDs(tensor::zeros({2, 5}, Dtype::Int32), 1, 0, 1, 50, 0, 1, 50, 1); },
       Kind::invalidInput, "Expected input_ids rank 3, got [2, 5]"},
      {[&] { delay->generateDelayPatternIDs(tensor::zeros({2, 1, 5}, Dtype::Int32), 1, 0, 1, 50, 0, 1, 50, 1); },
       Kind::generationFailed, "MOSS-TTS batch generation is not implemented."},
      {[&] { delay->generateDelayPatternIDs(tensor::zeros({1, 1, 3}, Dtype::Int32), 1, 0, 1, 50, 0, 1, 50, 1); },
       Kind::invalidInput, "Expected 4 VQ channels, got 2"},
      {[&] { local->generateLocalIDs(tensor::zeros({5}, Dtype::Int32), 1, 0, 1, 50, 1, 0, 1, 50, 1); },
       Kind::invalidInput, "Expected input_ids rank 3, got [5]"},
      {[&] { local->generateLocalIDs(tensor::zeros({3, 1, 5}, Dtype::Int32), 1, 0, 1, 50, 1, 0, 1, 50, 1); },
       Kind::generationFailed, "MOSS-TTS batch generation is not implemented."},
      {[&] { local->generateLocalIDs(tensor::zeros({1, 1, 3}, Dtype::Int32), 1, 0, 1, 50, 1, 0, 1, 50, 1); },
       Kind::invalidInput, "Expected 5 channels, got 3"},
      {[&] { MossTTSLocalAttention{ungrouped}; }, Kind::invalidInput,
       "MOSS local attention has 4 heads, not a multiple of its 3 key/value heads"},
      {[&] { delay->loopArguments(nanTemperature); }, Kind::invalidInput, "temperature must be finite, got nan"},
      {[&] { delay->loopArguments(infTopP); }, Kind::invalidInput, "topP must be finite, got inf"},
      {[&] { delay->loopArguments(zeroPenalty); }, Kind::invalidInput, "repetitionPenalty must be finite and above 0, got 0.000000"},
      {[&] { delay->setAudioTokenizer(delay->audioTokenizer(), 3, 16); }, Kind::invalidInput,
       "The MOSS audio tokenizer has 3 quantizers of 16 codes; the voice needs at least n_vq 4 quantizers of audio_vocab_size 16"},
      {[&] { delay->setAudioTokenizer(delay->audioTokenizer(), 8, 32); }, Kind::invalidInput,
       "The MOSS audio tokenizer has 8 quantizers of 32 codes; the voice needs at least n_vq 4 quantizers of audio_vocab_size 16"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.message;
      EXPECT_EQ(std::string(e.what()).substr(std::string(e.what()).find(": ") + 2), c.message);
    }
  }
  EXPECT_TRUE(delay->audioTokenizer());
}

TEST(MossTTSModel, CancellationAndStreams) {
  auto delay = mossVoice("delay");
  {
    // A cancelled consumer stops the loop before its next row.
    auto context = std::make_shared<kestro::TaskContext>();
    kestro::CurrentTaskScope scope(context);
    context->cancel();
    EXPECT_THROW(delay->generateDelayPatternIDs(mossBatch("delay_prompt_generation"), 16, 0, 1, 50, 0, 1, 50, 1),
                 kestro::CancellationError);
    EXPECT_THROW(mossVoice("local")->generateLocalIDs(mossBatch("local_prompt_generation"), 4, 0, 1, 50, 1, 0, 1, 50, 1),
                 kestro::CancellationError);
  }
  {
    // Cancelled during the first row: that row completes, the second never starts.
    auto context = std::make_shared<kestro::TaskContext>();
    kestro::CurrentTaskScope scope(context);
    int calls = 0;
    delay->sampledLogitsObserver = [&](int, const Array&) {
      ++calls;
      context->cancel();
    };
    EXPECT_THROW(delay->generateDelayPatternIDs(mossBatch("delay_prompt_continuation"), 16, 1.5f, 1.0f, 50, 0.8f, 1.0f, 50, 1.0f),
                 kestro::CancellationError);
    delay->sampledLogitsObserver = nullptr;
    EXPECT_EQ(calls, 5);  // the text id and four codes of row 0
  }
  static kestro::VirtualScheduler executor;
  auto temporary = std::make_shared<MossTTSModel>(delay->config);
  temporary->streamExecutor = &executor;
  AudioGenerationStream orphan = temporary->generateStream("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, mossGreedy());
  temporary.reset();
  executor.runUntilIdle();
  const auto released = drainEvents(std::move(orphan));
  EXPECT_TRUE(released.kinds.empty());
  EXPECT_EQ(released.error, "Model not initialized: MOSS-TTS model was released");
  delay->streamExecutor = &executor;
  AudioGenerationStream cancelled = delay->generateStream("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, mossGreedy());
  cancelled.cancel();
  executor.runUntilIdle();
  delay->streamExecutor = nullptr;
  EXPECT_TRUE(drainEvents(std::move(cancelled)).audio.empty());
}

TEST(MossTTSModel, AudioTokenizerResolutionAndRegistry) {
  MossHub hub;
  FakeHub& configured = hub.serve("kestro/moss-audio-tokenizer-tiny", mossFixtures() / "moss_mono");
  FakeHub& fallback = hub.serve(mossTTSDefaultAudioTokenizerRepo, mossFixtures() / "moss_mono");
  // The configured repository, trimmed of its surrounding white space; loaded once.
  auto viaConfig = runBlocking(MossTTSModel::fromModelDirectory(mossFixtures() / "delay_hub", std::nullopt, hub.cache));
  EXPECT_FALSE(viaConfig->audioTokenizer());
  runBlocking(viaConfig->loadAudioTokenizerIfNeeded());
  ASSERT_TRUE(viaConfig->audioTokenizer());
  const int downloads = configured.count("moss-audio-tokenizer-tiny/resolve");
  EXPECT_GT(downloads, 0);
  runBlocking(viaConfig->loadAudioTokenizerIfNeeded());
  EXPECT_EQ(configured.count("moss-audio-tokenizer-tiny/resolve"), downloads);
  EXPECT_EQ(fallback.count("MOSS-Audio-Tokenizer/resolve"), 0);
  // Without a folder or a configured repository: the default one.
  auto viaDefault = runBlocking(MossTTSModel::fromModelDirectory(mossFixtures() / "delay_nogen", std::nullopt, hub.cache));
  runBlocking(viaDefault->loadAudioTokenizerIfNeeded());
  EXPECT_TRUE(viaDefault->audioTokenizer());
  EXPECT_GT(fallback.count("MOSS-Audio-Tokenizer/resolve"), 0);

  // Registry row 23, from a folder and from a Hub repository.
  auto byFolder = runBlocking(TTS::loadModel(std::string("moss_tts"), ModelSource::localDirectory(mossFixtures() / "delay", "", hub.cache),
                                             nullptr, std::nullopt));
  auto folderModel = std::dynamic_pointer_cast<MossTTSModel>(byFolder);
  ASSERT_TRUE(folderModel);
  EXPECT_TRUE(folderModel->audioTokenizer());
  hub.serve("acme/moss-tts", mossFixtures() / "delay");
  auto byRepo = runBlocking(TTS::loadModel(std::string("moss_tts_delay"), ModelSource::repository("acme/moss-tts", hub.cache),
                                           nullptr, std::nullopt));
  auto repoModel = std::dynamic_pointer_cast<MossTTSModel>(byRepo);
  ASSERT_TRUE(repoModel);
  EXPECT_TRUE(repoModel->audioTokenizer());
  EXPECT_EQ(repoModel->defaultGenerationParameters().maxTokens, 16);
  const Array repoWave = runBlocking(repoModel->generate("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, mossGreedy()));
  EXPECT_LT(mossRelativeDiff(repoWave, mossExpected("delay_wave_generation")), kMossTolerance);
}

}  // namespace
}  // namespace corvane
