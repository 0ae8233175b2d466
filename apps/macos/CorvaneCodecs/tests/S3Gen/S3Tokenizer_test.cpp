#include <gtest/gtest.h>

#include <fstream>

#include "CorvaneCodecs/S3Gen/S3Tokenizer.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::relativeError;
namespace nn = tensor::nn;
namespace fs = std::filesystem;

fs::path tokenizerFolder() { return testing::referenceFolder("s3tokenizer_reference.py", "tiny"); }

const std::map<std::string, Array>& tokenizerExpected() {
  static const auto e = testing::loadFile(tokenizerFolder() / "expected.safetensors");
  return e;
}

S3TokenizerConfig tinyConfig() {
  S3TokenizerConfig c;
  c.nAudioState = 64;
  c.nAudioHead = 4;
  c.nAudioLayer = 2;
  return c;
}

class S3TokenizerFolder : public testing::ScratchFolderTest {
 protected:
  void copyCheckpoint(const std::string& as) { fs::copy_file(tokenizerFolder() / "model.safetensors", root_ / as); }
};

TEST(S3Tokenizer, FrontEndMatchesNumpy) {
  const auto& e = tokenizerExpected();
  const Array speech = s3TokenizerLogMelSpectrogram(e.at("fe_speech_in"), 16000, 128, 400, 160);
  EXPECT_EQ(speech.shape(), (tensor::Shape{128, 101}));
  EXPECT_LT(tensor::testing::max_abs_diff(speech, e.at("fe_speech_out")), 1e-4);
  EXPECT_LE(tensor::max(speech).item<float>() - tensor::min(speech).item<float>(), 2.0f);
  const Array silence = s3TokenizerLogMelSpectrogram(tensor::zeros({3200}), 16000, 128, 400, 160);
  EXPECT_TRUE(tensor::array_equal(silence, tensor::full({128, 21}, Array(-1.5f))));
  EXPECT_TRUE(tensor::array_equal(silence, e.at("fe_silence_out")));
  EXPECT_EQ(testing::failureOf([] { s3TokenizerLogMelSpectrogram(tensor::zeros({200}), 16000, 128, 400, 160); }),
            "[S3TokenizerV2] The audio needs at least 201 samples, got 200.");
}

TEST_F(S3TokenizerFolder, EncoderAndTokensMatchTheReference) {
  copyCheckpoint("model.safetensors");
  auto tok = S3TokenizerV2::fromModelDirectory(root_, S3TokenizerV2::defaultTokenizerName, tinyConfig());
  const auto& e = tokenizerExpected();
  auto [hidden, lengths] = (*tok->encoder)(e.at("mel"), e.at("lens"));
  EXPECT_LT(relativeError(hidden, e.at("hidden")), 1e-4);
  EXPECT_TRUE(tensor::array_equal(lengths, e.at("lengths")));
  auto [codes, codeLengths] = (*tok)(e.at("mel"), e.at("lens"));
  const int valid = e.at("lengths").to_vector<int>()[1];
  // Exactly equal ids over every valid frame (the reference's padding frames are not defined).
  EXPECT_TRUE(tensor::array_equal(tensor::slice(codes, {0, 0}, {1, codes.shape(1)}),
                                  tensor::slice(e.at("codes"), {0, 0}, {1, codes.shape(1)})));
  EXPECT_TRUE(tensor::array_equal(tensor::slice(codes, {1, 0}, {2, valid}), tensor::slice(e.at("codes"), {1, 0}, {2, valid})));
  // The shorter item's codes do not depend on what its padding frames hold.
  const int melFrames = e.at("lens").to_vector<int>()[1];
  const Array alone = tensor::slice(e.at("mel"), {1, 0, 0}, {2, 128, melFrames});
  auto [aloneCodes, aloneLen] = tok->quantize(alone, Array({melFrames}));
  EXPECT_TRUE(tensor::array_equal(aloneCodes, tensor::slice(codes, {1, 0}, {2, valid})));
  EXPECT_GE(tensor::min(codes).item<int>(), 0);
  EXPECT_LE(tensor::max(codes).item<int>(), 6560);
}

// The default sizes (1280 wide, 20 heads, 6 layers) under the published file name, through the
// public loader, which passes the default configuration.
TEST(S3Tokenizer, FullSizeCheckpointLoadsAndMatchesTheReference) {
  const fs::path full = testing::referenceFolder("s3tokenizer_reference.py", "full");
  auto tok = S3TokenizerV2::fromModelDirectory(full, S3TokenizerV2::defaultTokenizerName);
  EXPECT_EQ(tok->config.nAudioState, 1280);
  const auto e = testing::loadFile(full / "expected.safetensors");
  auto [hidden, lengths] = (*tok->encoder)(e.at("mel"), e.at("lens"));
  EXPECT_LT(relativeError(hidden, e.at("hidden")), 1e-3);
  EXPECT_TRUE(tensor::array_equal(lengths, e.at("lengths")));
  auto [codes, codeLengths] = (*tok)(e.at("mel"), e.at("lens"));
  EXPECT_EQ(codes.shape(), (tensor::Shape{1, 26}));
  // Ids agree wherever no projected value lies within 1e-3 of a rounding boundary.
  const auto clear = tensor::astype(e.at("clear"), tensor::Dtype::Bool);
  EXPECT_GT(tensor::sum(tensor::astype(clear, tensor::Dtype::Int32)).item<int>(), 10);
  EXPECT_TRUE(tensor::array_equal(tensor::where(clear, codes, Array(-1)), tensor::where(clear, e.at("codes"), Array(-1))));
}

TEST(S3Tokenizer, FrameCountsMasksAndZeroProjection) {
  struct Count {
    int mel, tokens;
  };
  S3TokenizerV2 tok(tinyConfig());
  for (const Count c : {Count{101, 26}, Count{6, 2}, Count{1, 1}, Count{8, 2}, Count{9, 3}}) {
    auto [codes, lens] = tok.quantize(tensor::zeros({1, 128, c.mel}), Array({c.mel}));
    EXPECT_EQ(codes.shape(1), c.tokens) << c.mel;
    EXPECT_EQ(lens.to_vector<int>(), (std::vector<int>{c.tokens})) << c.mel;
  }
  EXPECT_EQ(tok.encoder->operator()(tensor::zeros({1, 128, 10}), Array({6})).second.to_vector<int>(),
            (std::vector<int>{2}));
  EXPECT_TRUE(tensor::array_equal(s3tokenizer::validFrameMask(Array({2, 0, 3}), 0),
                                  Array({true, true, false, false, false, false, true, true, true}, {3, 3})));
  FSQCodebook zero(64);
  zero.project_down->weight = tensor::zeros({8, 64});
  zero.project_down->bias = tensor::zeros({8});
  EXPECT_TRUE(tensor::array_equal(zero.encode(tensor::random::normal({2, 3, 64})), tensor::full({2, 3}, Array(3280))));
  // The rotary tables cover 2048 encoder frames: 8193 mel frames give 2049.
  EXPECT_EQ(testing::failureOf([&] { tok.quantize(tensor::zeros({1, 128, 8193}), Array({8193})); }),
            "[S3TokenizerV2] At most 2048 frames after down-sampling (8192 mel frames) can be encoded, got 2049.");
}

TEST(S3Tokenizer, SanitizeMapsPublishedNames) {
  S3TokenizerV2 model(tinyConfig());
  struct Case {
    std::string in;
    tensor::Shape shape;
    std::string out;  // empty: dropped
    tensor::Shape outShape;
  };
  const std::vector<Case> cases = {
      {"encoder.blocks.0.attn.freqs_cis", {2}, "", {}},
      {"x.freqs_cis.y", {2}, "", {}},
      {"encoder._mel_filters", {2}, "", {}},
      {"onnx::Conv_7", {2}, "", {}},
      {"quantizer._codebook.project_down.weight", {8, 64}, "quantizer.fsq_codebook.project_down.weight", {8, 64}},
      {"quantizer.codebook.project_down.bias", {8}, "quantizer.fsq_codebook.project_down.bias", {8}},
      {"encoder.blocks.3.mlp.0.weight", {4}, "encoder.blocks.3.mlp.layers.0.weight", {4}},
      {"encoder.blocks.0.mlp.2.bias", {64}, "encoder.blocks.0.mlp.layers.2.bias", {64}},
      {"encoder.blocks.0.mlp.layers.0.bias", {256}, "encoder.blocks.0.mlp.layers.0.bias", {256}},
      {"a.mlp.1.b.mlp.2.c", {1}, "a.mlp.layers.1.b.mlp.2.c", {1}},
      {"encoder.blocks.1.attn.fsmn_block.weight", {64, 1, 31}, "encoder.blocks.1.attn.fsmn_block.weight", {64, 31, 1}},
      {"encoder.blocks.1.attn.fsmn_block.weight", {64, 31, 1}, "encoder.blocks.1.attn.fsmn_block.weight", {64, 31, 1}},
      {"encoder.blocks.9.attn.fsmn_block.weight", {64, 1, 31}, "encoder.blocks.9.attn.fsmn_block.weight", {64, 1, 31}},
      {"encoder.conv1.weight", {64, 128, 3}, "encoder.conv1.weight", {64, 3, 128}},
      {"encoder.conv1.bias", {64}, "encoder.conv1.bias", {64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " " + std::to_string(c.shape.size()));
    const auto out = S3TokenizerV2::sanitize({{c.in, tensor::zeros(c.shape)}}, model);
    if (c.out.empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.out);
    EXPECT_EQ(out.begin()->second.shape(), c.outShape);
  }
}

TEST_F(S3TokenizerFolder, WeightFileSearchAndIncompleteCheckpoints) {
  // Both candidates: "model.safetensors" wins; the other holds a broken file.
  copyCheckpoint("model.safetensors");
  std::ofstream(root_ / "speech_tokenizer_v2_25hz.safetensors") << "not safetensors";
  EXPECT_EQ(S3TokenizerV2::findTokenizerWeights(root_, "speech_tokenizer_v2_25hz"), root_ / "model.safetensors");
  fs::remove(root_ / "model.safetensors");
  fs::remove(root_ / "speech_tokenizer_v2_25hz.safetensors");
  copyCheckpoint("other.safetensors");
  EXPECT_NO_THROW(S3TokenizerV2::fromModelDirectory(root_, "speech_tokenizer_v2_25hz", tinyConfig()));
  copyCheckpoint("second.safetensors");
  try {
    S3TokenizerV2::findTokenizerWeights(root_, "speech_tokenizer_v2_25hz");
    ADD_FAILURE() << "found";
  } catch (const S3TokenizerError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.domain(), "S3TokenizerV2");
    EXPECT_EQ(std::string(e.what()), "Could not find S3TokenizerV2 weights in " + root_.string() +
                                         ". Expected model.safetensors or speech_tokenizer_v2_25hz.safetensors.");
  }
  fs::remove(root_ / "second.safetensors");
  // A checkpoint short of a tensor, or with one misshapen, is refused naming the key.
  auto weights = testing::loadFile(tokenizerFolder() / "model.safetensors");
  auto missing = weights;
  missing.erase("encoder.blocks.1.attn.key.weight");
  tensor::save_safetensors((root_ / "other.safetensors").string(), missing);
  EXPECT_NE(testing::failureOf([&] { S3TokenizerV2::fromModelDirectory(root_, "x", tinyConfig()); })
                .find("encoder.blocks.1.attn.key.weight"),
            std::string::npos);
  auto misshapen = weights;
  misshapen["encoder.conv2.bias"] = tensor::zeros({63});
  tensor::save_safetensors((root_ / "other.safetensors").string(), misshapen);
  EXPECT_NE(testing::failureOf([&] { S3TokenizerV2::fromModelDirectory(root_, "x", tinyConfig()); })
                .find("encoder.conv2.bias"),
            std::string::npos);
}

TEST_F(S3TokenizerFolder, HubLoaderChecksTheIdAndLoadsTheSnapshot) {
  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = root_ / "hub";
  cache.endpoint = server.url();
  try {
    S3TokenizerV2::fromPretrained("S3TokenizerV2", "speech_tokenizer_v2_25hz", std::nullopt, cache, tinyConfig());
    ADD_FAILURE() << "loaded";
  } catch (const S3TokenizerError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "Invalid repository ID: S3TokenizerV2");
  }
  EXPECT_TRUE(server.requests().empty());

  std::ifstream in(tokenizerFolder() / "model.safetensors", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string listing = R"({"sha":"0123456789abcdef0123456789abcdef01234567","siblings":[)"
                              R"({"rfilename":"speech_tokenizer_v2_25hz.safetensors","size":)" +
                              std::to_string(bytes.size()) + "}]}";
  server.on("GET", "/api/models/mlx-community/S3TokenizerV2/revision/main", kestro::testing::Reply{200, {}, listing});
  server.on("GET", "/mlx-community/S3TokenizerV2/resolve/0123456789abcdef0123456789abcdef01234567/speech_tokenizer_v2_25hz.safetensors",
            kestro::testing::Reply{200, {}, bytes});
  server.on("GET", "/mlx-community/S3TokenizerV2/resolve/main/speech_tokenizer_v2_25hz.safetensors",
            kestro::testing::Reply{200, {}, bytes});
  auto tok = S3TokenizerV2::fromPretrained(S3TokenizerV2::defaultRepository, S3TokenizerV2::defaultTokenizerName,
                                           std::nullopt, cache, tinyConfig());
  const auto& e = tokenizerExpected();
  auto [codes, lens] = (*tok)(e.at("mel"), e.at("lens"));
  EXPECT_TRUE(tensor::array_equal(tensor::slice(codes, {0, 0}, {1, codes.shape(1)}),
                                  tensor::slice(e.at("codes"), {0, 0}, {1, codes.shape(1)})));

  // A snapshot with two safetensors files, neither of the tokenizerExpected names: code 2, naming the
  // downloaded tokenizerFolder.
  testing::FakeHub hub(server, "acme/tokenizer");
  hub.addFile("first.safetensors", bytes);
  hub.addFile("second.safetensors", bytes);
  hub.publish();
  try {
    S3TokenizerV2::fromPretrained("acme/tokenizer", S3TokenizerV2::defaultTokenizerName, std::nullopt, cache, tinyConfig());
    ADD_FAILURE() << "loaded";
  } catch (const S3TokenizerError& error) {
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(std::string(error.what()), "Could not find S3TokenizerV2 weights in " +
                                             ModelUtils::modelFolder(*RepoID::parse("acme/tokenizer"), cache).string() +
                                             ". Expected model.safetensors or speech_tokenizer_v2_25hz.safetensors.");
  }
  EXPECT_GE(hub.count("second.safetensors"), 1);
}

}  // namespace
}  // namespace corvane
