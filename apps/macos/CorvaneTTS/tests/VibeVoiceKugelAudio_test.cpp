#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/KugelAudio/KugelAudioModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Cancellable.h"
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

fs::path kugelReference() {
  static const fs::path dir = testing::generatedFixtures("kugelaudio_reference");
  return dir;
}

Array kugelExpected(const std::string& key) {
  return testing::expectedArray(kugelReference(), key);
}

HubCache kugelCache() {
  HubCache cache;
  cache.directory =
      fs::temp_directory_path() / ("kugelaudio-cache-" + std::to_string(::getpid()));
  return cache;
}

std::shared_ptr<KugelAudioModel> kugelLoad(const fs::path& folder, const HubCache& cache = kugelCache()) {
  return runBlocking(KugelAudioModel::fromModelDirectory(folder, cache));
}

std::shared_ptr<KugelAudioModel> kugelModel(const std::string& name) {
  static std::map<std::string, std::shared_ptr<KugelAudioModel>> models;
  auto& slot = models[name];
  if (!slot) slot = kugelLoad(kugelReference() / name);
  return slot;
}

void kugelMatches(const Array& actual, const Array& expected, const std::string& what) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  double largest = 0;
  for (const double v : expected.to_vector<double>()) largest = std::max(largest, std::abs(v));
  EXPECT_LE(tensor::testing::max_abs_diff(actual, expected), 1e-4 * std::max(largest, 1e-6)) << what;
}

template <class F>
std::pair<AudioGenerationError::Kind, std::string> kugelFailure(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "no AudioGenerationError";
  return {AudioGenerationError::Kind::generationFailed, ""};
}

// Hands the rows of a noise table out in order, one [1, width] draw at a time.
void kugelInjectNoise(KugelAudioModel& model, const Array& table) {
  auto next = std::make_shared<int>(0);
  model.noiseSource = [table, next](const tensor::Shape& shape) {
    const int width = table.shape(1);
    const int rows = static_cast<int>(shape.at(0));
    const Array out = tensor::slice(table, {*next, 0}, {*next + rows, width});
    *next += rows;
    return out;
  };
}

nlohmann::json kugelBaseConfig() {
  return nlohmann::json::parse(testing::readFile(kugelReference() / "base" / "config.json"));
}

const std::string kugelIncompatible = "Incompatible KugelAudio synthesis configuration";
const std::string kugelUntied = "KugelAudio requires the published untied LM head";
const std::string kugelBadSettings = "Invalid KugelAudio token budget or diffusion settings";

TEST(KugelAudioConfiguration, DecodesTheSectionsAndLatentWidth) {
  const auto base = kugelBaseConfig();
  const auto c = KugelAudioConfiguration::decode(base);
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.acousticVAEDim, 8);
  EXPECT_EQ(c.decoder.hiddenSize, 64);
  EXPECT_EQ(c.acousticTokenizer.encoderDepths, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(c.diffusion.ddpmNumInferenceSteps, 5);
  EXPECT_FALSE(c.quantization);
  EXPECT_NO_THROW(c.validateSynthesisConfiguration());
  EXPECT_EQ(KugelAudioConfiguration::rawValue(KugelAudioConfiguration::CodingKeys::misspelledVAEDim),
            "acostic_vae_dim");

  struct Case {
    nlohmann::json top;
    int want;
  };
  const Case widths[] = {{{{"acostic_vae_dim", 128}}, 128},
                         {{{"acoustic_vae_dim", 64}, {"acostic_vae_dim", 128}}, 64},
                         {{{"acostic_vae_dim", nullptr}}, 64},
                         {nlohmann::json::object(), 64}};
  for (const auto& w : widths) {
    auto j = base;
    j.erase("acostic_vae_dim");
    j.update(w.top);
    EXPECT_EQ(KugelAudioConfiguration::decode(j).acousticVAEDim, w.want) << w.top.dump();
  }
  for (const char* section : {"decoder_config", "acoustic_tokenizer_config", "diffusion_head_config"}) {
    auto j = base;
    j.erase(section);
    EXPECT_THROW(KugelAudioConfiguration::decode(j), DecodingError) << section;
  }
  auto mistyped = base;
  mistyped["sample_rate"] = "24000";
  EXPECT_THROW(KugelAudioConfiguration::decode(mistyped), DecodingError);

  const KugelAudioConfiguration built(c.decoder, c.acousticTokenizer, c.diffusion);
  EXPECT_EQ(built.sampleRate, 24000);
  EXPECT_EQ(built.acousticVAEDim, 8);
  EXPECT_FALSE(built.tieWordEmbeddings);
}

TEST(KugelAudioConfiguration, CompatibilityCheck) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    std::string message;  // empty: passes
  };
  const Case cases[] = {
      {"no sample rate", [](auto& j) { j.erase("sample_rate"); }, ""},
      {"sample rate 0", [](auto& j) { j["sample_rate"] = 0; }, kugelIncompatible},
      {"tied at the top", [](auto& j) { j["tie_word_embeddings"] = true; }, kugelUntied},
      {"tied in the decoder, other rules broken too",
       [](auto& j) {
         j["decoder_config"]["tie_word_embeddings"] = true;
         j["sample_rate"] = 0;
       },
       kugelUntied},
      {"vocabulary 151654", [](auto& j) { j["decoder_config"]["vocab_size"] = 151654; }, kugelIncompatible},
      {"vocabulary 151655", [](auto& j) { j["decoder_config"]["vocab_size"] = 151655; }, ""},
      {"prediction V_prediction",
       [](auto& j) { j["diffusion_head_config"]["prediction_type"] = "V_prediction"; }, kugelIncompatible},
      {"prediction epsilon", [](auto& j) { j["diffusion_head_config"]["prediction_type"] = "epsilon"; }, ""},
      {"schedule squaredcos",
       [](auto& j) { j["diffusion_head_config"]["ddpm_beta_schedule"] = "squaredcos_cap_v2"; },
       kugelIncompatible},
      {"non-causal", [](auto& j) { j["acoustic_tokenizer_config"]["causal"] = false; }, kugelIncompatible},
      {"20 of 1000 steps", [](auto& j) { j["diffusion_head_config"]["ddpm_num_inference_steps"] = 20; }, ""},
      {"1000 of 1000 steps",
       [](auto& j) { j["diffusion_head_config"]["ddpm_num_inference_steps"] = 1000; }, ""},
      {"1001 of 1000 steps",
       [](auto& j) { j["diffusion_head_config"]["ddpm_num_inference_steps"] = 1001; }, kugelIncompatible},
      {"one training step",
       [](auto& j) {
         j["diffusion_head_config"]["ddpm_num_steps"] = 1;
         j["diffusion_head_config"]["ddpm_num_inference_steps"] = 1;
       },
       kugelIncompatible},
      {"latent width apart", [](auto& j) { j["acostic_vae_dim"] = 16; }, kugelIncompatible},
      {"hidden sizes apart", [](auto& j) { j["diffusion_head_config"]["hidden_size"] = 32; }, kugelIncompatible},
      {"heads not dividing", [](auto& j) { j["decoder_config"]["num_attention_heads"] = 5; }, kugelIncompatible},
      {"kv heads not dividing", [](auto& j) { j["decoder_config"]["num_key_value_heads"] = 3; }, kugelIncompatible},
      {"no layers", [](auto& j) { j["decoder_config"]["num_hidden_layers"] = 0; }, kugelIncompatible},
      // What the networks need besides.
      {"depths one short", [](auto& j) { j["acoustic_tokenizer_config"]["encoder_depths"] = "1-1"; },
       kugelIncompatible},
      {"ratio 0", [](auto& j) { j["acoustic_tokenizer_config"]["encoder_ratios"] = {0, 2}; }, kugelIncompatible},
      {"negative depth", [](auto& j) { j["acoustic_tokenizer_config"]["encoder_depths"] = {1, -1, 1}; },
       kugelIncompatible},
      {"no decoder filters", [](auto& j) { j["acoustic_tokenizer_config"]["decoder_n_filters"] = 0; },
       kugelIncompatible},
      {"no channels", [](auto& j) { j["acoustic_tokenizer_config"]["channels"] = 0; }, kugelIncompatible},
      {"huge widths", [](auto& j) { j["acoustic_tokenizer_config"]["decoder_n_filters"] = 1 << 29; },
       kugelIncompatible},
      {"infinite ratio", [](auto& j) { j["diffusion_head_config"]["head_ffn_ratio"] = 1e38; }, kugelIncompatible},
      {"negative head layers", [](auto& j) { j["diffusion_head_config"]["head_layers"] = -1; }, kugelIncompatible},
  };
  for (const auto& c : cases) {
    auto j = kugelBaseConfig();
    c.edit(j);
    const auto config = KugelAudioConfiguration::decode(j);
    if (c.message.empty()) {
      EXPECT_NO_THROW(config.validateSynthesisConfiguration()) << c.what;
    } else {
      const auto [kind, message] = kugelFailure([&] { config.validateSynthesisConfiguration(); });
      EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << c.what;
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
}

TEST(KugelAudioConfiguration, PerLayerQuantizationPaths) {
  auto j = kugelBaseConfig();
  j["quantization"] = {{"group_size", 32},
                       {"bits", 4},
                       {"model.prediction_head.t_embedder.mlp.0", {{"group_size", 64}, {"bits", 8}}},
                       {"model.lm_head", false}};
  const auto c = KugelAudioConfiguration::decode(j);
  ASSERT_TRUE(c.quantization);
  const auto& table = c.quantization->perLayerQuantization;
  EXPECT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.count("prediction_head.t_embedder.mlp.fc1"));
  EXPECT_EQ(table.at("prediction_head.t_embedder.mlp.fc1").quantization()->bits, 8);
  EXPECT_TRUE(table.at("lm_head").isSkip());
  EXPECT_EQ(c.quantization->quantization->bits, 4);
  EXPECT_FALSE(c.quantization->quantizationFor("lm_head"));

  // The renamer keeps every pair; the configuration refuses two that meet.
  const auto pairs = remapPerLayerQuantizationKeys(
      {{"model.x", BaseConfiguration::QuantizationOption::skip()},
       {"x", BaseConfiguration::QuantizationOption::skip()}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "x");
  EXPECT_EQ(pairs[1].first, "x");
  j["quantization"]["lm_head"] = false;
  const auto [kind, message] = kugelFailure([&] { KugelAudioConfiguration::decode(j); });
  EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput);
  EXPECT_NE(message.find("\"lm_head\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"model.lm_head\""), std::string::npos) << message;
}

TEST(KugelAudioModel, PromptsAndControlTokens) {
  const std::string open =
      " Transform the text provided by various speakers into speech output, utilizing the "
      "distinct voice of each respective speaker.\n Text input:\n ";
  const std::string close = "\n Speech output:\n";
  const std::pair<const char*, std::string> prompts[] = {
      {"Hello", "Speaker 0: Hello"},
      {"Speaker 1: Hi", "Speaker 1: Hi"},
      {"Speakers rest", "Speakers rest"},
      {"speaker 1: hi", "Speaker 0: speaker 1: hi"},
      {" \n\u00a0Hello there \u3000\n", "Speaker 0: Hello there"},
  };
  for (const auto& [text, line] : prompts)
    EXPECT_EQ(KugelAudioModel::formatPrompt(text), open + line + close) << text;

  using M = KugelAudioModel;
  struct Case {
    std::array<float, 4> logits;  // start, end, diffusion, end of text
    bool hasLatents;
    int token;
    bool soft;
  };
  const Case cases[] = {
      {{0, 1, 3, 0}, false, M::speechDiffusionTokenID, false},
      {{5, 1, 3, 0}, true, M::speechStartTokenID, false},
      {{0, 10, 6, 0}, true, M::speechEndTokenID, true},
      {{0, 10, 4, 0}, true, M::speechEndTokenID, false},
      {{0, 10, 6, 0}, false, M::speechEndTokenID, false},
      {{0, 0, 6, 10}, true, M::endOfTextTokenID, true},
      {{0, 7, 0, 7}, false, M::endOfTextTokenID, false},
      {{3, 3, 3, 3}, false, M::endOfTextTokenID, false},
      {{3, 3, 3, 0}, false, M::speechStartTokenID, false},
  };
  for (const auto& c : cases) {
    const auto choice = M::chooseControlToken(c.logits, c.hasLatents);
    EXPECT_EQ(choice.token, c.token) << c.logits[0] << " " << c.logits[1] << " " << c.logits[2];
    EXPECT_EQ(choice.softEnd, c.soft) << c.logits[1] << " " << c.logits[2];
  }
  const auto params = KugelAudioModel(KugelAudioConfiguration::decode(kugelBaseConfig()))
                          .defaultGenerationParameters();
  EXPECT_EQ(params.maxTokens, 2048);
  EXPECT_EQ(params.temperature, 0.0f);
  EXPECT_FALSE(params.seed);
}

TEST(KugelAudioModel, SanitizeDropsRenamesAndReorients) {
  const auto config = KugelAudioConfiguration::decode(kugelBaseConfig());
  const KugelAudioModel model(config);
  const std::map<std::string, Array> weights = {
      {"model.acoustic_tokenizer.decoder.head.conv.conv.weight", tensor::zeros({1, 4, 7})},
      {"model.acoustic_tokenizer.decoder.upsample_layers.1.0.convtr.convtr.weight", tensor::zeros({16, 8, 4})},
      // Already in the module's layout: kept as it is.
      {"model.acoustic_tokenizer.decoder.stages.0.0.mixer.conv.conv.conv.weight", tensor::zeros({16, 7, 1})},
      {"model.acoustic_tokenizer.encoder.head.conv.conv.weight", tensor::zeros({1, 1, 1})},
      {"model.semantic_connector.fc1.weight", tensor::zeros({1, 1})},
      {"model.semantic_tokenizer.encoder.x", tensor::zeros({1})},
      {"model.language_model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({4})},
      {"lm_head.weight", tensor::zeros({2, 2})},
      {"model.prediction_head.t_embedder.mlp.0.weight", tensor::zeros({64, 256})},
  };
  const auto out = model.sanitize(weights);
  EXPECT_EQ(out.size(), 5u);
  EXPECT_EQ(out.at("acoustic_tokenizer.decoder.head.conv.weight").shape(), (tensor::Shape{1, 7, 4}));
  EXPECT_EQ(out.at("acoustic_tokenizer.decoder.upsample_layers.1.convtr.convtr.weight").shape(),
            (tensor::Shape{8, 4, 16}));
  EXPECT_EQ(out.at("acoustic_tokenizer.decoder.stages.0.blocks.0.mixer.conv.weight").shape(),
            (tensor::Shape{16, 7, 1}));
  EXPECT_TRUE(out.count("lm_head.weight"));
  EXPECT_TRUE(out.count("prediction_head.t_embedder.mlp.fc1.weight"));
  // Two keys onto one path: neither is picked.
  const auto [kind, message] = kugelFailure([&] {
    model.sanitize({{"lm_head.weight", tensor::zeros({1})}, {"model.lm_head.weight", tensor::zeros({1})}});
  });
  EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput);
  EXPECT_NE(message.find("model.lm_head.weight"), std::string::npos);
}

TEST(KugelAudioModel, NetworksMatchTheReference) {
  const auto model = kugelModel("base");
  // The second shard's scaling factor replaced the first one's.
  EXPECT_FLOAT_EQ(model->speechScalingFactor.item<float>(), 0.05f);
  EXPECT_FLOAT_EQ(model->speechBiasFactor.item<float>(), 0.1f);

  const Array latents = kugelExpected("decoder.latents");
  auto& decoder = *model->acousticTokenizer->decoder;
  kugelMatches(decoder.forward(latents), kugelExpected("decoder.wave"), "decoder whole");
  VibeVoiceConvolutionCache cache;
  std::vector<Array> chunks;
  for (int i = 0; i < latents.shape(1); ++i)
    chunks.push_back(decoder.forward(tensor::slice(latents, {0, i, 0}, {1, i + 1, 8}), &cache));
  kugelMatches(tensor::concatenate(chunks, 1), kugelExpected("decoder.wave"), "decoder chunks");
  kugelMatches(kugelModel("noscale")->acousticTokenizer->decoder->forward(latents),
               kugelExpected("decoder.noscale.wave"), "decoder without layer scales");

  auto& head = *model->predictionHead;
  const Array c = (*head.conditionProjection)(kugelExpected("head.hidden")) +
                  head.timestepEmbedder->forward(kugelExpected("head.t"));
  kugelMatches(head.forward(kugelExpected("head.x"), c), kugelExpected("head.out"), "head");
  kugelMatches(model->acousticConnector->forward(kugelExpected("connector.in")),
               kugelExpected("connector.out"), "connector");
}

TEST(KugelAudioModel, SchedulesAndSolversMatchTheReference) {
  const VibeVoiceDPMSolver cosine(1000, "cosine", "v_prediction");
  kugelMatches(Array(cosine.betas), kugelExpected("schedule.cosine.betas"), "cosine betas");
  kugelMatches(Array(cosine.trainingAlpha), kugelExpected("schedule.cosine.alpha"), "cosine alpha");
  EXPECT_EQ(Array(VibeVoiceDPMSolver(1000, "linear", "sample").trainingAlpha).shape(0), 1000);
  kugelMatches(Array(VibeVoiceDPMSolver(1000, "linear", "sample").trainingAlpha),
               kugelExpected("schedule.linear.alpha"), "linear alpha");
  for (const char* schedule : {"cosine", "linear"}) {
    VibeVoiceDPMSolver s(1000, schedule, "v_prediction");
    s.setTimesteps(20);
    const std::string key = std::string("schedule.") + schedule;
    EXPECT_EQ(s.timesteps, kugelExpected(key + ".t20").to_vector<int>()) << schedule;
    kugelMatches(Array(s.alpha), kugelExpected(key + ".alpha20"), key + " alpha");
    kugelMatches(Array(s.sigma), kugelExpected(key + ".sigma20"), key + " sigma");
  }
  for (const int n : {1, 2, 3}) {
    for (const char* prediction : {"v_prediction", "epsilon", "sample"}) {
      const std::string key = "solver" + std::to_string(n) + "." + prediction + ".";
      const Array m = kugelExpected(key + "m"), z = kugelExpected(key + "z");
      VibeVoiceDPMSolver ode(1000, "cosine", prediction);
      ode.setTimesteps(n);
      KugelAudioSDESolver sde(ode);
      Array x = kugelExpected(key + "x"), y = x;
      for (int i = 0; i < n; ++i) {
        const Array mi = tensor::reshape(tensor::take(m, i, 0), {1, 8});
        x = ode.step(mi, x);
        y = sde.step(mi, y, tensor::reshape(tensor::take(z, i, 0), {1, 8}));
      }
      kugelMatches(x, kugelExpected(key + "ode"), key + "ode");
      kugelMatches(y, kugelExpected(key + "sde"), key + "sde");
      EXPECT_THROW(sde.step(m, y), std::invalid_argument);
    }
  }
}

TEST(KugelAudioModel, SampledLatentsMatchTheReference) {
  const Array cond = kugelExpected("latent.cond"), neg = kugelExpected("latent.neg");
  struct Case {
    const char* folder;
    float guidance;
    bool negative;
    const char* expected;
  };
  const Case cases[] = {{"base", 3.0f, true, "latent.g3"},
                        {"base", 1.0f, true, "latent.g1"},
                        {"base", 3.0f, false, "latent.g1"},
                        {"base", 0.0f, true, "latent.g1"},
                        {"epsilon", 3.0f, true, "latent.epsilon.g3"},
                        {"sample", 3.0f, true, "latent.sample.g3"},
                        {"linear", 3.0f, true, "latent.linear.g3"},
                        {"quantized", 3.0f, true, "latent.quantized.g3"}};
  for (const auto& c : cases) {
    auto model = kugelModel(c.folder);
    const auto& d = model->configuration.diffusion;
    VibeVoiceDPMSolver schedule(d.ddpmNumSteps, d.ddpmBetaSchedule, d.predictionType);
    schedule.setTimesteps(d.ddpmNumInferenceSteps);
    KugelAudioSDESolver solver(schedule);
    kugelInjectNoise(*model, kugelExpected("latent.noise"));
    const Array frame = model->sampleLatent(
        cond, c.negative ? std::optional<Array>(neg) : std::nullopt, solver, c.guidance);
    model->noiseSource = nullptr;
    kugelMatches(frame, kugelExpected(c.expected), std::string(c.folder) + " " + c.expected);
  }
}

TEST(KugelAudioModel, HalfPrecisionHeadSamplesAsItsFloat32Promotion) {
  // A bfloat16 head runs on a float32 copy of its weights: the same values as promoting them
  // at every call.
  const auto base = kugelModel("base");
  std::map<std::string, Array> half, rounded;
  for (const auto& [name, array] : base->parameters()) {
    const bool head = name.rfind("prediction_head.", 0) == 0;
    half.emplace(name, head ? array.astype(Dtype::BFloat16) : array);
    rounded.emplace(name, head ? array.astype(Dtype::BFloat16).astype(Dtype::Float32) : array);
  }
  std::vector<Array> frames;
  for (const auto* weights : {&half, &rounded}) {
    auto m = std::make_shared<KugelAudioModel>(base->configuration);
    m->update(*weights, tensor::nn::Verify::None);
    VibeVoiceDPMSolver schedule(1000, "cosine", "v_prediction");
    schedule.setTimesteps(5);
    KugelAudioSDESolver solver(schedule);
    kugelInjectNoise(*m, kugelExpected("latent.noise"));
    frames.push_back(m->sampleLatent(kugelExpected("latent.cond"), kugelExpected("latent.neg"), solver, 3.0f));
  }
  EXPECT_EQ(frames[0].dtype(), Dtype::Float32);
  EXPECT_LE(tensor::testing::max_abs_diff(frames[0], frames[1]), 1e-6);
}

TEST(KugelAudioModel, GenerationMatchesTheReference) {
  auto model = kugelModel("base");
  const std::string text = "  Hello there, world.\n";
  EXPECT_EQ(model->encodePrompt(text), kugelExpected("generate.prompt").to_vector<int>());
  struct Case {
    const char* folder;
    float guidance;
    std::optional<int> budget;
    const char* key;
  };
  const Case cases[] = {{"base", 3.0f, std::nullopt, "generate"},
                        {"base", 1.0f, std::nullopt, "generate.g1"},
                        {"quantized", 3.0f, 3, "generate.quantized"}};
  for (const auto& c : cases) {
    auto m = kugelModel(c.folder);
    kugelInjectNoise(*m, kugelExpected("generate.noise"));
    GenerateParameters p = m->defaultGenerationParameters();
    if (c.budget) p.maxTokens = c.budget;
    const auto out = m->synthesize(text, p, std::nullopt, c.guidance);
    m->noiseSource = nullptr;
    EXPECT_EQ(out.decisions, kugelExpected(std::string(c.key) + ".decisions").to_vector<int>()) << c.key;
    kugelMatches(out.waveform, kugelExpected(std::string(c.key) + ".wave"), c.key);
  }
  // The quantized voice read its head's four rows through the packed weight.
  EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(kugelModel("quantized")->lmHead.get()), nullptr);
  EXPECT_EQ(dynamic_cast<tensor::nn::QuantizedLinear*>(
                kugelModel("quantized")->predictionHead->noisyProjection.get()),
            nullptr);
}

TEST(KugelAudioModel, RefusalsAndEdgeCases) {
  auto model = kugelModel("base");
  const auto params = model->defaultGenerationParameters();
  struct Case {
    const char* what;
    std::string text;
    std::optional<int> budget;
    float guidance;
    std::optional<int> steps;
    std::string message;
  };
  const Case cases[] = {
      {"blank text", " \n\t ", std::nullopt, 3.0f, std::nullopt, "text must be non-empty"},
      {"budget 0", "Hi", 0, 3.0f, std::nullopt, kugelBadSettings},
      {"negative guidance", "Hi", std::nullopt, -1.0f, std::nullopt, kugelBadSettings},
      {"infinite guidance", "Hi", std::nullopt, INFINITY, std::nullopt, kugelBadSettings},
      {"NaN guidance", "Hi", std::nullopt, NAN, std::nullopt, kugelBadSettings},
      {"steps 0", "Hi", std::nullopt, 3.0f, 0, kugelBadSettings},
      {"steps over training", "Hi", std::nullopt, 3.0f, 1001, kugelBadSettings},
  };
  for (const auto& c : cases) {
    GenerateParameters p = params;
    if (c.budget) p.maxTokens = c.budget;
    const auto [kind, message] =
        kugelFailure([&] { model->synthesize(c.text, p, c.steps, c.guidance); });
    EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
  const std::string refused =
      "KugelAudio's current synthesis path does not accept reference audio or transcripts";
  const auto [k1, m1] = kugelFailure(
      [&] { runBlocking(model->generate("Hi", std::nullopt, std::nullopt, std::string("ref"), std::nullopt, params)); });
  EXPECT_EQ(m1, refused);
  const auto [k2, m2] = kugelFailure(
      [&] { runBlocking(model->generate("Hi", std::nullopt, tensor::zeros({4}), std::nullopt, std::nullopt, params)); });
  EXPECT_EQ(m2, refused);

  // No tokenizer.
  KugelAudioModel bare(model->configuration);
  const auto [k3, m3] = kugelFailure([&] { bare.encodePrompt("Hi"); });
  EXPECT_EQ(k3, AudioGenerationError::Kind::modelNotInitialized);
  EXPECT_EQ(m3, "KugelAudio tokenizer");

  // A budget of one ends after the first decision (speech start) with no frames; a soft end
  // draws one more frame, so the reference path has four.
  GenerateParameters one = params;
  one.maxTokens = 1;
  kugelInjectNoise(*model, kugelExpected("generate.noise"));
  const auto first = model->synthesize("Hello there, world.", one, std::nullopt, 3.0f);
  EXPECT_EQ(first.decisions.size(), 1u);
  EXPECT_EQ(first.waveform.shape(), (tensor::Shape{0}));
  model->noiseSource = nullptr;

  // Peak limit and rescaling: a NaN scale decodes the raw latents; a peak of 2 becomes 0.95.
  KugelAudioModel scaled(model->configuration);
  scaled.update(model->parameters(), tensor::nn::Verify::None);
  scaled.speechScalingFactor = Array(NAN);
  const Array lat = kugelExpected("decoder.latents");
  const Array raw = tensor::flatten(scaled.acousticTokenizer->decoder->forward(lat));
  const Array limited = scaled.decodeLatents(lat);
  const float peak = tensor::max(tensor::abs(raw)).item<float>();
  if (peak > 1.0f) {
    EXPECT_NEAR(tensor::max(tensor::abs(limited)).item<float>(), 0.95f, 1e-6);
  } else {
    kugelMatches(limited, raw, "unlimited");
  }
  EXPECT_LE(tensor::max(tensor::abs(kugelExpected("generate.wave"))).item<float>(), 0.95f + 1e-6);
}

TEST(KugelAudioModel, StreamMatchesGenerateAndCancels) {
  auto model = kugelModel("base");
  GenerateParameters p = model->defaultGenerationParameters();
  p.seed = 7;
  p.maxTokens = 6;
  const Array whole = runBlocking(model->generate("Hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  auto events = testing::drainEvents(model->generateStream("Hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  EXPECT_TRUE(events.error.empty()) << events.error;
  ASSERT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio}));
  EXPECT_LE(tensor::testing::max_abs_diff(events.audio[0], whole), 0.0);
  // The voice and language arguments play no part.
  const Array other = runBlocking(
      model->generate("Hello", std::string("alto"), std::nullopt, std::nullopt, std::string("de"), p));
  EXPECT_LE(tensor::testing::max_abs_diff(other, whole), 0.0);

  const auto refused = testing::drainEvents(
      model->generateStream("Hello", std::nullopt, std::nullopt, std::string("t"), std::nullopt, p));
  EXPECT_TRUE(refused.kinds.empty());
  EXPECT_EQ(refused.error,
            "Invalid input: KugelAudio's current synthesis path does not accept reference audio or transcripts");

  // Cancelled inside a frame (at the next solver step) and after a frame (at the next
  // decision): the cancellation error, and no further draw.
  for (const int after : {2, 6}) {
    auto context = std::make_shared<kestro::TaskContext>();
    kestro::CurrentTaskScope scope(context);
    int calls = 0;
    model->noiseSource = [&](const tensor::Shape& shape) {
      if (++calls == after) context->cancel();
      return tensor::zeros(shape);
    };
    EXPECT_THROW(model->synthesize("Hello", p, std::nullopt, 3.0f), kestro::CancellationError) << after;
    EXPECT_EQ(calls, after);
  }
  model->noiseSource = nullptr;
}

class KugelAudioLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kugelaudio-load-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(KugelAudioLoading, FoldersTokenizersAndRefusals) {
  // The tokenizer in a subfolder; shards reached through links.
  const auto sub = kugelLoad(kugelReference() / "subfolder");
  EXPECT_EQ(sub->encodePrompt("Hi").back(), KugelAudioModel::speechStartTokenID);

  // bitsandbytes: the compatibility message first, else the refusal before any weight is read
  // (the folder's weight file is not even valid).
  const fs::path bnb = kugelReference() / "bitsandbytes";
  const auto [k1, m1] = kugelFailure([&] { kugelLoad(bnb); });
  EXPECT_EQ(k1, AudioGenerationError::Kind::invalidInput);
  EXPECT_EQ(m1, "KugelAudio requires original safetensors or MLX quantization; bitsandbytes weights are unsupported");
  const fs::path both = root_ / "both";
  fs::create_directories(both);
  auto j = nlohmann::json::parse(testing::readFile(bnb / "config.json"));
  j["sample_rate"] = 0;
  std::ofstream(both / "config.json") << j.dump();
  EXPECT_EQ(kugelFailure([&] { kugelLoad(both); }).second, kugelIncompatible);

  // No weight file (an upper-case extension does not count): the update fails.
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  fs::copy_file(kugelReference() / "base" / "config.json", empty / "config.json");
  fs::copy_file(kugelReference() / "base" / "model-00001-of-00002.safetensors", empty / "model.SAFETENSORS");
  EXPECT_THROW(kugelLoad(empty), tensor::nn::UpdateError);
  EXPECT_THROW(runBlocking(KugelAudioModel::fromPretrained("not a repo id", kugelCache())),
               TTSModelError);

  EXPECT_EQ(KugelAudioModel::tokenizerRepository(151936), "Qwen/Qwen2.5-1.5B");
  EXPECT_EQ(KugelAudioModel::tokenizerRepository(151937), "Qwen/Qwen2.5-7B");
}

TEST_F(KugelAudioLoading, DownloadsTheTokenizerAndLoadsThroughTheRegistry) {
  kestro::testing::LoopbackServer server;
  FakeHub tokenizers(server, "Qwen/Qwen2.5-1.5B");
  for (const char* file : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"})
    tokenizers.addFile(file, testing::readFile(kugelReference() / "hub" / file));
  tokenizers.addFile("model.safetensors", "unwanted");
  tokenizers.publish();
  HubCache cache = kugelCache();
  cache.directory = root_ / "cache";
  cache.endpoint = server.url();
  const auto model = kugelLoad(kugelReference() / "hubtokenizer", cache);
  EXPECT_EQ(model->encodePrompt("Hi"), kugelModel("base")->encodePrompt("Hi"));
  const fs::path folder = cache.directory / "corvane" / "tokenizers" / "Qwen_Qwen2.5-1.5B";
  EXPECT_TRUE(fs::exists(folder / "special_tokens_map.json"));
  EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
  EXPECT_EQ(tokenizers.count("/resolve/"), 3);

  // A folder with its own tokenizer makes no request.
  const auto before = server.requests().size();
  kugelLoad(kugelReference() / "base", cache);
  EXPECT_EQ(server.requests().size(), before);

  // No commit for the revision.
  kestro::testing::LoopbackServer bare;
  FakeHub nocommit(bare, "Qwen/Qwen2.5-1.5B");
  nocommit.addFile("tokenizer.json", "{}");
  nocommit.publish(false);
  HubCache other = cache;
  other.directory = root_ / "cache2";
  other.endpoint = bare.url();
  const auto [kind, message] = kugelFailure([&] { kugelLoad(kugelReference() / "hubtokenizer", other); });
  EXPECT_EQ(kind, AudioGenerationError::Kind::modelNotInitialized);
  EXPECT_EQ(message, "Could not resolve KugelAudio tokenizer revision");

  // Registry row 18: from a folder with the default cache, and from the hub.
  const auto local = runBlocking(TTS::loadModel(
      std::string("kugelaudio"), ModelSource::localDirectory(kugelReference() / "base", "", kugelCache()),
      nullptr, std::nullopt));
  ASSERT_NE(std::dynamic_pointer_cast<KugelAudioModel>(local), nullptr);
  EXPECT_EQ(local->sampleRate(), 24000);
  kestro::testing::LoopbackServer voices;
  FakeHub voice(voices, "acme/kugel");
  for (const auto& e : fs::directory_iterator(kugelReference() / "base"))
    voice.addFile(e.path().filename().string(), testing::readFile(e.path()));
  voice.publish();
  HubCache remoteCache = kugelCache();
  remoteCache.directory = root_ / "cache3";
  remoteCache.endpoint = voices.url();
  const auto remote = runBlocking(TTS::loadModel(std::string("kugelaudio"),
                                                 ModelSource::repository("acme/kugel", remoteCache),
                                                 nullptr, std::nullopt));
  ASSERT_NE(std::dynamic_pointer_cast<KugelAudioModel>(remote), nullptr);
}

}  // namespace
}  // namespace corvane
