#include <gtest/gtest.h>

#include "CorvaneTTS/tests/LongCatTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using tensor::Array;

const char* const kVariants[] = {"base",     "local",  "noconv",  "crossnorm",
                                 "nolatent", "noskip", "ungated", "plainvae"};

TEST(LongCatNetworks, BucketTables) {
  // The documented buckets for 32 buckets and distance 128, by relative position j - i.
  const int length = 200;
  const auto table = longCatRelativeBuckets(length, 32, 128);
  auto at = [&](int r) {
    const int i = r < 0 ? -r : 0;
    return table[static_cast<std::size_t>(i) * length + static_cast<std::size_t>(i + r)];
  };
  const std::pair<int, int> known[] = {{0, 0},   {-1, 1},   {1, 17},   {-7, 7},    {-8, 8},
                                       {-12, 9}, {-20, 10}, {-64, 14}, {-127, 15}, {-199, 15},
                                       {7, 23},  {20, 26},  {127, 31}, {199, 31}};
  for (const auto& [r, bucket] : known) EXPECT_EQ(at(r), bucket) << "r = " << r;
  EXPECT_EQ(longCatRelativeBuckets(1, 32, 128), std::vector<std::int32_t>{0});
  const Array want = longCatExpected("buckets.16_16");
  EXPECT_EQ(Array(longCatRelativeBuckets(12, 16, 16), {12, 12}).to_vector<int>(),
            want.to_vector<int>());
}

TEST(LongCatNetworks, TextEncoderMatchesTheReference) {
  for (const std::string name : {"base", "ungated"}) {
    SCOPED_TRACE(name);
    auto model = longCatModel(name);
    const Array ids = longCatExpected(name + ".ids");
    auto [hidden, embeddings] = (*model->textEncoder)(ids);
    expectMatches(hidden, longCatExpected(name + ".umt5_hidden"), "hidden");
    expectMatches(embeddings, longCatExpected(name + ".umt5_embed"), "embeddings");
    // An all-ones mask changes nothing; the embeddings never depend on the mask.
    auto [masked, same] = (*model->textEncoder)(ids, tensor::ones(ids.shape()));
    expectMatches(masked, longCatExpected(name + ".umt5_hidden"), "all-ones mask");
    const Array partial = tensor::concatenate({tensor::ones({1, 6}), tensor::zeros({1, 1})}, 1);
    auto [cut, embeddingsCut] = (*model->textEncoder)(ids, partial);
    EXPECT_GT(tensor::testing::max_abs_diff(cut, hidden), 1e-3);
    EXPECT_EQ(tensor::testing::max_abs_diff(embeddingsCut, embeddings), 0.0);
    expectMatches(model->encodeText(ids, tensor::ones(ids.shape())),
                  longCatExpected(name + ".features"), "features");
  }
}

TEST(LongCatNetworks, FeatureNormalisation) {
  const Array x(std::vector<float>{1, 2, 3, 4, -2, -2, 2, 2}, {1, 2, 4});
  const auto y = LongCatModel::normalizeFeatures(x).to_vector<float>();
  const float a = 1.0f / std::sqrt(1.25f + 1e-6f), b = 1.0f / std::sqrt(4.0f + 1e-6f);
  const std::vector<float> want{-1.5f * a, -0.5f * a, 0.5f * a, 1.5f * a,
                                -2 * b,    -2 * b,    2 * b,    2 * b};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-6f);
  const auto half = LongCatModel::normalizeFeatures(tensor::astype(x, tensor::Dtype::BFloat16));
  EXPECT_EQ(half.dtype(), tensor::Dtype::BFloat16);
  const auto h = tensor::astype(half, tensor::Dtype::Float32).to_vector<float>();
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(h[i], want[i], 2e-2f);
}

TEST(LongCatNetworks, TransformerMatchesTheReferenceInEveryVariant) {
  for (const std::string name : kVariants) {
    SCOPED_TRACE(name);
    auto model = longCatModel(name);
    auto& dit = *model->transformer;
    const Array x = longCatExpected(name + ".x");
    const Array text = longCatExpected(name + ".text");
    const Array cond = longCatExpected(name + ".cond");
    const Array lengths(std::vector<float>{5.0f}, {1});
    const Array time(std::vector<float>{0.3f}, {1});
    const Array mask = tensor::ones({1, 6}, tensor::Dtype::Bool);
    const Array textMask = tensor::ones({1, 5}, tensor::Dtype::Bool);
    auto [out, hidden] = dit(x, text, lengths, time, mask, textMask, cond, 1);
    expectMatches(out, longCatExpected(name + ".out_repa1"), "reported layer 1");
    ASSERT_TRUE(hidden);
    expectMatches(*hidden, longCatExpected(name + ".hidden_repa1"), "hidden of layer 1");
    auto [outside, none] = dit(x, text, lengths, time, mask, textMask, cond, 3);
    expectMatches(outside, longCatExpected(name + ".out_repa3"),
                  "reported layer outside the depth");
    EXPECT_FALSE(none);
    auto [plain, absent] = dit(x, text, lengths, time, mask, textMask, std::nullopt, std::nullopt);
    expectMatches(plain, longCatExpected(name + ".out_nocond"), "no latent condition");
    EXPECT_FALSE(absent);
    // A scalar time is the same as one per batch item.
    auto scalar = dit(x, text, lengths, Array(0.3f), mask, textMask, cond, 1).first;
    EXPECT_LE(tensor::testing::max_abs_diff(scalar, out), 1e-6);
  }
}

TEST(LongCatNetworks, VAEMatchesTheReference) {
  for (const std::string name : {"base", "plainvae", "local"}) {
    SCOPED_TRACE(name);
    auto model = longCatModel(name);
    const Array encoded =
        model->vae->encode(longCatExpected(name + ".wav"), longCatExpected(name + ".vae_noise"));
    expectMatches(encoded, longCatExpected(name + ".vae_encode"), "encode");
    const Array decoded = (*model->vae->decoder)(longCatExpected(name + ".vae_latent"));
    expectMatches(decoded, longCatExpected(name + ".vae_decode"), "decode");
  }
}

TEST(LongCatNetworks, ShortcutsAndSnake) {
  const auto values = [](const Array& a) { return a.to_vector<float>(); };
  const Array eight(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}, {1, 1, 8});
  EXPECT_EQ(values(LongCatShortcut(8, 4, 1, false)(eight)),
            (std::vector<float>{0.5f, 2.5f, 4.5f, 6.5f}));
  const Array four(std::vector<float>{0, 1, 2, 3}, {1, 1, 4});
  EXPECT_EQ(values(LongCatShortcut(4, 8, 1, true)(four)),
            (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
  // Frames (a, b) and (c, d): the phases of one channel sit next to each other.
  const Array frames(std::vector<float>{1, 2, 3, 4}, {1, 2, 2});
  EXPECT_EQ(values(LongCatShortcut(2, 2, 2, false)(frames)), (std::vector<float>{2, 3}));
  EXPECT_EQ(values(LongCatShortcut(2, 4, 2, false)(frames)), (std::vector<float>{1, 3, 2, 4}));
  const Array up = LongCatShortcut(4, 2, 2, true)(four);
  EXPECT_EQ(up.shape(), (tensor::Shape{1, 2, 2}));
  EXPECT_EQ(values(up), (std::vector<float>{0, 2, 1, 3}));

  LongCatSnake snake(2);
  snake.alpha = tensor::zeros({2});
  snake.beta = tensor::zeros({2});
  const Array x(std::vector<float>{0.5f, -1.5f}, {1, 1, 2});
  const auto y = values(snake(x));
  EXPECT_NEAR(y[0], 0.5f + std::pow(std::sin(0.5f), 2.0f) / (1 + 1e-9f), 1e-6f);
  EXPECT_NEAR(y[1], -1.5f + std::pow(std::sin(-1.5f), 2.0f) / (1 + 1e-9f), 1e-6f);
  const auto e = values(LongCatActivation()(x));
  EXPECT_NEAR(e[0], 0.5f, 1e-7f);
  EXPECT_NEAR(e[1], std::exp(-1.5f) - 1, 1e-6f);
}

TEST(LongCatNetworks, EncoderDropsAnIncompleteLastFrame) {
  auto model = longCatModel("base");
  const Array noise = tensor::zeros({1, 2, 8});
  EXPECT_EQ(model->vae->encode(tensor::zeros({1, 23, 1}), noise).shape(), (tensor::Shape{1, 2, 8}));
  EXPECT_EQ((*model->vae->decoder)(tensor::zeros({1, 3, 8})).shape(), (tensor::Shape{1, 24, 1}));
}

}  // namespace
}  // namespace corvane
