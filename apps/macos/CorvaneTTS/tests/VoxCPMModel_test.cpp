#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/VoxCPM/VoxCPM.h"
#include "CorvaneTTS/VoxCPM2/VoxCPM2.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/ScopedEnvironment.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::expectClose;

fs::path voxcpmFixtures() {
  static const fs::path dir = testing::generatedFixtures("voxcpm_reference");
  return dir;
}

Array voxcpmWant(const std::string& key) {
  return testing::expectedArray(voxcpmFixtures(), key);
}

std::shared_ptr<VoxCPMModel> voxcpmLoad(const std::string& name = "voxcpm") {
  return testing::runBlocking(
      VoxCPMModel::fromModelDirectory(voxcpmFixtures() / name, std::nullopt));
}

std::shared_ptr<VoxCPM2Model> voxcpm2Load(const std::string& name = "voxcpm2") {
  return testing::runBlocking(
      VoxCPM2Model::fromModelDirectory(voxcpmFixtures() / name, std::nullopt));
}

template <class F>
std::string voxcpmError(F&& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Patch i draws the reference's noise i.
template <class Model>
void voxcpmUseReferenceNoise(Model& m, const std::string& key) {
  const Array noise = voxcpmWant(key);
  m.patchNoise = [noise](std::size_t i) -> std::optional<Array> {
    const int k = static_cast<int>(i);
    return tensor::squeeze(
        tensor::slice(noise, {k, 0, 0, 0}, {k + 1, 1, noise.shape(2), noise.shape(3)}), 0);
  };
}

TEST(VoxCPMNetworks, PiecesMatchTheReference) {
  const auto m = voxcpmLoad();
  auto& rope = *m->baseLM->rope;
  {
    auto [c, s] = rope({0, 1, 5, 31});
    expectClose(c, voxcpmWant("rope_cos_short"), "short cos");
    expectClose(s, voxcpmWant("rope_sin_short"), "short sin");
    auto [cl, sl] = rope({0, 7, 40});
    expectClose(cl, voxcpmWant("rope_cos_long"), "long cos");
    expectClose(sl, voxcpmWant("rope_sin_long"), "long sin");
  }
  // The stack for a prompt and then one position on its memory, with and without the depth scale.
  const Array x = voxcpmWant("stack_in");
  for (bool mup : {false, true}) {
    const std::string tag = mup ? "mup" : "plain";
    for (auto& layer : m->baseLM->layers) layer->useMup = mup;
    auto prompt = (*m->baseLM)(x, nullptr, true);
    expectClose(prompt.hidden, voxcpmWant("stack_prompt_" + tag), "prompt " + tag);
    ASSERT_EQ(prompt.memory.size(), 2u);
    EXPECT_EQ(prompt.memory[0].first.shape(), (tensor::Shape{1, 5, 2, 16}));
    auto step = (*m->baseLM)(voxcpmWant("stack_step_in"), &prompt.memory, true);
    expectClose(step.hidden, voxcpmWant("stack_step_" + tag), "step " + tag);
    EXPECT_EQ(step.memory[1].second.shape(1), 6);
  }
  for (auto& layer : m->baseLM->layers) layer->useMup = false;
  expectClose((*m->featEncoder)(voxcpmWant("locenc_in")), voxcpmWant("locenc_out"),
              "local encoder");
  expectClose((*m->featDecoder->estimator->timeEmbeddings)(voxcpmWant("sin_t"), 1000.0f),
              voxcpmWant("sin_emb"), "sinusoidal");
  EXPECT_EQ((*m->featDecoder->estimator->timeEmbeddings)(Array(0.5f), 1.0f).shape(),
            (tensor::Shape{1, 32}));
  expectClose(
      (*m->featDecoder->estimator)(voxcpmWant("dit_x"), voxcpmWant("dit_mu"), voxcpmWant("sin_t"),
                                   voxcpmWant("dit_cond"), voxcpmWant("dit_dt")),
      voxcpmWant("dit_summed"), "summed DiT");
  const Array grid = VoxUnifiedCFM::timeGrid(10);
  expectClose(grid, voxcpmWant("grid11"), "grid", 1e-6);
  const std::vector<float> g = testing::values(grid);
  EXPECT_FLOAT_EQ(g.front(), 1.0f);
  EXPECT_NEAR(g[1], 0.956f, 1e-3);
  EXPECT_NEAR(g[5], 0.707f, 1e-3);
  EXPECT_NEAR(g.back(), 0.0f, 1e-6);
  for (int points : {11, 50}) {
    const Array got =
        m->featDecoder->solve(voxcpmWant("solve_noise"), VoxUnifiedCFM::timeGrid(points - 1),
                              voxcpmWant("solve_mu"), voxcpmWant("solve_cond"), true, 2.0f);
    expectClose(got, voxcpmWant("solve" + std::to_string(points)),
                "solve " + std::to_string(points));
  }
  // One grid point: the noise comes back untouched.
  const Array noise = voxcpmWant("solve_noise");
  EXPECT_TRUE(
      tensor::array_equal(m->featDecoder->solve(noise, Array({1.0f}), voxcpmWant("solve_mu"),
                                                voxcpmWant("solve_cond"), true, 2.0f),
                          noise));
  // VAE: latents of two waveforms of 31 samples (padded to 36), samples 3T + 1 then 2x.
  auto& vae = *m->audioVAE;
  expectClose(vae.encode(voxcpmWant("vae_audio")), voxcpmWant("vae_latents"), "VAE latents");
  const Array samples = vae.decode(voxcpmWant("vae_z"));
  EXPECT_EQ(samples.shape(), (tensor::Shape{1, 2 * (3 * 4 + 1)}));
  expectClose(samples, voxcpmWant("vae_samples"), "VAE samples");
  const Array channelFirst = tensor::expand_dims(voxcpmWant("vae_audio"), 1);
  expectClose(vae.encode(channelFirst), voxcpmWant("vae_latents"), "channel-first");
  EXPECT_EQ(vae.padToHopLength(tensor::zeros({1, 12})).shape(1), 12);
  EXPECT_EQ(vae.padToHopLength(tensor::zeros({1, 13})).shape(1), 18);
}

TEST(VoxCPMNetworks, ScalarQuantizerLevels) {
  // Identity projections: the layer rounds tanh(x) to ninths.
  ScalarQuantizationLayer q(4, 4, 9);
  const Array eye = tensor::eye(4);
  q.inProj->weight = eye;
  q.inProj->bias = tensor::zeros({4});
  q.outProj->weight = eye;
  q.outProj->bias = tensor::zeros({4});
  const std::vector<float> t{0.3f, -0.05f, 0.95f, -0.95f};
  std::vector<float> x;
  for (float v : t) x.push_back(std::atanh(v));
  const auto got = testing::values(q(Array(x, {1, 4})));
  const std::vector<float> want{3.0f / 9, 0.0f, 1.0f, -1.0f};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

TEST(VoxCPMNetworks, BackboneEdgeCases) {
  VoxCPM2LMConfig c;
  c.hiddenSize = 16;
  c.numHiddenLayers = 1;
  c.numAttentionHeads = 2;
  c.numKeyValueHeads = 1;
  c.intermediateSize = 32;
  c.vocabSize = 0;
  c.noRope = true;
  VoxMiniCPMModel plain(c);
  EXPECT_FALSE(plain.rope);
  EXPECT_FALSE(plain.embedTokens);
  for (const auto& [name, value] : plain.parameters())
    EXPECT_EQ(name.find("rope"), std::string::npos) << name;
  const Array x = tensor::random::normal({1, 3, 16});
  EXPECT_EQ(plain(x, nullptr, true).hidden.shape(), x.shape());
  EXPECT_THROW(
      plain(std::nullopt, Array(std::vector<int>{1, 2}, {1, 2}), std::nullopt, nullptr, true),
      std::logic_error);
  // Causal: the first position ignores the later ones; bidirectional it does not.
  const Array y =
      tensor::concatenate({tensor::slice(x, {0, 0, 0}, {1, 1, 16}), tensor::zeros({1, 2, 16})}, 1);
  const auto first = [](const Array& h) { return tensor::slice(h, {0, 0, 0}, {1, 1, 16}); };
  expectClose(first(plain(y, nullptr, true).hidden), first(plain(x, nullptr, true).hidden),
              "causal", 1e-5);
  EXPECT_FALSE(tensor::allclose(first(plain(y, nullptr, false).hidden),
                                first(plain(x, nullptr, false).hidden)));
  // An explicit additive mask is used as given: a fully open one equals no mask.
  expectClose(plain(x, std::nullopt, tensor::zeros({1, 1, 3, 3}), nullptr, true).hidden,
              plain(x, nullptr, false).hidden, "open mask", 1e-5);
  // No layers: the normed input and no memory.
  c.numHiddenLayers = 0;
  VoxMiniCPMModel empty(c);
  const auto out = empty(x, nullptr, true);
  EXPECT_TRUE(out.memory.empty());
  expectClose(out.hidden, tensor::fast::rms_norm(x, tensor::ones({16}), c.rmsNormEps), "no layers",
              1e-6);
  // The scaling factor is exactly 1 when the context is not stretched.
  c.noRope = false;
  c.numHiddenLayers = 1;
  c.ropeShortFactor = c.ropeLongFactor = std::vector<float>(4, 1.0f);
  c.maxPositionEmbeddings = c.originalMaxPositionEmbeddings = 64;
  EXPECT_EQ(VoxCPMLongRoPE(c).scalingFactor, 1.0f);
}

TEST(VoxCPMGeneration, WaveformsMatchTheReference) {
  const auto m = voxcpmLoad();
  voxcpmUseReferenceNoise(*m, "v1_noise");
  const VoxCPMGenerationParameters p{20, 4, 2.0f};
  const Array wave = m->generate("the cat", std::nullopt, std::nullopt, p);
  // The stop head always favours stopping: seven patches of 2 frames, 13 samples per frame pair.
  EXPECT_EQ(voxcpmWant("v1_patches").item<int>(), 7);
  expectClose(wave, voxcpmWant("v1_wave"), "without reference");
  expectClose(m->encodeReferenceAudio(voxcpmWant("v1_ref_audio")), voxcpmWant("v1_ref_patches"),
              "reference");
  const Array cloned = m->generate("the cat", voxcpmWant("v1_ref_audio"), "in our.", p);
  expectClose(cloned, voxcpmWant("v1_wave_ref"), "with reference");
  // maxTokens below the minimum stops there.
  EXPECT_EQ(m->generate("the cat", std::nullopt, std::nullopt, {3, 4, 2.0f}).size(),
            3 * 2 * 3 * 2 + 2);
}

TEST(VoxCPMGeneration, InputChecksInOrder) {
  const auto m = voxcpmLoad();
  const std::string limits =
      "Invalid input: VoxCPM requires text, positive token and timestep limits, and finite "
      "guidance";
  const std::string cloning =
      "Invalid input: VoxCPM voice cloning requires both reference audio and its transcript";
  const std::string mono = "Invalid input: VoxCPM reference audio must be a nonempty mono waveform";
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    std::optional<Array> ref;
    std::optional<std::string> refText;
    VoxCPMGenerationParameters p;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" \n\t", std::nullopt, std::nullopt, {5, 4, 2.0f}, limits},
      {"hi", std::nullopt, std::nullopt, {0, 4, 2.0f}, limits},
      {"hi", std::nullopt, std::nullopt, {5, 0, 2.0f}, limits},
      {"hi", std::nullopt, std::nullopt, {5, 4, inf}, limits},
      {"hi", std::nullopt, std::nullopt, {5, 4, std::nanf("")}, limits},
      {" ", Array({0.1f}), std::nullopt, {5, 4, 2.0f}, limits},
      {"hi", Array({0.1f}), std::nullopt, {5, 4, 2.0f}, cloning},
      {"hi", std::nullopt, "ref", {5, 4, 2.0f}, cloning},
      {"hi", tensor::zeros({0}), "ref", {5, 4, 2.0f}, mono},
      {"hi", tensor::zeros({2, 12}), "ref", {5, 4, 2.0f}, mono},
      {std::string(70, 'x'),
       std::nullopt,
       std::nullopt,
       {5, 4, 2.0f},
       "Invalid input: VoxCPM text exceeds the model context length"},
      {std::string(40, 'x'),
       tensor::zeros({12 * 30}),
       "r",
       {5, 4, 2.0f},
       "Invalid input: VoxCPM reference and text exceed the model context length"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(voxcpmError([&] { m->generate(c.text, c.ref, c.refText, c.p); }), c.error) << c.text;
  // 58 ids and 101 leave room for exactly one patch of the 60-position context; one id more
  // reaches it.
  EXPECT_EQ(m->generate(std::string(56, 'x'), std::nullopt, std::nullopt, {5, 4, 2.0f}).size(),
            2 * (3 * 2 + 1));
  EXPECT_EQ(voxcpmError([&] {
              m->generate(std::string(57, 'x'), std::nullopt, std::nullopt, {5, 4, 2.0f});
            }),
            "Invalid input: VoxCPM text exceeds the model context length");
  auto bare = std::make_shared<VoxCPMModel>(m->config, nullptr);
  EXPECT_EQ(voxcpmError([&] {
              bare->generate("hi", std::nullopt, std::nullopt, {5, 4, 2.0f});
            }),
            "Model not initialized: VoxCPM tokenizer not loaded");
  // The protocol members.
  EXPECT_EQ(m->sampleRate(), 16000);
  const auto d = m->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 4096);
  EXPECT_EQ(d.temperature, 1.0f);
  EXPECT_EQ(d.kvGroupSize, 64);
}

TEST(VoxCPMGeneration, StreamDeallocationAndCancellation) {
  auto m = voxcpmLoad();
  voxcpmUseReferenceNoise(*m, "v1_noise");
  GenerateParameters p;
  p.maxTokens = 20;
  p.temperature = 0.3f;  // not read
  const Array whole =
      testing::runBlocking(m->generate("the cat", "anyone", std::nullopt, std::nullopt, "fr", p));
  const auto events = testing::drainEvents(
      m->generateStream("the cat", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, 0.5));
  ASSERT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio,
                                                              AudioGeneration::Kind::info}));
  EXPECT_TRUE(tensor::array_equal(events.audio[0], whole));
  EXPECT_EQ(events.info[0].promptTokenCount, 0);
  EXPECT_EQ(events.info[0].generationTokenCount, whole.size());
  EXPECT_EQ(events.info[0].peakMemoryUsage, 0);
  EXPECT_EQ(events.error, "");
  // Released before its task runs.
  {
    kestro::VirtualScheduler executor;
    AudioGenerationStream orphan = [&] {
      auto gone = std::make_shared<VoxCPMModel>(m->config, m->tokenizer);
      gone->streamExecutor = &executor;
      return gone->generateStream("the cat", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  p);
    }();
    executor.runUntilIdle();
    EXPECT_EQ(testing::drainEvents(orphan).error, "Model not initialized: Model deallocated");
  }
  // Cancelling stops at the next patch: the stop head never fires here.
  m->stopHead->weight = tensor::zeros_like(m->stopHead->weight);
  auto counter = std::make_shared<std::atomic<int>>(0);
  m->patchNoise = [counter](std::size_t) -> std::optional<Array> {
    ++*counter;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::nullopt;
  };
  auto stream =
      m->generateStream("the cat", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p);
  while (counter->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stream.cancel();
  const int atCancel = counter->load();
  const auto cancelled = testing::drainEvents(stream);
  EXPECT_TRUE(cancelled.kinds.empty());
  // The patch under way may finish; no further one starts (the context allows 50 more).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(counter->load(), atCancel + 1);
}

TEST(VoxCPMLoading, FilesAndCheckpointVariants) {
  const auto base = voxcpmLoad();
  const Array prompt = (*base->baseLM)(voxcpmWant("stack_in"), nullptr, true).hidden;
  // Shards in name order (the later file's stop head wins; capital extensions are not read),
  // and "model.safetensors" alone when it exists.
  for (const char* name : {"voxcpm_shards", "voxcpm_both", "voxcpm_norope"}) {
    SCOPED_TRACE(name);
    const auto m = voxcpmLoad(name);
    EXPECT_TRUE(tensor::array_equal(m->stopHead->weight, base->stopHead->weight));
    expectClose((*m->baseLM)(voxcpmWant("stack_in"), nullptr, true).hidden, prompt, name);
  }
  const auto bf = voxcpmLoad("voxcpm_bf16");
  EXPECT_EQ(bf->baseLM->layers[0].selfAttn->qProj->weight.dtype(), tensor::bfloat16);
  expectClose(
      (*bf->baseLM)(tensor::astype(voxcpmWant("stack_in"), tensor::bfloat16), nullptr, true).hidden,
      voxcpmWant("stack_prompt_bf16"), "bfloat16", 5e-2);
  const auto q = voxcpmLoad("voxcpm_quant");
  EXPECT_TRUE(
      dynamic_cast<tensor::nn::QuantizedLinear*>(q->baseLM->layers[0].selfAttn->qProj.get()));
  EXPECT_FALSE(
      dynamic_cast<tensor::nn::QuantizedLinear*>(q->baseLM->layers[1].selfAttn->qProj.get()));
  EXPECT_FALSE(dynamic_cast<tensor::nn::QuantizedLinear*>(q->stopProj.get()));
  expectClose((*q->baseLM)(voxcpmWant("stack_in"), nullptr, true).hidden,
              voxcpmWant("stack_prompt_quant"), "quantized", 1e-3);
  EXPECT_EQ(voxcpmError([] { voxcpmLoad("voxcpm_novae"); }),
            "Model not initialized: VoxCPM requires AudioVAE safetensors weights");
  const std::string missing = voxcpmError([] { voxcpmLoad("voxcpm_missing"); });
  EXPECT_NE(missing.find("fsq_layer.in_proj.bias"), std::string::npos) << missing;
  const fs::path empty = fs::temp_directory_path() / ("voxcpm_empty_" + std::to_string(::getpid()));
  fs::create_directories(empty);
  fs::copy(voxcpmFixtures() / "voxcpm" / "config.json", empty / "config.json");
  fs::copy(voxcpmFixtures() / "voxcpm" / "tokenizer.json", empty / "tokenizer.json");
  fs::copy(voxcpmFixtures() / "voxcpm" / "tokenizer_config.json", empty / "tokenizer_config.json");
  EXPECT_EQ(voxcpmError([&] { VoxCPMModel::load(empty); }),
            "Model not initialized: No .safetensors files found in " + empty.string());
  fs::remove_all(empty);
  EXPECT_EQ(voxcpmError(
                [] { testing::runBlocking(VoxCPMModel::fromPretrained("no-slash", HubCache())); }),
            "Invalid input: Invalid repository ID: no-slash");
}

TEST(VoxCPMAudioVAE, RenamingAndSanitising) {
  const auto m = voxcpmLoad();
  auto& vae = *m->audioVAE;
  struct Case {
    std::string from, to;
  };
  const std::vector<Case> names = {
      {"encoder.block.2.block.1.block.3.weight", "encoder.blocks.1.res2.conv2.weight"},
      {"encoder.block.0.weight", "encoder.conv_in.weight"},
      {"encoder.block.1.block.3.alpha", "encoder.blocks.0.snake.alpha"},
      {"encoder.block.1.block.7.weight", "encoder.blocks.0.unknown_7.weight"},
      {"decoder.model.0.weight", "decoder.conv_in.layers.0.weight"},
      {"decoder.model.2.block.1.weight", "decoder.blocks.0.conv_t.weight"},
      {"decoder.model.3.block.4.block.2.alpha", "decoder.blocks.1.res3.snake2.alpha"},
      {"decoder.model.4.alpha", "decoder.snake_out.alpha"},
      {"decoder.model.5.weight", "decoder.conv_out.weight"},
      {"decoder.model.9.weight", "decoder.model.9.weight"},
      {"decoder.sr_cond_model.3.scale_embed.weight", "decoder.sr_cond_layers.1.scale_embed.weight"},
      {"decoder.sr_bin_boundaries", "decoder.srBoundaries"},
      {"encoder.block.x.weight", "encoder.block.x.weight"},
      {"encoder.block", "encoder.block"},
      {"decoder", "decoder"},
      {"other.block.1.weight", "other.conv1.weight"},
  };
  for (const auto& c : names) EXPECT_EQ(vae.renameSequentialKeys(c.from), c.to) << c.from;
  // The model's own renaming: plain replacements anywhere in a name, the special token, the VAE
  // part through its adapter, and only the computed tables filled in.
  const Array one = Array({1.0f});
  const auto named = m->sanitize({{"a.inv_freq.b", one},
                                  {"c.long_factor.long_factor", one},
                                  {"d.short_factor", one},
                                  {"feat_encoder.special_token", one},
                                  {"audio_vae.decoder.model.0.bias", one}});
  for (const char* key :
       {"a.invFreq.b", "c.longFactor.longFactor", "d.shortFactor", "feat_encoder.specialToken",
        "audio_vae.decoder.conv_in.layers.0.conv.bias", "base_lm.rope.invFreq",
        "residual_lm.rope.longFactor", "feat_decoder.estimator.time_embeddings.freqs"})
    EXPECT_TRUE(named.count(key)) << key;
  for (const char* key : {"feat_encoder.special_token", "stop_head.weight", "a.inv_freq.b"})
    EXPECT_FALSE(named.count(key)) << key;
  // Weight norm: g · v / |v| over all axes but the first; the pieces without partners.
  const Array v = Array({3.0f, 4.0f, 0.0f, 0.0f, 0.0f, 2.0f}, {2, 3, 1});
  const Array g = Array({2.0f, 1.0f}, {2, 1, 1});
  auto out = vae.sanitize({{"encoder.fc_mu.weight_g", tensor::ones({8, 1, 1})},
                           {"encoder.fc_mu.weight_v", tensor::ones({8, 16, 3})},
                           {"x.conv1.weight_g", g},
                           {"x.conv1.weight_v", v},
                           {"lonely.weight_g", g},
                           {"lonely2.weight_v", v},
                           {"encoder.fc_logvar.weight", v},
                           {"encoder.blocks.layers.3.conv.bias", Array({1.0f})},
                           {"decoder._sr_boundaries", Array({1})},
                           {"decoder.sr_boundaries", Array({2})}});
  EXPECT_TRUE(out.count("lonely.weight_g"));
  EXPECT_FALSE(out.count("lonely2.weight_v"));
  EXPECT_FALSE(out.count("encoder.fc_logvar.weight"));
  EXPECT_TRUE(out.count("encoder.blocks.3.conv.conv.bias"));
  EXPECT_EQ(out.at("decoder.srBoundaries").item<int>(), 2);
  const auto fused = testing::values(out.at("x.conv1.conv.weight"));
  const std::vector<float> want{1.2f, 1.6f, 0.0f, 0.0f, 0.0f, 1.0f};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(fused[i], want[i], 1e-6);
  // Layout by the parameter's shape: [out, in, k] -> [out, k, in].
  EXPECT_EQ(out.at("encoder.fc_mu.conv.weight").shape(), (tensor::Shape{8, 3, 16}));
}

std::vector<int> voxcpmInts(const Array& a) {
  return tensor::astype(a, tensor::int32).to_vector<int>();
}

TEST(VoxCPM2Generation, WaveformsTokensAndChecks) {
  const auto m = voxcpm2Load();
  EXPECT_EQ(m->sampleRate(), 48000);
  EXPECT_FALSE(m->defaultGenerationParameters().maxTokens);
  // "▁中国" becomes one id per ideograph; BOS is dropped.
  EXPECT_EQ(m->tokenizeText("the 中国"), voxcpmInts(voxcpmWant("v2_text_ids")));
  voxcpmUseReferenceNoise(*m, "v2_noise");
  GenerateParameters p;
  p.maxTokens = 20;
  const Array wave = m->generateAudio("the 中国", std::nullopt, p);
  EXPECT_EQ(voxcpmWant("v2_patches").item<int>(), 4);
  EXPECT_EQ(wave.size(), 4 * 2 * 18);
  expectClose(wave, voxcpmWant("v2_wave"), "without reference");
  p.maxTokens = 2;
  EXPECT_EQ(m->generateAudio("the 中国", std::nullopt, p).size(), 2 * 2 * 18);
  // Conditioning bins: 48000 reaches all three boundaries, 20000 only the first.
  expectClose(m->audioVAE->decode(voxcpmWant("vae2_z")), voxcpmWant("vae2_samples"), "bin 3");
  expectClose(
      m->audioVAE->decode(voxcpmWant("vae2_z"), Array(std::vector<int>{20000}, {1}, tensor::int32)),
      voxcpmWant("vae2_samples_20k"), "bin 1");
  EXPECT_EQ(m->audioVAE->decoder->binIndex(Array(std::vector<int>{48000}, {1})).item<int>(), 3);
  EXPECT_EQ(m->audioVAE->decoder->binIndex(Array(std::vector<int>{20000}, {1})).item<int>(), 1);
  expectClose(
      (*m->featDecoder->estimator)(voxcpmWant("dit_x"), voxcpmWant("dit_mu2"), voxcpmWant("sin_t"),
                                   voxcpmWant("dit_cond"), voxcpmWant("dit_dt")),
      voxcpmWant("dit_tokens"), "tokens DiT");
  // Cloning at the VAE's own rate (no resampling).
  const auto m16 = voxcpm2Load("voxcpm2_16k");
  voxcpmUseReferenceNoise(*m16, "v2_noise");
  p.maxTokens = 20;
  expectClose(m16->encodeReferenceAudio(voxcpmWant("v2_ref_audio")), voxcpmWant("v2_ref_patches"),
              "reference");
  expectClose(m16->generateAudio("the 中国", voxcpmWant("v2_ref_audio"), p),
              voxcpmWant("v2_wave_ref_16k"), "with reference");
  // The same with [1, N], and voice, transcript and language ignored.
  const Array again = testing::runBlocking(
      m16->generate("the 中国", "v", tensor::reshape(voxcpmWant("v2_ref_audio"), {1, -1}),
                    "transcript", "zh", p));
  expectClose(again, voxcpmWant("v2_wave_ref_16k"), "two axes");
  // At 48 kHz the reference is resampled to 16 kHz first and cut into whole patches.
  const Array r48 = m->encodeReferenceAudio(tensor::zeros({16000}));
  EXPECT_EQ(r48.shape(1), 2);
  EXPECT_EQ(r48.shape(2), 8);
  EXPECT_GE(r48.shape(0), 16000 / 3 / 12);
  EXPECT_LE(r48.shape(0), 16000 / 3 / 12 + 2);

  const std::string mono =
      "Invalid input: VoxCPM2 reference audio must be a nonempty mono waveform";
  for (const Array& bad : {tensor::zeros({0}), tensor::zeros({2, 10}), tensor::zeros({1, 1, 10}),
                           tensor::full({10}, Array(std::numeric_limits<float>::quiet_NaN()))})
    EXPECT_EQ(voxcpmError([&] { m->generateAudio("hi", bad, p); }), mono);
  p.maxTokens = 0;
  EXPECT_EQ(voxcpmError([&] { m->generateAudio("hi", std::nullopt, p); }),
            "Invalid input: Model generated no audio patches");
  p.maxTokens = -1;
  EXPECT_EQ(voxcpmError([&] { m->generateAudio("hi", std::nullopt, p); }),
            "Invalid input: VoxCPM2 maxTokens must not be negative");
  auto bare = std::make_shared<VoxCPM2Model>(m->config, nullptr);
  EXPECT_EQ(voxcpmError([&] { bare->tokenizeText("hi"); }),
            "Model not initialized: Tokenizer not loaded");
}

TEST(VoxCPM2Generation, SplitCJKAndSpecialTokens) {
  const auto m = voxcpm2Load("voxcpm2_eos");
  const auto& tok = *m->tokenizer;
  const auto id = [&](const std::string& t) { return *tok.tokenToId(t); };
  struct Case {
    std::string token;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"\xE2\x96\x81中国", {"中", "国"}},       {"中国", {"中", "国"}}, {"你好", {"你", "好"}},
      {"\xE2\x96\x81中a", {"\xE2\x96\x81中a"}}, {"人国", {"人", "国"}}, {"中", {"中"}},
      {"\xE2\x96\x81the", {"\xE2\x96\x81the"}},
  };
  for (const auto& c : cases) {
    std::vector<int> want;
    for (const auto& p : c.pieces) want.push_back(id(p));
    EXPECT_EQ(m->splitCJKToken(id(c.token)), want) << c.token;
  }
  EXPECT_EQ(m->splitCJKToken(100000), std::vector<int>{100000});
  // This tokenizer adds both BOS and EOS; both are dropped.
  const auto raw = tok.encode("the");
  ASSERT_GE(raw.size(), 3u);
  EXPECT_EQ(raw.front(), 1);
  EXPECT_EQ(raw.back(), 2);
  EXPECT_EQ(m->tokenizeText("the"), std::vector<int>(raw.begin() + 1, raw.end() - 1));
}

TEST(VoxCPM2Loading, ReportsAndRefusals) {
  const auto m = voxcpm2Load();
  // The converted naming loads the same tensors as the sequential one.
  const auto converted = voxcpm2Load("voxcpm2_converted");
  EXPECT_TRUE(tensor::allclose(converted->audioVAE->decoder->blocks[1].convT->conv->weight,
                               m->audioVAE->decoder->blocks[1].convT->conv->weight, 1e-5, 1e-6));
  EXPECT_EQ(voxcpmInts(*m->audioVAE->decoder->srBoundaries),
            (std::vector<int>{20000, 30000, 40000}));
  ::testing::internal::CaptureStdout();
  voxcpm2Load("voxcpm2_unknown");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[VoxCPM2] 12 weight key(s) not mapped to model parameters: [\"zz_unknown.00\", "
            "\"zz_unknown.01\", \"zz_unknown.02\", \"zz_unknown.03\", \"zz_unknown.04\", "
            "\"zz_unknown.05\", \"zz_unknown.06\", \"zz_unknown.07\", \"zz_unknown.08\", "
            "\"zz_unknown.09\"]\n");
  ::testing::internal::CaptureStdout();
  const auto noTokenizer = voxcpm2Load("voxcpm2_notok");
  const std::string warning = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(warning.starts_with("[VoxCPM2] Warning: Could not load tokenizer: ")) << warning;
  EXPECT_FALSE(noTokenizer->tokenizer);
  EXPECT_EQ(voxcpmError([&] { noTokenizer->tokenizeText("hi"); }),
            "Model not initialized: Tokenizer not loaded");
  EXPECT_EQ(voxcpmError([] { voxcpm2Load("voxcpm2_bounds"); }),
            "Invalid input: Checkpoint tensor audio_vae.decoder.srBoundaries holds 2 boundaries; "
            "the decoder has 3");
  const std::string missing = voxcpmError([] { voxcpm2Load("voxcpm2_missing"); });
  EXPECT_NE(missing.find("stop_head.weight"), std::string::npos) << missing;
  // Without "config.json" the defaults apply: a 1024-wide model whose empty factor lists cannot
  // serve its 64-wide heads, refused before anything is built.
  EXPECT_EQ(voxcpmError([] { voxcpm2Load("voxcpm2_noconfig"); }),
            "Invalid input: Invalid VoxCPM configuration: lm_config.rope_short_factor must hold 32 "
            "values");
  EXPECT_EQ(
      voxcpmError([] { testing::runBlocking(VoxCPM2Model::fromPretrained("bad", HubCache())); }),
      "Invalid input: Invalid repository ID: bad");
  // The stream: one audio event, then the info.
  voxcpmUseReferenceNoise(*m, "v2_noise");
  GenerateParameters p;
  p.maxTokens = 5;
  const auto events = testing::drainEvents(
      m->generateStream("the 中国", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  ASSERT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio,
                                                              AudioGeneration::Kind::info}));
  expectClose(events.audio[0], voxcpmWant("v2_wave"), "stream");
  EXPECT_EQ(events.info[0].generationTokenCount, events.audio[0].size());
}

TEST(VoxCPMRegistry, RowsThirtySixAndThirtySeven) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / ("voxcpm_hub_" + std::to_string(::getpid()));
  struct Case {
    const char* type;
    const char* folder;
    bool second;
  };
  for (const Case& c : {Case{"voxcpm", "voxcpm", false}, Case{"vox_cpm", "voxcpm", false},
                        Case{"voxcpm1", "voxcpm", false}, Case{"voxcpm1.5", "voxcpm", false},
                        Case{"voxcpm2", "voxcpm2", true}, Case{"vox_cpm2", "voxcpm2", true}}) {
    SCOPED_TRACE(c.type);
    const auto voice = testing::runBlocking(TTS::loadModel(
        std::string(c.type),
        ModelSource::localDirectory((voxcpmFixtures() / c.folder).string(), "", cache), nullptr,
        std::nullopt));
    EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<VoxCPM2Model>(voice)), c.second);
    EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<VoxCPMModel>(voice)), !c.second);
  }
  // The VoxCPM2 folder served by a Hub.
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/voxcpm2");
  const fs::path local = voxcpmFixtures() / "voxcpm2";
  for (const auto& e : fs::directory_iterator(local))
    hub.addFile(e.path().filename().string(), testing::readFile(e.path()));
  hub.publish();
  cache.endpoint = server.url();
  kestro::testing::ScopedEnvironment env;
  env.set("HF_TOKEN", "hf_voxcpm");
  const auto viaHub = testing::runBlocking(
      TTS::loadModel(std::string("voxcpm2"), ModelSource::repository("acme/voxcpm2", cache),
                     nullptr, std::nullopt));
  bool sent = false;
  for (const auto& r : server.requests())
    sent = sent || r.header("Authorization") == std::optional<std::string>("Bearer hf_voxcpm");
  EXPECT_TRUE(sent);
  const auto model = std::dynamic_pointer_cast<VoxCPM2Model>(viaHub);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->sampleRate(), 48000);
  const std::size_t before = server.requests().size();
  EXPECT_EQ(voxcpmError([&] { testing::runBlocking(VoxCPMModel::fromPretrained("acme", cache)); }),
            "Invalid input: Invalid repository ID: acme");
  EXPECT_EQ(server.requests().size(), before);
  fs::remove_all(cache.directory);
}

TEST(VoxCPMRegistry, DeclaredKeysDefaultsAndTheUnusedToken) {
  const auto keysOf = [](tensor::nn::Module& m) {
    std::vector<std::string> keys;
    for (const auto& [key, child] : m.children()) keys.push_back(key);
    return keys;
  };
  const auto v1 = voxcpmLoad();
  EXPECT_EQ(keysOf(*v1),
            (std::vector<std::string>{"audio_vae", "base_lm", "enc_to_lm_proj", "feat_decoder",
                                      "feat_encoder", "fsq_layer", "lm_to_dit_proj",
                                      "res_to_dit_proj", "residual_lm", "stop_head", "stop_proj"}));
  const auto v2 = voxcpm2Load();
  auto keys2 = keysOf(*v2);
  EXPECT_EQ(keys2.size(), 12u);
  EXPECT_NE(std::find(keys2.begin(), keys2.end(), "fusion_concat_proj"), keys2.end());
  EXPECT_EQ(v2->audioStartToken, 101);
  EXPECT_EQ(v2->audioEndToken, 102);
  EXPECT_EQ(v2->refAudioStartToken, 103);
  EXPECT_EQ(v2->refAudioEndToken, 104);
  // The token a folder load is given changes nothing.
  const auto withToken = testing::runBlocking(
      VoxCPMModel::fromModelDirectory(voxcpmFixtures() / "voxcpm", std::string("hf_unused")));
  EXPECT_TRUE(
      tensor::array_equal(withToken->fsqLayer->inProj->weight, v1->fsqLayer->inProj->weight));
  // A reference of whole patches is not padded; one sample more adds a patch of silence first.
  EXPECT_EQ(v1->encodeReferenceAudio(tensor::zeros({12})).shape(), (tensor::Shape{1, 2, 8}));
  const Array thirteen = v1->encodeReferenceAudio(tensor::ones({13}));
  EXPECT_EQ(thirteen.shape(), (tensor::Shape{2, 2, 8}));
  // The padding sits before the audio: the first patch is that of eleven zeros and one sample.
  Array lead = tensor::zeros({24});
  lead = tensor::slice_update(lead, tensor::ones({13}), {11}, {24});
  expectClose(thirteen,
              tensor::reshape(v1->audioVAE->encode(tensor::reshape(lead, {1, 24})), {2, 2, 8}),
              "left pad");
}

}  // namespace
}  // namespace corvane
