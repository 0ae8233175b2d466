// The Qwen3 decoder and the windowed audio encoder against the plain-torch reference of
// tests/data/make_qwen3asr_fixtures.py, loaded through the strict update.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRAudioEncoder.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTextModel.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRWeights.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

const fs::path kData = fs::path(KESTRO_TEST_DATA_DIR) / "qwen3asr";

const Array& expected(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

Weights under(const std::string& prefix) {
  const Weights all = sanitizeQwen3ASRWeights(
      tensor::load_safetensors((kData / "networks.safetensors").string()).arrays, true);
  Weights out;
  for (const auto& [k, v] : all)
    if (k.rfind(prefix, 0) == 0) out.emplace(k.substr(prefix.size()), v);
  return out;
}

Qwen3AudioEncoderConfig encoderConfig() {
  Qwen3AudioEncoderConfig c;
  c.numMelBins = 16;
  c.dModel = 64;
  c.encoderLayers = 2;
  c.encoderAttentionHeads = 4;
  c.encoderFfnDim = 128;
  c.downsampleHiddenSize = 8;
  c.nWindow = 4;
  c.nWindowInfer = 16;
  c.maxSourcePositions = 32;
  c.outputDim = 32;
  return c;
}

Qwen3TextConfig textConfig() {
  Qwen3TextConfig c;
  c.vocabSize = 300;
  c.hiddenSize = 32;
  c.intermediateSize = 64;
  c.numHiddenLayers = 2;
  c.numAttentionHeads = 4;
  c.numKeyValueHeads = 2;
  c.headDim = 8;
  return c;
}

double networkRelativeDiff(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return 1e9;
  const Array fa = tensor::astype(a, Dtype::Float32), fb = tensor::astype(b, Dtype::Float32);
  const double scale = tensor::max(tensor::abs(fb)).item<float>();
  return tensor::max(tensor::abs(fa - fb)).item<float>() / (scale > 0 ? scale : 1.0);
}

std::shared_ptr<Qwen3ASRAudioEncoder> loadedEncoder() {
  auto e = tensor::nn::make<Qwen3ASRAudioEncoder>(encoderConfig());
  applyWeightsStrictly(*e, under("audio_tower."));
  return e;
}

std::shared_ptr<Qwen3ASRTextModel> loadedDecoder() {
  auto m = tensor::nn::make<Qwen3ASRTextModel>(textConfig());
  applyWeightsStrictly(*m, under("model."));
  return m;
}

TEST(Qwen3ASRWeights, SanitizeDropsThePrefixAndTransposesOnlyOriginalConvolutions) {
  const Array conv = tensor::zeros({8, 1, 3, 3});
  const Array head = tensor::zeros({4, 2});
  struct Case {
    Weights in;
    bool skipLmHead;
    std::map<std::string, tensor::Shape> out;
  };
  const Case cases[] = {
      {{{"thinker.audio_tower.conv2d1.weight", conv}, {"thinker.lm_head.weight", head}},
       true,
       {{"audio_tower.conv2d1.weight", {8, 3, 3, 1}}}},
      {{{"thinker.audio_tower.conv2d1.weight", conv}, {"lm_head.weight", head}},
       false,
       {{"audio_tower.conv2d1.weight", {8, 3, 3, 1}}, {"lm_head.weight", {4, 2}}}},
      // Converted checkpoints are left in their layout.
      {{{"audio_tower.conv2d1.weight", conv}, {"lm_head.weight", head}},
       true,
       {{"audio_tower.conv2d1.weight", {8, 1, 3, 3}}}},
      {{{"thinker.audio_tower.conv2d1.bias", tensor::zeros({8})},
        {"thinker.audio_tower.conv_out.weight", tensor::zeros({2, 2, 2, 2})}},
       true,
       {{"audio_tower.conv2d1.bias", {8}}, {"audio_tower.conv_out.weight", {2, 2, 2, 2}}}},
  };
  for (const Case& k : cases) {
    std::map<std::string, tensor::Shape> got;
    for (const auto& [key, v] : sanitizeQwen3ASRWeights(k.in, k.skipLmHead)) got[key] = v.shape();
    EXPECT_EQ(got, k.out);
  }
}

TEST(Qwen3ASRTextModel, OnePassMatchesTheReference) {
  auto m = loadedDecoder();
  const Array ids = expected("decoder.ids");
  EXPECT_LT(networkRelativeDiff((*m)(ids), expected("decoder.hidden")), 1e-4);
  // Embeddings win over ids.
  const Array other = tensor::zeros_like(ids);
  EXPECT_LT(networkRelativeDiff((*m)(other, (*m->embedTokens)(ids)), expected("decoder.hidden")), 1e-4);
  EXPECT_THROW((*m)(std::nullopt), std::invalid_argument);
}

TEST(Qwen3ASRTextModel, SlicesAndSingleStepsMatchOnePass) {
  auto m = loadedDecoder();
  const Array ids = expected("decoder.ids");
  const int n = ids.shape(1);
  KVCacheList caches;
  for (int i = 0; i < 2; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  std::vector<Array> parts;
  int pos = 0;
  for (int step : {4, 3, 1, 1, 1, 1}) {
    parts.push_back((*m)(tensor::slice(ids, {0, pos}, {1, pos + step}), std::nullopt, &caches));
    pos += step;
  }
  ASSERT_EQ(pos, n);
  EXPECT_EQ(caches[0]->offset(), n);
  EXPECT_LT(networkRelativeDiff(tensor::concatenate(parts, 1), expected("decoder.hidden")), 1e-4);
}

TEST(Qwen3ASRTextModel, MaskRules) {
  const Array h4 = tensor::zeros({1, 4, 32}, Dtype::Float16);
  KVCacheSimple simple;
  EXPECT_EQ(makeTextAttentionMask(tensor::zeros({1, 1, 32}), nullptr).kind,
            AttentionMaskMode::Kind::none);
  EXPECT_EQ(makeTextAttentionMask(h4, nullptr).kind, AttentionMaskMode::Kind::causal);
  EXPECT_EQ(makeTextAttentionMask(h4, &simple).kind, AttentionMaskMode::Kind::causal);
  // A quantized cache holding 3 positions gets the additive [4, 7] form in the states' dtype.
  QuantizedKVCache quantized(64, 8);
  const Array kv = tensor::ones({1, 2, 3, 64});
  quantized.updateQuantized(kv, kv);
  const AttentionMaskMode mask = makeTextAttentionMask(h4, &quantized);
  ASSERT_EQ(mask.kind, AttentionMaskMode::Kind::array);
  ASSERT_TRUE(mask.array);
  EXPECT_EQ(mask.array->dtype(), Dtype::Float16);
  ASSERT_EQ(mask.array->shape(), (tensor::Shape{4, 7}));
  const auto values = tensor::astype(*mask.array, Dtype::Float32).to_vector<float>();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 7; ++j) EXPECT_EQ(values[i * 7 + j] == 0.0f, j <= 3 + i) << i << "," << j;
}

TEST(Qwen3ASRTextModel, ConstructionFollowsHeadDimAndIgnoresAttentionBias) {
  Qwen3TextConfig c = textConfig();
  c.attentionBias = true;
  c.headDim = 16;  // 4 heads of 16 over a width of 32
  Qwen3ASRTextAttention a(c);
  EXPECT_EQ(a.qProj->weight.shape(), (tensor::Shape{64, 32}));
  EXPECT_EQ(a.kProj->weight.shape(), (tensor::Shape{32, 32}));
  EXPECT_EQ(a.oProj->weight.shape(), (tensor::Shape{32, 64}));
  EXPECT_FALSE(a.qProj->bias || a.kProj->bias || a.vProj->bias || a.oProj->bias);
}

TEST(Qwen3ASRAudioEncoder, SinusoidsAndOutputLengths) {
  const Qwen3ASRSinusoidalPE pe(3, 4);
  const auto v = pe.positionalEmbedding.to_vector<float>();
  for (int p = 0; p < 3; ++p) {
    EXPECT_NEAR(v[p * 4 + 0], std::sin(p), 1e-6);
    EXPECT_NEAR(v[p * 4 + 1], std::sin(p / 10000.0), 1e-6);
    EXPECT_NEAR(v[p * 4 + 2], std::cos(p), 1e-6);
    EXPECT_NEAR(v[p * 4 + 3], std::cos(p / 10000.0), 1e-6);
  }
  Qwen3AudioEncoderConfig fifty = encoderConfig();
  fifty.nWindow = 50;
  fifty.maxSourcePositions = 64;
  const Qwen3ASRAudioEncoder atFifty(fifty);
  const Array counts(std::vector<int32_t>{0, 1, 100, 250, 45}, {5});
  EXPECT_EQ(atFifty.featureOutputLengths(counts).to_vector<int32_t>(),
            (std::vector<int32_t>{0, 1, 13, 33, 6}));
  // From the encoder's own window: 200-frame chunks yield 25 rows, not 2 * 13.
  Qwen3AudioEncoderConfig hundred = fifty;
  hundred.nWindow = 100;
  EXPECT_EQ(Qwen3ASRAudioEncoder(hundred).featureOutputLength(200), 25);
  EXPECT_EQ(loadedEncoder()->featureOutputLength(45), 6);
}

TEST(Qwen3ASRAudioEncoder, ForwardMatchesTheReference) {
  auto e = loadedEncoder();
  const Array one = (*e)(expected("encoder.one.features"));
  EXPECT_EQ(one.shape(0), e->featureOutputLength(45));
  EXPECT_LT(networkRelativeDiff(one, expected("encoder.one.output")), 1e-4);
  const Array pair = (*e)(expected("encoder.pair.features"), expected("encoder.pair.mask"));
  EXPECT_EQ(pair.shape(0), e->featureOutputLength(45) + e->featureOutputLength(21));
  EXPECT_LT(networkRelativeDiff(pair, expected("encoder.pair.output")), 1e-4);
  EXPECT_LT(networkRelativeDiff(e->encodeSingleWindow(expected("encoder.single.features")),
                         expected("encoder.single.output")),
            1e-4);
}

TEST(Qwen3ASRAudioEncoder, IdenticalChunksGiveIdenticalRowsAndWindowsStayApart) {
  auto e = loadedEncoder();
  // Four copies of one 8-frame chunk: two windows of two rows each, equal to each other.
  const Array chunk = tensor::slice(expected("encoder.one.features"), {0, 0, 0}, {1, 16, 8});
  const Array out = (*e)(tensor::concatenate({chunk, chunk, chunk, chunk}, 2));
  ASSERT_EQ(out.shape(0), 4);
  const Array first = tensor::slice(out, {0, 0}, {2, 32});
  const Array second = tensor::slice(out, {2, 0}, {4, 32});
  EXPECT_LT(networkRelativeDiff(first, second), 1e-6);
}

}  // namespace
}  // namespace corvane
