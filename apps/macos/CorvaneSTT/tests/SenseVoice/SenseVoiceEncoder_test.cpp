// The SANM encoder's pieces: construction, parameter paths, the position table, the FSMN memory
// and the residual rules, with hand-computed values.

#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneSTT/SenseVoice/SenseVoiceEncoder.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceModel.h"
#include "CorvaneSTT/tests/SenseVoice/SenseVoiceFixtures.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Shape;
using testing::maxAbsDiff;

std::map<std::string, Shape> parameterShapes(const tensor::nn::Module& m) {
  std::map<std::string, Shape> shapes;
  for (const auto& [key, value] : m.parameters()) shapes[key] = value.shape();
  return shapes;
}

TEST(SenseVoiceEncoder, TheReleasedLayoutBuildsWithoutDrawingWeights) {
  const SenseVoiceModel m{SenseVoiceConfig{}};
  // The loader attaches statistics and a tokenizer later.
  EXPECT_EQ(m.blankID, 0);
  EXPECT_FALSE(m.tokenizer);
  EXPECT_FALSE(m.cmvnMeans || m.cmvnIstd);
  EXPECT_EQ(m.encoder->encoders0.size(), 1u);
  EXPECT_EQ(m.encoder->encoders.size(), 49u);
  EXPECT_EQ(m.encoder->tpEncoders.size(), 20u);
  const auto shapes = parameterShapes(m);
  EXPECT_EQ(shapes.at("encoder.encoders0.0.self_attn.linear_q_k_v.weight"), (Shape{1536, 560}));
  EXPECT_EQ(shapes.at("encoder.encoders0.0.norm1.weight"), (Shape{560}));
  EXPECT_EQ(shapes.at("encoder.encoders0.0.norm2.weight"), (Shape{512}));
  EXPECT_EQ(shapes.at("encoder.encoders.48.self_attn.linear_q_k_v.weight"), (Shape{1536, 512}));
  EXPECT_EQ(shapes.at("encoder.encoders.0.self_attn.fsmn_block.weight"), (Shape{512, 11, 1}));
  EXPECT_EQ(shapes.at("encoder.tp_encoders.19.feed_forward.w_1.weight"), (Shape{2048, 512}));
  EXPECT_EQ(shapes.at("encoder.tp_encoders.19.feed_forward.w_2.bias"), (Shape{512}));
  EXPECT_EQ(shapes.at("encoder.after_norm.bias"), (Shape{512}));
  EXPECT_EQ(shapes.at("encoder.tp_norm.weight"), (Shape{512}));
  EXPECT_EQ(shapes.at("ctc_lo.weight"), (Shape{25055, 512}));
  EXPECT_EQ(shapes.at("ctc_lo.bias"), (Shape{25055}));
  EXPECT_EQ(shapes.at("embed.weight"), (Shape{16, 560}));
  EXPECT_FALSE(shapes.count("encoder.encoders0.0.self_attn.fsmn_block.bias"));
  // 70 layers of 13 parameters each, two closing norms, the head and the queries.
  EXPECT_EQ(shapes.size(), 70u * 13 + 4 + 2 + 1);
}

TEST(SenseVoiceEncoder, ShortStacksAndPaddings) {
  SenseVoiceConfig c;
  c.inputSize = 8;
  c.encoderConf = SenseVoiceEncoderConfig{8, 2, 16, 1, 0, 0, 0, 0, 11, 2, true};
  const SenseVoiceEncoder e(c);
  EXPECT_TRUE(e.encoders.empty());
  EXPECT_TRUE(e.tpEncoders.empty());
  EXPECT_EQ(e.encoders0[0].selfAttn->leftPadding, 7);
  EXPECT_EQ(e.encoders0[0].selfAttn->rightPadding, 3);
  EXPECT_EQ(e.encoders0[0].selfAttn->dK, 4);
  const SenseVoiceMultiHeadedAttentionSANM centred(1, 4, 4, 11, 0);
  EXPECT_EQ(centred.leftPadding, 5);
  EXPECT_EQ(centred.rightPadding, 5);
  const SenseVoiceMultiHeadedAttentionSANM single(1, 4, 4, 1, 0);
  EXPECT_EQ(single.leftPadding + single.rightPadding, 0);
  // What builds no working encoder is refused in code too.
  EXPECT_THROW(SenseVoiceMultiHeadedAttentionSANM(3, 8, 8, 5, 0), std::invalid_argument);
  EXPECT_THROW(SenseVoiceMultiHeadedAttentionSANM(0, 8, 8, 5, 0), std::invalid_argument);
  EXPECT_THROW(SenseVoiceMultiHeadedAttentionSANM(2, 8, 8, 5, 3), std::invalid_argument);
  EXPECT_THROW(SenseVoiceMultiHeadedAttentionSANM(2, 8, 8, 0, 0), std::invalid_argument);
  c.encoderConf.tpBlocks = -1;
  EXPECT_THROW(SenseVoiceEncoder{c}, std::invalid_argument);
}

TEST(SenseVoicePositions, SinesThenCosinesFromPositionOne) {
  const SenseVoiceSinusoidalPositionEncoder pe;
  for (int D : {6, 7, 561}) {
    SCOPED_TRACE(D);
    const Array table = pe(tensor::zeros({2, 3, D}));
    ASSERT_EQ(table.shape(), (Shape{2, 3, D}));
    const auto v = tensor::contiguous(table).to_vector<float>();
    const int half = D / 2;
    const double increment = std::log(10000.0) / std::max(half - 1, 1);
    for (int t = 0; t < 3; ++t)
      for (int j = 0; j < half; ++j) {
        const double angle = (t + 1) * std::exp(-increment * j);
        EXPECT_NEAR(v[(3 + t) * D + j], std::sin(angle), 1e-5) << t << " " << j;
        EXPECT_NEAR(v[(3 + t) * D + half + j], std::cos(angle), 1e-5) << t << " " << j;
      }
    if (D % 2) {
      EXPECT_EQ(v[D - 1], 0.0f);
    }
  }
  // The first frame is position 1: sin(1) in column 0, not the zero row.
  EXPECT_NEAR(pe(tensor::zeros({1, 1, 4})).to_vector<float>()[0], std::sin(1.0), 1e-6);
  // The table adds to the input in its element type.
  const Array half = pe(tensor::ones({1, 2, 4}, tensor::Dtype::Float16));
  EXPECT_EQ(half.dtype(), tensor::Dtype::Float16);
}

TEST(SenseVoiceFSMN, ADepthwiseWindowOverZeroPaddedValues) {
  // Two channels, taps (1, 2, 3) and (−1, 0, 1), one frame before and one after.
  SenseVoiceMultiHeadedAttentionSANM a(1, 2, 2, 3, 0);
  a.fsmnBlock->weight = Array(std::vector<float>{1, 2, 3, -1, 0, 1}, {2, 3, 1});
  const Array v(std::vector<float>{1, 10, 2, 20, 3, 30}, {1, 3, 2});
  const auto got = a.forwardFSMN(v).to_vector<float>();
  // Channel 0 at frame 1: 1·1 + 2·2 + 3·3 plus 2; channel 1: −10 + 30 plus 20.
  const std::vector<float> want{(0 + 2 * 1 + 3 * 2) + 1.0f, (0 + 0 + 20) + 10.0f,
                                (1 + 2 * 2 + 3 * 3) + 2.0f, (-10 + 30) + 20.0f,
                                (2 + 2 * 3 + 0) + 3.0f,     (-20 + 0) + 30.0f};
  EXPECT_EQ(got, want);
  // Shifted one frame toward the past: both padding frames before.
  SenseVoiceMultiHeadedAttentionSANM past(1, 2, 2, 3, 1);
  past.fsmnBlock->weight = a.fsmnBlock->weight;
  // Channel 0 at frame 0: 3·1 plus 1; channel 1 at frame 2: −10 + 30 plus 30.
  EXPECT_EQ(past.forwardFSMN(v).to_vector<float>(),
            (std::vector<float>{3 + 1.0f, 10 + 10.0f, (2 + 3 * 2) + 2.0f, 20 + 20.0f,
                                (1 + 2 * 2 + 3 * 3) + 3.0f, (-10 + 30) + 30.0f}));
  // One frame sees the centre tap alone.
  const Array one(std::vector<float>{4, 5}, {1, 1, 2});
  EXPECT_EQ(a.forwardFSMN(one).to_vector<float>(), (std::vector<float>{4 * 2 + 4.0f, 0 + 5.0f}));
  // A kernel of one tap scales each channel.
  SenseVoiceMultiHeadedAttentionSANM tap(1, 2, 2, 1, 0);
  tap.fsmnBlock->weight = Array(std::vector<float>{3, -1}, {2, 1, 1});
  EXPECT_EQ(tap.forwardFSMN(one).to_vector<float>(), (std::vector<float>{16, 0}));
}

// All weights zero except the norms' scales: attention and feed-forward give nothing.
void silence(SenseVoiceEncoderLayerSANM& layer) {
  std::map<std::string, Array> zeros;
  for (const auto& [key, value] : layer.parameters())
    zeros[key] = key.rfind("norm", 0) == 0 && key.ends_with(".weight")
                     ? tensor::ones(value.shape())
                     : tensor::zeros(value.shape());
  layer.update(zeros);
}

TEST(SenseVoiceLayer, TheInputLayerHasNoResidualAroundAttention) {
  const Array x =
      tensor::reshape(tensor::astype(tensor::arange(0, 12), tensor::Dtype::Float32), {1, 3, 4});
  SenseVoiceEncoderLayerSANM same(4, 4, 2, 8, 3, 0, true);
  silence(same);
  EXPECT_EQ(maxAbsDiff(same(x), x), 0.0);
  SenseVoiceEncoderLayerSANM widen(4, 6, 2, 8, 3, 0, true);
  silence(widen);
  EXPECT_EQ(maxAbsDiff(widen(x), tensor::zeros({1, 3, 6})), 0.0);
  // Without pre-normalisation the norms are built and loaded but never applied: a bias in
  // norm2 changes nothing.
  SenseVoiceEncoderLayerSANM plain(4, 4, 2, 8, 3, 0, false);
  silence(plain);
  plain.feedForward->w2->bias = tensor::ones({4});
  plain.norm2->bias = tensor::full({4}, Array(100.0f));
  EXPECT_EQ(maxAbsDiff(plain(x), x + Array(1.0f)), 0.0);
}

}  // namespace
}  // namespace corvane
