// The Breeze networks against the plain-torch reference: the text encoder with its windows, the
// audio embedding with and without its projector, the cached backbone, and every head and depth
// logit of a greedy run replayed step by step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneTTS/Breeze/BreezeTTSModel.h"
#include "CorvaneTTS/tests/BreezeTestSupport.h"
#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::breezeModel;
using testing::breezeWant;
using testing::expectClose;
using testing::kBreezeK;
using testing::kBreezeV;

constexpr const char* kBreezeTextA = "the cat is here, calm.";

Array breezeRow(const Array& a, int row) {
  const int n = a.shape(1);
  return tensor::reshape(tensor::slice(a, {row, 0}, {row + 1, n}), {n});
}

Array breezeLast(const Array& h) {
  const int T = h.shape(1), H = h.shape(2);
  return tensor::reshape(tensor::slice(h, {0, T - 1, 0}, {1, T, H}), {1, H});
}

// Masked logits: the codes 64 .. 66 at -inf, the rest within tolerance.
void breezeExpectLogits(const Array& got, const Array& want, const std::string& what,
                        double relative) {
  const auto g = testing::values(got), w = testing::values(want);
  ASSERT_EQ(g.size(), w.size()) << what;
  std::vector<float> gf, wf;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (std::isinf(w[i])) {
      EXPECT_TRUE(std::isinf(g[i]) && g[i] < 0) << what << " at " << i;
    } else {
      gf.push_back(g[i]);
      wf.push_back(w[i]);
    }
  }
  expectClose(Array(gf), Array(wf), what, relative);
}

TEST(BreezeTextEncoder, MatchesTheReferenceWithTheEndOfImageRowsExact) {
  auto model = breezeModel("base");
  const Array ids = tensor::reshape(breezeWant("text.ids").astype(tensor::Dtype::Int32), {1, 8});
  const Array hidden = (*model->textEncoder)(ids);
  expectClose(tensor::reshape(hidden, {8, 64}), breezeWant("text.hidden"), "text encoder");
  // The embedding alone: the end-of-image rows are the learned row, the others scaled by 8.
  auto& embedding = *model->textEncoder->embedTokens;
  const Array rows = embedding(ids);
  const auto eoi = testing::values(embedding.eoiEmbedding);
  for (const int position : {1, 4})
    EXPECT_EQ(testing::values(tensor::slice(rows, {0, position, 0}, {1, position + 1, 64})), eoi);
  const Array scaled = tensor::take(embedding.weight, Array(std::vector<int>{280}), 0) * Array(8.0f);
  EXPECT_EQ(testing::values(tensor::slice(rows, {0, 2, 0}, {1, 3, 64})), testing::values(scaled));
}

TEST(BreezeTextEncoder, WindowMasksMatchTheBandKind) {
  // Visible offsets j - i per window: the ceil(W/2) - 1 keys before and W div 2 after.
  struct Case {
    int window, before, after;
  } cases[] = {{1, 0, 0}, {2, 0, 1}, {3, 1, 1}, {4, 1, 2}, {5, 2, 2}};
  const int L = 7;
  tensor::random::seed(5);
  const Array q = tensor::random::normal({1, 2, L, 8});
  const Array k = tensor::random::normal({1, 2, L, 8});
  const Array v = tensor::random::normal({1, 2, L, 8});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    const auto mask = textEncoderAttentionMask(L, "sliding_attention", c.window, std::nullopt);
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->shape(), (tensor::Shape{1, 1, L, L}));
    const auto visible = testing::values(*mask);
    for (int i = 0; i < L; ++i)
      for (int j = 0; j < L; ++j)
        EXPECT_EQ(visible[i * L + j] != 0, j - i >= -c.before && j - i <= c.after) << i << "," << j;
    const Array byArray = tensor::fast::scaled_dot_product_attention(q, k, v, 0.3f, *mask);
    const Array byBand = tensor::fast::scaled_dot_product_attention(
        q, k, v, 0.3f, textEncoderAttentionBand("sliding_attention", c.window));
    expectClose(byBand, byArray, "band");
  }
  EXPECT_FALSE(textEncoderAttentionMask(L, "full_attention", 0, std::nullopt));
  const Array padding(std::vector<int>{1, 1, 0}, {1, 3});
  const auto padded = textEncoderAttentionMask(3, "full_attention", 1, padding);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->shape(), (tensor::Shape{1, 1, 1, 3}));
  EXPECT_EQ(testing::values(*padded), (std::vector<float>{1, 1, 0}));
  const auto both = textEncoderAttentionMask(3, "sliding_attention", 1, padding);
  EXPECT_EQ(testing::values(*both), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_NE(testing::thrown([] { textEncoderAttentionMask(3, "local", 4, std::nullopt); })
                .find("unknown layer kind \"local\""),
            std::string::npos);
  EXPECT_NE(testing::thrown([] {
              textEncoderAttentionMask(3, "sliding_attention", 0, std::nullopt);
            }).find("sliding_window must be at least 1"),
            std::string::npos);
  EXPECT_NE(testing::thrown([&] {
              textEncoderAttentionMask(4, "full_attention", 1, padding);
            }).find("padding mask must be [B, 4]"),
            std::string::npos);
}

TEST(BreezeTextEncoder, PaddedKeysChangeNothingForTheRealTokens) {
  auto model = breezeModel("base");
  const Array ids = tensor::reshape(breezeWant("text.ids").astype(tensor::Dtype::Int32), {1, 8});
  const Array padded = tensor::concatenate({ids, Array(std::vector<int>{0, 0}, {1, 2})}, 1);
  const Array mask(std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, {1, 10});
  const Array hidden = (*model->textEncoder)(padded, mask);
  expectClose(tensor::reshape(tensor::slice(hidden, {0, 0, 0}, {1, 8, 64}), {8, 64}),
              breezeWant("text.hidden"), "padded");
  // Norm weights of zero scale by exactly one.
  BreezeT5GemmaRMSNorm norm(4, 1e-6f);
  const Array x(std::vector<float>{1, -2, 3, 0}, {1, 4});
  expectClose(norm(x), tensor::fast::rms_norm(x, std::nullopt, 1e-6f), "unit norm", 1e-7);
}

TEST(BreezeBackbone, AudioEmbeddingSumsTheCodebooksRows) {
  for (const std::string variant : {"base", "proj"}) {
    SCOPED_TRACE(variant);
    auto model = breezeModel(variant);
    const Array codes =
        tensor::reshape(breezeWant("audio.codes").astype(tensor::Dtype::Int32), {1, 2, kBreezeK});
    const Array embedded = (*model->backboneModel->embedTokens)(codes);
    const std::string key = variant == "base" ? "audio.embedding" : "proj.audio.embedding";
    expectClose(tensor::reshape(embedded, {2, 64}), breezeWant(key), key);
    EXPECT_EQ(static_cast<bool>(model->backboneModel->embedTokens->audioEmbedsProjector),
              variant == "proj");
    EXPECT_EQ(static_cast<bool>(model->depthDecoder->model->backboneProjector), variant == "proj");
  }
  auto model = breezeModel("base");
  auto& embed = *model->backboneModel->embedTokens;
  EXPECT_EQ(testing::generationError([&] { embed(tensor::zeros({1, 2, 3}, tensor::Dtype::Int32)); })
                .second,
            "Breeze audio codes must be [B, T, 4]");
  EXPECT_EQ(testing::generationError([&] {
              embed(tensor::full({1, 1, 4}, Array(67), tensor::Dtype::Int32), true);
            }).second,
            "Breeze audio codes must lie in [0, 67), found 67");
}

TEST(BreezeBackbone, CachedStepsEqualTheWholeSequence) {
  auto model = breezeModel("base");
  auto& backbone = *model->backboneModel;
  tensor::random::seed(9);
  const Array x = tensor::random::normal({1, 6, 64});
  const Array whole = backbone(std::nullopt, x, nullptr);
  auto cache = backbone.makeCache();
  ASSERT_EQ(cache.size(), 2u);
  const Array first = backbone(std::nullopt, tensor::slice(x, {0, 0, 0}, {1, 4, 64}), &cache);
  const Array rest = backbone(std::nullopt, tensor::slice(x, {0, 4, 0}, {1, 5, 64}), &cache);
  const Array last = backbone(std::nullopt, tensor::slice(x, {0, 5, 0}, {1, 6, 64}), &cache);
  EXPECT_EQ(cache[0]->offset(), 6);
  expectClose(tensor::concatenate({first, rest, last}, 1), whole, "cached");
  KVCacheList shortList{cache[0]};
  EXPECT_THROW(backbone(std::nullopt, x, &shortList), std::invalid_argument);
  EXPECT_THROW(backbone(std::nullopt, std::nullopt, nullptr), std::invalid_argument);
  auto& depth = *model->depthDecoder;
  const Array state = tensor::zeros({1, 64});
  for (const int L : {1, 5})
    EXPECT_THROW(depth(tensor::zeros({1, L}, tensor::Dtype::Int32), state), std::invalid_argument);
  EXPECT_THROW(depth(tensor::zeros({2, 2}, tensor::Dtype::Int32), state), std::invalid_argument);
}

// The head and depth logits of every greedy step, fed the reference's frames.
void breezeReplay(const std::string& variant, double relative) {
  SCOPED_TRACE(variant);
  auto model = breezeModel(variant);
  const Array prompt = model->buildPrompt(kBreezeTextA, std::nullopt, std::nullopt, std::nullopt);
  expectClose(tensor::reshape(prompt, {prompt.shape(1), 64}), breezeWant(variant + ".greedy.cond"),
              "prompt", relative);
  const auto frames = testing::breezeInts(variant + ".greedy.frames");
  const Array heads = breezeWant(variant + ".greedy.heads");
  const Array depths = breezeWant(variant + ".greedy.depths");
  auto& backbone = *model->backboneModel;
  auto cache = backbone.makeCache();
  Array h = breezeLast(backbone(std::nullopt, prompt, &cache));
  const int F = static_cast<int>(frames.size()) / kBreezeK;
  ASSERT_GT(F, 0);
  for (int t = 0; t < F; ++t) {
    breezeExpectLogits(model->maskLogits(model->lmHead(h), true), breezeRow(heads, t),
                       "head " + std::to_string(t), relative);
    std::vector<int> ids{0};
    for (int k = 1; k < kBreezeK; ++k) {
      ids.push_back(frames[t * kBreezeK + k - 1]);
      const Array logits = (*model->depthDecoder)(Array(ids, {1, k + 1}), h);
      breezeExpectLogits(model->maskLogits(logits, false),
                         breezeRow(depths, t * (kBreezeK - 1) + k - 1),
                         "depth " + std::to_string(t) + "." + std::to_string(k), relative);
    }
    const std::vector<int> frame(frames.begin() + t * kBreezeK, frames.begin() + (t + 1) * kBreezeK);
    h = breezeLast(backbone(Array(frame, {1, 1, kBreezeK}), std::nullopt, &cache));
  }
}

TEST(BreezeBackbone, HeadAndDepthLogitsOfEveryStepMatchTheReference) {
  breezeReplay("base", 1e-4);
  breezeReplay("proj", 1e-4);
  breezeReplay("quant", 1e-4);
  breezeReplay("bf16", 3e-2);
}

TEST(BreezeModel, LogitMaskAndRepetitionPenalty) {
  auto model = breezeModel("base");
  const Array logits = tensor::reshape(tensor::arange(0.0, 68.0, 1.0) - Array(10.0f), {1, 68});
  const auto withEnd = testing::values(model->maskLogits(logits, true));
  ASSERT_EQ(withEnd.size(), 68u);
  EXPECT_EQ(withEnd[63], 53.0f);
  for (int c = 64; c < 67; ++c) EXPECT_EQ(withEnd[c], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(withEnd[67], 57.0f);
  EXPECT_EQ(model->maskLogits(logits, false).shape(), (tensor::Shape{1, 67}));
  // Negative logits grow by the penalty, positive ones shrink; ids outside the row are ignored.
  const auto penalised = testing::values(
      BreezeTTSModel::applyCodeRepetitionPenalty(logits, {2, 20, 2, -1, 500}, 2.0f));
  EXPECT_EQ(penalised[2], -16.0f);
  EXPECT_EQ(penalised[20], 5.0f);
  EXPECT_EQ(penalised[3], -7.0f);
  EXPECT_EQ(testing::values(BreezeTTSModel::applyCodeRepetitionPenalty(logits, {2}, 1.0f)),
            testing::values(logits));
  EXPECT_EQ(testing::values(BreezeTTSModel::applyCodeRepetitionPenalty(logits, {}, 3.0f)),
            testing::values(logits));
  EXPECT_EQ(BreezeTTSModel::sampleCode(logits, nullptr), 67);
}

}  // namespace
}  // namespace corvane
