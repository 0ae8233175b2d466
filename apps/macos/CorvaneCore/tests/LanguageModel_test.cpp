#include "CorvaneCore/LanguageModel/LanguageModel.h"

#include <gtest/gtest.h>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneCore/tests/LMTestSupport.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;
using Chunking = PrefillParameters::Chunking;

// Records the chunks it is given; writes one position per token into its caches.
struct RecordingModel : LLMModel {
  std::vector<int> chunks;
  bool fail = false;
  LMOutput operator()(const LMInput::Text& text, KVCacheList* cache,
                      const std::optional<LMOutput::State>&) override {
    EXPECT_EQ(text.tokens.ndim(), 2);
    chunks.push_back(text.tokens.shape(1));
    if (fail) throw std::runtime_error("model failed");
    if (cache)
      for (auto& c : *cache) c->update(tensor::zeros({1, 1, text.tokens.shape(1), 1}),
                                       tensor::zeros({1, 1, text.tokens.shape(1), 1}));
    return {tensor::zeros({1}), std::nullopt};
  }
  using LanguageModel::operator();
  std::vector<tensor::nn::Module*> loraLayers() override { return {}; }
};

// Counts the preparation hooks around the prefill.
struct HookCache : KVCacheSimple {
  int prepared = 0, finalized = 0;
  std::optional<std::vector<int>> lengths;
  void prepare(const std::optional<std::vector<int>>& l) override { ++prepared; lengths = l; }
  void finalize() override { ++finalized; }
};

Array prompt(int n) { return tensor::arange(0, n, 1); }

TEST(ChunkedPrefill, ChunkSizesProgressAndRemainders) {
  struct Case { int total; std::optional<int> step; Chunking chunking; std::vector<int> chunks; int left; };
  for (const Case& k : std::vector<Case>{{512, std::nullopt, Chunking::balanced, {}, 512},
                                         {1000, 512, Chunking::balanced, {500, 499}, 1},
                                         {1000, 512, Chunking::remainder, {512}, 488},
                                         {1025, 512, Chunking::remainder, {512, 512}, 1},
                                         {1000, 512, Chunking::unchunked, {}, 1000},
                                         {4, 0, Chunking::balanced, {1, 1, 1}, 1},
                                         {7, -3, Chunking::remainder, {1, 1, 1, 1, 1, 1}, 1}}) {
    RecordingModel model;
    KVCacheList cache{std::make_shared<KVCacheSimple>()};
    std::vector<std::pair<int, int>> progress;
    PrefillParameters parameters{k.step, k.chunking, [&](int done, int all) { progress.emplace_back(done, all); }};
    PrepareResult result = model.prepare(LMInput(prompt(k.total)), cache, std::nullopt, parameters);
    ASSERT_TRUE(result.tokensValue());
    EXPECT_EQ(model.chunks, k.chunks) << k.total;
    EXPECT_EQ(result.tokensValue()->tokens.size(), k.left) << k.total;
    EXPECT_EQ(cache[0]->offset(), k.total - k.left);
    EXPECT_EQ(progress.size(), k.chunks.size());
    int done = 0;
    for (std::size_t i = 0; i < progress.size(); ++i) {
      done += k.chunks[i];
      EXPECT_EQ(progress[i], std::make_pair(done, k.total));
    }
    if (k.left) EXPECT_EQ(result.tokensValue()->tokens.to_vector<int>().back(), k.total - 1);
  }
}

TEST(ChunkedPrefill, PreparesAndFinalizesCachesAroundTheChunks) {
  RecordingModel model;
  auto hooks = std::make_shared<HookCache>();
  KVCacheList cache{hooks};
  LMInput masked(tensor::ones({6}, tensor::int32), tensor::ones({6}, tensor::int32));
  model.prepare(masked, cache, std::nullopt, {2, Chunking::unchunked, {}});
  EXPECT_TRUE(model.chunks.empty());
  EXPECT_EQ(hooks->prepared, 1);
  EXPECT_EQ(hooks->finalized, 1);
  EXPECT_EQ(hooks->lengths, std::vector<int>{6});

  model.fail = true;
  EXPECT_THROW(model.prepare(masked, cache, std::nullopt, {2, Chunking::balanced, {}}), std::runtime_error);
  EXPECT_EQ(hooks->finalized, 2);

  // A cancelled task stops before the next chunk, after finalizing.
  model.fail = false;
  model.chunks.clear();
  auto task = std::make_shared<kestro::TaskContext>();
  kestro::CurrentTaskScope scope(task);
  PrefillParameters cancelling{2, Chunking::balanced, [&](int, int) { task->cancel(); }};
  EXPECT_THROW(model.prepare(masked, cache, std::nullopt, cancelling), kestro::CancellationError);
  EXPECT_EQ(model.chunks, std::vector<int>{2});
  EXPECT_EQ(hooks->finalized, 3);

  // Without a cache list the model gets none and nothing is prepared.
  struct NoCacheModel : RecordingModel {
    LMOutput operator()(const LMInput::Text& text, KVCacheList* c,
                        const std::optional<LMOutput::State>& s) override {
      EXPECT_EQ(c, nullptr);
      return RecordingModel::operator()(text, nullptr, s);
    }
  } bare;
  KVCacheList none;
  auto task2 = std::make_shared<kestro::TaskContext>();
  kestro::CurrentTaskScope scope2(task2);
  bare.prepare(LMInput(prompt(10)), none, std::nullopt, {4, Chunking::balanced, {}});
  EXPECT_EQ(bare.chunks, (std::vector<int>{3, 3, 3}));
}

TEST(ChunkedPrefill, LeavesTheSameCachesAsOneShot) {
  Qwen2Configuration c;
  c.hiddenSize = 16;
  c.hiddenLayers = 2;
  c.intermediateSize = 16;
  c.attentionHeads = 2;
  c.rmsNormEps = 1e-5f;
  c.vocabularySize = 20;
  c.kvHeads = 1;
  Qwen2Model model(c);
  testing::randomizeParameters(model, 3);
  Array tokens = tensor::remainder(tensor::arange(0, 11 * 3, 3), Array(20));
  Array oneShot = model(tensor::expand_dims(tokens, 0), nullptr);
  for (Chunking chunking : {Chunking::balanced, Chunking::remainder}) {
    KVCacheList cache = model.newCache(std::nullopt);
    PrepareResult result = model.prepare(LMInput(tokens), cache, std::nullopt, {4, chunking, {}});
    const LMInput::Text* tail = result.tokensValue();
    ASSERT_TRUE(tail);
    const int done = 11 - static_cast<int>(tail->tokens.size());
    Array rest = model(tensor::expand_dims(tail->tokens, 0), &cache);
    EXPECT_TRUE(tensor::allclose(rest, tensor::slice(oneShot, {0, done, 0}, {1, 11, 20}), 1e-4, 1e-4));
  }
}

TEST(LanguageModelRecords, TextLengthsStateKeysAndGrids) {
  LMInput::Text masked{tensor::zeros({2, 3}, tensor::int32), Array({1, 1, 0, 1, 0, 0}, {2, 3})};
  EXPECT_EQ(masked.sequenceLengths(), (std::vector<int>{2, 1}));
  EXPECT_EQ((LMInput::Text{tensor::zeros({3, 7}, tensor::int32), std::nullopt}.sequenceLengths()),
            (std::vector<int>(3, 7)));
  EXPECT_FALSE((LMInput::Text{tensor::zeros({7}, tensor::int32), std::nullopt}.sequenceLengths()));
  EXPECT_EQ((LMInput::Text{Array(4), std::nullopt}.cacheSequenceLength()), 0);
  auto sliced = masked[{tensor::Slice(), tensor::Slice(1)}];
  EXPECT_EQ(sliced.mask->shape(), (tensor::Shape{2, 2}));
  EXPECT_EQ(masked.indexedText({tensor::Slice(), tensor::Slice(1)}).mask->shape(), (tensor::Shape{2, 3}));

  LMOutput::State state;
  LMOutput::Key<int> count("count");
  LMOutput::Key<std::string> sameIdOtherType("count");
  state.set(count, std::optional<int>(3));
  EXPECT_EQ(state.get(count), 3);
  EXPECT_FALSE(state.get(sameIdOtherType));
  state.set(count, std::optional<int>());
  EXPECT_TRUE(state.contents.empty());

  EXPECT_EQ(THW(2, 3, 4).product(), 24);
  EXPECT_THROW(THW(1 << 16, 1 << 16, 2).product(), std::overflow_error);

  RecordingModel model;
  EXPECT_THROW(model(tensor::zeros({1, 2}, tensor::int32), nullptr), std::logic_error);
  EXPECT_THROW(model.newCache(std::nullopt), std::logic_error);
}

TEST(LanguageModelCaches, ParametersAreResolvedAndValidated) {
  // A model that ignores the requested capacity: its caches fail the check.
  struct Unbounded : RecordingModel {
    KVCacheList newCache(const std::optional<KVCacheConfiguration>&) override {
      return {std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
    }
    using LanguageModel::newCache;
  } unbounded;
  GenerateParameters parameters;
  KVCacheConfiguration bounded;
  bounded.capacity = KVCacheConfiguration::Capacity(64, 0);
  parameters.kvCache = bounded;
  try {
    unbounded.newCache(parameters);
    ADD_FAILURE();
  } catch (const KVCacheConfigurationError& e) {
    EXPECT_EQ(e, KVCacheConfigurationError::incompatibleCapacity(64, 2));
  }
  EXPECT_EQ(unbounded.newCache(GenerateParameters{}).size(), 2u);
}

}  // namespace
}  // namespace corvane
