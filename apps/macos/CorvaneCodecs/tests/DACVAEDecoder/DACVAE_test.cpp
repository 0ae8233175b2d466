#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCodecs/DACVAEDecoder/DACVAE.h"
#include "CorvaneCodecs/tests/DACTestSupport.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::DACVAE;
using corvane::DACVAEConfig;
using corvane::testing::maxDiff;
using corvane::testing::thrownMessage;
using tensor::Array;
namespace fs = std::filesystem;

fs::path fixtures() {
  static const fs::path dir = corvane::testing::dacFixtures("dacvae");
  return dir;
}

const std::map<std::string, Array>& expected() {
  static const auto arrays = corvane::testing::loadArrays(fixtures() / "dacvae_expected.safetensors");
  return arrays;
}

std::shared_ptr<DACVAE> referenceCodec() {
  static const auto codec = DACVAE::fromModelDirectory(fixtures() / "dacvae");
  return codec;
}

// A codec with the default hop of 1920 samples at narrow widths.
DACVAEConfig narrowDefaultHop() {
  DACVAEConfig c;
  c.encoderDim = 2;
  c.latentDim = 4;
  c.decoderDim = 96;
  c.codebookDim = 3;
  return c;
}

std::shared_ptr<DACVAE> narrowCodec() {
  static const auto codec = std::make_shared<DACVAE>(narrowDefaultHop());
  return codec;
}

// ---- configuration --------------------------------------------------------------------------

TEST(DACVAEConfigTest, AbsentKeysTakeTheDefaults) {
  const DACVAEConfig defaults = DACVAEConfig::decode(nlohmann::json::object());
  EXPECT_EQ(defaults, DACVAEConfig{});
  EXPECT_EQ(defaults.hopLength(), 1920);
  const auto rate = DACVAEConfig::decode(nlohmann::json::parse(R"({"sample_rate": 24000, "quantizer_dropout": null})"));
  EXPECT_EQ(rate.sampleRate, 24000);
  EXPECT_EQ(rate.hopLength(), 1920);
  EXPECT_FALSE(rate.quantizerDropout);
  EXPECT_EQ(rate.mean, 0.0f);
  EXPECT_EQ(rate.std, 1.0f);
  EXPECT_EQ(DACVAEConfig::decode(defaults.encode()), defaults);
  EXPECT_EQ(defaults.encode().size(), 12u);
  EXPECT_EQ(DACVAEConfig{.encoderRates = {}}.hopLength(), 1);
  for (const char* text : {R"({"encoder_dim": "64"})", R"({"encoder_rates": [2, "8"]})", R"({"std": true})"}) {
    EXPECT_THROW(DACVAEConfig::decode(nlohmann::json::parse(text)), corvane::DecodingError) << text;
  }
}

TEST(DACVAEConfigTest, RefusesConfigurationsThatCannotBeBuilt) {
  struct Case { const char* name; std::function<void(DACVAEConfig&)> edit; const char* field; };
  const std::vector<Case> cases = {
      {"zero encoder rate", [](auto& c) { c.encoderRates = {2, 0}; }, "encoder_rates"},
      {"negative decoder rate", [](auto& c) { c.decoderRates = {-2}; }, "decoder_rates"},
      {"five decoder rates", [](auto& c) { c.decoderRates = {2, 2, 2, 2, 2}; }, "decoder_rates"},
      {"watermark width below 2", [](auto& c) { c.decoderDim = 48; }, "watermark width"},
      {"halved to nothing", [](auto& c) { c.decoderDim = 4; }, "decoder_dim"},
      {"zero latent", [](auto& c) { c.latentDim = 0; }, "latent_dim"},
      {"hop overflow", [](auto& c) { c.encoderRates = {1LL << 31, 1LL << 31, 1LL << 31}; }, "encoder_rates"},
      {"width overflow", [](auto& c) { c.encoderRates.assign(40, 1); }, "encoder width"},
      {"zero sample rate", [](auto& c) { c.sampleRate = 0; }, "sample_rate"},
  };
  for (const auto& c : cases) {
    DACVAEConfig config = narrowDefaultHop();
    c.edit(config);
    const std::string message = thrownMessage([&] { DACVAE{config}; });
    EXPECT_NE(message.find(c.field), std::string::npos) << c.name << ": " << message;
  }
  DACVAEConfig overflow;
  overflow.encoderRates = {1LL << 40, 1LL << 40};
  EXPECT_THROW(overflow.hopLength(), std::overflow_error);
}

// ---- layers ---------------------------------------------------------------------------------

TEST(DACVAELayersTest, PaddingAndCropping) {
  using corvane::DACVAEWNConv1d;
  using corvane::DACVAEWNConvTranspose1d;
  EXPECT_EQ(DACVAEWNConv1d(2, 2, 7, 1, 3, true, false, "none", "weight_norm").paddingVal, 9);
  EXPECT_EQ(DACVAEWNConv1d(2, 2, 4, 2, 1, true, false, "none", "weight_norm").paddingVal, 1);
  EXPECT_EQ(DACVAEWNConvTranspose1d(2, 2, 4, 2, 1, true, false, "none", "weight_norm").paddingVal, 1);
  EXPECT_EQ(DACVAEWNConv1d(2, 2, 7, 1, 3, true, false, "none", "none")(tensor::zeros({1, 20, 2})).shape()[1], 20);

  struct Case { int kernel, stride, length, before, after, frames; };
  for (const Case& c : {Case{3, 1, 10, 2, 0, 10}, Case{16, 8, 20, 8, 4, 3}, Case{16, 8, 24, 8, 0, 3}, Case{4, 2, 5, 2, 1, 3}}) {
    DACVAEWNConv1d conv(1, 1, c.kernel, c.stride, 1, false, true, "auto", "none");
    const Array x = tensor::arange(1.0, c.length + 1.0, 1.0);
    const auto padded = conv.padInput(tensor::reshape(x, {1, c.length, 1})).to_vector<float>();
    ASSERT_EQ(static_cast<int>(padded.size()), c.before + c.length + c.after) << c.kernel;
    EXPECT_EQ(padded[static_cast<size_t>(c.before)], 1.0f);
    EXPECT_EQ(padded.back(), c.after ? 0.0f : static_cast<float>(c.length));
    EXPECT_EQ(conv(tensor::ones({1, c.length, 1})).shape()[1], c.frames);
  }
  // Causal: the first output depends on the first input only.
  DACVAEWNConv1d causal(1, 1, 3, 1, 1, false, true, "auto", "none");
  const Array a = tensor::random::normal({1, 6, 1});
  const Array b = tensor::concatenate({tensor::slice(a, {0, 0, 0}, {1, 1, 1}), tensor::random::normal({1, 5, 1})}, 1);
  EXPECT_EQ(maxDiff(tensor::slice(causal(a), {0, 0, 0}, {1, 1, 1}), tensor::slice(causal(b), {0, 0, 0}, {1, 1, 1})), 0.0);

  DACVAEWNConvTranspose1d up(1, 1, 16, 8, 1, true, true, "auto", "none");
  EXPECT_EQ(up(tensor::ones({1, 3, 1})).shape()[1], 24);
  EXPECT_EQ(up.cropOutput(tensor::ones({1, 8, 1})).shape()[1], 8);  // nothing would remain: uncut
}

TEST(DACVAELayersTest, KernelsParametersAndActivations) {
  using corvane::DACVAEWNConv1d;
  DACVAEWNConv1d wn(3, 2, 5, 1, 1, true, false, "none", "weight_norm");
  DACVAEWNConv1d plain(3, 2, 5, 1, 1, true, false, "none", "none");
  auto keys = [](const tensor::nn::Module& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m.parameters()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(wn), (std::vector<std::string>{"bias", "weight_g", "weight_v"}));
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"bias", "weight"}));
  EXPECT_LT(maxDiff(wn.computeWeight(), *wn.weightG * *wn.weightV), 1e-6);
  // A pruned output channel gives zeros instead of 0 / 0 turning everything into NaN.
  wn.weightV = tensor::concatenate({tensor::zeros({1, 5, 3}), tensor::ones({1, 5, 3})}, 0);
  const Array y = wn(tensor::random::normal({1, 8, 3}));
  EXPECT_TRUE(tensor::all(tensor::isfinite(y)).item<bool>());
  EXPECT_EQ(tensor::max(tensor::abs(tensor::take(y, 0, 2))).item<float>(), 0.0f);

  EXPECT_EQ(thrownMessage([] { corvane::normExceptAxis(tensor::zeros({2, 3}), 0); }), "Input tensor must have 3 dimensions");
  EXPECT_EQ(corvane::normExceptAxis(tensor::ones({2, 3, 4}), 2).shape(), (tensor::Shape{1, 1, 4}));

  const Array x = tensor::random::normal({1, 4, 2});
  const Array alpha = Array(std::vector<float>{0.0f, 2.0f}, {1, 1, 2});
  const Array s = corvane::snake(x, alpha);
  EXPECT_EQ(maxDiff(tensor::take(s, 0, 2), tensor::take(x, 0, 2)), 0.0);

  // A residual unit whose branch is 4 steps shorter cuts 2 at each end of its input.
  corvane::DACVAEResidualUnit unit(2, 5, 1, "ELU", 1, false, "none", "none", false);
  unit.conv1->paddingVal = 0;
  for (auto* conv : {unit.conv1.get(), unit.conv2.get()}) *conv->weight = tensor::zeros(conv->weight->shape());
  const Array input = tensor::random::normal({1, 10, 2});
  EXPECT_EQ(maxDiff(unit(input), tensor::slice(input, {0, 2, 0}, {1, 8, 2})), 0.0);
  EXPECT_NE(thrownMessage([] { corvane::DACVAEResidualUnit(2, 3, 1, "ELU", 0, false, "none", "none", false); }).find("compress"),
            std::string::npos);
}

TEST(DACVAELayersTest, BlockShapesAndGroups) {
  corvane::DACVAEEncoderBlock encoderBlock(128, 2);
  EXPECT_EQ(encoderBlock.conv->weightV->shape(), (tensor::Shape{128, 4, 64}));
  EXPECT_EQ(encoderBlock.conv->paddingVal, 1);
  EXPECT_EQ(encoderBlock(tensor::zeros({1, 100, 64})).shape(), (tensor::Shape{1, 50, 128}));
  corvane::DACVAEEncoder encoder(2, {2, 8, 10, 12}, 3);
  EXPECT_EQ(encoder.encDim, 32);
  EXPECT_EQ(encoder(tensor::zeros({1, 19200, 1})).shape(), (tensor::Shape{1, 10, 3}));
  EXPECT_EQ(corvane::DACVAEEncoder(4, {}, 3)(tensor::zeros({1, 9, 1})).shape(), (tensor::Shape{1, 9, 3}));

  corvane::DACVAEDecoderBlock block(96, 48, 12, 8, 3);
  EXPECT_EQ(block.block1->kernelSize, 24);
  EXPECT_EQ(block.block1->paddingVal, 6);
  EXPECT_EQ(block.block3->weight->shape(), (tensor::Shape{16, 16, 32}));
  EXPECT_EQ(block.block6->conv1->weight->shape(), (tensor::Shape{8, 3, 16}));
  EXPECT_EQ(block.block11->weight->shape(), (tensor::Shape{32, 16, 16}));
  const Array x = tensor::random::normal({1, 10, 96});
  const Array y = block(x);
  EXPECT_EQ(y.shape(), (tensor::Shape{1, 120, 48}));
  EXPECT_EQ(block.upsampleGroup(tensor::zeros({1, 10, 32})).shape(), (tensor::Shape{1, 80, 16}));
  EXPECT_EQ(block.downsampleGroup(tensor::zeros({1, 80, 16})).shape(), (tensor::Shape{1, 10, 32}));
  EXPECT_EQ(block.downsampleGroup(tensor::zeros({1, 81, 16})).shape(), (tensor::Shape{1, 11, 32}));
  // The forward pass never reads the watermark stages.
  for (const auto& [key, value] : block.parameters()) {
    if (corvane::isDACVAEWatermarkKey("decoder.blocks.0." + key)) block.update(std::map<std::string, Array>{{key, tensor::zeros(value.shape())}});
  }
  EXPECT_EQ(maxDiff(block(x), y), 0.0);
  EXPECT_NE(thrownMessage([] { corvane::DACVAEDecoderBlock(96, 48, 2, 2, 0); }).find("downsamplingFactor"), std::string::npos);
}

TEST(DACVAELayersTest, StackedLSTMStatesAndMessages) {
  tensor::random::seed(5);
  corvane::DACVAEStackedLSTM stack(3, 3, 2);
  const Array x = tensor::random::normal({2, 6, 3});
  const auto whole = stack(x);
  ASSERT_TRUE(whole.hidden && whole.cell);
  EXPECT_EQ(whole.hidden->shape(), (tensor::Shape{2, 2, 3}));
  // The final hidden state of the last layer is its last output step.
  EXPECT_EQ(maxDiff(tensor::take(*whole.hidden, 1, 0), tensor::take(whole.output, 5, 1)), 0.0);
  // Continuing from the finals of the first half reproduces the second half.
  const auto first = stack(tensor::slice(x, {0, 0, 0}, {2, 3, 3}));
  const auto second = stack(tensor::slice(x, {0, 3, 0}, {2, 6, 3}), {first.hidden, first.cell});
  EXPECT_LT(maxDiff(second.output, tensor::slice(whole.output, {0, 3, 0}, {2, 6, 3})), 1e-6);

  const Array wrong = tensor::zeros({3, 2, 3});
  EXPECT_EQ(thrownMessage([&] { stack(x, wrong, wrong); }), "Expected hidden state shape [numLayers, batch, hiddenSize]");
  EXPECT_EQ(thrownMessage([&] { stack(x, *whole.hidden, wrong); }), "Expected cell state shape [numLayers, batch, hiddenSize]");
  EXPECT_FALSE(corvane::DACVAEStackedLSTM(3, 3, 0)(x).hidden.has_value());
  EXPECT_THROW(corvane::DACVAEStackedLSTM(3, 3, -1), std::invalid_argument);

  corvane::DACVAELSTMBlock block(3, 3, 2, true);
  const Array once = block(x);
  EXPECT_EQ(maxDiff(once, (*block.lstm)(x).output + x), 0.0);
  EXPECT_EQ(maxDiff(block(x), once), 0.0);
}

// ---- the codec against the torch reference --------------------------------------------------

TEST(DACVAETest, EncodesAndDecodesLikeTheReference) {
  for (const std::string folder : {"dacvae", "dacvae_f16"}) {
    SCOPED_TRACE(folder);
    const auto codec = folder == "dacvae" ? referenceCodec() : DACVAE::fromModelDirectory(fixtures() / folder);
    EXPECT_EQ(codec->hopLength, 8);
    EXPECT_EQ(codec->codecSampleRate(), std::optional<double>(16000.0));
    const Array audio = expected().at("audio");
    const Array latents = codec->encode(audio);
    EXPECT_LT(maxDiff(latents, expected().at("latents")), 2e-4);
    EXPECT_LT(maxDiff((*codec)(tensor::swapaxes(audio, 1, 2)), latents), 1e-6);
    const Array z = expected().at("z");
    EXPECT_LT(maxDiff(codec->decode(z), expected().at("decoded")), 2e-4);
    EXPECT_EQ(maxDiff(codec->decodeAudio(z), codec->decode(z)), 0.0);
    EXPECT_EQ(maxDiff(codec->reconstruct(audio), codec->decodeAudio(codec->encodeAudio(audio))), 0.0);
    EXPECT_EQ(codec->reconstruct(audio).shape(), (tensor::Shape{2, 64, 1}));  // no trimming to 61
  }
}

TEST(DACVAETest, ChunkedDecodingMatchesTheCrossFade) {
  const auto codec = referenceCodec();
  const Array z = expected().at("z");
  for (const auto& [chunk, overlap] : std::vector<std::pair<int, int>>{{3, 1}, {4, 1}, {5, 2}, {7, 0}, {2, 0}}) {
    const std::string key = "chunked_" + std::to_string(chunk) + "_" + std::to_string(overlap);
    EXPECT_LT(maxDiff(codec->decodeChunked(z, chunk, overlap), expected().at(key)), 2e-4) << key;
  }
  // One chunk is the one-shot decode; decode with a chunk size uses overlap 4.
  EXPECT_EQ(maxDiff(codec->decodeChunked(z, 7, 3), codec->decode(z)), 0.0);
  EXPECT_EQ(maxDiff(codec->decode(z, 9), codec->decodeChunked(z, 9, 4)), 0.0);
  EXPECT_EQ(codec->decodeChunked(tensor::zeros({2, 8, 0}), 3, 1).shape(), (tensor::Shape{2, 0, 1}));
}

TEST(DACVAETest, StreamingEqualsChunkedIncludingDegenerateOverlaps) {
  const auto codec = referenceCodec();
  const Array z = expected().at("z");
  struct Case { std::int64_t chunk, overlap; };
  // The last rows were faults: a walk that could not advance (chunk ≤ overlap) and middle chunks
  // that could not blend on both sides (overlap < chunk ≤ 2 · overlap with three or more chunks).
  for (const Case c : {Case{3, 1}, Case{2, 0}, Case{1, 0}, Case{7, 1}, Case{20, 2}, Case{2, 2}, Case{1, 3}, Case{3, 2},
                       Case{4, 2}}) {
    SCOPED_TRACE(std::to_string(c.chunk) + "/" + std::to_string(c.overlap));
    const Array whole = codec->decodeChunked(z, c.chunk, c.overlap);
    EXPECT_EQ(whole.shape(), (tensor::Shape{1, 56, 1}));
    std::vector<Array> pieces;
    auto stream = codec->decodeStreaming(z, c.chunk, c.overlap);
    while (auto piece = stream.next()) pieces.push_back(piece->audio);
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_LT(maxDiff(tensor::concatenate(pieces, 1), whole), 1e-6);
  }
  EXPECT_EQ(codec->chunkOverlap(3, 2), 1);
  EXPECT_EQ(codec->chunkOverlap(1, 3), 0);
  EXPECT_EQ(codec->chunkOverlap(5, 2), 2);
  EXPECT_THROW(codec->chunkOverlap(INT64_MAX, INT64_MAX - 1), std::overflow_error);
  EXPECT_THROW(codec->chunkOverlap(INT64_MAX, INT64_MAX / 4), std::overflow_error);
  EXPECT_THROW(codec->decodeChunked(z, 0, 0), std::invalid_argument);
  EXPECT_THROW(codec->decodeStreaming(z, 2, -1), std::invalid_argument);
  EXPECT_THROW(codec->decodeChunked(tensor::zeros({8, 7}), 2, 0), std::invalid_argument);
  EXPECT_FALSE(codec->decodeStreaming(tensor::zeros({1, 8, 0}), 3, 1).next().has_value());
  int calls = 0;
  EXPECT_EQ(codec->decodeStream(tensor::zeros({1, 8, 0}), [&](const Array&, std::int64_t, bool) { ++calls; }, 3, 1), 0);
  EXPECT_EQ(calls, 0);
}

TEST(DACVAETest, StreamPiecesAtTheDefaultHop) {
  const auto codec = narrowCodec();
  for (const auto& [frames, sizes] : std::vector<std::pair<int, std::vector<int>>>{{10, {5760, 5760, 7680}},
                                                                                    {9, {5760, 5760, 5760}},
                                                                                    {3, {5760}}}) {
    std::vector<int> got;
    std::vector<bool> last;
    std::vector<std::int64_t> indices;
    const Array z = tensor::random::normal({1, 3, frames});
    const std::int64_t total = codec->decodeStream(
        z,
        [&](const Array& piece, std::int64_t index, bool isLast) {
          got.push_back(piece.shape()[1]);
          indices.push_back(index);
          last.push_back(isLast);
        },
        4, 1);
    EXPECT_EQ(got, sizes);
    EXPECT_EQ(total, frames * 1920);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(indices[i], static_cast<std::int64_t>(i));
      EXPECT_EQ(last[i], i + 1 == got.size());
    }
  }
  // Odd decoder rates give one sample less per block, which the cross-fade cannot place.
  DACVAEConfig odd = narrowDefaultHop();
  odd.decoderRates = {12, 10, 8, 3};
  const DACVAE oddCodec(odd);
  EXPECT_NE(thrownMessage([&] { oddCodec.chunkOverlap(4, 1); }).find("even"), std::string::npos);
  DACVAEConfig shortHop = narrowDefaultHop();
  shortHop.decoderRates = {2, 2};
  EXPECT_NE(thrownMessage([&] { DACVAE(shortHop).chunkOverlap(4, 1); }).find("hop length"), std::string::npos);
}

TEST(DACVAETest, PaddingAndIndexConversions) {
  const auto codec = narrowCodec();
  EXPECT_EQ(codec->padToHopLength(tensor::ones({1, 48001, 1})).shape()[1], 49920);
  EXPECT_EQ(codec->padToHopLength(tensor::ones({1, 3840, 1})).shape()[1], 3840);
  EXPECT_EQ(codec->encode(tensor::zeros({1, 1920, 1})).shape(), (tensor::Shape{1, 3, 1}));
  EXPECT_EQ(codec->codecSampleRate(), std::optional<double>(48000.0));
  struct Case { std::int64_t index; std::optional<std::int64_t> rate; std::int64_t feature; };
  for (const Case c : {Case{0, std::nullopt, 0}, Case{1920, std::nullopt, 1}, Case{1921, std::nullopt, 2},
                       Case{960, 24000, 1}, Case{48000, std::nullopt, 25}}) {
    EXPECT_EQ(codec->wavIdxToFeatureIdx(c.index, c.rate), c.feature) << c.index;
  }
  EXPECT_EQ(codec->featureIdxToWavIdx(1), 1920);
  EXPECT_EQ(codec->featureIdxToWavIdx(1, 24000), 960);
  for (std::int64_t rate : {0, -16000}) {
    EXPECT_THROW(codec->wavIdxToFeatureIdx(10, rate), std::invalid_argument);
    EXPECT_THROW(codec->featureIdxToWavIdx(10, rate), std::invalid_argument);
  }
  EXPECT_THROW(codec->wavIdxToFeatureIdx(INT64_MAX / 2), std::overflow_error);
  EXPECT_THROW(codec->featureIdxToWavIdx(INT64_MAX / 100), std::overflow_error);
  for (const tensor::Shape& shape : {tensor::Shape{1920}, tensor::Shape{1, 1920}}) {
    EXPECT_NE(thrownMessage([&] { codec->encode(tensor::zeros(shape)); }).find(corvane::dac::shapeText(shape)), std::string::npos);
  }
  EXPECT_THROW(codec->decode(tensor::zeros({3, 5})), std::invalid_argument);
}

// ---- loading --------------------------------------------------------------------------------

TEST(DACVAELoadingTest, ParameterTreeAndStrictLoading) {
  const auto codec = referenceCodec();
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [key, value] : codec->parameters()) shapes.emplace(key, value.shape());
  for (const auto& [key, shape] : std::vector<std::pair<std::string, tensor::Shape>>{
           {"encoder.blocks.0.res1.conv1.weight_v", {8, 7, 8}},
           {"encoder.blocks.1.conv.weight_v", {32, 8, 16}},
           {"quantizer_in_proj.weight_g", {16, 1, 1}},
           {"quantizer_out_proj.weight_v", {32, 1, 8}},
           {"decoder.blocks.0.block_1.weight_g", {1, 1, 48}},
           {"decoder.blocks.0.block_1.weight_v", {24, 8, 48}},
           {"decoder.blocks.1.block_6.conv2.weight", {4, 1, 2}},
           {"decoder.blocks.1.block_11.weight", {8, 10, 4}},
           {"decoder.snake_out.alpha", {1, 1, 12}},
           {"decoder.wm_model.msg_processor.msg_processor.weight", {32, 128}}}) {
    ASSERT_EQ(shapes.count(key), 1u) << key;
    EXPECT_EQ(shapes.at(key), shape) << key;
  }
  for (const auto& [key, shape] : shapes) {
    EXPECT_EQ(key.find("block_9"), std::string::npos) << key;
    EXPECT_EQ(key.find("act1.alpha") != std::string::npos && key.find("block_6") != std::string::npos, false) << key;
  }
  // The checkpoint lacks the watermark network, so it is refused rather than mixed in at random.
  EXPECT_FALSE(codec->decoder->missingWatermarkKeys.empty());
  const Array h = tensor::zeros({1, 320, 12});
  EXPECT_THROW(codec->decoder->decodeWithWatermark(h, tensor::zeros({1, 16}, tensor::Dtype::Int32)), std::logic_error);
  EXPECT_EQ(codec->decoder->decodeWithWatermark(h, std::nullopt).shape(), (tensor::Shape{1, 320, 1}));

  struct Case { const char* name; std::function<void(std::map<std::string, Array>&)> edit; const char* key; };
  const std::vector<Case> cases = {
      {"unused key", [](auto& w) { w["decoder.extra"] = tensor::zeros({1}); }, "decoder.extra"},
      {"surplus list entry", [](auto& w) { w["encoder.blocks.2.snake.alpha"] = tensor::zeros({1, 1, 8}); },
       "encoder.blocks.2.snake.alpha"},
      {"missing parameter", [](auto& w) { w.erase("decoder.conv_in.bias"); }, "decoder.conv_in.bias"},
      {"wrong shape", [](auto& w) { w["quantizer_in_proj.bias"] = tensor::zeros({8}); }, "quantizer_in_proj.bias"},
  };
  for (const auto& c : cases) {
    const auto folder = corvane::testing::editedFolder(fixtures() / "dacvae", std::string("dacvae-") + c.name, c.edit);
    const std::string message = thrownMessage([&] { DACVAE::fromModelDirectory(folder); });
    EXPECT_NE(message.find(c.key), std::string::npos) << c.name << ": " << message;
  }
  EXPECT_THROW(DACVAE::fromModelDirectory(corvane::testing::scratchFolder("dacvae-empty")), std::exception);
}

TEST(DACVAELoadingTest, FromPretrainedOnTheFakeHub) {
  kestro::testing::LoopbackServer server;
  corvane::testing::FakeHub hub(server, "acme/dacvae");
  hub.addFile("config.json", corvane::testing::readText(fixtures() / "dacvae" / "config.json"));
  hub.addFile("model.safetensors", corvane::testing::readText(fixtures() / "dacvae" / "model.safetensors"));
  hub.publish();
  const corvane::HubCache cache{corvane::testing::scratchFolder("dacvae-hub"), {}, server.url()};
  const auto codec = DACVAE::fromPretrained("acme/dacvae", cache).get();
  EXPECT_EQ(maxDiff(codec->decode(expected().at("z")), referenceCodec()->decode(expected().at("z"))), 0.0);
  for (const std::string id : {"acme", "/dacvae", "acme/", ""}) {
    try {
      DACVAE::fromPretrained(id, cache).get();
      ADD_FAILURE() << id;
    } catch (const corvane::DACVAEError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + id);
      EXPECT_EQ(std::string(corvane::DACVAEError::domain()), "DACVAE");
      EXPECT_EQ(e.code(), 1);
    }
  }
  EXPECT_EQ(hub.count("/api/models/acme/dacvae"), 1);
}

}  // namespace
