#include "CorvaneCodecs/Encodec/Encodec.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/tests/CodecReferenceSupport.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::at;
using testing::maxDiff;
using testing::sameCodes;

fs::path reference() {
  static const fs::path dir = testing::codecReference("encodec_reference.py", "groupnorm_expected.safetensors");
  return dir;
}

std::map<std::string, Array> expected(const std::string& name) {
  return testing::loadArrays(reference() / (name + "_expected.safetensors"));
}



/// A narrow codec at the default ratios, so lengths at 24 kHz are cheap to check.
EncodecConfig narrowConfig() {
  EncodecConfig c;
  c.numFilters = 1;
  c.hiddenSize = c.codebookDim = 4;
  c.codebookSize = 8;
  c.numLstmLayers = 1;
  return c;
}

template <class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(EncodecConfig, DecodesDefaultsNullsAndRefusesMistypedValues) {
  const EncodecConfig d = EncodecConfig::fromJSON(nlohmann::json::object());
  EXPECT_EQ(d.modelType, "encodec");
  EXPECT_EQ(d.upsamplingRatios, (std::vector<int>{8, 5, 4, 2}));
  EXPECT_EQ(d.hopLength(), 320);
  EXPECT_EQ(d.targetBandwidths, (std::vector<float>{1.5f, 3.0f, 6.0f, 12.0f, 24.0f}));
  EXPECT_FALSE(d.normalize);
  EXPECT_TRUE(d.useCausalConv);
  EXPECT_TRUE(d.useConvShortcut);
  EXPECT_FALSE(d.chunkLengthS);
  EXPECT_FALSE(d.overlap);
  EXPECT_EQ(d.padMode, "reflect");
  EXPECT_EQ(d.normType, "weight_norm");

  const auto nulls = EncodecConfig::fromJSON(
      nlohmann::json::parse(R"({"chunk_length_s": null, "overlap": null, "num_filters": null})"));
  EXPECT_FALSE(nulls.chunkLengthS);
  EXPECT_FALSE(nulls.overlap);
  EXPECT_EQ(nulls.numFilters, 32);

  EXPECT_THROW(EncodecConfig::fromJSON(nlohmann::json::parse(R"({"audio_channels": "2"})")),
               DecodingError);

  EncodecConfig chunked;
  chunked.chunkLengthS = 1.0f;
  const auto written = nlohmann::json::parse(chunked.toJSON());
  EXPECT_TRUE(written.contains("chunk_length_s"));
  EXPECT_FALSE(written.contains("overlap"));
  EXPECT_EQ(chunked.toJSON().rfind(R"({"model_type":)", 0), 0u);
  EXPECT_EQ(written.size(), 23u);
  const auto back = EncodecConfig::fromJSON(written);
  EXPECT_EQ(back.chunkLengthS, 1.0f);
  EXPECT_EQ(back.toJSON(), chunked.toJSON());
}

TEST(EncodecConfig, RefusesValuesTheCodecCannotRunWithNamingTheKey) {
  const struct {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"hidden_size": 64})", "hidden_size"},
      {R"({"compress": 0})", "compress"},
      {R"({"upsampling_ratios": [8, 0, 2]})", "upsampling_ratios"},
      {R"({"upsampling_ratios": [8, -5]})", "upsampling_ratios"},
      {R"({"target_bandwidths": [1.5, -3.0]})", "target_bandwidths"},
      {R"({"target_bandwidths": [0.01]})", "target_bandwidths"},
      {R"({"chunk_length_s": 0.0})", "chunk_length_s"},
      {R"({"chunk_length_s": -1.0})", "chunk_length_s"},
      {R"({"chunk_length_s": 1e30})", "chunk_length_s"},
      {R"({"chunk_length_s": 1.0, "overlap": -0.5})", "overlap"},
      {R"({"chunk_length_s": 1.0, "overlap": 1.0})", "overlap"},
      {R"({"num_filters": 0})", "num_filters"},
      {R"({"num_filters": 100000})", "num_filters"},
      {R"({"kernel_size": 2000000000})", "kernel_size"},
      {R"({"num_residual_layers": 40, "dilation_growth_rate": 9})", "dilation_growth_rate"},
      {R"({"codebook_size": 0})", "codebook_size"},
      {R"({"audio_channels": 0})", "audio_channels"},
  };
  for (const auto& c : cases) {
    try {
      EncodecConfig::fromJSON(nlohmann::json::parse(c.json));
      ADD_FAILURE() << c.json << " accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.key) << c.json;
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << c.json;
    }
  }
}

TEST(EncodecLayers, PaddingAndConvolutionLengths) {
  const Array x = Array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4, 1});
  EXPECT_EQ(pad1d(x, 2, 2, "reflect").to_vector<float>(),
            (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
  EXPECT_EQ(pad1d(x, 1, 2, "constant").to_vector<float>(),
            (std::vector<float>{0, 1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(pad1d(Array({5.0f}, {1, 1, 1}), 3, 0, "reflect").to_vector<float>(),
            (std::vector<float>{5, 5, 5, 5}));

  EncodecConfig causal;
  EncodecConfig centred;
  centred.useCausalConv = false;
  const struct {
    const EncodecConfig* config;
    int kernel, stride, length, extra, frames;
  } cases[] = {
      {&causal, 7, 1, 10, 0, 10},
      {&causal, 4, 2, 5, 1, 3},
      {&causal, 16, 8, 45, 3, 6},
      {&centred, 6, 1, 9, 0, 9},
      {&centred, 4, 2, 5, 1, 3},
  };
  for (const auto& c : cases) {
    EncodecConv1d conv(*c.config, 1, 1, c.kernel, c.stride);
    const Array input = tensor::ones({1, c.length, 1});
    EXPECT_EQ(conv.extraPaddingForConv1d(input), c.extra) << c.kernel << "/" << c.stride;
    EXPECT_EQ(conv(input).shape(1), c.frames) << c.kernel << "/" << c.stride;
  }
  EncodecConv1d wide(centred, 1, 1, 6, 1);
  EXPECT_EQ(wide.paddingTotal, 5);
  // Centred padding of 5: 3 on the left, 2 on the right; a delta shows where the taps land.
  wide.conv->weight = tensor::reshape(tensor::arange(0.0, 6.0, 1.0), {1, 6, 1});
  wide.conv->bias = tensor::zeros({1});
  wide.padMode = "constant";
  const Array delta = Array({0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, {1, 5, 1});
  EXPECT_EQ(wide(delta).to_vector<float>(), (std::vector<float>{5, 4, 3, 2, 1}));
}

TEST(EncodecLayers, CausalLayersReadNoLaterInput) {
  EncodecConfig causal;
  EncodecConv1d conv(causal, 2, 3, 7, 1, 2);
  EncodecConvTranspose1dLayer up(causal, 2, 3, 8, 4);
  EncodecLSTMBlock lstm(causal, 2);
  const Array x = tensor::random::normal({1, 30, 2}, tensor::Dtype::Float32, 0.0f, 1.0f, tensor::random::key(4));
  const Array changed = tensor::slice_update(x, tensor::ones({1, 10, 2}), {0, 20, 0}, {1, 30, 2});
  auto head = [](const Array& a, int n) { return tensor::slice(a, {0, 0, 0}, {a.shape(0), n, a.shape(2)}); };
  EXPECT_LT(maxDiff(head(conv(x), 20), head(conv(changed), 20)), 1e-7);
  EXPECT_GT(maxDiff(conv(x), conv(changed)), 1e-3);
  EXPECT_LT(maxDiff(head(up(x), 80), head(up(changed), 80)), 1e-7);
  EXPECT_LT(maxDiff(head(lstm(x), 20), head(lstm(changed), 20)), 1e-7);
}

TEST(EncodecLayers, TransposedConvolutionTrimsTheSurplus) {
  EncodecConfig causal;
  EncodecConfig half;
  half.trimRightRatio = 0.5f;
  for (const auto* config : {&causal, &half}) {
    EncodecConvTranspose1dLayer up(*config, 1, 1, 16, 8);
    up.conv->weight = tensor::ones({1, 16, 1});
    up.conv->biasParam = tensor::zeros({1});
    const Array y = up(tensor::ones({1, 3, 1}));
    ASSERT_EQ(y.shape(), (tensor::Shape{1, 24, 1}));
    // Untrimmed, output sample p sums the inputs whose 16 taps cover it: 1 at the first 8
    // samples and the last 8 of the 32, 2 in between. The kept window starts at `left`.
    const std::vector<float> v = y.to_vector<float>();
    const int left = config == &causal ? 0 : 4;
    for (int p = 0; p < 24; ++p) {
      const int q = p + left;
      EXPECT_EQ(v[p], (q < 8 || q >= 24) ? 1.0f : 2.0f) << left << " " << p;
    }
  }
}

TEST(EncodecLayers, ParameterLayoutOfBlocksAndStacks) {
  EncodecConfig plain;
  plain.useConvShortcut = false;
  EncodecResnetBlock noShortcut(plain, 8, {1, 1});
  for (const auto& [key, value] : noShortcut.parameters()) EXPECT_EQ(key.find("shortcut"), std::string::npos) << key;
  EXPECT_EQ(noShortcut.parameters().size(), 4u);
  EXPECT_EQ(messageOf([&] { EncodecResnetBlock(plain, 8, {1, 1, 1}); }),
            "Number of kernel sizes should match number of dilations");

  EncodecConfig two;
  EncodecLSTMBlock block(two, 8);
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [key, value] : block.parameters()) shapes[key] = value.shape();
  EXPECT_EQ(shapes, (std::map<std::string, tensor::Shape>{{"lstm.0.Wx", {32, 8}}, {"lstm.0.Wh", {32, 8}},
                                                          {"lstm.0.bias", {32}}, {"lstm.1.Wx", {32, 8}},
                                                          {"lstm.1.Wh", {32, 8}}, {"lstm.1.bias", {32}}}));

  // The default stacks, entry by entry where the index formulas matter.
  Encodec model{EncodecConfig{}};
  std::map<std::string, tensor::Shape> all;
  for (const auto& [key, value] : model.parameters()) all[key] = value.shape();
  const std::pair<const char*, tensor::Shape> rows[] = {
      {"encoder.layers.0.conv.weight", {32, 7, 1}},
      {"encoder.layers.1.block.1.conv.weight", {16, 3, 32}},
      {"encoder.layers.1.shortcut.conv.weight", {32, 1, 32}},
      {"encoder.layers.3.conv.weight", {64, 4, 32}},
      {"encoder.layers.12.conv.weight", {512, 16, 256}},
      {"encoder.layers.13.lstm.1.Wh", {2048, 512}},
      {"encoder.layers.15.conv.weight", {128, 7, 512}},
      {"decoder.layers.0.conv.weight", {512, 7, 128}},
      {"decoder.layers.1.lstm.0.bias", {2048}},
      {"decoder.layers.3.conv.weight", {256, 16, 512}},
      {"decoder.layers.12.conv.weight", {32, 4, 64}},
      {"decoder.layers.13.block.3.conv.weight", {32, 1, 16}},
      {"decoder.layers.15.conv.bias", {1}},
      {"quantizer.layers.31.codebook.embed", {1024, 128}},
  };
  for (const auto& [key, shape] : rows) EXPECT_EQ(all[key], shape) << key;
  EXPECT_FALSE(all.count("encoder.layers.16.conv.weight"));
  EXPECT_FALSE(all.count("quantizer.layers.32.codebook.embed"));
  EXPECT_FALSE(all.count("encoder.layers.2.conv.weight"));  // an ELU
}

TEST(EncodecLayers, StacksMapOneSecondToSeventyFiveFramesAndBack) {
  EncodecConfig c = narrowConfig();
  c.numResidualLayers = 2;
  Encodec model(c);
  EXPECT_EQ(model.encoder->layers.size(), 1u + 4 * 4 + 3);
  const Array latent = (*model.encoder)(tensor::zeros({1, 24000, 1}));
  EXPECT_EQ(latent.shape(), (tensor::Shape{1, 75, 4}));
  EXPECT_EQ((*model.decoder)(latent).shape(), (tensor::Shape{1, 24000, 1}));

  EncodecConfig flat = narrowConfig();
  flat.upsamplingRatios = {};
  flat.samplingRate = 75;
  Encodec none(flat);
  EXPECT_EQ(none.encoder->layers.size(), 4u);
  EXPECT_EQ(none.decoder->layers.size(), 4u);
}

TEST(EncodecQuantizer, LevelsForEachBandwidth) {
  EncodecResidualVectorQuantizer rvq{EncodecConfig{}};
  EXPECT_EQ(rvq.frameRate, 75);
  EXPECT_EQ(rvq.numQuantizers, 32);
  const std::pair<std::optional<float>, int> cases[] = {
      {1.5f, 2}, {3.0f, 4}, {6.0f, 8}, {12.0f, 16}, {24.0f, 32},
      {std::nullopt, 32}, {0.0f, 32}, {-1.0f, 32}, {0.5f, 1}};
  for (const auto& [bw, levels] : cases) EXPECT_EQ(rvq.getNumQuantizersForBandwidth(bw), levels);

  EncodecConfig small;
  small.codebookSize = 512;
  EncodecResidualVectorQuantizer mismatched(small);
  EXPECT_EQ(mismatched.numQuantizers, 32);
  EXPECT_EQ(mismatched.getNumQuantizersForBandwidth(24.0f), 35);
  EXPECT_THROW(mismatched.encode(tensor::zeros({1, 2, 128}), 24.0f), EncodecError);

  EncodecConfig empty;
  empty.targetBandwidths = {};
  EXPECT_EQ(EncodecResidualVectorQuantizer(empty).numQuantizers, 32);
}

TEST(EncodecReference, OneChunkVariantsMatchTheTorchCodec) {
  for (const std::string name : {"small", "groupnorm"}) {
    SCOPED_TRACE(name);
    auto model = Encodec::fromModelDirectory(reference() / name);
    const auto want = expected(name);
    const Array audio = at(want, "audio");
    EXPECT_LT(maxDiff((*model->encoder)(audio), at(want, "latent")), 1e-4);
    EXPECT_LT(maxDiff((*model->decoder)(at(want, "latent")), at(want, "decoder_out")), 1e-4);
    for (const std::string bw : {"0.5", "1.0", "2.0"}) {
      auto [codes, scales] = model->encode(audio, std::nullopt, std::stof(bw));
      EXPECT_TRUE(sameCodes(codes, at(want, "codes_" + bw))) << bw;
      ASSERT_EQ(scales.size(), 1u);
      EXPECT_FALSE(scales[0]);
      EXPECT_LT(maxDiff(model->decode(codes, scales), at(want, "waveform_" + bw)), 1e-4) << bw;
    }
    // The largest offered bandwidth asks for twice the levels that 32 entries give.
    EXPECT_THROW(model->encode(audio, std::nullopt, 4.0f), EncodecError);
  }
}

TEST(EncodecReference, ThreeOverlappingNormalisedChunksMatchTheTorchCodec) {
  auto model = Encodec::fromModelDirectory(reference() / "chunked");
  EXPECT_EQ(model->chunkLength(), 80);
  EXPECT_EQ(model->chunkStride(), 60);
  const auto want = expected("chunked");
  for (const std::string bw : {"0.5", "1.0", "2.0"}) {
    auto [codes, scales] = model->encode(at(want, "audio"), at(want, "mask"), std::stof(bw));
    EXPECT_TRUE(sameCodes(codes, at(want, "codes_" + bw))) << bw;
    ASSERT_EQ(scales.size(), 3u);
    std::vector<Array> flat;
    for (const auto& s : scales) flat.push_back(tensor::reshape(*s, {1, 1}));
    EXPECT_LT(maxDiff(tensor::concatenate(flat, 0), at(want, "scales_" + bw)), 1e-6);
    EXPECT_LT(maxDiff(model->decode(codes, scales), at(want, "waveform_" + bw)), 1e-4) << bw;
  }
  // Silence gets the floor scale and decodes scaled by it.
  auto [codes, scales] = model->encode(tensor::zeros({1, 200, 2}));
  for (const auto& s : scales) EXPECT_FLOAT_EQ(s->item<float>(), 1e-8f);
  const Array unscaled = model->decodeFrame(tensor::take(codes, 0, 0), std::nullopt);
  EXPECT_LT(maxDiff(model->decodeFrame(tensor::take(codes, 0, 0), scales[0]), unscaled * 1e-8f), 1e-12);
}

TEST(EncodecCodec, ReconstructIsEncodeThenDecode) {
  auto model = Encodec::fromModelDirectory(reference() / "small");
  const Array audio = at(expected("small"), "audio");
  const auto encoded = model->encodeAudio(audio);
  EXPECT_EQ(encoded.codes.shape(), (tensor::Shape{1, 2, 1, 6}));
  EXPECT_TRUE(tensor::array_equal(model->reconstruct(audio), model->decodeAudio(encoded)));
  EXPECT_EQ(model->codecSampleRate(), 800.0);
}

TEST(EncodecCodec, RefusalsCarryTheirMessages) {
  auto model = Encodec::fromModelDirectory(reference() / "small");
  Encodec defaults(narrowConfig());
  const Array codes = tensor::zeros({2, 1, 1, 6}, tensor::Dtype::Int32);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { defaults.encode(tensor::zeros({1, 320, 1}), std::nullopt, 2.0f); },
       "This model doesn't support bandwidth 2.0. Select one of [1.5, 3.0, 6.0, 12.0, 24.0]"},
      {[&] { defaults.encode(tensor::zeros({1, 100, 3})); },
       "Number of audio channels must be 1 or 2, but got 3"},
      {[&] { model->decode(codes, {std::nullopt, std::nullopt}); }, "Expected one frame, got 2"},
      {[&] { Encodec::linearOverlapAdd({}, 1); }, "`frames` cannot be an empty list."},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(messageOf(call), message);

  EncodecConfig chunked = narrowConfig();
  chunked.chunkLengthS = 1.0f;
  Encodec oneSecond(chunked);
  EXPECT_EQ(messageOf([&] { oneSecond.encodeFrame(tensor::zeros({1, 24001, 1}), tensor::ones({1, 24001}), 1.5f); }),
            "Duration of frame (1.0000417) is longer than chunk 1.0");
  EXPECT_NO_THROW(oneSecond.encodeFrame(tensor::zeros({1, 24000, 1}), tensor::ones({1, 24000}), 1.5f));
}

TEST(EncodecCodec, ChunkRangesAndMaskTrim) {
  EncodecConfig c = narrowConfig();
  c.chunkLengthS = 1.0f;
  c.overlap = 0.01f;
  Encodec model(c);
  EXPECT_EQ(model.chunkLength(), 24000);
  EXPECT_EQ(model.chunkStride(), 23760);
  EXPECT_EQ(model.chunkRanges(48000),
            (std::vector<std::pair<int, int>>{{0, 24000}, {23760, 24000}, {47520, 480}}));
  EXPECT_TRUE(model.chunkRanges(240).empty());
  EXPECT_THROW(model.encode(tensor::zeros({1, 240, 1})), EncodecError);
  // A ragged last chunk cannot stack with the others; padding to whole chunks can.
  EXPECT_THROW(model.encode(tensor::zeros({1, 48000, 1})), EncodecError);

  auto small = Encodec::fromModelDirectory(reference() / "small");
  const Array codes = tensor::zeros({1, 2, 1, 6}, tensor::Dtype::Int32);
  EXPECT_EQ(small->decode(codes, {std::nullopt}, tensor::ones({2, 40})).shape(), (tensor::Shape{2, 40, 1}));
  EXPECT_EQ(small->decode(codes, {std::nullopt}, tensor::ones({2, 48})).shape(), (tensor::Shape{2, 48, 1}));
  EXPECT_EQ(small->decode(codes, {std::nullopt}, tensor::ones({2, 60})).shape(), (tensor::Shape{2, 48, 1}));
}

TEST(EncodecCodec, DecodingChecksEveryCodeAgainstItsCodebook) {
  auto model = Encodec::fromModelDirectory(reference() / "small");
  const struct {
    std::vector<int32_t> codes;
    int levels;
    std::string message;
  } cases[] = {
      {{0, 1, 2, 3, 4, 31, 0, 0, 0, 0, 0, -1}, 2, "Code -1 at level 1, position 5 is outside the codebook of 32 entries"},
      {{0, 32, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0}, 2, "Code 32 at level 0, position 1 is outside the codebook of 32 entries"},
      {std::vector<int32_t>(30, 0), 5, "Codes hold 5 levels, but the model has 4"},
  };
  for (const auto& c : cases) {
    const Array codes = Array(c.codes, {1, 1, c.levels, static_cast<int>(c.codes.size()) / c.levels});
    try {
      model->decode(codes, {std::nullopt});
      ADD_FAILURE() << c.message;
    } catch (const EncodecError& e) {
      EXPECT_EQ(e.code(), 2);
      EXPECT_EQ(e.domain(), "Encodec");
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(model->decode(tensor::zeros({1, 1, 1, 6}), {std::nullopt}), std::invalid_argument);
}

TEST(EncodecCodec, OverlapAddWeightsAndBatching) {
  const Array f0 = tensor::ones({1, 4, 1});
  EXPECT_TRUE(tensor::array_equal(Encodec::linearOverlapAdd({f0}, 3), f0));
  // Weights 0.2, 0.4, 0.4, 0.2: the overlap of a 1-frame and a 0-frame two samples on.
  const Array joined = Encodec::linearOverlapAdd({f0, tensor::zeros({1, 4, 1})}, 2);
  const std::vector<float> v = joined.to_vector<float>();
  const std::vector<float> want{1.0f, 1.0f, 0.4f / 0.6f, 0.2f / 0.6f, 0.0f, 0.0f};
  ASSERT_EQ(v.size(), want.size());
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-6) << i;
  EXPECT_THROW(Encodec::linearOverlapAdd({f0, tensor::ones({1, 5, 1})}, 2), EncodecError);

  auto [audio, masks] = preprocessEncodecAudio({tensor::ones({30000}), tensor::ones({20000})}, 24000, 24000, 23760);
  EXPECT_EQ(audio.shape(), (tensor::Shape{2, 47760, 1}));
  const Array counts = tensor::sum(tensor::astype(masks, tensor::Dtype::Int32), 1);
  EXPECT_EQ(counts.to_vector<int>(), (std::vector<int>{30000, 20000}));
  EXPECT_EQ(tensor::sum(audio).item<float>(), 50000.0f);
  auto [plain, plainMasks] = preprocessEncodecAudio({tensor::ones({3, 2}), tensor::ones({5, 2})}, 24000);
  EXPECT_EQ(plain.shape(), (tensor::Shape{2, 5, 2}));
  EXPECT_THROW(preprocessEncodecAudio({tensor::ones({3})}, 24000, 4, 0), EncodecError);
}

TEST(EncodecCodec, FloatsInMessagesReadBack) {
  const std::pair<float, const char*> cases[] = {
      {24.0f, "24.0"}, {1.5f, "1.5"}, {0.1f, "0.1"}, {2.0f, "2.0"}, {1.0000417f, "1.0000417"}, {-3.0f, "-3.0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(encodecFloatText(value), text);
}

class EncodecFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::scratchFolder("encodec_folder");
    fs::copy(reference() / "small", root_ / "model");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(EncodecFolderTest, CheckpointsMustHoldExactlyTheParameters) {
  const fs::path file = root_ / "model" / "model.safetensors";
  const auto weights = testing::loadArrays(file);
  const struct {
    std::string change;
    std::function<void(std::map<std::string, Array>&)> edit;
    std::string key;
  } cases[] = {
      {"extra", [](auto& w) { w["encoder.layers.2.conv.weight"] = tensor::zeros({1}); }, "encoder.layers.2"},
      {"missing", [](auto& w) { w.erase("quantizer.layers.3.codebook.embed"); }, "quantizer.layers.3.codebook.embed"},
      {"misshapen", [](auto& w) { w["decoder.layers.1.lstm.0.Wh"] = tensor::zeros({4, 4}); }, "decoder.layers.1.lstm.0.Wh"},
  };
  for (const auto& c : cases) {
    auto edited = weights;
    c.edit(edited);
    tensor::save_safetensors(file.string(), edited);
    try {
      Encodec::fromModelDirectory(root_ / "model");
      ADD_FAILURE() << c.change << " loaded";
    } catch (const tensor::nn::UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << c.change << ": " << e.what();
    }
  }
  fs::remove(root_ / "model" / "config.json");
  EXPECT_THROW(Encodec::fromModelDirectory(root_ / "model"), fs::filesystem_error);
}

TEST_F(EncodecFolderTest, HubLoaderSplitsTheIdAndLoadsTheSnapshot) {
  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = root_ / "hub";
  cache.endpoint = server.url();
  try {
    Encodec::fromPretrained("encodec", cache);
    ADD_FAILURE() << "loaded";
  } catch (const EncodecError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.domain(), "Encodec");
    EXPECT_STREQ(e.what(), "Invalid repository ID: encodec");
  }
  EXPECT_TRUE(server.requests().empty());

  // "a/b/c" is namespace "a" and name "b/c": past the id check, the Hub itself refuses it.
  try {
    Encodec::fromPretrained("a/b/c", cache);
    ADD_FAILURE() << "loaded";
  } catch (const EncodecError& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(RepoID::parse("a/b/c"), (RepoID{"a", "b/c"}));

  testing::FakeHub hub(server, "acme/encodec");
  hub.addFile("config.json", testing::readBytes(root_ / "model" / "config.json"));
  hub.addFile("model.safetensors", testing::readBytes(root_ / "model" / "model.safetensors"));
  hub.publish();
  auto model = Encodec::fromPretrained("acme/encodec", cache);
  EXPECT_EQ(model->samplingRate(), 800);
  EXPECT_TRUE(fs::exists(ModelUtils::modelFolder({"acme", "encodec"}, cache) / "model.safetensors"));
}

}  // namespace
}  // namespace corvane
