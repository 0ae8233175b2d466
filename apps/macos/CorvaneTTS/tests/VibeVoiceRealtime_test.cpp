#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using testing::FakeHub;
using testing::runBlocking;

fs::path realtimeReference() {
  static const fs::path dir = testing::generatedFixtures("vibevoice_realtime_reference");
  return dir;
}

Array realtimeExpected(const std::string& key) {
  return testing::expectedArray(realtimeReference(), key);
}

HubCache realtimeCache() {
  HubCache cache;
  cache.directory =
      fs::temp_directory_path() / ("vibevoice-rt-cache-" + std::to_string(::getpid()));
  return cache;
}

std::shared_ptr<VibeVoiceRealtimeModel> realtimeLoad(
    const fs::path& folder, const HubCache& cache = realtimeCache(),
    const std::optional<fs::path>& tokenizer = std::nullopt) {
  return runBlocking(
      VibeVoiceRealtimeModel::fromModelDirectory(folder, tokenizer, std::nullopt, cache));
}

std::shared_ptr<VibeVoiceRealtimeModel> realtimeModel(const std::string& name) {
  static std::map<std::string, std::shared_ptr<VibeVoiceRealtimeModel>> models;
  auto& slot = models[name];
  if (!slot) slot = realtimeLoad(realtimeReference() / name);
  return slot;
}

nlohmann::json realtimeBaseConfig() {
  return nlohmann::json::parse(testing::readFile(realtimeReference() / "base" / "config.json"));
}

void realtimeMatches(const Array& actual, const Array& expected, const std::string& what,
                     double tolerance = 1e-4) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  double largest = 0;
  for (const double v : expected.to_vector<double>()) largest = std::max(largest, std::abs(v));
  EXPECT_LE(tensor::testing::max_abs_diff(actual, expected), tolerance * std::max(largest, 1e-6))
      << what;
}

template <class F>
std::pair<AudioGenerationError::Kind, std::string> realtimeFailure(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "no AudioGenerationError";
  return {AudioGenerationError::Kind::generationFailed, ""};
}

// Hands each frame the next row of the reference's noise table; records every frame.
struct RealtimeRecorder {
  std::vector<Array> latents;
  std::vector<float> probabilities;
};

std::shared_ptr<RealtimeRecorder> realtimeHooks(VibeVoiceRealtimeModel& model) {
  auto next = std::make_shared<int>(0);
  const Array table = realtimeExpected("noise");
  model.noiseSource = [table, next](const tensor::Shape&) {
    const Array row = tensor::slice(table, {*next, 0}, {*next + 1, table.shape(1)});
    ++*next;
    return row;
  };
  auto recorder = std::make_shared<RealtimeRecorder>();
  model.frameObserver = [recorder](const Array& latent, float probability) {
    recorder->latents.push_back(latent);
    recorder->probabilities.push_back(probability);
  };
  return recorder;
}

void realtimeUnhook(VibeVoiceRealtimeModel& model) {
  model.noiseSource = nullptr;
  model.frameObserver = nullptr;
  model.options = {};
}

GenerateParameters realtimeParameters(std::optional<int> maxTokens = std::nullopt) {
  GenerateParameters p = realtimeModel("base")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

const std::string realtimeUnsupported = "Unsupported VibeVoice Realtime configuration";

TEST(VibeVoiceRealtimeConfig, DecodesDefaultsAndTheFixture) {
  const auto d = VibeVoiceRealtimeConfig::decode(nlohmann::json::object());
  EXPECT_EQ(d.modelType, "vibevoice_streaming");
  EXPECT_EQ(d.decoderConfig.hiddenSize, 896);
  EXPECT_EQ(d.decoderConfig.hiddenLayers, 24);
  EXPECT_EQ(d.decoderConfig.intermediateSize, 4864);
  EXPECT_EQ(d.decoderConfig.attentionHeads, 14);
  EXPECT_EQ(d.decoderConfig.kvHeads, 2);
  EXPECT_EQ(d.decoderConfig.vocabularySize, 151936);
  EXPECT_FLOAT_EQ(d.decoderConfig.rmsNormEps, 1e-6f);
  EXPECT_FLOAT_EQ(d.decoderConfig.ropeTheta, 1000000.0f);
  EXPECT_FALSE(d.decoderConfig.tieWordEmbeddings);
  EXPECT_EQ(d.ttsBackboneNumHiddenLayers, 20);
  EXPECT_EQ(d.acousticVaeDim, 64);
  EXPECT_EQ(d.sampleRate, 24000);
  EXPECT_EQ(d.diffusionHeadConfig.hiddenSize, 896);
  EXPECT_EQ(d.acousticTokenizerConfig.hopLength(), 3200);
  EXPECT_FALSE(d.quantization);
  EXPECT_NO_THROW(d.validate());

  const auto c = VibeVoiceRealtimeConfig::decode(realtimeBaseConfig());
  EXPECT_EQ(c.acousticVaeDim, 8);  // from the acoustic section
  EXPECT_EQ(c.acousticTokenizerConfig.encoderDepths, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(c.acousticTokenizerConfig.hopLength(), 4);
  EXPECT_EQ(c.ttsBackboneNumHiddenLayers, 2);
  EXPECT_EQ(c.decoderConfig.vocabularySize, 151936);
  EXPECT_NO_THROW(c.validate());

  struct Rate {
    nlohmann::json top;
    int want;
  };
  const Rate rates[] = {{{{"sampling_rate", 16000}}, 16000},
                        {{{"sample_rate", nullptr}, {"sampling_rate", 16000}}, 16000},
                        {{{"sample_rate", 22050}, {"sampling_rate", 16000}}, 22050},
                        {nlohmann::json::object(), 24000}};
  for (const auto& r : rates)
    EXPECT_EQ(VibeVoiceRealtimeConfig::decode(r.top).sampleRate, r.want) << r.top.dump();
  EXPECT_THROW(VibeVoiceRealtimeConfig::decode({{"sample_rate", "24000"}}), DecodingError);
  EXPECT_THROW(VibeVoiceRealtimeConfig::decode(std::string_view("{")), DecodingError);
}

TEST(VibeVoiceRealtimeConfig, ValidationCases) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    bool passes;
  };
  auto acoustic = [](const char* key, nlohmann::json v) {
    return [key, v](nlohmann::json& j) { j["acoustic_tokenizer_config"][key] = v; };
  };
  auto diffusion = [](const char* key, nlohmann::json v) {
    return [key, v](nlohmann::json& j) { j["diffusion_head_config"][key] = v; };
  };
  auto decoder = [](const char* key, nlohmann::json v) {
    return [key, v](nlohmann::json& j) { j["decoder_config"][key] = v; };
  };
  const Case cases[] = {
      {"model type", [](auto& j) { j["model_type"] = "vibevoice"; }, false},
      {"non-causal", acoustic("causal", false), false},
      {"stereo", acoustic("channels", 2), false},
      {"no ratios",
       [](auto& j) {
         j["acoustic_tokenizer_config"]["encoder_ratios"] = nlohmann::json::array();
         j["acoustic_tokenizer_config"]["encoder_depths"] = {1};
       },
       false},
      {"ratio 0", acoustic("encoder_ratios", {0, 2}), false},
      {"depths one short", acoustic("encoder_depths", "1-1"), false},
      {"negative depth", acoustic("encoder_depths", {1, -1, 1}), false},
      {"depth 0", acoustic("encoder_depths", {1, 0, 1}), true},
      {"decoder ratio 0", acoustic("decoder_ratios", {2, 0}), false},
      {"decoder depths one long", acoustic("decoder_depths", {1, 1, 1, 1}), false},
      {"zero epsilon", acoustic("layernorm_eps", 0.0), false},
      {"no layer scale", acoustic("layer_scale_init_value", 0.0), true},
      {"no decoder filters", acoustic("decoder_n_filters", 0), false},
      {"huge decoder filters", acoustic("decoder_n_filters", 1 << 30), false},
      {"latent width apart", [](auto& j) { j["acoustic_vae_dim"] = 16; }, false},
      {"head latent apart", diffusion("latent_size", 16), false},
      {"hidden apart", diffusion("hidden_size", 64), false},
      {"no intermediate", decoder("intermediate_size", 0), false},
      {"heads not dividing", decoder("num_attention_heads", 3), false},
      {"kv heads not dividing", decoder("num_key_value_heads", 3), false},
      {"odd rotary head",
       [](auto& j) {
         j["decoder_config"]["num_attention_heads"] = 32;
         j["decoder_config"]["num_key_value_heads"] = 2;
       },
       false},
      {"upper stack all layers", [](auto& j) { j["tts_backbone_num_hidden_layers"] = 4; }, false},
      {"upper stack 0", [](auto& j) { j["tts_backbone_num_hidden_layers"] = 0; }, false},
      {"upper stack 3 of 4", [](auto& j) { j["tts_backbone_num_hidden_layers"] = 3; }, true},
      {"negative head layers", diffusion("head_layers", -1), false},
      {"no head layers", diffusion("head_layers", 0), true},
      {"ratio infinite in the product", diffusion("head_ffn_ratio", 1e38), false},
      {"ratio 0", diffusion("head_ffn_ratio", 0.0), false},
      {"5 of 5 steps", diffusion("ddpm_num_steps", 5), true},
      {"5 of 4 steps", diffusion("ddpm_num_steps", 4), false},
      {"one training step",
       [](auto& j) {
         j["diffusion_head_config"]["ddpm_num_steps"] = 1;
         j["diffusion_head_config"]["ddpm_num_inference_steps"] = 1;
       },
       true},
      {"squaredcos", diffusion("ddpm_beta_schedule", "squaredcos_cap_v2"), true},
      {"scaled linear", diffusion("ddpm_beta_schedule", "scaled_linear"), true},
      {"Cosine", diffusion("ddpm_beta_schedule", "Cosine"), false},
      {"epsilon", diffusion("prediction_type", "epsilon"), true},
      {"flow", diffusion("prediction_type", "flow"), false},
      {"rate 0", [](auto& j) { j["sample_rate"] = 0; }, false},
  };
  for (const auto& c : cases) {
    auto j = realtimeBaseConfig();
    c.edit(j);
    const auto config = VibeVoiceRealtimeConfig::decode(j);
    if (c.passes) {
      EXPECT_NO_THROW(config.validate()) << c.what;
    } else {
      const auto [kind, message] = realtimeFailure([&] { config.validate(); });
      EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << c.what;
      EXPECT_EQ(message, realtimeUnsupported) << c.what;
    }
  }

  // Per-layer quantization on module paths; two entries onto one path are a decoding error
  // naming both.
  auto j = realtimeBaseConfig();
  j["quantization"] = {
      {"group_size", 32},
      {"bits", 4},
      {"model.prediction_head.t_embedder.mlp.0", {{"group_size", 64}, {"bits", 8}}},
      {"model.tts_eos_classifier.fc1", false}};
  const auto q = VibeVoiceRealtimeConfig::decode(j);
  ASSERT_TRUE(q.quantization);
  EXPECT_EQ(q.quantization->quantizationFor("prediction_head.t_embedder.mlp.fc1")->bits, 8);
  EXPECT_FALSE(q.quantization->quantizationFor("tts_eos_classifier.fc1"));
  EXPECT_EQ(q.quantization->quantizationFor("language_model.layers.0.mlp.up_proj")->bits, 4);
  j["quantization"]["tts_eos_classifier.fc1"] = false;
  try {
    VibeVoiceRealtimeConfig::decode(j);
    ADD_FAILURE() << "decoded two entries onto one layer";
  } catch (const DecodingError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("\"model.tts_eos_classifier.fc1\""), std::string::npos) << message;
    EXPECT_NE(message.find("\"tts_eos_classifier.fc1\""), std::string::npos) << message;
  }
  // A quantization section the base reader refuses is no quantization.
  auto broken = realtimeBaseConfig();
  broken["quantization"] = "four bits";
  EXPECT_FALSE(VibeVoiceRealtimeConfig::decode(broken).quantization);
}

TEST(VibeVoiceRealtimeVoices, NamesListingAndChecks) {
  const fs::path base = realtimeReference() / "base";
  const auto config = VibeVoiceRealtimeConfig::decode(realtimeBaseConfig());
  EXPECT_EQ(availableVoices(base), (std::vector<std::string>{"en-Alice_woman", "en-Carter_man"}));
  EXPECT_TRUE(availableVoices(std::nullopt).empty());
  EXPECT_TRUE(availableVoices(base / "missing").empty());

  for (const char* name : {"../x", "a/b", "a\\b", ".", ".."}) {
    const auto [kind, message] = realtimeFailure([&] { loadVoiceCache(base, config, name); });
    EXPECT_EQ(message, "Invalid voice name or missing model directory") << name;
  }
  EXPECT_EQ(realtimeFailure([&] { loadVoiceCache(std::nullopt, config, "en-Carter_man"); }).second,
            "Invalid voice name or missing model directory");
  EXPECT_EQ(realtimeFailure([&] { loadVoiceCache(base, config, "c"); }).second,
            "Voice cache not found: c. Available voices: en-Alice_woman, en-Carter_man");
  const fs::path empty =
      fs::temp_directory_path() / ("vibevoice-rt-voices-" + std::to_string(::getpid()));
  fs::create_directories(empty / "voices");
  EXPECT_EQ(realtimeFailure([&] { loadVoiceCache(empty, config, "c"); }).second,
            "Voice cache not found: c. Available voices: ");
  fs::remove_all(empty);

  const auto carter = loadVoiceCache(base, config, "en-Carter_man");
  const auto caches = makeVoiceKVCaches("tts_lm", 2, carter);
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_EQ(caches[1]->offset(), 4);
  EXPECT_EQ(makeVoiceKVCaches("lm", 2, carter)[0]->offset(), 3);
  EXPECT_EQ(makeVoiceKVCaches("neg_tts_lm", 2, carter)[1]->offset(), 2);

  const std::pair<const char*, const char*> broken[] = {
      {"no-lm-hidden", "Invalid VibeVoice voice tensor: lm_hidden"},
      {"neg-batch", "Invalid VibeVoice voice tensor: neg_tts_lm_hidden"},
      {"tts-empty", "Invalid VibeVoice voice tensor: tts_lm_hidden"},
      {"lm-width", "Invalid VibeVoice voice tensor: lm_hidden"},
      {"tts-value-length", "Invalid VibeVoice tts_lm voice cache layer 1"},
      {"tts-layer-length", "Invalid VibeVoice tts_lm voice cache layer 1"},
      {"lm-heads", "Invalid VibeVoice lm voice cache layer 0"},
      {"lm-head-size", "Invalid VibeVoice lm voice cache layer 1"},
      {"neg-missing", "Invalid VibeVoice neg_tts_lm voice cache layer 1"},
  };
  for (const auto& [name, message] : broken) {
    const auto [kind, text] =
        realtimeFailure([&] { loadVoiceCache(realtimeReference() / "broken", config, name); });
    EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << name;
    EXPECT_EQ(text, message) << name;
  }
}

TEST(VibeVoiceRealtimeLoading, LayoutsQuantizationAndScaling) {
  const auto base = realtimeModel("base");
  EXPECT_EQ(base->sampleRate(), 8);
  EXPECT_EQ(base->modelDirectory, realtimeReference() / "base");
  EXPECT_EQ(base->availableVoices().size(), 2u);
  EXPECT_FLOAT_EQ(base->speechScalingFactor.item<float>(), 0.25f);
  EXPECT_FALSE(base->training());
  // The converted naming and layout load to the same parameters.
  const auto converted = realtimeLoad(realtimeReference() / "converted", realtimeCache(),
                                      realtimeReference() / "tokenizer-elsewhere");
  const auto a = base->parameters();
  const auto convertedParameters = converted->parameters();
  const std::map<std::string, Array> b(convertedParameters.begin(), convertedParameters.end());
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [path, array] : a)
    EXPECT_LE(tensor::testing::max_abs_diff(array, b.at(path)), 0.0) << path;

  // Exactly the layers with ".scales" are quantized, with the table's settings.
  const auto q = realtimeModel("quantized");
  const auto* up = dynamic_cast<const tensor::nn::QuantizedLinear*>(
      q->languageModel->layers[0].mlp->up_proj.get());
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->bits(), 4);
  const auto* down = dynamic_cast<const tensor::nn::QuantizedLinear*>(
      q->ttsLanguageModel->layers[1].mlp->down_proj.get());
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->bits(), 8);
  EXPECT_EQ(down->group_size(), 64);
  EXPECT_EQ(dynamic_cast<const tensor::nn::QuantizedLinear*>(
                q->languageModel->layers[1].self_attn->o_proj.get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<const tensor::nn::QuantizedEmbedding*>(q->ttsLanguageModel->embed_tokens.get()),
      nullptr);
  EXPECT_EQ(dynamic_cast<const tensor::nn::QuantizedLinear*>(
                q->predictionHead->conditionProjection.get()),
            nullptr);

  // Reorientation: the model's own layout stays, PyTorch layouts turn.
  const auto shapes = base->sanitize({
      {"model.acoustic_tokenizer.decoder.upsample_layers.1.0.convtr.convtr.weight",
       tensor::zeros({16, 8, 4})},
      {"model.acoustic_tokenizer.decoder.head.conv.conv.weight", tensor::zeros({1, 4, 7})},
      {"acoustic_tokenizer.decoder.head.conv.weight", tensor::zeros({1, 7, 4})},
      {"model.acoustic_tokenizer.decoder.stages.0.0.mixer.conv.conv.conv.weight",
       tensor::zeros({16, 7, 1})},
      {"model.language_model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({4})},
      {"model.unknown.weight", tensor::zeros({2, 3, 4})},
  });
  EXPECT_EQ(shapes.size(), 4u);
  EXPECT_EQ(shapes.at("acoustic_tokenizer.decoder.upsample_layers.1.convtr.convtr.weight").shape(),
            (tensor::Shape{8, 4, 16}));
  EXPECT_EQ(shapes.at("acoustic_tokenizer.decoder.head.conv.weight").shape(),
            (tensor::Shape{1, 7, 4}));
  EXPECT_EQ(shapes.at("acoustic_tokenizer.decoder.stages.0.blocks.0.mixer.conv.weight").shape(),
            (tensor::Shape{16, 7, 1}));
  EXPECT_EQ(shapes.at("unknown.weight").shape(), (tensor::Shape{2, 3, 4}));
}

class VibeVoiceRealtimeFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vibevoice-rt-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A folder with the base configuration and the given weight files.
  fs::path folder(const std::string& name,
                  const std::map<std::string, std::map<std::string, Array>>& files) {
    const fs::path f = root_ / name;
    fs::create_directories(f / "voices");
    fs::copy_file(realtimeReference() / "base" / "config.json", f / "config.json");
    fs::copy_file(realtimeReference() / "base" / "tokenizer.json", f / "tokenizer.json");
    fs::copy_file(realtimeReference() / "base" / "tokenizer_config.json",
                  f / "tokenizer_config.json");
    for (const auto& [file, tensors] : files)
      tensor::save_safetensors((f / file).string(), tensors);
    return f;
  }
  fs::path root_;
};

TEST_F(VibeVoiceRealtimeFolders, RefusalsAndTokenizerSources) {
  // Voices but no top-level weights.
  const fs::path none = folder("none", {});
  fs::copy_file(realtimeReference() / "base" / "voices" / "en-Carter_man.safetensors",
                none / "voices" / "en-Carter_man.safetensors");
  const auto [k0, m0] = realtimeFailure([&] { realtimeLoad(none); });
  EXPECT_EQ(k0, AudioGenerationError::Kind::modelNotInitialized);
  EXPECT_EQ(m0, "No VibeVoice weights found");

  // Scaling factors: zero, two elements, a NaN bias, each refused; a later shard's value wins.
  const auto weights =
      tensor::load_safetensors(
          (realtimeReference() / "base" / "model-00002-of-00002.safetensors").string())
          .arrays;
  const fs::path lm = realtimeReference() / "base" / "model-00001-of-00002.safetensors";
  const std::pair<const char*, std::map<std::string, Array>> scalings[] = {
      {"zero", {{"model.speech_scaling_factor", Array(0.0f)}}},
      {"two", {{"model.speech_scaling_factor", Array({1.0f, 2.0f}, {2})}}},
      {"nan bias", {{"model.speech_bias_factor", Array(NAN)}}},
      {"infinite", {{"model.speech_scaling_factor", Array({INFINITY}, {1})}}},
  };
  for (const auto& [what, override] : scalings) {
    const fs::path f = folder(what, {{"b.safetensors", weights}, {"c.safetensors", override}});
    fs::create_symlink(lm, f / "a.safetensors");
    const auto [kind, message] = realtimeFailure([&] { realtimeLoad(f); });
    EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << what;
    EXPECT_EQ(message, "VibeVoice speech scaling factors must be finite scalars with nonzero scale")
        << what;
  }
  const fs::path later =
      folder("later", {{"b.safetensors", weights},
                       {"c.safetensors", {{"model.speech_scaling_factor", Array({2.0f}, {1})}}}});
  fs::create_symlink(lm, later / "a.safetensors");
  EXPECT_FLOAT_EQ(realtimeLoad(later)->speechScalingFactor.item<float>(), 2.0f);

  // An unsupported configuration is refused before any weight is read.
  const fs::path bad = folder("bad", {});
  auto j = realtimeBaseConfig();
  j["tts_backbone_num_hidden_layers"] = 9;
  std::ofstream(bad / "config.json") << j.dump();
  EXPECT_EQ(realtimeFailure([&] { realtimeLoad(bad); }).second, realtimeUnsupported);

  // A preprocessor naming no valid repository.
  const fs::path badName = root_ / "badname";
  fs::create_directories(badName);
  for (const char* file :
       {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"})
    fs::create_symlink(realtimeReference() / "base" / file, badName / file);
  std::ofstream(badName / "preprocessor_config.json")
      << R"({"language_model_pretrained_name": "no repo"})";
  EXPECT_THROW(realtimeLoad(badName), TTSModelError);
  EXPECT_THROW(runBlocking(VibeVoiceRealtimeModel::fromPretrained("not a repo id", std::nullopt,
                                                                  realtimeCache())),
               TTSModelError);
}

TEST_F(VibeVoiceRealtimeFolders, DownloadsTokenizersAndLoadsThroughTheRegistry) {
  kestro::testing::LoopbackServer server;
  FakeHub named(server, "acme/tokenizer");
  FakeHub fallback(server, "Qwen/Qwen2.5-0.5B");
  for (auto* hub : {&named, &fallback}) {
    for (const char* file : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"})
      hub->addFile(file, testing::readFile(realtimeReference() / "hub" / file));
    hub->addFile("model.safetensors", "unwanted");
    hub->publish();
  }
  HubCache cache = realtimeCache();
  cache.directory = root_ / "cache";
  cache.endpoint = server.url();
  const auto model = realtimeLoad(realtimeReference() / "hubtokenizer", cache);
  EXPECT_EQ(model->tokenizer->encode("Hi"), realtimeModel("base")->tokenizer->encode("Hi"));
  const fs::path downloaded = cache.directory / "corvane" / "tokenizers" / "acme_tokenizer";
  EXPECT_TRUE(fs::exists(downloaded / "tokenizer_config.json"));
  EXPECT_FALSE(fs::exists(downloaded / "model.safetensors"));

  // Without a preprocessor configuration the default repository serves.
  const fs::path bare = root_ / "bare";
  fs::create_directories(bare);
  for (const char* file :
       {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"})
    fs::create_symlink(realtimeReference() / "base" / file, bare / file);
  realtimeLoad(bare, cache);
  EXPECT_TRUE(fs::exists(cache.directory / "corvane" / "tokenizers" / "Qwen_Qwen2.5-0.5B" /
                         "tokenizer.json"));

  // Registry row 35: a folder, and a repository with its voices.
  const auto local = runBlocking(
      TTS::loadModel(std::string("vibevoice_streaming"),
                     ModelSource::localDirectory(realtimeReference() / "base", "", realtimeCache()),
                     nullptr, std::nullopt));
  ASSERT_NE(std::dynamic_pointer_cast<VibeVoiceRealtimeModel>(local), nullptr);
  kestro::testing::LoopbackServer voices;
  FakeHub voice(voices, "acme/realtime");
  for (const auto& e : fs::recursive_directory_iterator(realtimeReference() / "base"))
    if (e.is_regular_file())
      voice.addFile(fs::relative(e.path(), realtimeReference() / "base").string(),
                    testing::readFile(e.path()));
  voice.publish();
  HubCache remoteCache = realtimeCache();
  remoteCache.directory = root_ / "remote";
  remoteCache.endpoint = voices.url();
  const auto remote = runBlocking(
      TTS::loadModel(std::string("vibevoice_streaming"),
                     ModelSource::repository("acme/realtime", remoteCache), nullptr, std::nullopt));
  const auto typed = std::dynamic_pointer_cast<VibeVoiceRealtimeModel>(remote);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->availableVoices(),
            (std::vector<std::string>{"en-Alice_woman", "en-Carter_man"}));
}

TEST(VibeVoiceRealtimeModel, GenerationMatchesTheReference) {
  const Array tokens = realtimeExpected("tokens");
  struct Case {
    const char* key;
    const char* model;
    const char* voice;
    float guidance;
    std::optional<int> maxTokens;
  };
  const Case cases[] = {
      {"g15", "base", "en-Carter_man", 1.5f, std::nullopt},
      {"g1", "base", nullptr, 1.0f, 10},
      {"max3", "base", nullptr, 1.5f, 3},
      {"max7", "base", nullptr, 1.5f, 7},
      {"alice", "base", "en-Alice_woman", 1.5f, 4},
      {"quantized", "quantized", nullptr, 1.5f, 4},
  };
  for (const auto& c : cases) {
    auto model = realtimeModel(c.model);
    const auto recorder = realtimeHooks(*model);
    model->options.guidanceScale = c.guidance;
    std::vector<Array> chunks;
    const auto counts = model->runGeneration(
        "  Hello there, world.  \n", c.voice ? std::optional<std::string>(c.voice) : std::nullopt,
        realtimeParameters(c.maxTokens), 2.0,
        [&](const Array& samples) { chunks.push_back(samples); });
    realtimeUnhook(*model);
    const std::string key = c.key;
    const Array latents = realtimeExpected(key + ".latents");
    ASSERT_EQ(static_cast<int>(recorder->latents.size()), latents.shape(0)) << key;
    realtimeMatches(tensor::concatenate(recorder->latents, 0), latents, key + " latents");
    realtimeMatches(tensor::concatenate(chunks, 0), realtimeExpected(key + ".wave"), key + " wave");
    EXPECT_EQ(counts.frames, latents.shape(0)) << key;
    EXPECT_EQ(counts.textTokens, tokens.shape(0)) << key;
    if (key == "quantized" || key == "alice") continue;
    EXPECT_EQ(counts.frames, realtimeExpected(key + ".frames").item<int>()) << key;
    const auto probabilities = realtimeExpected(key + ".probabilities").to_vector<float>();
    for (std::size_t i = 0; i < probabilities.size(); ++i)
      EXPECT_NEAR(recorder->probabilities[i], probabilities[i], 1e-4) << key << " " << i;
    // Two seconds are four frames here: chunks of 16 samples, the last one shorter.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].size(), 16u) << key;
  }
  // The classifier ends the guided run at its fourteenth frame: the third text window (of 5, 5
  // and 2 tokens) was read after twelve frames.
  EXPECT_EQ(realtimeExpected("g15.frames").item<int>(), 14);
  EXPECT_EQ(tokens.shape(0), 12);
}

TEST(VibeVoiceRealtimeModel, DecoderAndSolverMatchTheReference) {
  // Fifteen frames whole, and one at a time through one cache.
  auto& decoder = *realtimeModel("base")->acousticTokenizer->decoder;
  const Array latents = realtimeExpected("decoder.latents");
  realtimeMatches(decoder.forward(latents), realtimeExpected("decoder.wave"), "decoder whole");
  VibeVoiceConvolutionCache cache;
  std::vector<Array> chunks;
  for (int i = 0; i < 15; ++i)
    chunks.push_back(decoder.forward(tensor::slice(latents, {0, i, 0}, {1, i + 1, 8}), &cache));
  realtimeMatches(tensor::concatenate(chunks, 1), realtimeExpected("decoder.wave"),
                  "decoder frames");

  // The solver's steps in half precision against the float64 reference runs: computed in
  // float32, returned in float16.
  const fs::path kugel = testing::generatedFixtures("kugelaudio_reference");
  for (const char* prediction : {"v_prediction", "epsilon", "sample"}) {
    const std::string key = std::string("solver3.") + prediction + ".";
    VibeVoiceDPMSolver solver(1000, "cosine", prediction);
    solver.setTimesteps(3);
    const Array outputs = testing::expectedArray(kugel, key + "m");
    Array x = testing::expectedArray(kugel, key + "x").astype(Dtype::Float16);
    for (int i = 0; i < 3; ++i) {
      const Array m = tensor::reshape(tensor::slice(outputs, {i, 0, 0}, {i + 1, 1, 8}), {1, 8});
      x = solver.step(m.astype(Dtype::Float16), x);
      ASSERT_EQ(x.dtype(), Dtype::Float16);
    }
    const Array want = testing::expectedArray(kugel, key + "ode");
    double largest = 0;
    for (const double v : want.to_vector<double>()) largest = std::max(largest, std::abs(v));
    EXPECT_LE(tensor::testing::max_abs_diff(x.astype(Dtype::Float32), want), 2e-2 * largest)
        << prediction;
  }
}

TEST(VibeVoiceRealtimeModel, HalfPrecisionHeadSamplesAsItsFloat32Values) {
  // A bfloat16 head samples as a float32 head holding the same values, also after its weights
  // are replaced.
  auto half = realtimeLoad(realtimeReference() / "base");
  auto full = realtimeLoad(realtimeReference() / "base");
  const int hidden = half->config.decoderConfig.hiddenSize;
  tensor::random::seed(21);
  const Array positive = tensor::random::normal({1, hidden});
  const Array negative = tensor::random::normal({1, hidden});
  const Array start = tensor::random::normal({1, half->config.acousticVaeDim});
  for (auto* m : {half.get(), full.get()})
    m->noiseSource = [start](const tensor::Shape&) { return start; };
  const auto sample = [&](VibeVoiceRealtimeModel& m) {
    const auto& d = m.config.diffusionHeadConfig;
    VibeVoiceDPMSolver solver(d.ddpmNumSteps, d.ddpmBetaSchedule, d.predictionType);
    solver.setTimesteps(4);
    return m.sampleSpeechLatent(positive, negative, solver);
  };
  for (const float scale : {1.0f, 0.5f}) {
    std::map<std::string, Array> halves, values;
    for (const auto& [name, array] : full->predictionHead->parameters()) {
      halves[name] = (array * Array(scale)).astype(Dtype::BFloat16);
      values[name] = halves[name].astype(Dtype::Float32);
    }
    half->predictionHead->update(halves);
    full->predictionHead->update(values);
    const Array a = sample(*half), b = sample(*full);
    ASSERT_EQ(a.dtype(), Dtype::Float32);
    EXPECT_LE(tensor::testing::max_abs_diff(a, b), 1e-6) << scale;
  }
}

TEST(VibeVoiceRealtimeModel, StreamsChunksAndInfo) {
  EXPECT_EQ(VibeVoiceRealtimeModel::chunkFrames(2.0, 24000, 3200), 15);  // 48,000 samples
  EXPECT_EQ(VibeVoiceRealtimeModel::chunkFrames(0.0, 24000, 3200), 1);   // 3,200 samples
  EXPECT_EQ(VibeVoiceRealtimeModel::chunkFrames(-1.0, 24000, 3200), 1);
  EXPECT_EQ(VibeVoiceRealtimeModel::chunkFrames(0.01, 24000, 3200), 1);
  EXPECT_EQ(VibeVoiceRealtimeModel::chunkFrames(INFINITY, 24000, 3200), INT32_MAX);

  auto model = realtimeModel("base");
  GenerateParameters p = realtimeParameters(9);
  p.seed = 11;
  const Array whole = runBlocking(
      model->generate("Hello there.", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  EXPECT_EQ(whole.size(), 9u * 4u);
  const auto events = testing::drainEvents(model->generateStream(
      "Hello there.", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  EXPECT_TRUE(events.error.empty()) << events.error;
  using K = AudioGeneration::Kind;
  EXPECT_EQ(events.kinds, (std::vector<K>{K::audio, K::audio, K::audio, K::info}));
  ASSERT_EQ(events.audio.size(), 3u);
  EXPECT_EQ(events.audio[0].size(), 16u);
  EXPECT_EQ(events.audio[2].size(), 4u);
  EXPECT_LE(tensor::testing::max_abs_diff(tensor::concatenate(events.audio, 0), whole), 0.0);
  ASSERT_EQ(events.info.size(), 1u);
  const auto& info = events.info[0];
  EXPECT_EQ(info.promptTokenCount, 10);
  EXPECT_EQ(info.generationTokenCount, 9);
  EXPECT_EQ(info.prefillTime, 0.0);
  EXPECT_GT(info.generateTime, 0.0);
  EXPECT_NEAR(info.tokensPerSecond, 9 / std::max(info.generateTime, 0.001), 1e-9);
  EXPECT_GT(info.peakMemoryUsage, 0.0);
  // Interval 0: every frame its own chunk of one hop.
  const auto each = testing::drainEvents(model->generateStream(
      "Hello there.", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, 0.0));
  ASSERT_EQ(each.audio.size(), 9u);
  for (const auto& chunk : each.audio) EXPECT_EQ(chunk.size(), 4u);
  // Chunked otherwise, the decoder rounds otherwise.
  realtimeMatches(tensor::concatenate(each.audio, 0), whole, "interval 0");

  // Reference audio: generate fails before any work, the stream ends with its own message.
  const auto [kind, message] = realtimeFailure([&] {
    runBlocking(
        model->generate("Hi", std::nullopt, tensor::zeros({8}), std::nullopt, std::nullopt, p));
  });
  EXPECT_EQ(message,
            "VibeVoice Realtime uses published voice caches; reference audio is supported by full "
            "VibeVoice");
  const auto refused = testing::drainEvents(
      model->generateStream("Hi", std::nullopt, tensor::zeros({8}), std::nullopt, std::nullopt, p));
  EXPECT_TRUE(refused.audio.empty());
  EXPECT_EQ(refused.error, "Invalid input: VibeVoice Realtime requires a voice cache");
}

TEST(VibeVoiceRealtimeModel, RefusalsAndCancellation) {
  auto model = realtimeModel("base");
  const auto none = [](const Array&) {};
  struct Case {
    const char* what;
    std::string text;
    float guidance;
    std::optional<int> steps;
    std::optional<int> maxTokens;
    double interval;
    std::string message;
  };
  const std::string badText = "Text must be nonempty and synthesis settings must be finite";
  const std::string badLimits = "VibeVoice token and diffusion limits must be positive";
  const Case cases[] = {
      {"blank", " \n\t\u3000", 1.5f, std::nullopt, 1, 2.0, badText},
      {"guidance NaN", "Hi", NAN, std::nullopt, 1, 2.0, badText},
      {"guidance infinite", "Hi", INFINITY, std::nullopt, 1, 2.0, badText},
      {"interval NaN", "Hi", 1.5f, std::nullopt, 1, NAN, badText},
      {"no steps", "Hi", 1.5f, 0, 1, 2.0, badLimits},
      {"too many steps", "Hi", 1.5f, 1001, 1, 2.0, badLimits},
      {"no tokens", "Hi", 1.5f, std::nullopt, 0, 2.0, badLimits},
  };
  for (const auto& c : cases) {
    model->options.guidanceScale = c.guidance;
    model->options.diffusionSteps = c.steps;
    const auto [kind, message] = realtimeFailure([&] {
      model->runGeneration(c.text, std::nullopt, realtimeParameters(c.maxTokens), c.interval, none);
    });
    EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
  realtimeUnhook(*model);
  EXPECT_EQ(realtimeFailure([&] {
              model->runGeneration("Hi", std::string("nobody"), realtimeParameters(1), 2.0, none);
            }).second,
            "Voice cache not found: nobody. Available voices: en-Alice_woman, en-Carter_man");
  // One solver step of 1000 is allowed.
  model->options.diffusionSteps = 1000;
  model->options.guidanceScale = 1.0f;
  EXPECT_NO_THROW(model->runGeneration("Hi", std::nullopt, realtimeParameters(1), 2.0, none));
  realtimeUnhook(*model);

  VibeVoiceRealtimeModel bare(VibeVoiceRealtimeConfig::decode(realtimeBaseConfig()));
  const auto [kind, message] = realtimeFailure(
      [&] { bare.runGeneration("Hi", std::nullopt, realtimeParameters(1), 2.0, none); });
  EXPECT_EQ(kind, AudioGenerationError::Kind::modelNotInitialized);
  EXPECT_EQ(message, "VibeVoice tokenizer is unavailable");

  // Cancelled inside the first frame: the cancellation error at the next solver step, and
  // nothing emitted.
  auto context = std::make_shared<kestro::TaskContext>();
  kestro::CurrentTaskScope scope(context);
  model->noiseSource = [&](const tensor::Shape& shape) {
    context->cancel();
    return tensor::zeros(shape);
  };
  int emitted = 0;
  EXPECT_THROW(model->runGeneration("Hi", std::nullopt, realtimeParameters(3), 0.0,
                                    [&](const Array&) { ++emitted; }),
               kestro::CancellationError);
  EXPECT_EQ(emitted, 0);
  realtimeUnhook(*model);
}

}  // namespace
}  // namespace corvane
