#include <gtest/gtest.h>

#include <set>

#include "CorvaneCodecs/Mimi/Seanet.h"
#include "CorvaneCodecs/tests/Mimi/MimiTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::maxDiff;
using testing::noise;
using testing::streamInChunks;

std::set<std::string> keys(const tensor::nn::Module& m) {
  std::set<std::string> k;
  for (const auto& [name, a] : m.parameters()) k.insert(name);
  return k;
}

TEST(Seanet, StreamsEqualWholeSignals) {
  auto mimi = testing::tinyMimi();
  const Array wave = testing::expectedOutputs().at("waveform");
  const Array latent = (*mimi->encoder)(wave);
  for (const std::vector<int>& sizes : {std::vector<int>{960}, std::vector<int>{700, 1, 2500}}) {
    mimi->encoder->resetState();
    Array streamed =
        streamInChunks(wave, sizes, [&](const Array& x) { return mimi->encoder->step(x); });
    EXPECT_LT(maxDiff(streamed, latent), 1e-4);
  }
  const Array decoded = (*mimi->decoder)(latent);
  for (const std::vector<int>& sizes : {std::vector<int>{1}, std::vector<int>{3, 7}}) {
    mimi->decoder->resetState();
    Array streamed =
        streamInChunks(latent, sizes, [&](const Array& x) { return mimi->decoder->step(x); });
    EXPECT_LT(maxDiff(streamed, decoded), 1e-4);
  }
}

TEST(StreamingAdd, HoldsTheSurplusOfTheLongerOperand) {
  StreamingAdd add;
  const Array a = noise({1, 2, 5}, 1), b = noise({1, 2, 3}, 2);
  Array out = add.step(a, b);
  EXPECT_EQ(out.shape(2), 3);
  EXPECT_EQ(maxDiff(out, testing::frames3(a, 0, 3) + b), 0.0);
  ASSERT_TRUE(add.lhsHold);
  EXPECT_EQ(add.lhsHold->shape(2), 2);
  const Array c = noise({1, 2, 1}, 3), d = noise({1, 2, 1}, 4);
  out = add.step(c, d);
  EXPECT_EQ(out.shape(2), 1);
  EXPECT_EQ(maxDiff(out, testing::frames3(a, 3, 4) + d), 0.0);
  EXPECT_EQ(add.lhsHold->shape(2), 2);
  // The right operand's surplus waits the same way; a reset drops both holds.
  out = add.step(noise({1, 2, 0}, 5), noise({1, 2, 4}, 6));
  EXPECT_EQ(out.shape(2), 2);
  EXPECT_EQ(add.rhsHold->shape(2), 2);
  add.resetState();
  EXPECT_FALSE(add.lhsHold);
  EXPECT_FALSE(add.rhsHold);
}

TEST(Seanet, BuildsTheStagesOfItsConfiguration) {
  SeanetConfig cfg;
  cfg.dimension = 8;
  cfg.nfilters = 2;
  cfg.trueSkip = false;
  cfg.causal = false;
  Seanet seanet(cfg);
  const auto k = keys(seanet);
  EXPECT_TRUE(k.count("encoder.layers.0.residuals.0.shortcut.conv.conv.weight"));
  EXPECT_TRUE(k.count("decoder.layers.3.residuals.0.block.1.conv.conv.bias"));
  // Encoder strides run reversed; its downsampling stays causal, the decoder follows the flag.
  const int encoderStrides[] = {4, 5, 6, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seanet.encoder->layers[i].downsample->stride(), encoderStrides[i]);
    EXPECT_TRUE(seanet.encoder->layers[i].downsample->causal);
    EXPECT_EQ(seanet.decoder->layers[i].upsample->stride(), cfg.ratios[i]);
    EXPECT_FALSE(seanet.decoder->layers[i].upsample->causal);
  }
  EXPECT_EQ(seanet.encode(noise({1, 1, 960 * 3}, 1)).shape(), (tensor::Shape{1, 8, 3}));
  EXPECT_EQ(seanet.decode(noise({1, 8, 3}, 1)).shape(), (tensor::Shape{1, 1, 960 * 3}));

  cfg.ratios = {};
  cfg.nresidualLayers = 0;
  SeanetEncoder bare(cfg);
  EXPECT_EQ(keys(bare),
            (std::set<std::string>{"final_conv1d.conv.conv.bias", "final_conv1d.conv.conv.weight",
                                   "init_conv1d.conv.conv.bias", "init_conv1d.conv.conv.weight"}));
  EXPECT_EQ(bare(noise({1, 1, 5}, 2)).shape(), (tensor::Shape{1, 8, 5}));
}

}  // namespace
}  // namespace corvane
