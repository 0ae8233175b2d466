#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneTTS/Kokoro/Kokoro.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/KokoroTestSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;

std::shared_ptr<KokoroModel> loadKokoro(const std::string& name) {
  return runBlocking(KokoroModel::fromModelDirectory(kokoroReference() / name, nullptr));
}

Array voiceRow(KokoroModel& model, int n) {
  const Array v = model.loadVoice("af_heart");
  const int r = std::min(v.shape(0) - 1, n);
  return v[{tensor::Slice(r, r + 1)}];
}

TEST(KokoroReference, EveryStageMatchesAcrossFixtures) {
  for (const char* name : {"kokoro_groups", "kokoro_minimal"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string(name) + "_expected";
    auto want = [&](const char* key) { return kokoroWant(file, key); };
    auto model = loadKokoro(name);
    feedDraws(*model, file);
    const Array ids = want("ids").reshape({1, -1});
    const int T = ids.shape(1);
    const Array style = voiceRow(*model, T - 2);
    const Array sP = style[{tensor::Slice(), tensor::Slice(128, std::nullopt)}];
    const Array sD = style[{tensor::Slice(), tensor::Slice(0, 128)}];
    const Array mask = tensor::zeros({1, T}, Dtype::Bool);

    const Array bertOut = (*model->bert)(ids, tensor::ones({1, T}, Dtype::Int32)).first;
    EXPECT_LT(maxDiff(bertOut, want("bert")), 1e-4);
    EXPECT_LT(maxDiff((*model->bert)(ids).first, bertOut), 1e-6);
    const Array dEn = tensor::transpose((*model->bertEncoder)(want("bert")), {0, 2, 1});
    EXPECT_LT(maxDiff(dEn, want("bert_encoder")), 1e-4);
    const Array d = (*model->predictor->textEncoder)(want("bert_encoder"), sP, mask);
    EXPECT_LT(maxDiff(d, want("duration_encoder")), 1e-4);
    const Array t = (*model->textEncoder)(ids, mask);
    EXPECT_LT(maxDiff(t, want("text_encoder")), 1e-4);

    const Array expectedDurations = want("durations");
    const int frames = tensor::sum(expectedDurations).item<int>();
    const auto [f0, energy] = [&] {
      std::vector<float> a(static_cast<size_t>(T) * frames, 0.0f);
      int j = 0;
      const auto per = expectedDurations.to_vector<int>();
      for (int i = 0; i < T; ++i)
        for (int k = 0; k < per[i]; ++k, ++j) a[static_cast<size_t>(i) * frames + j] = 1.0f;
      const Array A(a, {1, T, frames});
      return model->predictor->predictF0AndN(
          tensor::matmul(tensor::transpose(want("duration_encoder"), {0, 2, 1}), A), sP);
    }();
    EXPECT_LT(maxDiff(f0, want("F0")), 2e-3);
    EXPECT_LT(maxDiff(energy, want("N")), 1e-4);

    const auto [audio, durations] = (*model)(ids, style, 1.0f);
    EXPECT_EQ(durations.to_vector<int>(), expectedDurations.to_vector<int>());
    EXPECT_EQ(audio.shape(1), frames * 2 * 6 * 2);
    EXPECT_LT(maxDiff(model->decoder->generator->harmonicSource(want("F0")), want("source")), 1e-4);
    {
      const auto [m, ph] = model->decoder->generator->analyse(want("source"));
      // Phases compared on the circle: near ±π two correct transforms differ by 2π.
      const Array wantHar = want("har");
      const int half = wantHar.shape(1) / 2;
      EXPECT_LT(maxDiff(m, wantHar[{tensor::Slice(), tensor::Slice(0, half)}]), 1e-4);
      const Array d = ph - wantHar[{tensor::Slice(), tensor::Slice(half, std::nullopt)}];
      EXPECT_LT(tensor::max(tensor::abs(tensor::sin(d))).item<float>(), 1e-3);
      EXPECT_LT(relativeDiff(model->decoder->features(
                                 tensor::matmul(want("text_encoder"),
                                                [&] {
                                                  std::vector<float> a(
                                                      static_cast<size_t>(T) * frames, 0.0f);
                                                  int j = 0;
                                                  const auto per =
                                                      expectedDurations.to_vector<int>();
                                                  for (int i = 0; i < T; ++i)
                                                    for (int k = 0; k < per[i]; ++k, ++j)
                                                      a[static_cast<size_t>(i) * frames + j] = 1.0f;
                                                  return Array(a, {1, T, frames});
                                                }()),
                                 want("F0"), want("N"), sD),
                             want("decoder_features")),
                1e-4);
      const Array wave =
          model->decoder->generator->synthesise(tensor::expand_dims(want("spec_mag")[0], 0),
                                                tensor::expand_dims(want("spec_phase")[0], 0));
      EXPECT_LT(relativeDiff(wave.reshape({-1}), want("waveform")), 1e-4);
    }
    EXPECT_LT(relativeDiff(audio.reshape({-1}), want("waveform")), 1e-3);
  }
}

TEST(KokoroReference, GenerateWithDurationsTokenisesThePhonemes) {
  auto model = loadKokoro("kokoro_groups");
  feedDraws(*model, "kokoro_groups_expected");
  const auto r = runBlocking(model->generateWithDurations("həlˈoʊ wˈɜːld", std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt,
                                                          model->defaultGenerationParameters()));
  EXPECT_EQ(r.phonemes, "həlˈoʊ wˈɜːld");
  const Array ids = kokoroWant("kokoro_groups_expected", "ids");
  EXPECT_EQ(r.durations.to_vector<int>(),
            kokoroWant("kokoro_groups_expected", "durations").to_vector<int>());
  EXPECT_EQ(r.durations.shape(0), ids.shape(0));
  EXPECT_EQ(r.audio.ndim(), 1);
  EXPECT_EQ(r.audio.shape(0), tensor::sum(r.durations).item<int>() * 2 * 6 * 2);
  EXPECT_LT(relativeDiff(r.audio, kokoroWant("kokoro_groups_expected", "waveform")), 1e-3);
}

TEST(KokoroLoading, QuantizedCheckpointMatchesItsDequantizedWeights) {
  auto model = loadKokoro("kokoro_quant");
  feedDraws(*model, "kokoro_quant_expected");
  auto& layer = model->bert->encoder->albertLayerGroups[0].albertLayers[1];
  EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(layer.attention->query.get()), nullptr);
  EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(model->decoder->encode->norm1->fc.get()),
            nullptr);
  // Layers without scales stay in full precision.
  EXPECT_EQ(dynamic_cast<tensor::nn::QuantizedLinear*>(layer.ffnOutput.get()), nullptr);
  EXPECT_EQ(
      dynamic_cast<tensor::nn::QuantizedEmbedding*>(model->bert->embeddings->wordEmbeddings.get()),
      nullptr);
  const Array ids = kokoroWant("kokoro_quant_expected", "ids").reshape({1, -1});
  const auto [audio, durations] = (*model)(ids, voiceRow(*model, ids.shape(1) - 2), 1.0f);
  EXPECT_EQ(durations.to_vector<int>(),
            kokoroWant("kokoro_quant_expected", "durations").to_vector<int>());
  EXPECT_LT(relativeDiff(audio.reshape({-1}), kokoroWant("kokoro_quant_expected", "waveform")),
            1e-3);
}

TEST(KokoroLoading, SanitizerRenamesAndLayouts) {
  const Array a3 = tensor::zeros({4, 2, 3});
  const std::map<std::string, Array> in = {
      {"predictor.lstm.weight_ih_l0_reverse", tensor::zeros({4, 2})},
      {"predictor.lstm.bias_hh_l0", tensor::zeros({4})},
      {"text_encoder.cnn.0.1.gamma", tensor::zeros({2})},
      {"text_encoder.cnn.0.1.beta", tensor::zeros({2})},
      {"decoder.generator.resblocks.0.alpha1.0", tensor::zeros({1, 2, 1})},
      {"decoder.generator.resblocks.0.alpha2.2", tensor::zeros({1, 2, 1})},
      {"bert.embeddings.position_ids", tensor::zeros({1, 4})},
      {"x.weight_v", tensor::zeros({512, 3, 3})},
      {"y.weight_v", tensor::zeros({512, 3, 512})},
      {"predictor.F0_proj.weight", tensor::zeros({1, 8, 1})},
      {"decoder.generator.noise_convs.0.weight", a3},
  };
  const auto out = KokoroModel::sanitize(in);
  const std::map<std::string, tensor::Shape> want = {
      {"predictor.lstm.Wx_backward", {4, 2}},
      {"predictor.lstm.bias_hh_forward", {4}},
      {"text_encoder.cnn.0.1.weight", {2}},
      {"text_encoder.cnn.0.1.bias", {2}},
      {"decoder.generator.resblocks.0.alpha1_0", {1, 2, 1}},
      {"decoder.generator.resblocks.0.alpha2_2", {1, 2, 1}},
      {"x.weight_v", {512, 3, 3}},
      {"y.weight_v", {512, 512, 3}},
      {"predictor.F0_proj.weight", {1, 1, 8}},
      {"decoder.generator.noise_convs.0.weight", {4, 3, 2}},
  };
  ASSERT_EQ(out.size(), want.size());
  for (const auto& [key, shape] : want) {
    ASSERT_TRUE(out.count(key)) << key;
    EXPECT_EQ(out.at(key).shape(), shape) << key;
  }
  auto quantized = in;
  quantized.emplace("bert_encoder.scales", tensor::zeros({2}));
  const auto kept = KokoroModel::sanitize(quantized);
  EXPECT_EQ(kept.at("y.weight_v").shape(), (tensor::Shape{512, 3, 512}));
  EXPECT_FALSE(kept.count("bert.embeddings.position_ids"));
  EXPECT_TRUE(kept.count("predictor.lstm.Wx_backward"));
}

class KokoroFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(KESTRO_TEST_BINARY_DIR) /
          ("kokoro_folder_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::copy(kokoroReference() / "kokoro_groups", dir, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::map<std::string, Array> checkpoint() const {
    return tensor::load_safetensors((dir / "model.safetensors").string()).arrays;
  }
  fs::path dir;
};

TEST_F(KokoroFolder, ShardsAndVoiceFilesAreReadByTheRules) {
  auto all = checkpoint();
  std::map<std::string, Array> first, second;
  for (const auto& [k, v] : all) (k < "decoder.generator" ? first : second).emplace(k, v);
  fs::remove(dir / "model.safetensors");
  tensor::save_safetensors((dir / "model-00001-of-00002.safetensors").string(), first);
  tensor::save_safetensors((dir / "model-00002-of-00002.safetensors").string(), second);
  tensor::save_safetensors((dir / "voices-x.safetensors").string(), {{"junk", tensor::zeros({2})}});
  const auto read = KokoroModel::loadWeights(dir);
  EXPECT_EQ(read.size(), all.size());
  EXPECT_FALSE(read.count("junk"));
  auto model = runBlocking(KokoroModel::fromModelDirectory(dir, nullptr));
  feedDraws(*model, "kokoro_groups_expected");
  const Array ids = kokoroWant("kokoro_groups_expected", "ids").reshape({1, -1});
  EXPECT_LT(
      relativeDiff((*model)(ids, voiceRow(*model, ids.shape(1) - 2), 1.0f).audio.reshape({-1}),
                   kokoroWant("kokoro_groups_expected", "waveform")),
      1e-3);
}

TEST_F(KokoroFolder, IncompleteOrForeignCheckpointsAreRefused) {
  auto all = checkpoint();
  const struct {
    const char* name;
    std::function<void(std::map<std::string, Array>&)> edit;
    const char* names;
  } cases[] = {
      {"missing", [](auto& w) { w.erase("decoder.generator.conv_post.weight_v"); },
       "decoder.generator.conv_post.weight_v"},
      {"unknown", [](auto& w) { w.emplace("decoder.extra.weight", tensor::zeros({1})); },
       "decoder.extra.weight"},
      {"shape",
       [](auto& w) {
         w["bert_encoder.weight"] = tensor::zeros({3, 3});
       },
       "bert_encoder.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = all;
    c.edit(w);
    tensor::save_safetensors((dir / "model.safetensors").string(), w);
    try {
      runBlocking(KokoroModel::fromModelDirectory(dir, nullptr));
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  // The pooler alone may be missing: its output is discarded.
  auto w = all;
  for (auto it = w.begin(); it != w.end();)
    it = it->first.rfind("bert.pooler.", 0) == 0 ? w.erase(it) : std::next(it);
  tensor::save_safetensors((dir / "model.safetensors").string(), w);
  EXPECT_NO_THROW(runBlocking(KokoroModel::fromModelDirectory(dir, nullptr)));
}

TEST_F(KokoroFolder, VoicesLoadListAndRefuse) {
  auto model = runBlocking(KokoroModel::fromModelDirectory(dir, nullptr));
  EXPECT_EQ(model->availableVoices(), (std::vector<std::string>{"af_heart", "bf_other"}));
  EXPECT_EQ(model->loadVoice("af_heart").shape(), (tensor::Shape{12, 256}));
  EXPECT_EQ(model->loadVoice("bf_other").shape(), (tensor::Shape{3, 256}));
  fs::create_directories(dir / "voices" / "sub");
  tensor::save_safetensors((dir / "secret.safetensors").string(),
                           {{"voice", tensor::zeros({1, 256})}});
  tensor::save_safetensors((dir / "voices" / "empty.safetensors").string(), {});
  tensor::save_safetensors((dir / "voices" / "wide.safetensors").string(),
                           {{"voice", tensor::zeros({2, 300})}});
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"../secret",
       "Invalid input: Voice '../secret' not found. Available: af_heart, bf_other, empty, wide"},
      {"..", "Invalid input: Voice '..' not found. Available: af_heart, bf_other, empty, wide"},
      {"sub\\x",
       "Invalid input: Voice 'sub\\x' not found. Available: af_heart, bf_other, empty, wide"},
      {"nobody",
       "Invalid input: Voice 'nobody' not found. Available: af_heart, bf_other, empty, wide"},
      {"empty", "Invalid input: Voice 'empty' file has no voice data"},
      {"wide", "Invalid input: Voice 'wide' must hold [rows, 256] style rows, not [2, 300]"},
  };
  for (const auto& c : cases) {
    try {
      model->loadVoice(c.name);
      ADD_FAILURE() << c.name;
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  KokoroModel bare(model->config, std::nullopt, nullptr);
  EXPECT_TRUE(bare.availableVoices().empty());
  try {
    bare.loadVoice("af_heart");
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid input: Voice 'af_heart' not available: no model directory");
  }
}

TEST_F(KokoroFolder, InputLimitsStyleRowsAndSpeed) {
  auto model = runBlocking(KokoroModel::fromModelDirectory(dir, nullptr));
  const auto p = model->defaultGenerationParameters();
  // 38 ids fill the 40 positions with the two boundary tokens; one more is refused.
  std::string text;
  for (int i = 0; i < 38; ++i) text += "a";
  EXPECT_NO_THROW(
      runBlocking(model->generate(text, "af_heart", std::nullopt, std::nullopt, std::nullopt, p)));
  try {
    runBlocking(
        model->generate(text + "a", "af_heart", std::nullopt, std::nullopt, std::nullopt, p));
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid input: Input too long: 39 tokens exceeds max 38");
  }
  // refAudio is the voice tensor itself; its shape is checked.
  const Array ref = tensor::random::normal({3, 256});
  const auto withRef = runBlocking(
      model->generateWithDurations("ab", std::nullopt, ref, std::nullopt, std::nullopt, p));
  EXPECT_EQ(withRef.durations.shape(0), 4);
  EXPECT_THROW(runBlocking(model->generate("ab", std::nullopt, tensor::zeros({3, 1, 256}),
                                           std::nullopt, std::nullopt, p)),
               AudioGenerationError);
  // Speed 0 makes every token last 100 frames; speed 2 halves the summed durations.
  model->speed = 0.0f;
  const auto slow = runBlocking(
      model->generateWithDurations("ab", std::nullopt, ref, std::nullopt, std::nullopt, p));
  EXPECT_EQ(slow.durations.to_vector<int>(), std::vector<int>(4, 100));
  EXPECT_EQ(slow.audio.shape(0), 400 * 24);
  // Unknown symbols are dropped: the empty input still speaks its two boundary tokens.
  model->speed = 1.0f;
  const auto empty = runBlocking(
      model->generateWithDurations("ɜ", std::nullopt, ref, std::nullopt, std::nullopt, p));
  EXPECT_EQ(empty.durations.shape(0), 2);
}

TEST(KokoroStreaming, OneAudioEventEqualToGenerate) {
  auto model = loadKokoro("kokoro_groups");
  feedDraws(*model, "kokoro_groups_expected");
  const auto p = model->defaultGenerationParameters();
  const Array whole = runBlocking(
      model->generate("həlˈoʊ wˈɜːld", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  const StreamEvents d = drainEvents(model->generateStream(
      "həlˈoʊ wˈɜːld", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.audio.size(), 1u);
  EXPECT_EQ(maxDiff(d.audio[0], whole), 0.0);
  const StreamEvents bad = drainEvents(
      model->generateStream("a", "nobody", std::nullopt, std::nullopt, std::nullopt, p));
  EXPECT_TRUE(bad.audio.empty());
  EXPECT_EQ(bad.error.rfind("Invalid input: Voice 'nobody' not found", 0), 0u) << bad.error;
  kestro::VirtualScheduler executor;
  // Built here, so no loader's task can still hold it when the stream's task starts.
  auto temporary = std::make_shared<KokoroModel>(model->config, model->modelDirectory, nullptr);
  temporary->streamExecutor = &executor;
  AudioGenerationStream orphan =
      temporary->generateStream("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p);
  temporary.reset();
  executor.runUntilIdle();
  EXPECT_EQ(drainEvents(std::move(orphan)).error, "Model not initialized: Model deallocated");
  // Cancelled before the forward pass: the task ends with the cancellation error, no audio.
  model->streamExecutor = &executor;
  {
    AudioGenerationStream cancelled =
        model->generateStream("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p);
    cancelled.cancel();
    executor.runUntilIdle();
    const StreamEvents c = drainEvents(std::move(cancelled));
    EXPECT_TRUE(c.audio.empty());
  }
  model->streamExecutor = nullptr;
}

}  // namespace
}  // namespace corvane
