#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "CorvaneCodecs/Mimi/Mimi.h"
#include "CorvaneCodecs/tests/Mimi/MimiTestSupport.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Safetensors.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::maxDiff;
using testing::noise;
using testing::streamInChunks;

// Tolerance of a float32 pipeline: relative to the size of the expected values.
double tolerance(const Array& expected, double relative) {
  return relative * (1.0 + tensor::max(tensor::abs(expected)).item<float>());
}

Array frames(const Array& codes, int start, int stop) {
  return tensor::slice(codes, {0, 0, start}, {codes.shape(0), codes.shape(1), stop});
}

struct CheckpointCase {
  const char* file;
  double relative;
};

// Every stage of both directions against the torch reference, for both stored element types
// (the float16 file holds the same values, so only rounding inside the codec differs).
TEST(Mimi, MatchesTheReferenceCodecStageByStage) {
  const auto expected = testing::expectedOutputs();
  const auto& e = [&](const char* k) { return expected.at(k); };
  for (const CheckpointCase c : {CheckpointCase{"mimi_f32.safetensors", 2e-5},
                                 CheckpointCase{"mimi_f16.safetensors", 2e-3}}) {
    SCOPED_TRACE(c.file);
    auto mimi = testing::tinyMimi(c.file);
    const Array latent = (*mimi->encoder)(e("waveform"));
    EXPECT_LT(maxDiff(latent, e("latent")), tolerance(e("latent"), c.relative));
    auto caches = mimi->encoder_transformer->makeCache();
    const Array encoded = (*mimi->encoder_transformer)(e("latent"), caches)[0];
    EXPECT_LT(maxDiff(encoded, e("encoder_transformer")),
              tolerance(e("encoder_transformer"), c.relative));
    // Fewer frames than the context window: plain causal attention.
    caches = mimi->encoder_transformer->makeCache();
    EXPECT_LT(maxDiff((*mimi->encoder_transformer)(e("short_input"), caches)[0], e("short_output")),
              tolerance(e("short_output"), c.relative));
    EXPECT_LT(maxDiff((*mimi->downsample)(e("encoder_transformer")), e("downsampled")),
              tolerance(e("downsampled"), c.relative));
    const Array quantized = mimi->quantizer->decode(e("codes"));
    EXPECT_LT(maxDiff(quantized, e("quantized")), tolerance(e("quantized"), c.relative));
    EXPECT_LT(maxDiff((*mimi->upsample)(e("quantized")), e("upsampled")),
              tolerance(e("upsampled"), c.relative));
    caches = mimi->decoder_transformer->makeCache();
    EXPECT_LT(
        maxDiff((*mimi->decoder_transformer)(e("upsampled"), caches)[0], e("decoder_transformer")),
        tolerance(e("decoder_transformer"), c.relative));
    EXPECT_LT(maxDiff(mimi->decode(e("codes")), e("decoded")), tolerance(e("decoded"), c.relative));
    if (std::string(c.file) == "mimi_f32.safetensors") {
      EXPECT_TRUE(tensor::array_equal(mimi->encode(e("waveform")), e("codes")));
    }
  }
}

TEST(Mimi, FramesFollowTheStrides) {
  auto mimi = testing::tinyMimi();
  EXPECT_EQ(mimi->downsampleStride, 2);
  for (const auto& [samples, codeFrames] :
       std::vector<std::pair<int, int>>{{1, 1}, {1920, 1}, {1921, 2}, {3840, 2}, {0, 1}}) {
    Array codes = mimi->encode(noise({1, 1, samples}, samples));
    EXPECT_EQ(codes.shape(), (tensor::Shape{1, 4, codeFrames})) << samples;
  }
  Array codes = mimi->encode(noise({2, 1, 3840}, 3));
  EXPECT_EQ(mimi->decode(codes).shape(), (tensor::Shape{2, 1, 3840}));
  EXPECT_EQ(mimi->codecSampleRate(), 24000.0);
  EXPECT_EQ(mimi->reconstruct(noise({1, 1, 1920}, 4)).shape(), (tensor::Shape{1, 1, 1920}));

  auto fresh = std::make_shared<Mimi>(testing::tinyMimiConfig());
  EXPECT_TRUE(fresh->training());
  MimiTokenizer tokenizer(fresh);
  EXPECT_FALSE(tokenizer.codec->training());
}

TEST(Mimi, EncodeStepsEqualWholeEncoding) {
  auto mimi = testing::tinyMimi();
  const Array wave = testing::expectedOutputs().at("waveform");
  const Array whole = mimi->encode(wave);
  for (int chunk : {1920, 960}) {
    SCOPED_TRACE(chunk);
    mimi->resetState();
    int call = 0;
    Array streamed = streamInChunks(wave, {chunk}, [&](const Array& x) {
      Array codes = mimi->encodeStep(x);
      // 960 samples complete one latent frame: a code frame every second call.
      EXPECT_EQ(codes.shape(2), chunk == 1920 ? 1 : call % 2);
      ++call;
      return codes;
    });
    EXPECT_TRUE(tensor::array_equal(streamed, whole));
  }
}

TEST(Mimi, DecodeStepsAndFramesEqualWholeDecoding) {
  auto mimi = testing::tinyMimi();
  const Array codes = testing::expectedOutputs().at("codes");
  const Array whole = mimi->decode(codes);
  for (int piece : {1, 2, 5}) {
    SCOPED_TRACE(piece);
    mimi->resetState();
    Array stepped = streamInChunks(codes, {piece}, [&](const Array& c) {
      Array out = mimi->decodeStep(c);
      EXPECT_EQ(out.shape(2), 1920 * c.shape(2));
      return out;
    });
    EXPECT_LT(maxDiff(stepped, whole), tolerance(whole, 2e-5));
    MimiStreamingDecoder decoder(mimi);
    Array framed =
        streamInChunks(codes, {piece}, [&](const Array& c) { return decoder.decodeFrames(c); });
    EXPECT_LT(maxDiff(framed, whole), tolerance(whole, 2e-5));
  }
  MimiStreamingDecoder decoder(mimi);
  EXPECT_EQ(decoder.decodeFrames(tensor::take(codes, 0, 0)).shape(), (tensor::Shape{1, 1, 19200}));
  EXPECT_EQ(decoder.decodeFrames(frames(codes, 0, 0)).shape(), (tensor::Shape{1, 1, 0}));
}

TEST(Mimi, TransformerFrameByFrameEqualsOneCallBeyondTheContext) {
  auto mimi = testing::tinyMimi();
  const Array latent = testing::expectedOutputs().at("latent");  // 20 frames, context 16
  auto caches = mimi->encoder_transformer->makeCache();
  const Array whole = (*mimi->encoder_transformer)(latent, caches)[0];
  for (const std::vector<int>& pieces : {std::vector<int>{1}, std::vector<int>{3, 7}}) {
    caches = mimi->encoder_transformer->makeCache();
    Array streamed = streamInChunks(
        latent, pieces, [&](const Array& x) { return (*mimi->encoder_transformer)(x, caches)[0]; });
    EXPECT_LT(maxDiff(streamed, whole), tolerance(whole, 2e-5));
    EXPECT_EQ(caches[0]->offset(), 20);
  }
}

TEST(Mimi, ResetStartsIndependentStreams) {
  auto mimi = testing::tinyMimi();
  const Array a = noise({1, 1, 5760}, 21, 0.3f);
  const Array b = noise({1, 1, 5760}, 22, 0.3f);
  const Array codesB = mimi->encode(b);
  const Array waveB = mimi->decode(codesB);

  // Three 960-sample chunks leave a latent frame held in the downsampling convolution, and an
  // odd decode leaves output held in the upsampling one.
  mimi->resetState();
  for (int i = 0; i < 3; ++i)
    mimi->encodeStep(tensor::slice(a, {0, 0, 960 * i}, {1, 1, 960 * (i + 1)}));
  mimi->decodeStep(frames(mimi->encode(a), 0, 1));
  mimi->resetState();
  Array streamed = streamInChunks(b, {1920}, [&](const Array& x) { return mimi->encodeStep(x); });
  EXPECT_TRUE(tensor::array_equal(streamed, codesB));
  Array decoded = streamInChunks(codesB, {1}, [&](const Array& c) { return mimi->decodeStep(c); });
  EXPECT_LT(maxDiff(decoded, waveB), tolerance(waveB, 2e-5));

  // The streaming decoder's reset leaves an encoder stream in progress alone.
  mimi->resetState();
  Array first = mimi->encodeStep(tensor::slice(b, {0, 0, 0}, {1, 1, 2880}));
  MimiStreamingDecoder decoder(mimi);
  decoder.decodeFrames(codesB);
  decoder.reset();
  Array rest = mimi->encodeStep(tensor::slice(b, {0, 0, 2880}, {1, 1, 5760}));
  EXPECT_TRUE(tensor::array_equal(tensor::concatenate({first, rest}, 2), codesB));
}

struct MappingCase {
  const char* from;
  tensor::Shape shape;
  const char* to;
  tensor::Shape mappedShape;
};

TEST(Mimi, MapsTrainingCheckpointNames) {
  const MappingCase cases[] = {
      {"encoder.model.0.conv.conv.weight",
       {4, 1, 7},
       "encoder.init_conv1d.conv.conv.weight",
       {4, 7, 1}},
      {"encoder.model.1.block.1.conv.conv.weight",
       {2, 4, 3},
       "encoder.layers.0.residuals.0.block.0.conv.conv.weight",
       {2, 3, 4}},
      {"encoder.model.1.block.3.conv.conv.bias",
       {4},
       "encoder.layers.0.residuals.0.block.1.conv.conv.bias",
       {4}},
      {"encoder.model.3.conv.conv.weight",
       {8, 4, 8},
       "encoder.layers.0.downsample.conv.conv.weight",
       {8, 8, 4}},
      // The rule for stage 0 ("encoder.1.") never matches inside "encoder.10.".
      {"encoder.model.10.block.1.conv.conv.bias",
       {16},
       "encoder.layers.3.residuals.0.block.0.conv.conv.bias",
       {16}},
      {"encoder.model.12.conv.conv.bias", {64}, "encoder.layers.3.downsample.conv.conv.bias", {64}},
      {"encoder.model.14.conv.conv.bias", {32}, "encoder.final_conv1d.conv.conv.bias", {32}},
      {"decoder.model.0.conv.conv.bias", {64}, "decoder.init_conv1d.conv.conv.bias", {64}},
      {"decoder.model.2.convtr.convtr.weight",
       {64, 32, 16},
       "decoder.layers.0.upsample.convtr.convtr.weight",
       {32, 16, 64}},
      {"decoder.model.11.convtr.convtr.bias",
       {4},
       "decoder.layers.3.upsample.convtr.convtr.bias",
       {4}},
      {"decoder.model.12.block.3.conv.conv.weight",
       {4, 2, 1},
       "decoder.layers.3.residuals.0.block.1.conv.conv.weight",
       {4, 1, 2}},
      {"decoder.model.14.conv.conv.weight",
       {1, 4, 3},
       "decoder.final_conv1d.conv.conv.weight",
       {1, 3, 4}},
      {"encoder_transformer.transformer.layers.0.self_attn.in_proj_weight",
       {96, 32},
       "encoder_transformer.transformer.layers.0.self_attn.in_proj.weight",
       {96, 32}},
      {"decoder_transformer.transformer.layers.1.linear1.weight",
       {64, 32},
       "decoder_transformer.transformer.layers.1.gating.linear1.weight",
       {64, 32}},
      {"decoder_transformer.transformer.layers.1.linear2.weight",
       {32, 64},
       "decoder_transformer.transformer.layers.1.gating.linear2.weight",
       {32, 64}},
      {"quantizer.rvq_first.vq.layers.0._codebook.embedding_sum",
       {64, 16},
       "quantizer.rvq_first.vq.layers.0.codebook.embedding_sum",
       {64, 16}},
      {"quantizer.rvq_rest.input_proj.weight",
       {16, 32, 1},
       "quantizer.rvq_rest.input_proj.weight",
       {16, 1, 32}},
      {"quantizer.rvq_rest.output_proj.weight",
       {32, 16, 1},
       "quantizer.rvq_rest.output_proj.weight",
       {32, 1, 16}},
      {"downsample.conv.conv.conv.weight",
       {32, 32, 4},
       "downsample.conv.conv.conv.weight",
       {32, 4, 32}},
      {"upsample.convtr.convtr.convtr.weight",
       {32, 1, 4},
       "upsample.convtr.convtr.convtr.weight",
       {32, 4, 1}},
      {"a..b._c", {2}, "a.b.c", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Array value = noise(c.shape, 5);
    auto mapped = Mimi::mapCheckpointKeys({{c.from, value}});
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped.begin()->first, c.to);
    EXPECT_EQ(mapped.begin()->second.shape(), c.mappedShape);
  }
  // The values move with the axes: [in, out, k] -> [out, k, in], [C, 1, k] -> [C, k, 1].
  Array full = noise({3, 2, 4}, 6);
  auto m = Mimi::mapCheckpointKeys({{"decoder.model.5.convtr.convtr.weight", full}});
  EXPECT_EQ(m.begin()->first, "decoder.layers.1.upsample.convtr.convtr.weight");
  EXPECT_TRUE(tensor::array_equal(m.begin()->second, tensor::transpose(full, {1, 2, 0})));
  Array perChannel = noise({3, 1, 4}, 7);
  m = Mimi::mapCheckpointKeys({{"upsample.convtr.convtr.convtr.weight", perChannel}});
  EXPECT_TRUE(tensor::array_equal(m.begin()->second, tensor::swapaxes(perChannel, 1, 2)));
}

TEST(Mimi, RefusesCodesItCannotDecode) {
  auto mimi = testing::tinyMimi();
  const Array codes = testing::expectedOutputs().at("codes");
  struct Case {
    Array codes;
    const char* message;
  } cases[] = {
      {tensor::concatenate({codes, tensor::slice(codes, {0, 0, 0}, {1, 1, 10})}, 1),
       "Codes hold 5 codebooks; the quantizer decodes 2 to 4"},
      {tensor::slice(codes, {0, 0, 0}, {1, 1, 10}),
       "Codes hold 1 codebooks; the quantizer decodes 2 to 4"},
      {tensor::full({1, 4, 2}, Array(64, tensor::Dtype::Int32)),
       "Code index 64 lies outside [0, 64)"},
      {tensor::full({1, 4, 2}, Array(-1, tensor::Dtype::Int32)),
       "Code index -1 lies outside [0, 64)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    for (int path = 0; path < 2; ++path) {
      try {
        path == 0 ? mimi->decode(c.codes) : mimi->decodeStep(c.codes);
        ADD_FAILURE() << "decoded";
      } catch (const MimiError& e) {
        EXPECT_EQ(e.domain(), "Mimi");
        EXPECT_EQ(e.code(), 3);
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // A refused decode leaves the stream as it was.
  mimi->resetState();
  EXPECT_FALSE(mimi->upsample->convtr->prevYs);
  EXPECT_EQ(mimi->decoderCache[0]->offset(), 0);
}

TEST(Mimi, RefusesConfigurationsItCannotBuild) {
  struct Case {
    std::function<void(MimiConfig&)> edit;
    const char* message;
  } cases[] = {
      {[](MimiConfig& c) { c.frameRate = 0; }, "downsampling stride"},
      {[](MimiConfig& c) { c.sampleRate = 100; }, "downsampling stride"},
      {[](MimiConfig& c) {
         c.seanet.ratios = {8, 0, 5};
       },
       "a ratio must be at least 1, got 0"},
      {[](MimiConfig& c) { c.seanet.compress = 0; }, "compress must be at least 1, got 0"},
      {[](MimiConfig& c) { c.seanet.nresidualLayers = -1; },
       "nresidualLayers must not be negative, got -1"},
      {[](MimiConfig& c) { c.transformer.numHeads = 0; }, "numHeads must be at least 1, got 0"},
      {[](MimiConfig& c) { c.transformer.numHeads = 5; },
       "dModel 32 is not a multiple of numHeads 5"},
      {[](MimiConfig& c) { c.transformer.numHeads = 32; }, "even head width, got 1"},
      {[](MimiConfig& c) { c.transformer.norm = "batch_norm"; },
       "unsupported norm type batch_norm"},
      {[](MimiConfig& c) { c.transformer.gelu = "relu"; }, "unsupported gelu relu"},
      {[](MimiConfig& c) { c.transformer.kvRepeat = 2; }, "kvRepeat must be 1"},
      {[](MimiConfig& c) { c.transformer.useConvBlock = true; }, "useConvBlock"},
      {[](MimiConfig& c) { c.transformer.crossAttention = true; }, "crossAttention"},
      {[](MimiConfig& c) { c.quantizerNQ = -1; }, "nq must not be negative, got -1"},
  };
  for (const auto& c : cases) {
    MimiConfig cfg = testing::tinyMimiConfig();
    c.edit(cfg);
    try {
      Mimi mimi(cfg);
      ADD_FAILURE() << "built: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  auto mimi = testing::tinyMimi();
  EXPECT_THROW(mimi->encode(noise({1, 2, 1920}, 1)), std::invalid_argument);
  EXPECT_THROW(mimi->encodeStep(noise({1920}, 1)), std::invalid_argument);
}

TEST(Mimi, LoadingVerifiesEveryTensor) {
  auto weights =
      tensor::load_safetensors((testing::tinyReference() / "mimi_f32.safetensors").string()).arrays;
  struct Case {
    std::function<void(std::map<std::string, Array>&)> edit;
    tensor::nn::UpdateError::Kind kind;
  } cases[] = {
      {[](auto& w) { w.erase("upsample.convtr.convtr.convtr.weight"); },
       tensor::nn::UpdateError::Kind::KeyNotFound},
      {[](auto& w) { w["decoder.model.0.conv.conv.bias"] = tensor::zeros({3}); },
       tensor::nn::UpdateError::Kind::MismatchedShape},
      {[](auto& w) { w["encoder.model.0.conv.conv.extra"] = tensor::zeros({3}); },
       tensor::nn::UpdateError::Kind::UnhandledKeys},
  };
  for (const auto& c : cases) {
    auto edited = weights;
    c.edit(edited);
    Mimi mimi(testing::tinyMimiConfig());
    try {
      mimi.loadWeights(edited);
      ADD_FAILURE() << "loaded";
    } catch (const tensor::nn::UpdateError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

// The preset at full size, random float16 weights written by the reference script.
class MimiFolderTest : public ::testing::Test {
 protected:
  static fs::path fullCheckpoint() {
    static const auto dir = testing::runReference("full", "model.safetensors");
    return dir / "model.safetensors";
  }
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvane-mimi-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(MimiFolderTest, LoadsThePresetAndCodesOneSecond) {
  // The only safetensors file of the folder is used whatever name is asked for.
  fs::create_symlink(fullCheckpoint(), root_ / "weights-other.safetensors");
  auto mimi = Mimi::fromModelDirectory(root_, "absent.safetensors");
  EXPECT_FALSE(mimi->training());
  Array codes = mimi->encode(noise({1, 1, 24000}, 8, 0.1f));
  EXPECT_EQ(codes.shape(), (tensor::Shape{1, 32, 13}));
  EXPECT_EQ(mimi->decode(codes).shape(), (tensor::Shape{1, 1, 24960}));
}

TEST_F(MimiFolderTest, RefusesFoldersWithoutOneCheckpoint) {
  std::ofstream(root_ / "a.safetensors") << "x";
  std::ofstream(root_ / "b.safetensors") << "x";
  try {
    Mimi::fromModelDirectory(root_, "model-mimi.safetensors");
    ADD_FAILURE() << "loaded";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(e.path1(), root_);
  }
  // A named file that is not a safetensors checkpoint fails in the reader.
  std::ofstream(root_ / "weights.bin") << "not a checkpoint";
  EXPECT_THROW(Mimi::fromModelDirectory(root_, "weights.bin"), std::exception);
}

TEST_F(MimiFolderTest, RefusesAPresetCheckpointWithATensorMissing) {
  auto weights = tensor::load_safetensors(fullCheckpoint().string()).arrays;
  weights.erase("quantizer.rvq_rest.vq.layers.30._codebook.cluster_usage");
  tensor::save_safetensors((root_ / "model.safetensors").string(), weights);
  EXPECT_THROW(Mimi::fromModelDirectory(root_), tensor::nn::UpdateError);
}

TEST_F(MimiFolderTest, HubLoaderChecksTheIdAndTheDownload) {
  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = root_ / "hub";
  cache.endpoint = server.url();
  try {
    Mimi::fromPretrained("mimi", "model.safetensors", cache);
    ADD_FAILURE() << "loaded";
  } catch (const MimiError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "Invalid repository ID: mimi");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(cache.directory));

  // A snapshot whose listing lacks the file downloads nothing.
  const std::string listing = R"({"sha":"0123456789abcdef0123456789abcdef01234567",)"
                              R"("siblings":[{"rfilename":"config.json","size":2}]})";
  server.on("GET", "/api/models/kyutai/mimi/revision/main",
            kestro::testing::Reply{200, {}, listing});
  const fs::path expected =
      ModelUtils::modelFolder({"kyutai", "mimi"}, cache) / "model.safetensors";
  try {
    Mimi::fromPretrained("kyutai/mimi", "model.safetensors", cache);
    ADD_FAILURE() << "loaded";
  } catch (const MimiError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(std::string(e.what()), "Expected weights file not found at " + expected.string());
  }
}

}  // namespace
}  // namespace corvane
