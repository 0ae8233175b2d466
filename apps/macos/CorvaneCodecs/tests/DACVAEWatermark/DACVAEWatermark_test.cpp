#include <gtest/gtest.h>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCodecs/DACVAEDecoder/DACVAE.h"
#include "CorvaneCodecs/tests/DACTestSupport.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::DACVAEFullDecoder;
using corvane::testing::maxDiff;
using corvane::testing::thrownMessage;
using tensor::Array;
namespace fs = std::filesystem;

// The watermark network only runs at the codec's fixed widths: 1536 decoder channels over four
// blocks (small main-path strides), watermark widths 512 to 32, LSTMs of 512.
struct WatermarkFixture {
  std::shared_ptr<DACVAEFullDecoder> decoder;
  std::map<std::string, Array> expected;
};

const WatermarkFixture& fixture() {
  static const WatermarkFixture f = [] {
    const fs::path dir = corvane::testing::dacFixtures("watermark");
    WatermarkFixture out;
    out.decoder = std::make_shared<DACVAEFullDecoder>(4, 1536, std::vector<int>{2, 2, 2, 2}, std::nullopt, 32, 16, 1, 128);
    out.decoder->update(corvane::testing::loadArrays(dir / "watermark.safetensors"),
                        tensor::nn::Verify::NoUnusedKeys | tensor::nn::Verify::ShapeMismatch);
    out.expected = corvane::testing::loadArrays(dir / "watermark_expected.safetensors");
    return out;
  }();
  return f;
}

TEST(DACVAEWatermarkTest, MatchesTheReferenceWithTheCodecsTree) {
  const auto& f = fixture();
  const Array h = f.expected.at("h");
  const Array message = f.expected.at("message");
  EXPECT_LT(maxDiff(f.decoder->decodeWithWatermark(h, message), f.expected.at("watermarked")), 2e-4);
  EXPECT_LT(maxDiff(f.decoder->decodeWithWatermark(h, std::nullopt), f.expected.at("clean")), 2e-5);
  // The shared layers are the decoder's own: the loaded conv_out is what the watermarker reads.
  EXPECT_EQ(maxDiff(f.decoder->wmModel->encoderBlock->forwardNoWMConv(h), f.decoder->decodeWithWatermark(h, std::nullopt)),
            0.0);
  EXPECT_FLOAT_EQ(f.decoder->alpha, 0.25f);

  // The watermark network's paths and shapes.
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [key, value] : f.decoder->parameters()) shapes.emplace(key, value.shape());
  for (const auto& [key, shape] : std::vector<std::pair<std::string, tensor::Shape>>{
           {"wm_model.encoder_block.pre_3.weight", {32, 7, 1}},
           {"wm_model.encoder_block.post_0.lstm.layers.1.Wh", {2048, 512}},
           {"wm_model.encoder_block.post_2.weight", {128, 7, 512}},
           {"wm_model.msg_processor.msg_processor.weight", {32, 128}},
           {"wm_model.decoder_block.pre_0.weight", {512, 7, 128}},
           {"wm_model.decoder_block.pre_1.lstm.layers.0.bias", {2048}},
           {"wm_model.decoder_block.post_1.weight", {1, 7, 32}},
           {"blocks.0.block_3.weight", {256, 16, 512}},
           {"blocks.3.block_11.weight", {64, 4, 32}},
           {"blocks.2.block_7.conv1.weight", {32, 3, 64}}}) {
    ASSERT_EQ(shapes.count(key), 1u) << key;
    EXPECT_EQ(shapes.at(key), shape) << key;
  }
  EXPECT_EQ(shapes.count("wm_model.encoder_block.snake_out.alpha"), 0u);  // shared, not owned
}

TEST(DACVAEWatermarkTest, RefusesMessagesAndLengthsItCannotEmbed) {
  const auto& f = fixture();
  const Array h = f.expected.at("h");
  struct Case { const char* name; Array message; };
  std::vector<int> two(16, 0);
  two[3] = 2;
  std::vector<float> half(16, 0.0f);
  half[0] = 0.5f;
  for (const Case& c : {Case{"a 2", Array(two, {1, 16})}, Case{"a -1", tensor::full({1, 16}, Array(-1))},
                        Case{"a half", Array(half, {1, 16})}, Case{"15 bits", tensor::zeros({1, 15}, tensor::Dtype::Int32)},
                        Case{"two rows", tensor::zeros({2, 16}, tensor::Dtype::Int32)}}) {
    EXPECT_THROW(f.decoder->decodeWithWatermark(h, c.message), std::invalid_argument) << c.name;
  }
  const Array shortH = tensor::slice(h, {0, 0, 0}, {1, 600, 96});
  EXPECT_NE(thrownMessage([&] { f.decoder->decodeWithWatermark(shortH, f.expected.at("message")); }).find("320"),
            std::string::npos);
}

TEST(DACVAEWatermarkTest, MessageProcessorAddsOneVectorPerItem) {
  corvane::DACVAEMsgProcessor processor(4, 3);
  const Array table = processor.msgProcessor->weight;
  const Array h = tensor::zeros({2, 3, 5});
  const Array zeros = processor(h, tensor::zeros({2, 4}, tensor::Dtype::Int32));
  const Array rows = tensor::take(table, 0, 0) + tensor::take(table, 2, 0) + tensor::take(table, 4, 0) + tensor::take(table, 6, 0);
  EXPECT_LT(maxDiff(tensor::take(tensor::take(zeros, 1, 0), 4, 1), rows), 1e-6);
  // Bit 2 set in item 1 moves only that item, by row 5 − row 4, at every step.
  const Array message = Array(std::vector<int>{0, 0, 0, 0, 0, 0, 1, 0}, {2, 4});
  const Array moved = processor(h, message) - zeros;
  EXPECT_EQ(tensor::max(tensor::abs(tensor::take(moved, 0, 0))).item<float>(), 0.0f);
  const Array step = tensor::take(table, 5, 0) - tensor::take(table, 4, 0);
  for (int t : {0, 4}) EXPECT_LT(maxDiff(tensor::take(tensor::take(moved, 1, 0), t, 1), step), 1e-6);

  corvane::DACVAEWatermarker marker(1, 8, 4, 8, 16, 1);
  const Array random = marker.randomMessage(3);
  EXPECT_EQ(random.shape(), (tensor::Shape{3, 16}));
  for (int bit : random.to_vector<int>()) EXPECT_TRUE(bit == 0 || bit == 1);

  corvane::DACVAEWatermarkEncoderBlock unshared(8, 4, 8, 1);
  EXPECT_EQ(thrownMessage([&] { unshared(tensor::zeros({1, 8, 4})); }), "Shared layers not set. Call setSharedLayers first.");
  EXPECT_EQ(thrownMessage([&] { unshared.forwardNoWMConv(tensor::zeros({1, 8, 4})); }),
            "Shared layers not set. Call setSharedLayers first.");
}

}  // namespace
