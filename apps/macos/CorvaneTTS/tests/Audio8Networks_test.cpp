#include <gtest/gtest.h>

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/CacheList.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Audio8/Audio8FalconSlowStack.h"
#include "CorvaneTTS/Audio8/Audio8Model.h"
#include "Tensor/NN/Quantized.h"
#include "CorvaneTTS/tests/Audio8TestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::audio8Expected;
using testing::audio8LoadedBackbone;
using testing::expectClose;
using testing::values;

constexpr int audio8PromptColumns = 12;

Array audio8Columns(const Array& grid, int from, int to) {
  return tensor::slice(grid, {0, 0, from}, {grid.shape(0), grid.shape(1), to});
}

Array audio8Rows(const Array& a, int from, int to) {
  return tensor::slice(a, {0, from, 0}, {a.shape(0), to, a.shape(2)});
}

// The fast stage as generation drives it: the projected hidden state at position 0, then the
// embedding of each given code at the next position.
Array audio8FastLogits(Audio8Backbone& backbone, const Array& hidden, const Array& codes) {
  const KVCacheList caches = backbone.makeFastCaches();
  std::vector<Array> rows;
  rows.push_back(backbone.fastForward(backbone.projectToFast(hidden), 0, caches));
  const std::vector<float> code = values(codes);
  for (int k = 1; k < backbone.config.numCodebooks; ++k) {
    const Array id = Array(static_cast<int>(code[k - 1]));
    const Array x = tensor::reshape((*backbone.fastEmbeddings)(id), {1, 1, -1});
    rows.push_back(backbone.fastForward(x, k, caches));
  }
  return tensor::concatenate(rows, 0);
}

TEST(Audio8Backbone, MatchesTheReferenceInOneCall) {
  for (const std::string variant : {"arktts", "falcon"}) {
    SCOPED_TRACE(variant);
    auto backbone = audio8LoadedBackbone(variant);
    const Array grid = audio8Expected(variant, "grid");
    expectClose(backbone->embedGrid(grid), audio8Expected(variant, "embedding"), "embedding");
    const auto [logits, hidden] = backbone->slowForward(grid, 0, nullptr);
    expectClose(logits, audio8Expected(variant, "logits"), "logits");
    expectClose(hidden, audio8Expected(variant, "hidden"), "hidden");
    const int width = variant == "falcon" ? 4097 : 4400;
    EXPECT_EQ(logits.shape(2), width);
    const Array last = audio8Rows(hidden, audio8PromptColumns - 1, audio8PromptColumns);
    expectClose(audio8FastLogits(*backbone, last, audio8Expected(variant, "fast_codes")),
                tensor::reshape(audio8Expected(variant, "fast_logits"), {10, 4096}), "fast logits");
  }
}

TEST(Audio8Backbone, QuantizedAndBfloat16CheckpointsMatchTheReference) {
  // Through the voice's loader: the 4-bit copy against its dequantized weights, the bfloat16
  // copy against its rounded weights, computed in bfloat16.
  struct Case {
    const char* variant;
    double tolerance;
  };
  for (const Case c : {Case{"arktts_q4", 1e-4}, Case{"arktts_bf16", 2e-2}}) {
    SCOPED_TRACE(c.variant);
    const auto voice = Audio8Model::load(testing::audio8Reference() / c.variant,
                                         testing::audio8ReducedCodecSizes());
    Audio8Backbone& backbone = *voice->model;
    const bool quantized = std::string(c.variant) == "arktts_q4";
    std::map<std::string, std::shared_ptr<tensor::nn::Module>> modules;
    for (const auto& [path, module] : backbone.leaf_modules()) modules.emplace(path, module);
    const auto isQuantized = [&](const std::string& path) {
      return std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(modules.at(path)) != nullptr;
    };
    // The fast feed-forward's down projection is 80 wide, which groups of 32 do not divide.
    EXPECT_EQ(isQuantized("layers.0.attention.wqkv"), quantized);
    EXPECT_EQ(isQuantized("fast_output"), quantized);
    EXPECT_FALSE(isQuantized("fast_layers.0.feed_forward.w2"));
    for (const auto& [key, value] : backbone.parameters()) {
      if (!quantized && key == "layers.0.attention.wqkv.weight") {
        EXPECT_EQ(value.dtype(), tensor::bfloat16);
      }
    }

    const Array grid = audio8Expected(c.variant, "grid");
    expectClose(backbone.embedGrid(grid), audio8Expected(c.variant, "embedding"), "embedding",
                c.tolerance);
    const auto [logits, hidden] = backbone.slowForward(grid, 0, nullptr);
    expectClose(logits, audio8Expected(c.variant, "logits"), "logits", c.tolerance);
    expectClose(hidden, audio8Expected(c.variant, "hidden"), "hidden", c.tolerance);
    const Array last = audio8Rows(hidden, audio8PromptColumns - 1, audio8PromptColumns);
    expectClose(audio8FastLogits(backbone, last, audio8Expected(c.variant, "fast_codes")),
                tensor::reshape(audio8Expected(c.variant, "fast_logits"), {10, 4096}), "fast logits",
                c.tolerance);
  }
}

TEST(Audio8Backbone, CachedStepsMatchOneCall) {
  for (const std::string variant : {"arktts", "falcon"}) {
    SCOPED_TRACE(variant);
    auto backbone = audio8LoadedBackbone(variant);
    const Array grid = audio8Expected(variant, "grid");
    const Array logits = audio8Expected(variant, "logits");
    const Array hidden = audio8Expected(variant, "hidden");
    const int T = grid.shape(2);
    // A multi-column prefill, a second multi-column call after it, then single columns.
    const KVCacheList caches = backbone->makeSlowCaches();
    const int cuts[] = {0, 5, 9, 10, 11, T};
    for (int i = 0; i + 1 < static_cast<int>(std::size(cuts)); ++i) {
      const auto [l, h] = backbone->slowForward(audio8Columns(grid, cuts[i], cuts[i + 1]),
                                                cuts[i], &caches);
      expectClose(l, audio8Rows(logits, cuts[i], cuts[i + 1]), "logits " + std::to_string(i));
      expectClose(h, audio8Rows(hidden, cuts[i], cuts[i + 1]), "hidden " + std::to_string(i));
    }
    if (variant == "falcon") {
      auto& list = dynamic_cast<CacheList&>(*caches[0]);
      auto& mixer = dynamic_cast<ArraysCache&>(*list[0]);
      EXPECT_EQ(list[1]->offset(), T);
      ASSERT_TRUE(mixer[0] && mixer[1]);
      EXPECT_EQ(mixer[0]->shape(), (tensor::Shape{1, 3, 96}));
    } else {
      EXPECT_EQ(caches[0]->offset(), T);
    }
  }
}

TEST(Audio8Backbone, FalconMixerStatesAfterThePrompt) {
  auto backbone = audio8LoadedBackbone("falcon");
  const Array grid = audio8Expected("falcon", "grid");
  const KVCacheList caches = backbone->makeSlowCaches();
  backbone->slowForward(audio8Columns(grid, 0, audio8PromptColumns), 0, &caches);
  auto& mixer = dynamic_cast<ArraysCache&>(*dynamic_cast<CacheList&>(*caches[0])[0]);
  expectClose(*mixer[0], audio8Expected("falcon", "conv_state0"), "convolution state");
  expectClose(*mixer[1], audio8Expected("falcon", "ssm_state0"), "state-space state");
}

TEST(Audio8Backbone, ModuleTreeFollowsTheConfiguration) {
  auto arktts = audio8LoadedBackbone("arktts");
  EXPECT_TRUE(arktts->fastProjectIn);  // fast width 32 against 64
  EXPECT_FALSE(arktts->falcon);
  EXPECT_TRUE(arktts->layers[0].attention->qNorm);
  auto falcon = audio8LoadedBackbone("falcon");
  EXPECT_FALSE(falcon->fastProjectIn);  // equal widths: the hidden state enters unchanged
  EXPECT_FALSE(falcon->embeddings);
  EXPECT_TRUE(falcon->layers.empty());
  const Array h = tensor::ones({1, 1, 64});
  EXPECT_EQ(values(falcon->projectToFast(h)), values(h));
  EXPECT_EQ(falcon->makeSlowCaches().size(), 2u);
  const KVCacheList falconCaches = falcon->makeSlowCaches();
  const auto& slot = dynamic_cast<CacheList&>(*falconCaches[0]);
  EXPECT_TRUE(dynamic_cast<ArraysCache*>(slot[0].get()));
  EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(slot[1].get()));
}

TEST(Audio8Backbone, RotaryTablesAreRoundedToBfloat16) {
  const Audio8RoPE rope(8, 4, 10000.0f);
  EXPECT_EQ(rope.cosine.dtype(), tensor::bfloat16);
  EXPECT_EQ(rope.cosine.shape(), (tensor::Shape{8, 2}));
  // Position 3, pair 0 turns by 3 radians: cos 3 = −0.98999 is −0.98828125 in bfloat16.
  EXPECT_FLOAT_EQ(values(rope.cosine)[6], -0.98828125f);
  // Pairs are interleaved: (x0, x1) at position 1 turns by 1 radian (bfloat16 cos/sin).
  const Array x = tensor::reshape(Array({1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}),
                                  {1, 2, 1, 4});
  const auto out = values(rope.apply(x, 0));
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 0.0f);
  EXPECT_FLOAT_EQ(out[4], 0.5390625f);   // cos 1 in bfloat16
  EXPECT_FLOAT_EQ(out[5], 0.83984375f);  // sin 1 in bfloat16
}

TEST(Audio8Weights, SanitizeWeightKey) {
  const Array flat = tensor::zeros({4, 3});
  const Array kernel = tensor::zeros({6, 1, 4});
  const Array pointwise = tensor::zeros({6, 1, 1});
  struct Case {
    std::string key;
    Array array;
    std::string want;
    tensor::Shape shape;
  } cases[] = {
      {"codec.quantizer.downsample.0.0.conv.weight", flat,
       "codec.quantizer.downsample.0.layers.0.conv.weight", {4, 3}},
      {"codec.quantizer.upsample.1.1.dwconv.conv.bias", flat,
       "codec.quantizer.upsample.1.layers.1.dwconv.conv.bias", {4, 3}},
      {"codec.quantizer.upsample.1.bias", flat, "codec.quantizer.upsample.1.layers.bias", {4, 3}},
      {"codec.quantizer.upsample.1", flat, "codec.quantizer.upsample.1", {4, 3}},
      {"codec.encoder.downsample.0.0.conv.weight", flat,
       "codec.encoder.downsample.0.0.conv.weight", {4, 3}},
      {"codec.quantizer.semantic_quantizer.quantizers.0.codebook.weight", flat,
       "codec.quantizer.semantic_quantizer.quantizers.0.codebook.weight", {4, 3}},
      {"codec..quantizer.downsample.0.0.w", flat, "codec.quantizer.downsample.0.layers.0.w", {4, 3}},
      {"model.slow.layers.0.mamba.conv1d.weight", kernel, "model.slow.layers.0.mamba.conv1d.weight",
       {6, 4, 1}},
      {"model.slow.layers.0.mamba.conv1d.weight", tensor::zeros({6, 4, 1}),
       "model.slow.layers.0.mamba.conv1d.weight", {6, 4, 1}},
      {"model.slow.layers.0.mamba.conv1d.weight", pointwise,
       "model.slow.layers.0.mamba.conv1d.weight", {6, 1, 1}},
      {"codec.encoder.conv1d.weight", kernel, "codec.encoder.conv1d.weight", {6, 1, 4}},
  };
  for (const auto& c : cases) {
    const auto [key, array] = audio8::sanitizeWeightKey(c.key, c.array);
    EXPECT_EQ(key, c.want) << c.key;
    EXPECT_EQ(array.shape(), c.shape) << c.key;
  }
}

TEST(Audio8Weights, KeysLandingOnOneNameAreRefused) {
  const std::map<std::string, Array> weights{{"model.norm.weight", tensor::ones({2})},
                                             {"model..norm.weight", tensor::zeros({2})}};
  try {
    audio8::sanitize(weights);
    FAIL() << "no error";
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.message(), "Duplicate Audio8 weight: model.norm.weight");
  }
}

}  // namespace
}  // namespace corvane
