#include <gtest/gtest.h>

#include "CorvaneCodecs/Common/ConformerEncoder.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Shape;
using testing::relativeError;
namespace nn = tensor::nn;

const std::map<std::string, Array>& expected() {
  static const auto e =
      testing::loadFile(testing::referenceFolder("s3gen_reference.py", "encoder") / "expected.safetensors");
  return e;
}

std::shared_ptr<UpsampleConformerEncoder> referenceEncoder() {
  static const auto enc = [] {
    auto e = upsampleConformerEncoder(64);
    e->update(testing::loadFile(testing::referenceFolder("s3gen_reference.py", "encoder") /
                                "encoder.safetensors"),
              nn::Verify::All);
    e->eval();
    return e;
  }();
  return enc;
}

TEST(ConformerEncoder, PositionTablesMatchTheReference) {
  EXPECT_LT(relativeError(makeEspnetPositionTable(6, 8), expected().at("small_table")), 1e-6);
  // The built table equals the checkpoint's, which the reference computed independently.
  auto fresh = upsampleConformerEncoder(64);
  auto* enc = dynamic_cast<S3GenEspnetRelPositionalEncoding*>(fresh->embed->pos_enc.get());
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->pe.shape(), (tensor::Shape{1, 9999, 64}));
  EXPECT_LT(relativeError(enc->pe, referenceEncoder()->embed->pos_enc->parameters()[0].second), 2e-5);
  // Centred windows: size n gives 2n - 1 rows, the middle one relative position 0 (sin 0, cos 0).
  const Array win = enc->positionEncoding(3);
  EXPECT_EQ(win.shape(), (tensor::Shape{1, 5, 64}));
  const auto middle = tensor::slice(win, {0, 2, 0}, {1, 3, 2}).to_vector<float>();
  EXPECT_EQ(middle, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_NE(testing::failureOf([&] { enc->positionEncoding(5001); }), "no error");
}

TEST(ConformerEncoder, RelShiftLinesUpRelativePositions) {
  // Column k of the input scores relative position (T - 1 - k); after the shift entry (i, j)
  // must score position i - j.
  for (int T : {1, 2, 5}) {
    SCOPED_TRACE(T);
    const int g = 2 * T - 1;
    Array cols = tensor::astype(tensor::arange(T - 1, -T, -1), tensor::Dtype::Float32);
    Array x = tensor::broadcast_to(tensor::reshape(cols, {1, 1, 1, g}), {2, 3, T, g});
    const Array shifted = s3gen::relShift(x);
    ASSERT_EQ(shifted.shape(), (tensor::Shape{2, 3, T, T}));
    Array i = tensor::reshape(tensor::arange(0, T), {T, 1});
    Array j = tensor::reshape(tensor::arange(0, T), {1, T});
    Array want = tensor::broadcast_to(tensor::astype(i - j, tensor::Dtype::Float32), {2, 3, T, T});
    EXPECT_TRUE(tensor::array_equal(shifted, want));
  }
}

TEST(ConformerEncoder, LayerMatchesTheReferenceWithPadding) {
  auto enc = referenceEncoder();
  const auto& e = expected();
  auto [y, mask, cache, cnn] = enc->encoders[0](e.at("layer_in"), e.at("layer_mask"), e.at("layer_pos"));
  EXPECT_LT(relativeError(y, e.at("layer_out")), 2e-5);
  EXPECT_TRUE(tensor::array_equal(mask, e.at("layer_mask")));
  EXPECT_EQ(cnn.shape(), (tensor::Shape{0, 0, 0}));
  EXPECT_EQ(cache.shape(), (tensor::Shape{2, 8, 7, 16}));
}

TEST(ConformerEncoder, AttentionMasksTrimAndEmptyRows) {
  tensor::random::seed(3);
  S3GenMultiHeadedAttention attn(2, 8, true, 0.0f);
  const Array x = tensor::random::normal({1, 4, 8});
  const auto run = [&](const std::optional<Array>& m) {
    return attn(x, x, x, m, std::nullopt, std::nullopt).first;
  };
  const Array unmasked = run(std::nullopt);
  struct Case {
    const char* name;
    std::optional<Array> mask;
    bool equalsUnmasked;
  };
  const std::vector<Case> cases = {
      {"empty third axis", tensor::zeros({1, 1, 0}, tensor::Dtype::Bool), true},
      {"all valid", tensor::ones({1, 1, 4}, tensor::Dtype::Bool), true},
      {"longer mask trimmed", Array({true, true, true, true, false, false}, {1, 1, 6}), true},
      {"last key masked", Array({true, true, true, false}, {1, 1, 4}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tensor::testing::max_abs_diff(run(c.mask), unmasked) < 1e-6, c.equalsUnmasked);
  }
  // A query row with every key masked attends to nothing: the output is linear_out's bias.
  Array rows = Array({true, true, true, true, false, false, false, false}, {1, 2, 4});
  Array y = attn(tensor::slice(x, {0, 0, 0}, {1, 2, 8}), x, x, rows, std::nullopt, std::nullopt).first;
  Array second = tensor::slice(y, {0, 1, 0}, {1, 2, 8});
  EXPECT_LT(tensor::testing::max_abs_diff(tensor::reshape(second, {8}), *attn.linear_out->bias), 1e-6);
}

TEST(ConformerEncoder, EncoderMatchesTheReference) {
  auto enc = referenceEncoder();
  const auto& e = expected();
  auto [ys, masks] = (*enc)(e.at("enc_in"), e.at("enc_lengths"));
  EXPECT_LT(relativeError(ys, e.at("enc_out")), 5e-5);
  EXPECT_TRUE(tensor::array_equal(masks, e.at("enc_mask")));
  auto [yc, mc] = (*enc)(e.at("ctx_in"), Array({5}), e.at("ctx_context"));
  EXPECT_LT(relativeError(yc, e.at("ctx_out")), 5e-5);
  EXPECT_EQ(mc.shape(), (tensor::Shape{1, 1, 10}));
  // Full lengths make every frame valid, so the result does not depend on them beyond T.
  auto [ya, ma] = (*enc)(e.at("ctx_in"), Array({5}));
  auto [yb, mb] = (*enc)(e.at("ctx_in"), Array({9}));
  EXPECT_TRUE(tensor::all(ma).item<bool>());
  EXPECT_LT(tensor::testing::max_abs_diff(ya, yb), 1e-6);
}

TEST(ConformerEncoder, MakePadMaskCases) {
  struct Case {
    std::vector<int> lengths;
    int maxLen;
    std::vector<bool> mask;
    int frames;
  };
  const std::vector<Case> cases = {
      {{3, 5}, 0, {false, false, false, true, true, false, false, false, false, false}, 5},
      {{2}, 4, {false, false, true, true}, 4},
      {{0, 1}, 2, {true, true, false, true}, 2},
      {{6}, 3, {false, false, false}, 3},
  };
  for (const auto& c : cases) {
    const Array m = makePadMask(Array(c.lengths), c.maxLen);
    EXPECT_TRUE(tensor::array_equal(
        m, Array(c.mask, {static_cast<int>(c.lengths.size()), c.frames})));
  }
  EXPECT_NE(testing::failureOf([] { makePadMask(Array({-2, -1}), 0); }).find("negative"),
            std::string::npos);
}

// Perturbing input frame `at` changes exactly the output frames in `reach`.
std::vector<int> reachOf(const std::function<Array(const Array&)>& f, const Array& x, int at,
                         int axis) {
  Shape start{0, 0, 0}, stop = x.shape();
  start[static_cast<size_t>(axis)] = at;
  stop[static_cast<size_t>(axis)] = at + 1;
  const Array bumped = tensor::slice_update(x, tensor::slice(x, start, stop) + 1.0f, start, stop);
  const Array d = tensor::abs(f(bumped) - f(x));
  const Array per = axis == 1 ? tensor::max(d, std::vector<int>{0, 2}) : tensor::max(d, std::vector<int>{0, 1});
  std::vector<int> frames;
  auto v = per.to_vector<float>();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] > 0) frames.push_back(static_cast<int>(i));
  }
  return frames;
}

TEST(ConformerEncoder, ConvolutionStagesReachTheirFrames) {
  tensor::random::seed(5);
  S3GenUpsample1D up(4, 4, 2);
  const Array x = tensor::random::normal({1, 4, 6});
  auto [y, lens] = up(x, Array({6, 3}));
  EXPECT_EQ(y.shape(), (tensor::Shape{1, 4, 12}));
  EXPECT_TRUE(tensor::array_equal(lens, Array({12, 6})));
  // Output frame 2t depends on input frames up to t only: frame 3 feeds outputs 6 ... 11.
  EXPECT_EQ(reachOf([&](const Array& a) { return up(a, Array({6})).first; }, x, 3, 2),
            (std::vector<int>{6, 7, 8, 9, 10, 11}));

  S3GenPreLookaheadLayer look(4, 3);
  const Array z = tensor::random::normal({1, 9, 4});
  EXPECT_EQ(look(z).shape(), (tensor::Shape{1, 9, 4}));
  // Input frame 5 reaches outputs 2 ... 7 (three frames back through conv1, two ahead by conv2).
  EXPECT_EQ(reachOf([&](const Array& a) { return look(a); }, z, 5, 1),
            (std::vector<int>{2, 3, 4, 5, 6, 7}));

  S3GenLinearNoSubsampling embed(4, 8, 0.1f, nn::make<S3GenEspnetRelPositionalEncoding>(8, 0.1f, 50));
  const Array m = tensor::ones({1, 1, 9}, tensor::Dtype::Bool);
  EXPECT_TRUE(tensor::array_equal(std::get<1>(embed(z, m, 0)), std::get<1>(embed(z, m, 17))));
}

TEST(ConformerEncoder, RefusesWhatTheTablesCannotServe) {
  auto enc = upsampleConformerEncoder(8);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"too many tokens",
       [&] { (*enc)(tensor::zeros({1, 2501, 8}), Array({2501})); },
       "[CorvaneCodecs/ConformerEncoder] The encoder takes 1 to 2500 tokens, got 2501."},
      {"context of two frames",
       [&] { (*enc)(tensor::zeros({1, 4, 8}), Array({4}), tensor::zeros({1, 2, 8})); },
       "[CorvaneCodecs/ConformerEncoder] The look-ahead context must hold exactly 3 frames, got 2."},
      {"relative attention without positions",
       [&] {
         auto& attn = *enc->encoders[0].self_attn;
         const Array x = tensor::zeros({1, 2, 8});
         attn(x, x, x, std::nullopt, std::nullopt, std::nullopt);
       },
       "[CorvaneCodecs/ConformerEncoder] pos_emb required for RelPositionMultiHeadedAttention"},
      {"layer without attention",
       [&] {
         S3GenConformerEncoderLayer layer(8, nullptr, nn::make<S3GenPositionwiseFeedForward>(8, 4, 0.f),
                                          0.f);
         layer(tensor::zeros({1, 2, 8}), tensor::ones({1, 1, 2}, tensor::Dtype::Bool),
               tensor::zeros({1, 3, 8}));
       },
       "[CorvaneCodecs/ConformerEncoder] Unknown attention type"},
      {"width not a multiple of 8", [] { upsampleConformerEncoder(12); },
       "[CorvaneCodecs/ConformerEncoder] The encoder width must be a multiple of 8 from 8 to 8192, "
       "got 12."},
      {"no heads", [] { S3GenMultiHeadedAttention(0, 8, true, 0.f); },
       "[CorvaneCodecs/ConformerEncoder] The width 8 must split into 0 heads."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::failureOf(c.call), c.message);
  }
}

}  // namespace
}  // namespace corvane
