// The Spark BiCodec and its parts: configuration, sanitisers, the reflect pad, FSQ, the wave
// generator's lengths, the prompts, and each stage against the plain-torch reference.

#include <gtest/gtest.h>

#include <limits>

#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/tests/SparkTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;
using testing::sparkExpected;
using testing::sparkJSON;
using testing::sparkModel;
namespace fs = std::filesystem;

std::vector<float> floats(const Array& a) {
  return a.astype(Dtype::Float32).to_vector<float>();
}

// ---- configuration ----------------------------------------------------------------------

TEST(SparkConfiguration, BuiltInDocumentHoldsTheReleasedSizes) {
  const auto c = BiCodecConfiguration::builtIn();
  EXPECT_EQ(c.melParams.sampleRate, 16000);
  EXPECT_FALSE(c.encoder);
  EXPECT_EQ(c.decoder.inputChannel, 1024);
  EXPECT_EQ(c.decoder.channels, 1536);
  EXPECT_EQ(c.decoder.rates, (std::vector<int>{8, 5, 4, 2}));
  EXPECT_EQ(c.decoder.kernelSizes, (std::vector<int>{16, 11, 8, 4}));
  EXPECT_EQ(c.quantizer.inputDim, 1024);
  EXPECT_EQ(c.quantizer.codebookSize, 8192);
  EXPECT_EQ(c.quantizer.codebookDim, 8);
  EXPECT_FALSE(c.speakerEncoder.inputDim);
  EXPECT_EQ(c.speakerEncoder.outDim, 1024);
  EXPECT_EQ(c.speakerEncoder.latentDim, 128);
  EXPECT_EQ(c.speakerEncoder.tokenNum, 32);
  EXPECT_EQ(c.speakerEncoder.fsqLevels, (std::vector<int>(6, 4)));
  EXPECT_EQ(c.prenet.inputChannels, 1024);
  EXPECT_EQ(c.prenet.vocosDim, 384);
  EXPECT_EQ(c.prenet.vocosIntermediateDim, 2048);
  EXPECT_EQ(c.prenet.vocosNumLayers, 12);
  EXPECT_EQ(c.prenet.outChannels, 1024);
  EXPECT_EQ(c.prenet.conditionDim, 1024);
  EXPECT_EQ(c.prenet.sampleRatios, (std::vector<int>{1, 1}));
  EXPECT_EQ(c.prenet.useTanhAtFinal, false);
}

TEST(SparkConfiguration, DecodesOptionalSectionsAndRefusesMissingRequiredOnes) {
  auto doc = nlohmann::json::parse(BiCodecConfiguration::builtInDocument());
  auto withNull = doc;
  withNull["encoder"] = nullptr;
  EXPECT_EQ(BiCodecConfiguration::decode(withNull), BiCodecConfiguration::decode(doc));
  struct Case {
    const char* section;
    const char* key;  // nullptr: the whole section
  };
  for (const Case c : {Case{"prenet", nullptr}, Case{"mel_params", "sample_rate"},
                       Case{"decoder", "rates"}, Case{"quantizer", "codebook_dim"},
                       Case{"speaker_encoder", "fsq_levels"}, Case{"prenet", "vocos_dim"}}) {
    auto broken = doc;
    if (c.key)
      broken[c.section].erase(c.key);
    else
      broken.erase(c.section);
    EXPECT_THROW(BiCodecConfiguration::decode(broken), DecodingError) << c.section;
  }
  auto mistyped = doc;
  mistyped["quantizer"]["codebook_size"] = "8192";
  EXPECT_THROW(BiCodecConfiguration::decode(mistyped), DecodingError);
}

TEST(SparkConfiguration, RoundTripsWithoutNilSections) {
  const auto c = BiCodecConfiguration::builtIn();
  const auto text = c.encode().dump();
  EXPECT_EQ(text.find("\"encoder\""), std::string::npos);
  EXPECT_EQ(text.find("input_dim\":128"), std::string::npos);
  EXPECT_EQ(c.encode()["speaker_encoder"].count("input_dim"), 0u);
  EXPECT_EQ(BiCodecConfiguration::decode(nlohmann::json::parse(text)), c);
  // Sections in the document's order, keys in field order.
  std::vector<std::string> keys;
  const auto encoded = c.encode();
  for (const auto& [k, v] : encoded.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mel_params", "decoder", "quantizer", "speaker_encoder",
                                            "prenet"}));
}

TEST(SparkConfiguration, UnequalRatesAndKernelsBuildTheShorterCount) {
  auto doc = sparkJSON()["bicodec"];
  doc["decoder"]["rates"] = {4};
  const auto c = BiCodecConfiguration::decode(doc);
  SparkBiCodec codec(c, testing::sparkSizes().speakerEncoder);
  // Input convolution, one block, Snake, output convolution, tanh.
  EXPECT_EQ(codec.decoder->model.size(), 5u);
}

TEST(SparkConfiguration, RefusesWidthsThatDisagreeNamingBoth) {
  struct Case {
    const char* section;
    const char* key;
    const char* named;
  };
  for (const Case c : {Case{"quantizer", "input_dim", "quantizer input width"},
                       Case{"prenet", "condition_dim", "prenet condition width"},
                       Case{"prenet", "out_channels", "prenet output width"},
                       Case{"decoder", "input_channel", "wave generator input width"}}) {
    auto doc = sparkJSON()["bicodec"];
    doc[c.section][c.key] = 7;
    try {
      SparkBiCodec codec(BiCodecConfiguration::decode(doc), testing::sparkSizes().speakerEncoder);
      ADD_FAILURE() << c.key;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("(7)"), std::string::npos) << e.what();
    }
  }
}

// ---- prompts ----------------------------------------------------------------------------

TEST(SparkPrompts, LevelsAndGendersByRawValue) {
  EXPECT_EQ(allSparkLevels().size(), 5u);
  for (std::size_t i = 0; i < allSparkLevels().size(); ++i)
    EXPECT_EQ(id(allSparkLevels()[i]), int(i));
  EXPECT_EQ(sparkLevel("very_high"), SparkLevel::veryHigh);
  EXPECT_EQ(id(*sparkLevel("very_high")), 4);
  EXPECT_FALSE(sparkLevel("Moderate"));
  EXPECT_FALSE(sparkLevel(""));
  EXPECT_EQ(rawValue(SparkLevel::veryLow), "very_low");
  EXPECT_EQ(sparkGender("male"), SparkGender::male);
  EXPECT_EQ(id(SparkGender::male), 1);
  EXPECT_EQ(id(SparkGender::female), 0);
  EXPECT_FALSE(sparkGender("Male"));
}

TEST(SparkPrompts, WritesBothFormsExactly) {
  EXPECT_EQ(controllablePrompt("hi", SparkGender::male, SparkLevel::moderate, SparkLevel::moderate),
            "<|task_controllable_tts|><|start_content|>hi<|end_content|><|start_style_label|>"
            "<|gender_1|><|pitch_label_2|><|speed_label_2|><|end_style_label|>");
  EXPECT_NE(controllablePrompt("", SparkGender::female, SparkLevel::low, SparkLevel::high)
                .find("<|start_content|><|end_content|>"),
            std::string::npos);
  const std::vector<std::int64_t> g{1, 20};
  EXPECT_EQ(voiceClonePrompt("b", std::string("a"), g, std::vector<std::int64_t>{7}),
            "<|task_tts|><|start_content|>ab<|end_content|><|start_global_token|>"
            "<|bicodec_global_1|><|bicodec_global_20|><|end_global_token|>"
            "<|start_semantic_token|><|bicodec_semantic_7|>");
  const auto empty = voiceClonePrompt("b", std::string("a"), g, std::vector<std::int64_t>{});
  EXPECT_TRUE(empty.ends_with("<|start_semantic_token|>"));
  const std::string shortForm =
      "<|task_tts|><|start_content|>b<|end_content|><|start_global_token|>"
      "<|bicodec_global_1|><|bicodec_global_20|><|end_global_token|>";
  EXPECT_EQ(voiceClonePrompt("b", std::nullopt, g, std::vector<std::int64_t>{7}), shortForm);
  EXPECT_EQ(voiceClonePrompt("b", std::string("a"), g, std::nullopt), shortForm);
}

TEST(SparkPrompts, ReadsIdsOutOfText) {
  struct Case {
    std::string text, kind;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases{
      {"no tokens here", "semantic", {}},
      {"<|bicodec_global_3|><|bicodec_semantic_5|><|bicodec_global_4|><|bicodec_semantic_6|>",
       "semantic",
       {5, 6}},
      {"<|bicodec_global_3|><|bicodec_semantic_5|><|bicodec_global_4|>", "global", {3, 4}},
      {"xbicodec_semantic_007ybicodec_semantic_7", "semantic", {7, 7}},
      {"bicodec_semantic_99999999999999999999 bicodec_semantic_1", "semantic", {1}},
      {"bicodec_semantic_9223372036854775807", "semantic", {9223372036854775807}},
      // Arabic-Indic digits match \d but are not parsed.
      {"bicodec_semantic_\xd9\xa3 bicodec_semantic_2", "semantic", {2}},
      {"bicodec_semantic_ bicodec_semantic_", "semantic", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTokenIds(c.text, c.kind), c.ids) << c.text;
}

// ---- pure layers ------------------------------------------------------------------------

TEST(SparkBiCodec, ReflectPadsWithoutRepeatingTheEdge) {
  struct Case {
    std::vector<float> in;
    int padding;
    std::vector<float> out;
  };
  const std::vector<Case> cases{
      {{1, 2, 3, 4, 5}, 2, {3, 2, 1, 2, 3, 4, 5, 4, 3}},
      {{1, 2, 3}, 4, {0, 0, 3, 2, 1, 2, 3, 2, 1, 0, 0}},
      {{7}, 2, {0, 0, 7, 0, 0}},
      {{1, 2, 3}, 0, {1, 2, 3}},
      {{1, 2}, 1, {2, 1, 2, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(floats(sparkReflectPad(Array(c.in), c.padding)), c.out) << c.padding;
}

TEST(SparkSpeakerEncoder, PacksFSQLevelsIntoIds) {
  SparkResidualFSQ fsq(8, std::vector<int>(6, 4));
  EXPECT_EQ(fsq.basis, (std::vector<std::int32_t>{1, 4, 16, 64, 256, 1024}));
  fsq.projectIn->weight = tensor::zeros(fsq.projectIn->weight.shape());
  *fsq.projectIn->bias = tensor::zeros({6});
  const Array ids = fsq.tokenize(tensor::ones({2, 8, 3}));
  EXPECT_EQ(ids.shape(), (tensor::Shape{2, 1, 3}));
  EXPECT_EQ(ids.astype(Dtype::Int32).to_vector<std::int32_t>(), std::vector<std::int32_t>(6, 2730));
  struct Case {
    int id;
    float code;
  };
  for (const Case c : {Case{0, -1.0f}, Case{4095, 0.5f}, Case{2730, 0.0f}})
    EXPECT_EQ(floats(fsq.indicesToCodes(Array(std::vector<std::int32_t>{c.id}))),
              std::vector<float>(6, c.code))
        << c.id;
  EXPECT_EQ(fsq.indicesToCodes(tensor::zeros({2, 3}, Dtype::Int32)).shape(),
            (tensor::Shape{2, 3, 6}));
}

TEST(SparkSpeakerEncoder, RefusesLevelsItCannotPack) {
  for (const auto& levels :
       std::vector<std::vector<int>>{{}, {3, 4}, {4, 0}, std::vector<int>(16, 8)})
    EXPECT_THROW(SparkResidualFSQ(4, levels), std::invalid_argument) << levels.size();
}

TEST(SparkWaveGenerator, LengthsFollowTheTransposedConvolutions) {
  struct Case {
    std::vector<int> rates, kernels;
    int channels, frames, samples, lastWidth;
  };
  const std::vector<Case> cases{
      {{2}, {5}, 8, 10, 21, 4},  // odd k − r: one sample more
      {{4, 2}, {8, 4}, 16, 3, 24, 4},
      {{}, {}, 6, 5, 5, 6},  // no blocks: one sample per frame
      {{8, 5}, {16, 11, 8, 4}, 16, 2, 80, 4},
      {{1, 1, 1}, {1, 1, 1}, 100, 2, 2, 12},
  };
  for (const auto& c : cases) {
    SparkWaveGenerator g(3, c.channels, c.rates, c.kernels, 1);
    const Array y = g(tensor::ones({1, 3, c.frames}) * Array(0.1f));
    EXPECT_EQ(y.shape(), (tensor::Shape{1, 1, c.samples})) << c.channels;
    const auto* snake = dynamic_cast<DescriptSnake1d*>(g.model.shared(g.model.size() - 3).get());
    ASSERT_NE(snake, nullptr);
    EXPECT_EQ(snake->alpha.shape(2), c.lastWidth);
  }
  EXPECT_THROW(SparkWaveGenerator(3, 1 << 20, std::vector<int>(64, 1), std::vector<int>(64, 1), 1),
               std::invalid_argument);
  EXPECT_THROW(SparkWaveGenerator(3, 4, {2, 2, 2}, {4, 4, 4}, 1), std::invalid_argument);
  EXPECT_THROW(SparkWaveGenerator(3, 8, {0}, {4}, 1), std::invalid_argument);
}

TEST(SparkWav2Vec2, GeluExactKeepsFloat32ForHalfInputs) {
  const Array x = Array({-1.0f, 0.0f, 2.0f}).astype(Dtype::Float16);
  const Array y = geluExact(x);
  EXPECT_EQ(y.dtype(), Dtype::Float32);
  const auto v = floats(y);
  EXPECT_NEAR(v[0], -0.158655254f, 1e-6);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_NEAR(v[2], 1.95449974f, 1e-6);
}

TEST(SparkWav2Vec2, FrameCountsFollowTheConvolutions) {
  const SparkWav2Vec2Sizes real;
  EXPECT_EQ(real.minimumSamples(), 400);
  auto sizes = testing::sparkSizes().wav2vec2;
  sizes.layers = 1;
  sizes.mixedLayers = {1};
  SparkWav2Vec2 w(sizes);
  for (const auto& [n, frames] :
       std::vector<std::pair<int, int>>{{400, 1}, {720, 2}, {16000, 49}}) {
    const Array x = tensor::sin(tensor::arange(0, n, 1).astype(Dtype::Float32) * Array(0.01f));
    EXPECT_EQ(w.features(x).shape(), (tensor::Shape{1, frames, 32})) << n;
  }
  EXPECT_THROW(w.features(tensor::ones({399})), AudioGenerationError);
  EXPECT_THROW(w.features(tensor::ones({2, 800})), AudioGenerationError);
  sizes.mixedLayers = {2};
  EXPECT_THROW(SparkWav2Vec2{sizes}, std::invalid_argument);
}

// ---- sanitisers -------------------------------------------------------------------------

TEST(SparkWav2Vec2, SanitizeRenamesAndReshapesByKey) {
  std::map<std::string, Array> in{
      {"wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original0",
       tensor::zeros({1, 1, 128})},
      {"wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original1",
       tensor::zeros({1024, 64, 128})},
      {"wav2vec2.feature_extractor.conv_layers.0.conv.weight", tensor::zeros({512, 1, 10})},
      {"wav2vec2.encoder.layers.0.attention.q_proj.weight", tensor::zeros({4, 5})},
      {"encoder.pos_conv_embed.conv.weight_v", tensor::zeros({2, 3, 4})},
      {"wav2vec2.masked_spec_embed", tensor::zeros({2})},
      {"lm_head.weight", tensor::zeros({2})},
      {"wav2vec2.lm_head.bias", tensor::zeros({2})},
      {"quantizer.codevectors", tensor::zeros({2})},
      {"project_q.weight", tensor::zeros({2})},
      {"project_hid.bias", tensor::zeros({2})},
      {"wav2vec2.encoder.layers.3.adapter_layer.proj", tensor::zeros({2})},
  };
  const auto out = SparkWav2Vec2::sanitize(in);
  const std::map<std::string, tensor::Shape> expected{
      {"encoder.pos_conv_embed.conv.weight_g", {1, 128, 1}},
      {"encoder.pos_conv_embed.conv.weight_v", {2, 3, 4}},
      {"feature_extractor.conv_layers.0.conv.weight", {512, 10, 1}},
      {"encoder.layers.0.attention.q_proj.weight", {4, 5}},
  };
  // The original1 key lands on weight_v, then the key already spelt so replaces it or not by
  // map order; both are kept under one name, so only that name's presence is checked.
  ASSERT_EQ(out.size(), 4u);
  for (const auto& [key, shape] : expected) {
    ASSERT_TRUE(out.count(key)) << key;
    if (key != "encoder.pos_conv_embed.conv.weight_v") {
      EXPECT_EQ(out.at(key).shape(), shape) << key;
    }
  }
  const auto alone = SparkWav2Vec2::sanitize(
      {{"wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original1",
        tensor::zeros({1024, 64, 128})}});
  EXPECT_EQ(alone.at("encoder.pos_conv_embed.conv.weight_v").shape(),
            (tensor::Shape{1024, 128, 64}));
}

TEST(SparkBiCodec, SanitizeDropsRenamesAndRepairsLayoutsByShape) {
  SparkBiCodec codec(testing::sparkSizes().bicodec, testing::sparkSizes().speakerEncoder);
  const Array square =
      tensor::reshape(tensor::arange(0, 96 * 96, 1).astype(Dtype::Float32), {96, 1, 96});
  std::map<std::string, Array> in{
      {"quantizer.cluster_size", tensor::zeros({64})},
      {"speaker_encoder.quantizer.cluster_size", tensor::zeros({3})},
      {"speaker_encoder.speaker_encoder.layer1.bn.num_batches_tracked", tensor::zeros({})},
      {"anything.num_batches_tracked", tensor::zeros({})},
      {"postnet.x", tensor::zeros({2})},
      {"speaker_encoder.speaker_encoder.bn.weight", tensor::zeros({2})},
      {"speaker_encoder.speaker_encoder.linear.weight", tensor::zeros({2})},
      {"speaker_encoder.speaker_encoder.pool.x", tensor::zeros({2})},
      {"speaker_encoder.speaker_encoder.layer1.bn.weight", tensor::zeros({32})},
      {"speaker_encoder.perceiver_sampler.layers.1.0.to_kv.weight", tensor::zeros({32, 16})},
      {"speaker_encoder.perceiver_sampler.layers.0.1.2.bias", tensor::zeros({16})},
      {"speaker_encoder.perceiver_sampler.layers.0.1.0.weight", tensor::zeros({84, 16})},
      {"quantizer.in_project.weight_v", tensor::zeros({8, 40, 1})},
      {"decoder.model.1.block.1.weight_v", tensor::zeros({96, 48, 8})},
      {"decoder.model.1.block.1.weight_g", tensor::zeros({96, 1, 1})},
      {"speaker_encoder.speaker_encoder.conv.weight", square},
      {"decoder.model.0.bias", tensor::zeros({96})},
      {"decoder.model.0.weight_v", tensor::zeros({5, 5, 5})},
      {"unknown.kernel", tensor::zeros({1, 2, 3})},
      {"speaker_encoder.project.weight", tensor::zeros({64, 48})},
  };
  const auto out = codec.sanitize(in);
  const std::map<std::string, tensor::Shape> expected{
      {"speaker_encoder.quantizer.cluster_size", {3}},
      {"speaker_encoder.speaker_encoder.layer1.bn.weight", {32}},
      {"speaker_encoder.perceiver_sampler.layers.1.attn.to_kv.weight", {32, 16}},
      {"speaker_encoder.perceiver_sampler.layers.0.ff.lin_out.bias", {16}},
      {"speaker_encoder.perceiver_sampler.layers.0.ff.lin_in.weight", {84, 16}},
      {"quantizer.in_project.weight_v", {8, 1, 40}},      // (0, 2, 1)
      {"decoder.model.1.block.1.weight_v", {48, 8, 96}},  // (1, 2, 0)
      {"decoder.model.1.block.1.weight_g", {1, 1, 96}},
      {"speaker_encoder.speaker_encoder.conv.weight", {96, 1, 96}},
      {"decoder.model.0.bias", {96}},
      {"decoder.model.0.weight_v", {5, 5, 5}},  // no order fits
      {"unknown.kernel", {1, 2, 3}},
      {"speaker_encoder.project.weight", {64, 48}},  // two axes: never repaired
  };
  ASSERT_EQ(out.size(), expected.size());
  for (const auto& [key, shape] : expected) {
    ASSERT_TRUE(out.count(key)) << key;
    EXPECT_EQ(out.at(key).shape(), shape) << key;
  }
  // An equal shape is kept as it is even where another order would also fit.
  EXPECT_EQ(
      tensor::testing::max_abs_diff(out.at("speaker_encoder.speaker_encoder.conv.weight"), square),
      0.0);
  // The default codec's own examples.
  EXPECT_EQ(codec.sanitize({{"quantizer.in_project.weight_v", tensor::zeros({8, 40, 1})}})
                .at("quantizer.in_project.weight_v")
                .shape(),
            (tensor::Shape{8, 1, 40}));
}

// ---- the reference ----------------------------------------------------------------------

TEST(SparkReference, MelsMatchAndKeepTheSegmentFixed) {
  auto& model = *sparkModel();
  for (const char* name : {"short", "long"}) {
    const Array clip = sparkExpected(std::string("clip_") + name);
    const Array mels = SparkModel::speakerMelSpectrogram(model.referenceSegment(clip));
    EXPECT_EQ(mels.shape(), (tensor::Shape{1, 301, 128}));
    testing::expectNear(mels, sparkExpected(std::string("mel_") + name), name);
  }
  // The reflect pad alone gives one frame for a one-sample segment.
  EXPECT_EQ(SparkModel::speakerMelSpectrogram(tensor::ones({1})).shape(),
            (tensor::Shape{1, 1, 128}));
}

TEST(SparkReference, SegmentsAreSixSecondsOfTheRecording) {
  const auto& model = *sparkModel();
  const int L = 96000;
  struct Case {
    int n;
  };
  for (const Case c : {Case{L}, Case{L + 1}, Case{40000}}) {
    const Array x = tensor::arange(0, c.n, 1).astype(Dtype::Float32);
    const auto seg = floats(model.referenceSegment(x));
    ASSERT_EQ(seg.size(), std::size_t(L)) << c.n;
    for (int i = 0; i < L; i += 997) EXPECT_EQ(seg[i], float(i % c.n)) << c.n << " at " << i;
    EXPECT_EQ(seg[L - 1], float((L - 1) % c.n));
  }
  EXPECT_THROW(model.referenceSegment(tensor::zeros({0})), AudioGenerationError);
}

TEST(SparkReference, GlobalAndSemanticIdsMatch) {
  auto& model = *sparkModel();
  for (const char* name : {"short", "long"}) {
    const Array clip = sparkExpected(std::string("clip_") + name);
    const Array globals = model.bicodec->tokenizeGlobal(sparkExpected(std::string("mel_") + name));
    EXPECT_EQ(globals.shape(), (tensor::Shape{1, 1, 4}));
    testing::expectIds(globals, sparkExpected(std::string("globals_") + name), name);
    const Array features = model.wav2vec2Model()->features(clip);
    testing::expectNear(features, sparkExpected(std::string("features_") + name), name);
    testing::expectIds(
        model.bicodec->tokenizeSemantic(sparkExpected(std::string("features_") + name)),
        sparkExpected(std::string("semantic_") + name), name);
  }
  const Array ids = tensor::reshape(sparkExpected("globals_short"), {1, 1, 4});
  testing::expectNear(model.bicodec->speakerEncoder->detokenize(ids),
                      sparkExpected("speaker_short"), "speaker vector");
}

TEST(SparkReference, DetokenizeMatchesThePrenetAndWaveform) {
  auto& model = *sparkModel();
  const auto& j = sparkJSON();
  const auto s = testing::jsonInts(j["script_s"]), g = testing::jsonInts(j["script_g"]);
  const Array semantic(std::vector<std::int32_t>(s.begin(), s.end()), {1, int(s.size())},
                       Dtype::Int32);
  const Array global(std::vector<std::int32_t>(g.begin(), g.end()), {1, int(g.size())},
                     Dtype::Int32);
  auto& codec = *model.bicodec;
  const Array latent = tensor::swapaxes(codec.quantizer->detokenize(semantic), 1, 2);
  const Array d = codec.speakerEncoder->detokenize(tensor::expand_dims(global, 1));
  testing::expectNear((*codec.prenet)(latent, d), sparkExpected("prenet_ctrl"), "prenet");
  const Array wave = codec.detokenize(semantic, global);
  EXPECT_EQ(wave.ndim(), 1);
  EXPECT_EQ(wave.shape(0), int(s.size()) * 8);
  testing::expectNear(wave, sparkExpected("wave_ctrl"), "waveform");
}

}  // namespace
}  // namespace corvane
