#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceBlocks.h"
#include "Tensor/Random.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;
using tensor::Dtype;

Array vibeRandom(tensor::Shape shape, std::uint64_t seed, Dtype dtype = Dtype::Float32) {
  return tensor::random::normal(shape, dtype, 0.0f, 1.0f, tensor::random::key(seed));
}

Array vibeFrames(const Array& a, int from, int to) {
  return tensor::slice(a, {0, from, 0}, {a.shape(0), to, a.shape(2)});
}

TEST(VibeVoiceKeys, RewritesCheckpointKeysToModulePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"model.acoustic_tokenizer.decoder.stages.0.1.mixer.conv.conv.conv.weight",
       "acoustic_tokenizer.decoder.stages.0.blocks.1.mixer.conv.weight"},
      {"acoustic_tokenizer.decoder.upsample_layers.3.0.convtr.convtr.weight",
       "acoustic_tokenizer.decoder.upsample_layers.3.convtr.convtr.weight"},
      {"acoustic_tokenizer.decoder.upsample_layers.0.0.conv.conv.bias",
       "acoustic_tokenizer.decoder.upsample_layers.0.conv.conv.bias"},
      {"encoder.downsample_layers.2.0.conv.conv.weight", "encoder.downsample_layers.2.conv.weight"},
      {"decoder.head.conv.conv.weight", "decoder.head.conv.weight"},
      {"prediction_head.t_embedder.mlp.0.weight", "prediction_head.t_embedder.mlp.fc1.weight"},
      {"prediction_head.t_embedder.mlp.layers.0.weight", "prediction_head.t_embedder.mlp.fc1.weight"},
      {"prediction_head.t_embedder.mlp.2", "prediction_head.t_embedder.mlp.fc2"},
      {"x.t_embedder.mlp.01.weight", "x.t_embedder.mlp.01.weight"},
      {"prediction_head.layers.3.adaLN_modulation.1.weight",
       "prediction_head.layers.3.adaLN_modulation.linear.weight"},
      {"x.adaLN_modulation.0.weight", "x.adaLN_modulation.0.weight"},
      {"model.model.x", "model.x"},
      {"stages.0.1.norm.weight", "stages.0.1.norm.weight"},
      {"lm_head.weight", "lm_head.weight"},
  };
  for (const auto& [key, path] : cases) EXPECT_EQ(sanitizeVibeVoiceKey(key), path) << key;
}

TEST(VibeVoiceConvolution, CachedChunksEqualTheWholeSequence) {
  // Kernel 7, stride 1: 10 frames whole, or chunks of 4 and 6.
  VibeVoiceSynthesisConv conv(3, 5, 7, 1, false, true);
  EXPECT_EQ(conv.padding, 6);
  const Array x = vibeRandom({1, 10, 3}, 1);
  const Array whole = conv.forward(x);
  ASSERT_EQ(whole.shape(), (tensor::Shape{1, 10, 5}));
  VibeVoiceConvolutionCache cache;
  const Array a = conv.forward(vibeFrames(x, 0, 4), &cache);
  EXPECT_EQ(cache.state.at(&conv).shape(1), 6);
  const Array b = conv.forward(vibeFrames(x, 4, 10), &cache);
  EXPECT_LE(tensor::testing::max_abs_diff(tensor::concatenate({a, b}, 1), whole), 1e-5);

  // The same for the depthwise mixer.
  VibeVoiceSynthesisConv mixer(3, 3, 7, 1, true, true);
  const Array dw = mixer.forward(x);
  VibeVoiceConvolutionCache mixerCache;
  const Array c = mixer.forward(vibeFrames(x, 0, 4), &mixerCache);
  const Array d = mixer.forward(vibeFrames(x, 4, 10), &mixerCache);
  EXPECT_LE(tensor::testing::max_abs_diff(tensor::concatenate({c, d}, 1), dw), 1e-5);
  // The depthwise taps against a grouped convolution of the same weights.
  const Array grouped = tensor::conv1d(tensor::pad(x, {{0, 0}, {6, 0}, {0, 0}}), mixer.conv->weight,
                                       1, 0, 1, 3) + *mixer.conv->bias;
  EXPECT_LE(tensor::testing::max_abs_diff(dw, grouped), 1e-5);

  // Transposed, r = 4 (kernel 8): 3 frames give 12; chunks of 1 and 2 give 4 and 8.
  VibeVoiceSynthesisTransposeConv up(3, 2, 8, 4, true);
  const Array y = vibeRandom({1, 3, 3}, 2);
  const Array upWhole = up.forward(y);
  ASSERT_EQ(upWhole.shape(), (tensor::Shape{1, 12, 2}));
  VibeVoiceConvolutionCache upCache;
  const Array e = up.forward(vibeFrames(y, 0, 1), &upCache);
  const Array f = up.forward(vibeFrames(y, 1, 3), &upCache);
  EXPECT_EQ(e.shape(1), 4);
  EXPECT_EQ(f.shape(1), 8);
  EXPECT_EQ(upCache.state.at(&up).shape(1), 4);
  EXPECT_LE(tensor::testing::max_abs_diff(tensor::concatenate({e, f}, 1), upWhole), 1e-5);
}

TEST(VibeVoiceConvolution, StridesPaddingAndElementTypes) {
  // A strided convolution pads the end: 7 frames at stride 2 give 4.
  VibeVoiceSynthesisConv down(3, 4, 4, 2, false, true);
  EXPECT_EQ(down.forward(vibeRandom({1, 7, 3}, 3)).shape(1), 4);
  // Cached, a length off the stride would shift every later output: refused.
  VibeVoiceConvolutionCache cache;
  EXPECT_THROW(down.forward(vibeRandom({1, 3, 3}, 4), &cache), std::invalid_argument);
  EXPECT_EQ(down.forward(vibeRandom({1, 4, 3}, 4), &cache).shape(1), 2);

  // Padding 0 stores nothing and equals the uncached call.
  VibeVoiceSynthesisConv pointwise(3, 2, 1, 1, false, true);
  EXPECT_EQ(pointwise.padding, 0);
  VibeVoiceConvolutionCache none;
  const Array x = vibeRandom({1, 5, 3}, 5);
  EXPECT_LE(tensor::testing::max_abs_diff(pointwise.forward(x, &none), pointwise.forward(x)), 1e-6);
  EXPECT_TRUE(none.state.empty());

  // Half input with half weights stays half; with float32 weights it becomes float32.
  VibeVoiceSynthesisConv mixer(3, 3, 7, 1, true, false);
  const Array half = vibeRandom({1, 8, 3}, 6).astype(Dtype::Float16);
  EXPECT_EQ(mixer.forward(half).dtype(), Dtype::Float32);
  mixer.conv->weight = mixer.conv->weight.astype(Dtype::Float16);
  EXPECT_EQ(mixer.forward(half).dtype(), Dtype::Float16);
}

TEST(VibeVoiceAcousticConfig, DecodesDepthStringsDefaultsAndLayout) {
  const auto defaults = VibeVoiceAcousticConfig::decode(nlohmann::json::object());
  EXPECT_EQ(defaults.hopLength(), 3200);
  EXPECT_EQ(defaults.resolvedDecoderDepths(), (std::vector<int>{8, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(defaults.decoderWidths(), (std::vector<int>{2048, 1024, 512, 256, 128, 64, 32}));
  EXPECT_EQ(defaults.encoderWidths(), (std::vector<int>{32, 64, 128, 256, 512, 1024, 2048}));
  const std::pair<const char*, std::vector<int>> depths[] = {
      {"3-3-3-3-3-3-8", {3, 3, 3, 3, 3, 3, 8}}, {"3--3", {3, 3}}, {"3-a-3", {3, 3}}};
  for (const auto& [text, want] : depths)
    EXPECT_EQ(VibeVoiceAcousticConfig::decode({{"encoder_depths", text}}).encoderDepths, want) << text;
  EXPECT_EQ(VibeVoiceAcousticConfig::decode({{"encoder_depths", {1, 2}}}).encoderDepths,
            (std::vector<int>{1, 2}));
  const auto c = VibeVoiceAcousticConfig::decode({{"encoder_n_filters", 8}});
  EXPECT_EQ(c.decoderNFilters, 8);
  EXPECT_THROW(VibeVoiceAcousticConfig::decode({{"vae_dim", "8"}}), DecodingError);

  // Configurations that cannot be built give no widths (and the decoder refuses them).
  const nlohmann::json broken[] = {
      {{"decoder_ratios", {2, 2}}, {"decoder_depths", {1, 1}}},
      {{"decoder_ratios", {0, 2}}, {"decoder_depths", {1, 1, 1}}},
      {{"decoder_ratios", {2}}, {"decoder_depths", {1, -1}}},
      {{"vae_dim", 0}},
      {{"channels", 0}},
      {{"decoder_n_filters", 0}},
      {{"decoder_n_filters", 1 << 30}},
      {{"decoder_ratios", {65536, 65536, 65536}}, {"decoder_depths", {1, 1, 1, 1}}},
  };
  for (const auto& j : broken) {
    const auto config = VibeVoiceAcousticConfig::decode(j);
    EXPECT_TRUE(config.decoderWidths().empty()) << j.dump();
    EXPECT_THROW(VibeVoiceSynthesisDecoder{config}, std::invalid_argument) << j.dump();
  }
}

TEST(VibeVoiceAcousticTokenizer, EncoderFramesAndDecoderLength) {
  const auto config = VibeVoiceAcousticConfig::decode(
      {{"encoder_n_filters", 2}, {"encoder_ratios", {2, 2}}, {"encoder_depths", "1-0-1"},
       {"vae_dim", 3}, {"disable_last_norm", false}});
  VibeVoiceAcousticTokenizer tokenizer(config, VibeVoiceAcousticTokenizer::Encoder::include);
  // Four samples a frame: 8 give 2, 9 give 3.
  EXPECT_EQ(tokenizer.encoder->forward(vibeRandom({1, 8}, 7)).shape(), (tensor::Shape{1, 2, 3}));
  EXPECT_EQ(tokenizer.encoder->forward(vibeRandom({1, 9}, 7)).shape(1), 3);
  EXPECT_TRUE(tokenizer.encoder->norm);
  EXPECT_EQ(tokenizer.decoder->forward(vibeRandom({1, 5, 3}, 8)).shape(), (tensor::Shape{1, 20, 1}));
  const auto names = tokenizer.parameters();
  bool gamma = false;
  for (const auto& [name, array] : names) gamma = gamma || name.find("ffn_gamma") != std::string::npos;
  EXPECT_TRUE(gamma);
  const auto noScale = VibeVoiceAcousticConfig::decode({{"layer_scale_init_value", 0.0}});
  VibeVoiceSynthesisBlock block(4, noScale);
  EXPECT_FALSE(block.gamma);
  EXPECT_FALSE(block.ffnGamma);
}

TEST(VibeVoiceDiffusion, ConfigurationWidthsAndEmbedding) {
  const auto d = VibeVoiceDiffusionConfig::decode(nlohmann::json::object());
  EXPECT_EQ(d.hiddenSize, 896);
  EXPECT_EQ(d.headLayers, 4);
  EXPECT_FLOAT_EQ(d.headFFNRatio, 3.0f);
  EXPECT_FLOAT_EQ(d.rmsNormEps, 1e-5f);
  EXPECT_EQ(d.latentSize, 64);
  EXPECT_EQ(d.predictionType, "v_prediction");
  EXPECT_EQ(d.ddpmNumSteps, 1000);
  EXPECT_EQ(d.ddpmNumInferenceSteps, 20);
  EXPECT_EQ(d.ddpmBetaSchedule, "cosine");
  EXPECT_EQ(d.ffnWidth(), 2688);
  VibeVoiceDiffusionConfig e;
  e.headFFNRatio = 2.5f;
  e.hiddenSize = 895;
  EXPECT_EQ(e.ffnWidth(), 2237);
  for (const float ratio : {INFINITY, NAN, -1.0f, 1e30f}) {
    e.headFFNRatio = ratio;
    EXPECT_FALSE(e.ffnWidth()) << ratio;
    EXPECT_THROW(VibeVoiceDiffusionHead{e}, std::invalid_argument);
  }
  e.headFFNRatio = 2.0f;
  e.headLayers = -1;
  EXPECT_THROW(VibeVoiceDiffusionHead{e}, std::invalid_argument);

  const auto f = VibeVoiceTimestepEmbedder::frequencies(Array({0.0f}, {1})).to_vector<float>();
  ASSERT_EQ(f.size(), 256u);
  for (int j = 0; j < 256; ++j) EXPECT_EQ(f[j], j < 128 ? 1.0f : 0.0f) << j;

  // Zero modulation: the layer is the identity and the final layer is linear(rms(x)).
  e.hiddenSize = 4;
  e.latentSize = 2;
  VibeVoiceDiffusionLayer layer(4, 8, 1e-5f);
  layer.modulation->linear->weight = tensor::zeros({12, 4});
  const Array x = vibeRandom({2, 4}, 9);
  const Array c = vibeRandom({2, 4}, 10);
  EXPECT_LE(tensor::testing::max_abs_diff(layer.forward(x, c), x), 1e-6);
  VibeVoiceBinaryClassifier classifier(4);
  EXPECT_EQ(classifier.forward(vibeRandom({1, 4}, 11)).shape(), (tensor::Shape{1, 1}));
}

TEST(VibeVoiceDPMSolver, ScheduleValuesAndRefusals) {
  VibeVoiceDPMSolver cosine(1000, "cosine", "v_prediction");
  EXPECT_NEAR(cosine.betas[0], 4.13e-5, 0.01e-5);
  EXPECT_FLOAT_EQ(cosine.betas[999], 0.999f);
  EXPECT_LT(cosine.betas[998], 0.999f);
  EXPECT_NEAR(cosine.trainingAlpha[0], 0.99998, 1e-5);
  EXPECT_NEAR(cosine.trainingAlpha[999], 4.9e-5, 0.1e-5);
  VibeVoiceDPMSolver linear(1000, "linear", "sample");
  EXPECT_FLOAT_EQ(linear.betas[0], 0.0001f);
  EXPECT_FLOAT_EQ(linear.betas[999], 0.02f);
  cosine.setTimesteps(20);
  EXPECT_EQ(cosine.timesteps, (std::vector<int>{999, 949, 899, 849, 799, 749, 699, 649, 599, 549,
                                                500, 450, 400, 350, 300, 250, 200, 150, 100, 50}));
  ASSERT_EQ(cosine.alpha.size(), 21u);
  EXPECT_EQ(cosine.alpha.back(), 1.0f);
  EXPECT_EQ(cosine.sigma.back(), 0.0f);
  EXPECT_TRUE(std::isinf(cosine.lambda.back()));
  cosine.setTimesteps(5);
  EXPECT_EQ(cosine.timesteps, (std::vector<int>{999, 799, 599, 400, 200}));
  cosine.setTimesteps(1000);
  EXPECT_EQ(cosine.timesteps.front(), 999);
  for (const int n : {0, -1, 1001}) EXPECT_THROW(cosine.setTimesteps(n), std::invalid_argument) << n;

  // One step returns the data prediction; a step after the last is refused.
  cosine.setTimesteps(1);
  const Array m = vibeRandom({1, 4}, 12), x = vibeRandom({1, 4}, 13);
  const Array x0 = Array(cosine.alpha[0]) * x - Array(cosine.sigma[0]) * m;
  EXPECT_LE(tensor::testing::max_abs_diff(cosine.step(m, x), x0), 1e-5);
  EXPECT_THROW(cosine.step(m, x), std::invalid_argument);
  // Half precision in, half precision out.
  cosine.setTimesteps(2);
  EXPECT_EQ(cosine.step(m.astype(Dtype::Float16), x.astype(Dtype::Float16)).dtype(), Dtype::Float16);
}

}  // namespace
}  // namespace corvane
