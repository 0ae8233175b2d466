#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include <unistd.h>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using testing::FakeHub;
using testing::runBlocking;
using Turn = VibeVoiceTTSTurn;

constexpr int ttsStart = 151652, ttsEnd = 151653, ttsDiffusion = 151654, ttsEot = 151643;

fs::path ttsReference() {
  static const fs::path dir = testing::generatedFixtures("vibevoice_tts_reference");
  return dir;
}

Array ttsExpected(const std::string& key) {
  return testing::expectedArray(ttsReference(), key);
}

HubCache ttsCache() {
  HubCache cache;
  cache.directory =
      fs::temp_directory_path() / ("vibevoice-tts-cache-" + std::to_string(::getpid()));
  return cache;
}

std::shared_ptr<VibeVoiceTTSModel> ttsLoad(const fs::path& folder,
                                           const HubCache& cache = ttsCache()) {
  return runBlocking(VibeVoiceTTSModel::fromModelDirectory(folder, cache));
}

std::shared_ptr<VibeVoiceTTSModel> ttsModel(const std::string& name) {
  static std::map<std::string, std::shared_ptr<VibeVoiceTTSModel>> models;
  auto& slot = models[name];
  if (!slot) slot = ttsLoad(ttsReference() / name);
  return slot;
}

nlohmann::json ttsConfig() {
  return nlohmann::json::parse(testing::readFile(ttsReference() / "tied" / "config.json"));
}

template <class F>
std::pair<AudioGenerationError::Kind, std::string> ttsFailure(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "no AudioGenerationError";
  return {AudioGenerationError::Kind::generationFailed, ""};
}

void ttsMatches(const Array& actual, const Array& expected, const std::string& what) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  double largest = 0;
  for (const double v : expected.to_vector<double>()) largest = std::max(largest, std::abs(v));
  EXPECT_LE(tensor::testing::max_abs_diff(actual, expected), 1e-4 * std::max(largest, 1e-6))
      << what;
}

// Hands out the reference's flat noise stream in draw order; records the chosen tokens.
std::shared_ptr<std::vector<int>> ttsHooks(VibeVoiceTTSModel& model) {
  const auto values = ttsExpected("noise").to_vector<float>();
  auto at = std::make_shared<std::size_t>(0);
  model.noiseSource = [values, at](const tensor::Shape& shape) {
    std::size_t n = 1;
    for (const auto d : shape) n *= static_cast<std::size_t>(d);
    std::vector<float> out(values.begin() + *at, values.begin() + *at + n);
    *at += n;
    return Array(out, shape);
  };
  auto decisions = std::make_shared<std::vector<int>>();
  model.controlObserver = [decisions](int token) -> std::optional<int> {
    decisions->push_back(token);
    return std::nullopt;
  };
  return decisions;
}

void ttsUnhook(VibeVoiceTTSModel& model) {
  model.noiseSource = nullptr;
  model.controlObserver = nullptr;
}

std::vector<Array> ttsReferences() {
  return {ttsExpected("ref0"), ttsExpected("ref1")};
}

GenerateParameters ttsParameters(std::optional<int> maxTokens) {
  GenerateParameters p = ttsModel("tied")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

const std::string ttsIncompatible = "Incompatible full VibeVoice synthesis configuration";

TEST(VibeVoiceTTSConfiguration, DecodesKeysAndDefaults) {
  nlohmann::json minimal = ttsConfig();
  for (const char* key : {"architectures", "acoustic_vae_dim", "semantic_vae_dim"})
    minimal.erase(key);
  minimal["decoder_config"].erase("max_position_embeddings");
  minimal["acoustic_tokenizer_config"].erase("std_dist_type");
  const auto c = VibeVoiceTTSConfiguration::decode(minimal);
  EXPECT_EQ(c.modelType, "vibevoice");
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.acousticVAEDim, 64);
  EXPECT_EQ(c.semanticVAEDim, 128);
  EXPECT_EQ(c.maxPositionEmbeddings, 65536);
  EXPECT_EQ(c.referenceDistribution, "gaussian");
  EXPECT_FALSE(c.architectures);
  EXPECT_FALSE(c.quantization);

  struct Case {
    nlohmann::json top;
    std::function<int(const VibeVoiceTTSConfiguration&)> read;
    int want;
  };
  const auto rate = [](const VibeVoiceTTSConfiguration& x) { return x.sampleRate; };
  const auto width = [](const VibeVoiceTTSConfiguration& x) { return x.acousticVAEDim; };
  const auto context = [](const VibeVoiceTTSConfiguration& x) { return x.maxPositionEmbeddings; };
  const Case cases[] = {
      {{{"sample_rate", nullptr}, {"sampling_rate", 16000}}, rate, 16000},
      {{{"sample_rate", 22050}, {"sampling_rate", 16000}}, rate, 22050},
      {{{"acostic_vae_dim", 32}}, width, 32},
      {{{"acoustic_vae_dim", 64}, {"acostic_vae_dim", 32}}, width, 64},
      {{{"max_position_embeddings", 10}}, context, 65536},
  };
  for (const auto& k : cases) {
    auto j = minimal;
    j.update(k.top);
    EXPECT_EQ(k.read(VibeVoiceTTSConfiguration::decode(j)), k.want) << k.top.dump();
  }
  auto fix = minimal;
  fix["acoustic_tokenizer_config"]["std_dist_type"] = "fix";
  EXPECT_EQ(VibeVoiceTTSConfiguration::decode(fix).referenceDistribution, "fix");
  auto semantic = minimal;
  semantic["semantic_tokenizer_config"]["std_dist_type"] = "fix";
  EXPECT_EQ(VibeVoiceTTSConfiguration::decode(semantic).referenceDistribution, "gaussian");
  const auto full = VibeVoiceTTSConfiguration::decode(ttsConfig());
  EXPECT_EQ(full.maxPositionEmbeddings, 4096);
  EXPECT_EQ(full.semanticVAEDim, 16);
  EXPECT_NO_THROW(full.validate());

  for (const char* key : {"model_type", "decoder_config", "acoustic_tokenizer_config",
                          "semantic_tokenizer_config", "diffusion_head_config"}) {
    auto j = ttsConfig();
    j.erase(key);
    EXPECT_THROW(VibeVoiceTTSConfiguration::decode(j), DecodingError) << key;
  }
  auto mistyped = ttsConfig();
  mistyped["semantic_vae_dim"] = "16";
  EXPECT_THROW(VibeVoiceTTSConfiguration::decode(mistyped), DecodingError);

  using K = VibeVoiceTTSConfiguration::CodingKeys;
  EXPECT_EQ(VibeVoiceTTSConfiguration::rawValue(K::misspelledVAEDim), "acostic_vae_dim");
  EXPECT_EQ(VibeVoiceTTSConfiguration::codingKey("sampling_rate"), K::samplingRate);
  EXPECT_FALSE(VibeVoiceTTSConfiguration::codingKey("Sample_rate"));

  const VibeVoiceTTSConfiguration built(full.decoder, full.acousticTokenizer,
                                        full.semanticTokenizer, full.diffusion);
  EXPECT_EQ(built.modelType, "vibevoice");
  EXPECT_EQ(built.acousticVAEDim, 8);
  EXPECT_EQ(built.semanticVAEDim, 16);
  EXPECT_EQ(built.maxPositionEmbeddings, 65536);
  EXPECT_FALSE(built.architectures);

  // Per-layer quantization on module paths; two entries that meet are refused naming both.
  auto q = ttsConfig();
  q["quantization"] = {{"group_size", 32}, {"bits", 4}, {"model.lm_head", false}};
  const auto withTable = VibeVoiceTTSConfiguration::decode(q);
  ASSERT_TRUE(withTable.quantization);
  EXPECT_TRUE(withTable.quantization->perLayerQuantization.at("lm_head").isSkip());
  q["quantization"]["lm_head"] = false;
  try {
    VibeVoiceTTSConfiguration::decode(q);
    ADD_FAILURE() << "two entries onto one layer";
  } catch (const DecodingError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("\"model.lm_head\""), std::string::npos) << message;
    EXPECT_NE(message.find("\"lm_head\""), std::string::npos) << message;
  }
}

TEST(VibeVoiceTTSConfiguration, CompatibilityCheck) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    bool passes;
  };
  const auto set = [](std::vector<std::string> path, nlohmann::json value) {
    return [path, value](nlohmann::json& j) {
      nlohmann::json* at = &j;
      for (const auto& p : path) at = &(*at)[p];
      *at = value;
    };
  };
  const Case cases[] = {
      {"model type", set({"model_type"}, "vibevoice_streaming"), false},
      {"other architecture", set({"architectures"}, {"Foo"}), false},
      {"architecture among others",
       set({"architectures"}, {"Foo", "VibeVoiceForConditionalGeneration"}), true},
      {"no architectures", set({"architectures"}, nlohmann::json::array()), false},
      {"rate 0", set({"sample_rate"}, 0), false},
      {"context 0", set({"decoder_config", "max_position_embeddings"}, 0), false},
      {"heads not dividing", set({"decoder_config", "num_attention_heads"}, 3), false},
      {"kv heads not dividing", set({"decoder_config", "num_key_value_heads"}, 3), false},
      {"vocabulary 151654", set({"decoder_config", "vocab_size"}, 151654), false},
      {"vocabulary 151655", set({"decoder_config", "vocab_size"}, 151655), true},
      {"acoustic width apart", set({"acoustic_vae_dim"}, 16), false},
      {"semantic width apart", set({"semantic_vae_dim"}, 8), false},
      {"hidden apart", set({"diffusion_head_config", "hidden_size"}, 64), false},
      {"latent apart", set({"diffusion_head_config", "latent_size"}, 16), false},
      {"semantic not causal", set({"semantic_tokenizer_config", "causal"}, false), false},
      {"semantic stereo", set({"semantic_tokenizer_config", "channels"}, 2), false},
      {"depth 0", set({"acoustic_tokenizer_config", "encoder_depths"}, {1, 0, 1}), false},
      {"semantic ratios apart", set({"semantic_tokenizer_config", "encoder_ratios"}, {2, 4}),
       false},
      {"decoder hop apart", set({"acoustic_tokenizer_config", "decoder_ratios"}, {2, 4}), false},
      {"decoder stages one short",
       [](auto& j) {
         j["acoustic_tokenizer_config"]["decoder_ratios"] = {2, 2};
         j["acoustic_tokenizer_config"]["decoder_depths"] = {1, 1};
       },
       false},
      {"the published ratios, one list reversed",
       [](auto& j) {
         j["acoustic_tokenizer_config"]["encoder_ratios"] = {8, 5, 5, 4, 2, 2};
         j["acoustic_tokenizer_config"]["encoder_depths"] = "1-1-1-1-1-1-1";
         j["semantic_tokenizer_config"]["encoder_ratios"] = {2, 2, 4, 5, 5, 8};
         j["semantic_tokenizer_config"]["encoder_depths"] = "1-1-1-1-1-1-1";
       },
       true},
      {"ratio product beyond 64 bits",
       [](auto& j) {
         j["acoustic_tokenizer_config"]["encoder_ratios"] = {1 << 30, 1 << 30, 1 << 30};
         j["acoustic_tokenizer_config"]["encoder_depths"] = {1, 1, 1, 1};
         j["semantic_tokenizer_config"]["encoder_ratios"] = {1 << 30, 1 << 30, 1 << 30};
         j["semantic_tokenizer_config"]["encoder_depths"] = {1, 1, 1, 1};
       },
       false},
      {"20 of 20 steps",
       [](auto& j) {
         j["diffusion_head_config"]["ddpm_num_inference_steps"] = 20;
         j["diffusion_head_config"]["ddpm_num_steps"] = 20;
       },
       true},
      {"20 of 19 steps",
       [](auto& j) {
         j["diffusion_head_config"]["ddpm_num_inference_steps"] = 20;
         j["diffusion_head_config"]["ddpm_num_steps"] = 19;
       },
       false},
      {"one training step",
       [](auto& j) {
         j["diffusion_head_config"]["ddpm_num_inference_steps"] = 1;
         j["diffusion_head_config"]["ddpm_num_steps"] = 1;
       },
       false},
      {"squaredcos", set({"diffusion_head_config", "ddpm_beta_schedule"}, "squaredcos_cap_v2"),
       false},
      {"epsilon", set({"diffusion_head_config", "prediction_type"}, "epsilon"), true},
      {"Gaussian", set({"acoustic_tokenizer_config", "std_dist_type"}, "Gaussian"), false},
      {"none", set({"acoustic_tokenizer_config", "std_dist_type"}, "none"), true},
      {"negative head layers", set({"diffusion_head_config", "head_layers"}, -1), false},
      {"no intermediate size", set({"decoder_config", "intermediate_size"}, 0), false},
      {"infinite feed-forward width", set({"diffusion_head_config", "head_ffn_ratio"}, 1e38),
       false},
  };
  for (const auto& c : cases) {
    auto j = ttsConfig();
    c.edit(j);
    const auto config = VibeVoiceTTSConfiguration::decode(j);
    if (c.passes) {
      EXPECT_NO_THROW(config.validate()) << c.what;
    } else {
      const auto [kind, message] = ttsFailure([&] { config.validate(); });
      EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << c.what;
      EXPECT_EQ(message, ttsIncompatible) << c.what;
    }
  }
}

TEST(VibeVoiceTTSScript, TurnsSpeakersAndRefusals) {
  struct Case {
    const char* script;
    std::vector<Turn> turns;
    std::vector<std::int64_t> order;
  };
  const Case cases[] = {
      {"Speaker 1: Hello\nSpeaker 2: Hi there\nSpeaker 1: Bye",
       {{0, " Hello"}, {1, " Hi there"}, {0, " Bye"}},
       {0, 1}},
      {"Speaker 2: A\nSpeaker 5: B", {{0, " A"}, {1, " B"}}, {0, 1}},
      {"Speaker 0: A\r\nSpeaker 5: B", {{0, " A"}, {5, " B"}}, {0, 5}},
      {"Speaker 3: first\nSpeaker 1: second", {{1, " first"}, {0, " second"}}, {1, 0}},
      {"speaker 1 : hello", {{0, " hello"}}, {0}},
      {"Speaker1: hello", {{0, " Speaker1: hello"}}, {0}},
      {"Intro line\nSpeaker 1: Hi", {{0, " Hi"}}, {0}},
      {"Just some text\n  more text  ", {{0, " Just some text more text"}}, {0}},
      {"Speaker 1:\nfirst part\nsecond part", {{0, " first part second part"}}, {0}},
      {"Speaker 1: a\nSpeaker 1: b", {{0, " a"}, {0, " b"}}, {0}},
      {"Speaker 1: a\u2028Speaker 2: b\xC2\x85"
       "Speaker 3: c\vSpeaker 4: d\fSpeaker 5: e\rSpeaker 6: f\u2029x",
       {{0, " a"}, {1, " b"}, {2, " c"}, {3, " d"}, {4, " e"}, {5, " f x"}},
       {0, 1, 2, 3, 4, 5}},
      {"\u3000Speaker 7:\tsoft\u00a0", {{0, " soft"}}, {0}},
  };
  for (const auto& c : cases) {
    const auto turns = parseScript(c.script);
    EXPECT_EQ(turns, c.turns) << c.script;
    EXPECT_EQ(speakerOrder(turns), c.order) << c.script;
  }
  const std::pair<const char*, std::string> refusals[] = {
      {"Speaker 1:", "No valid speaker lines in script"},
      {"Speaker 1:\nSpeaker 2:  ", "No valid speaker lines in script"},
      {"\n \n\t\n", "Text is empty"},
      {"", "Text is empty"},
      {"Speaker 99999999999999999999: hi", "Invalid speaker number: 99999999999999999999"},
  };
  for (const auto& [script, message] : refusals) {
    const auto [kind, text] = ttsFailure([&] { parseScript(script); });
    EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << script;
    EXPECT_EQ(text, message) << script;
  }
  EXPECT_EQ(parseScript("Speaker 9223372036854775807: big").at(0).speaker, 0);
}

TEST(VibeVoiceTTSScript, PromptLayout) {
  const auto& tokenizer = *ttsModel("tied")->tokenizer;
  const std::vector<Turn> turns = {{0, " Hello there."}, {1, " Hi!"}};
  const auto prompt = buildPrompt(turns, std::vector<int>{10, 5}, tokenizer);
  EXPECT_EQ(prompt.ids, ttsExpected("prompt.ids").to_vector<int>());
  const auto ranges = ttsExpected("prompt.ranges").to_vector<int>();
  ASSERT_EQ(prompt.voiceRanges.size(), 2u);
  EXPECT_EQ(prompt.voiceRanges[0], std::make_pair(ranges[0], ranges[1]));
  EXPECT_EQ(prompt.voiceRanges[1], std::make_pair(ranges[2], ranges[3]));
  for (const auto& [start, end] : prompt.voiceRanges) {
    EXPECT_EQ(prompt.ids[start - 1], ttsStart);
    for (int i = start; i < end; ++i) EXPECT_EQ(prompt.ids[i], ttsDiffusion);
    EXPECT_EQ(prompt.ids[end], ttsEnd);
  }
  const auto plain = buildPrompt(turns, std::nullopt, tokenizer);
  EXPECT_EQ(plain.ids, ttsExpected("prompt.novoice").to_vector<int>());
  EXPECT_TRUE(plain.voiceRanges.empty());
  EXPECT_EQ(plain.ids.back(), ttsStart);
  // More counts than speakers: only the speakers' voices.
  EXPECT_EQ(buildPrompt({{0, " Hi"}}, std::vector<int>{3, 4}, tokenizer).voiceRanges.size(), 1u);
}

TEST(VibeVoiceTTSModel, ReferenceEmbeddingsAndRefusals) {
  const Array noise = ttsExpected("voice.noise");
  const Array scale = ttsExpected("voice.scale");
  const Array reference = ttsExpected("ref0");
  ttsMatches(ttsModel("tied")->encodeReferenceAudio(reference, 24000, noise, scale),
             ttsExpected("voice.gaussian"), "gaussian");
  ttsMatches(ttsModel("fix")->encodeReferenceAudio(reference, 24000, noise),
             ttsExpected("voice.fix"), "fix");
  ttsMatches(ttsModel("none")->encodeReferenceAudio(reference, 24000), ttsExpected("voice.none"),
             "none");
  auto model = ttsModel("tied");
  EXPECT_EQ(model->encodeReferenceAudio(reference, 24000).shape(), (tensor::Shape{1, 10, 32}));
  // Silence stays finite; another rate is resampled first.
  const Array silent = ttsModel("none")->encodeReferenceAudio(tensor::zeros({8}), 24000);
  for (const float v : silent.to_vector<float>()) EXPECT_TRUE(std::isfinite(v));
  const Array resampled = model->encodeReferenceAudio(tensor::ones({32}) * Array(0.1f), 16000);
  EXPECT_EQ(resampled.shape(1), 12);  // 48 samples at 24 kHz
  const Array bad[] = {tensor::zeros({1, 8, 1}), tensor::zeros({0}), tensor::zeros({4, 0}),
                       Array({0.0f, NAN}, {2}), Array({INFINITY, 0.0f}, {2})};
  for (const auto& a : bad)
    EXPECT_EQ(ttsFailure([&] { model->encodeReferenceAudio(a, 24000); }).second,
              "Reference audio must be finite, nonempty (samples,) or (samples, channels)");
  EXPECT_EQ(ttsFailure([&] { model->encodeReferenceAudio(tensor::zeros({8}), 0); }).second,
            "Reference audio must be finite, nonempty (samples,) or (samples, channels)");
}

TEST(VibeVoiceTTSModel, ControlTokensBudgetsAndCaches) {
  auto model = ttsModel("untied");
  EXPECT_EQ(model->controlTokens, (std::vector<int>{ttsStart, ttsEnd, ttsDiffusion, ttsEot}));
  EXPECT_EQ(model->eosTokenID, ttsEot);
  // Scores sit at the control ids of a vocabulary-wide row.
  std::vector<float> row(151936, 0.0f);
  row[ttsStart] = 1.0f;
  row[ttsEnd] = 2.5f;
  row[ttsDiffusion] = 2.0f;
  row[ttsEot] = -1.0f;
  row[5] = 100.0f;
  const Array logits(row, {1, 151936});
  GenerateParameters p = model->defaultGenerationParameters();
  EXPECT_EQ(model->selectControlToken(logits, false, p), ttsEnd);
  tensor::random::seed(3);
  p.temperature = 0.0f;  // as 1e-5: the best score
  for (int i = 0; i < 20; ++i) EXPECT_EQ(model->selectControlToken(logits, true, p), ttsEnd);
  p.temperature = 1.0f;
  p.topK = 1;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(model->selectControlToken(logits, true, p), ttsEnd);
  // Top-p 0.6 keeps the two best (0.54 and 0.33 of the mass, by hand), in those proportions.
  p.topK = 0;
  p.topP = 0.6f;
  std::map<int, int> counts;
  for (int i = 0; i < 2000; ++i) ++counts[model->selectControlToken(logits, true, p)];
  EXPECT_EQ(counts.size(), 2u);
  const double pEnd = 1.0 / (1.0 + std::exp(-0.5));  // e^2.5 / (e^2.5 + e^2)
  EXPECT_NEAR(counts[ttsEnd] / 2000.0, pEnd, 0.04);
  // Plain sampling reaches all four in the softmax proportions.
  p.topP = 1.0f;
  counts.clear();
  for (int i = 0; i < 4000; ++i) ++counts[model->selectControlToken(logits, true, p)];
  const double z = std::exp(1.0) + std::exp(2.5) + std::exp(2.0) + std::exp(-1.0);
  EXPECT_NEAR(counts[ttsStart] / 4000.0, std::exp(1.0) / z, 0.03);
  EXPECT_NEAR(counts[ttsDiffusion] / 4000.0, std::exp(2.0) / z, 0.03);

  struct Budget {
    std::optional<int> maxTokens;
    int prompt, positions, want;
  };
  const Budget budgets[] = {{std::nullopt, 300, 65536, 600},
                            {std::nullopt, 300, 500, 200},
                            {5, 300, 500, 5},
                            {std::nullopt, 499, 500, 1}};
  for (const auto& b : budgets)
    EXPECT_EQ(VibeVoiceTTSModel::tokenBudget(b.maxTokens, b.prompt, b.positions), b.want);
  EXPECT_EQ(ttsFailure([] { VibeVoiceTTSModel::tokenBudget(std::nullopt, 500, 500); }).second,
            "The speech prompt exceeds the model context length");

  // Rewinding keeps each cache's first position; an empty cache stays empty.
  KVCacheList caches = {std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  const Array k =
      tensor::random::normal({1, 2, 5, 8}, Dtype::Float32, 0.0f, 1.0f, tensor::random::key(1));
  caches[0]->setState({k, k * Array(2.0f)});
  VibeVoiceTTSModel::rewindNegativeCaches(caches);
  EXPECT_EQ(caches[0]->offset(), 1);
  EXPECT_LE(tensor::testing::max_abs_diff(
                caches[0]->state()[1], tensor::slice(k, {0, 0, 0, 0}, {1, 2, 1, 8}) * Array(2.0f)),
            0.0);
  EXPECT_EQ(caches[1]->offset(), 0);
}

TEST(VibeVoiceTTSModel, GenerationMatchesTheReference) {
  auto model = ttsModel("untied");
  for (const char* key : {"g15", "g1"}) {
    const auto decisions = ttsHooks(*model);
    const float guidance = std::string(key) == "g15" ? 1.5f : 1.0f;
    const Array wave = model->synthesize("Speaker 1: Hello there.\nSpeaker 2: Hi!", ttsReferences(),
                                         24000, {guidance, false}, ttsParameters(12));
    ttsUnhook(*model);
    EXPECT_EQ(*decisions, ttsExpected(std::string(key) + ".decisions").to_vector<int>()) << key;
    ttsMatches(wave, ttsExpected(std::string(key) + ".wave"), key);
  }
  // Without references: no voice section, no reference noise.
  const auto decisions = ttsHooks(*model);
  const Array wave = model->synthesize("Speaker 1: Hello there.\nSpeaker 2: Hi!", {}, 24000,
                                       {1.5f, false}, ttsParameters(4));
  ttsUnhook(*model);
  EXPECT_EQ(*decisions, ttsExpected("novoice.decisions").to_vector<int>());
  ttsMatches(wave, ttsExpected("novoice.wave"), "no voices");

  // The end chosen first gives no audio.
  model->controlObserver = [](int) -> std::optional<int> { return ttsEot; };
  EXPECT_EQ(model->synthesize("Hi", {}, 24000, {1.5f, false}, ttsParameters(4)).size(), 0u);
  // A budget of one step: one frame.
  int steps = 0;
  model->controlObserver = [&](int) -> std::optional<int> {
    ++steps;
    return ttsDiffusion;
  };
  EXPECT_EQ(model->synthesize("Hi", {}, 24000, {1.0f, false}, ttsParameters(1)).size(), 4u);
  EXPECT_EQ(steps, 1);
  ttsUnhook(*model);
}

TEST(VibeVoiceTTSModel, RequestRefusalsStreamsAndCancellation) {
  auto model = ttsModel("untied");
  const std::string badSettings = "Invalid VibeVoice token budget or diffusion settings";
  struct Case {
    const char* what;
    std::string text;
    int references;
    float guidance;
    std::optional<int> steps;
    std::optional<int> maxTokens;
    std::string message;
  };
  const std::string script = "Speaker 1: Hello.\nSpeaker 2: Hi!";
  const Case cases[] = {
      {"one reference for two speakers", script, 1, 1.5f, std::nullopt, 2,
       "Provide one reference audio sample per speaker"},
      {"negative guidance", script, 0, -0.5f, std::nullopt, 2, badSettings},
      {"NaN guidance", script, 0, NAN, std::nullopt, 2, badSettings},
      {"infinite guidance", script, 0, INFINITY, std::nullopt, 2, badSettings},
      {"no steps", script, 0, 1.5f, 0, 2, badSettings},
      {"too many steps", script, 0, 1.5f, 1001, 2, badSettings},
      {"no tokens", script, 0, 1.5f, std::nullopt, 0, badSettings},
      {"empty", " \n ", 0, 1.5f, std::nullopt, 2, "Text is empty"},
      {"no turn", "Speaker 1:", 0, 1.5f, std::nullopt, 2, "No valid speaker lines in script"},
  };
  for (const auto& c : cases) {
    std::vector<Array> refs;
    for (int i = 0; i < c.references; ++i) refs.push_back(ttsExpected("ref1"));
    const auto [kind, message] = ttsFailure([&] {
      model->synthesize(c.text, refs, 24000, {c.guidance, c.steps, false},
                        ttsParameters(c.maxTokens));
    });
    EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
  // Guidance 0, also negative zero, is accepted.
  for (const float g : {0.0f, -0.0f})
    EXPECT_NO_THROW(model->synthesize(script, {}, 24000, {g, false}, ttsParameters(1))) << g;
  // A prompt that fills the context is refused before any step.
  VibeVoiceTTSConfiguration tight = model->configuration;
  tight.maxPositionEmbeddings = 20;
  auto small = std::make_shared<VibeVoiceTTSModel>(tight);
  small->tokenizer = model->tokenizer;
  EXPECT_EQ(ttsFailure([&] {
              small->synthesize(script, {}, 24000, {1.5f, false}, ttsParameters(2));
            }).second,
            "The speech prompt exceeds the model context length");
  small->tokenizer = nullptr;
  const auto [k2, m2] = ttsFailure([&] {
    small->synthesize(script, {}, 24000, {1.5f, false}, ttsParameters(2));
  });
  EXPECT_EQ(k2, AudioGenerationError::Kind::modelNotInitialized);
  EXPECT_EQ(m2, "VibeVoice tokenizer");

  // The stream yields one audio event equal to generate's.
  GenerateParameters p = ttsParameters(6);
  p.seed = 5;
  const Array whole = runBlocking(
      model->generate(script, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  const auto events = testing::drainEvents(
      model->generateStream(script, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  EXPECT_TRUE(events.error.empty()) << events.error;
  ASSERT_EQ(events.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio}));
  EXPECT_LE(tensor::testing::max_abs_diff(events.audio[0], whole), 0.0);
  const auto interval = testing::drainEvents(model->generateStream(
      script, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, 0.0));
  ASSERT_EQ(interval.audio.size(), 1u);
  EXPECT_LE(tensor::testing::max_abs_diff(interval.audio[0], whole), 0.0);
  const auto refused = testing::drainEvents(model->generateStream(
      script, std::nullopt, ttsExpected("ref1"), std::nullopt, std::nullopt, p));
  EXPECT_EQ(refused.error, "Invalid input: Provide one reference audio sample per speaker");

  // Cancelled while a frame is sampled: the cancellation error before the next solver step.
  auto context = std::make_shared<kestro::TaskContext>();
  kestro::CurrentTaskScope scope(context);
  int draws = 0;
  model->noiseSource = [&](const tensor::Shape& shape) {
    ++draws;
    context->cancel();
    return tensor::zeros(shape);
  };
  model->controlObserver = [](int) -> std::optional<int> { return ttsDiffusion; };
  EXPECT_THROW(model->synthesize(script, {}, 24000, {1.5f, false}, ttsParameters(3)),
               kestro::CancellationError);
  EXPECT_EQ(draws, 1);
  ttsUnhook(*model);
}

TEST(VibeVoiceTTSModel, EncoderFramesMatchTheReference) {
  // The published ratios at small widths: 3,200 samples give one frame, 3,201 two.
  const auto config = VibeVoiceAcousticConfig::decode({{"vae_dim", 4},
                                                       {"encoder_n_filters", 3},
                                                       {"encoder_ratios", {8, 5, 5, 4, 2, 2}},
                                                       {"encoder_depths", "1-1-1-1-1-1-1"}});
  VibeVoiceSynthesisEncoder encoder(config);
  std::map<std::string, Array> weights;
  for (auto& [key, array] :
       tensor::load_safetensors((ttsReference() / "encoder-default.safetensors").string()).arrays) {
    const std::string path = sanitizeVibeVoiceKey(key).substr(std::string("encoder.").size());
    weights.emplace(path, array.ndim() == 3 ? tensor::swapaxes(array, 1, 2) : array);
  }
  applyWeightsStrictly(encoder, weights);
  const Array wave = ttsExpected("encoder.wave");
  ttsMatches(encoder.forward(tensor::reshape(tensor::slice(wave, {0}, {3200}), {1, 3200})),
             ttsExpected("encoder.3200"), "3200 samples");
  ttsMatches(encoder.forward(tensor::reshape(wave, {1, 3201})), ttsExpected("encoder.3201"),
             "3201 samples");
  EXPECT_EQ(ttsExpected("encoder.3200").shape(1), 1);
  EXPECT_EQ(ttsExpected("encoder.3201").shape(1), 2);
}

TEST(VibeVoiceTTSModel, DeclaredKeysAndDefaults) {
  const auto topLevel = [](const tensor::nn::Module& m) {
    std::set<std::string> keys;
    for (const auto& [path, array] : m.parameters()) keys.insert(path.substr(0, path.find('.')));
    return keys;
  };
  const VibeVoiceTTSModel untied(ttsModel("untied")->configuration);
  EXPECT_EQ(
      topLevel(untied),
      (std::set<std::string>{"language_model", "lm_head", "acoustic_tokenizer",
                             "semantic_tokenizer", "acoustic_connector", "semantic_connector",
                             "prediction_head", "speech_scaling_factor", "speech_bias_factor"}));
  const VibeVoiceTTSModel tied(ttsModel("tied")->configuration);
  EXPECT_FALSE(topLevel(tied).count("lm_head"));
  EXPECT_FLOAT_EQ(tied.generationOptions.guidanceScale, 1.5f);
  EXPECT_FALSE(tied.generationOptions.diffusionSteps);
  EXPECT_FALSE(tied.generationOptions.sampleControlTokens);
  EXPECT_EQ(tied.eosTokenID, 151643);
  EXPECT_EQ(tied.controlTokens, (std::vector<int>{ttsStart, ttsEnd, ttsDiffusion, ttsEot}));
  EXPECT_FALSE(tied.tokenizer);
  EXPECT_FLOAT_EQ(tied.speechScalingFactor.item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(tied.speechBiasFactor.item<float>(), 0.0f);
  const auto p = tied.defaultGenerationParameters();
  EXPECT_FALSE(p.maxTokens);
  EXPECT_FLOAT_EQ(p.temperature, 0.7f);
  EXPECT_FLOAT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_FALSE(p.seed);

  const VibeVoiceRealtimeConfig rc =
      VibeVoiceRealtimeConfig::decode(nlohmann::json::parse(testing::readFile(
          testing::generatedFixtures("vibevoice_realtime_reference") / "base" / "config.json")));
  const VibeVoiceRealtimeModel realtime(rc);
  EXPECT_EQ(
      topLevel(realtime),
      (std::set<std::string>{"language_model", "tts_language_model", "tts_input_types",
                             "acoustic_tokenizer", "acoustic_connector", "prediction_head",
                             "tts_eos_classifier", "speech_scaling_factor", "speech_bias_factor"}));
  EXPECT_TRUE(realtime.ttsLanguageModel->norm);
  EXPECT_FALSE(realtime.languageModel->norm);
  EXPECT_FLOAT_EQ(realtime.options.guidanceScale, 1.5f);
  EXPECT_FALSE(realtime.options.diffusionSteps);
  EXPECT_FALSE(realtime.tokenizer);
  EXPECT_FALSE(realtime.modelDirectory);
  const auto q = realtime.defaultGenerationParameters();
  EXPECT_EQ(q.maxTokens, 512);
  EXPECT_FLOAT_EQ(q.temperature, 0.6f);
  EXPECT_EQ(q.kvGroupSize, 64);
  EXPECT_FALSE(realtime.acousticTokenizer->encoder);
}

class VibeVoiceTTSFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vibevoice-tts-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A folder of the tied voice's files, with a tokenizer edited by `tokenizer` and the second
  // shard's tensors edited by `shard`.
  fs::path folder(const std::string& name,
                  const std::function<void(nlohmann::json&)>& tokenizer = {},
                  const std::function<void(std::map<std::string, Array>&)>& shard = {}) {
    const fs::path f = root_ / name;
    const fs::path tied = ttsReference() / "tied";
    fs::create_directories(f / "tokenizer");
    fs::copy_file(tied / "config.json", f / "config.json");
    fs::create_symlink(tied / "model-00001-of-00002.safetensors",
                       f / "model-00001-of-00002.safetensors");
    if (shard) {
      auto tensors =
          tensor::load_safetensors((tied / "model-00002-of-00002.safetensors").string()).arrays;
      shard(tensors);
      tensor::save_safetensors((f / "model-00002-of-00002.safetensors").string(), tensors);
    } else {
      fs::create_symlink(tied / "model-00002-of-00002.safetensors",
                         f / "model-00002-of-00002.safetensors");
    }
    for (const char* file : {"tokenizer_config.json", "special_tokens_map.json"})
      fs::copy_file(tied / "tokenizer" / file, f / "tokenizer" / file);
    auto j = nlohmann::json::parse(testing::readFile(tied / "tokenizer" / "tokenizer.json"));
    if (tokenizer) tokenizer(j);
    std::ofstream(f / "tokenizer" / "tokenizer.json") << j.dump();
    return f;
  }
  fs::path root_;
};

void ttsRetoken(nlohmann::json& j, const std::string& content, std::optional<int> id) {
  auto& added = j["added_tokens"];
  for (auto it = added.begin(); it != added.end(); ++it)
    if ((*it)["content"] == content) {
      if (id)
        (*it)["id"] = *id;
      else
        added.erase(it);
      return;
    }
}

TEST_F(VibeVoiceTTSFolders, CheckpointsAndHeads) {
  const auto tied = ttsModel("tied");
  EXPECT_FALSE(tied->lmHead);
  EXPECT_FLOAT_EQ(tied->speechScalingFactor.item<float>(), 0.5f);
  const auto untied = ttsModel("untied");
  ASSERT_TRUE(untied->lmHead);
  EXPECT_EQ(untied->logits(tensor::zeros({1, 32})).shape(), (tensor::Shape{1, 151936}));
  // Tied: the logits are the embeddings' projection.
  const Array h =
      tensor::random::normal({1, 32}, Dtype::Float32, 0.0f, 1.0f, tensor::random::key(4));
  EXPECT_LE(tensor::testing::max_abs_diff(
                tied->logits(h),
                tensor::matmul(h, tensor::transpose(tied->languageModel->embed_tokens->weight))),
            1e-5);
  EXPECT_NO_THROW(ttsLoad(ttsReference() / "tied-nohead"));
  EXPECT_EQ(ttsFailure([&] { ttsLoad(ttsReference() / "tied-differs"); }).second,
            "VibeVoice tied LM head differs from input embeddings");
  EXPECT_EQ(ttsFailure([&] { ttsLoad(ttsReference() / "duplicate"); }).second,
            "Duplicate VibeVoice checkpoint tensor: lm_head.weight");
  EXPECT_EQ(ttsFailure([&] { ttsLoad(ttsReference() / "bitsandbytes"); }).second,
            "VibeVoice requires original or MLX safetensors; bitsandbytes weights are unsupported");

  const auto out = untied->sanitize({
      {"model.acoustic_tokenizer.decoder.upsample_layers.1.0.convtr.convtr.weight",
       tensor::zeros({16, 8, 4})},
      {"model.acoustic_tokenizer.encoder.head.conv.conv.weight", tensor::zeros({8, 12, 7})},
      {"acoustic_tokenizer.encoder.downsample_layers.0.conv.weight", tensor::zeros({3, 7, 1})},
      {"model.language_model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({4})},
      {"model.speech_scaling_factor", Array({2.0f}, {1})},
  });
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out.at("acoustic_tokenizer.decoder.upsample_layers.1.convtr.convtr.weight").shape(),
            (tensor::Shape{8, 4, 16}));
  EXPECT_EQ(out.at("acoustic_tokenizer.encoder.head.conv.weight").shape(),
            (tensor::Shape{8, 7, 12}));
  EXPECT_EQ(out.at("acoustic_tokenizer.encoder.downsample_layers.0.conv.weight").shape(),
            (tensor::Shape{3, 7, 1}));
  EXPECT_EQ(out.at("speech_scaling_factor").ndim(), 0);
  EXPECT_EQ(ttsFailure([&] {
              untied->sanitize({{"model.language_model.norm.weight", tensor::zeros({32})},
                                {"language_model.norm.weight", tensor::zeros({32})}});
            }).second,
            "Duplicate VibeVoice tensor: language_model.norm.weight");

  // Scaling factors.
  const std::pair<const char*, std::function<void(std::map<std::string, Array>&)>> scalings[] = {
      {"zero", [](auto& t) { t["model.speech_scaling_factor"] = Array(0.0f); }},
      {"nan bias", [](auto& t) { t["model.speech_bias_factor"] = Array(NAN); }},
  };
  for (const auto& [what, edit] : scalings)
    EXPECT_EQ(ttsFailure([&] { ttsLoad(folder(what, {}, edit)); }).second,
              "Invalid VibeVoice speech scaling factors")
        << what;
  // "BitsAndBytes" is not the refused method.
  const fs::path spelled = folder("spelled");
  auto j = ttsConfig();
  j["quantization_config"] = {{"quant_method", "BitsAndBytes"}};
  std::ofstream(spelled / "config.json", std::ios::trunc) << j.dump();
  EXPECT_NO_THROW(ttsLoad(spelled));
}

TEST_F(VibeVoiceTTSFolders, TokenizerChecksAndSources) {
  // The folder's own tokenizer comes before the subfolder's (which is broken here).
  const fs::path both = folder("both");
  fs::copy_file(both / "tokenizer" / "tokenizer.json", both / "tokenizer.json");
  fs::copy_file(both / "tokenizer" / "tokenizer_config.json", both / "tokenizer_config.json");
  std::ofstream(both / "tokenizer" / "tokenizer.json", std::ios::trunc) << "not json";
  EXPECT_NO_THROW(ttsLoad(both));

  EXPECT_EQ(ttsFailure([&] {
              ttsLoad(folder("pad", [](auto& t) { ttsRetoken(t, "<|vision_pad|>", 151655); }));
            }).second,
            "Incompatible VibeVoice speech tokenizer: <|vision_pad|>");
  EXPECT_EQ(
      ttsFailure([&] {
        ttsLoad(folder("start", [](auto& t) { ttsRetoken(t, "<|vision_start|>", std::nullopt); }));
      }).second,
      "Incompatible VibeVoice speech tokenizer: <|vision_start|>");
  // Without an end token of its own the tokenizer's <|endoftext|> serves; without either none.
  const fs::path noEos = folder("noeos");
  std::ofstream(noEos / "tokenizer" / "tokenizer_config.json", std::ios::trunc)
      << R"({"tokenizer_class": "Qwen2Tokenizer", "bos_token": "<|endoftext|>"})";
  const auto fallback = ttsLoad(noEos);
  EXPECT_EQ(fallback->controlTokens, (std::vector<int>{ttsStart, ttsEnd, ttsDiffusion, ttsEot}));
  const fs::path none =
      folder("none", [](auto& t) { ttsRetoken(t, "<|endoftext|>", std::nullopt); });
  std::ofstream(none / "tokenizer" / "tokenizer_config.json", std::ios::trunc)
      << R"({"tokenizer_class": "Qwen2Tokenizer"})";
  EXPECT_EQ(ttsFailure([&] { ttsLoad(none); }).second, "VibeVoice tokenizer has no valid EOS");

  // No tokenizer and no usable name.
  const fs::path bare = root_ / "bare";
  fs::create_directories(bare);
  for (const char* file :
       {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"})
    fs::create_symlink(ttsReference() / "tied" / file, bare / file);
  EXPECT_ANY_THROW(ttsLoad(bare));  // no preprocessor configuration: the read error
  for (const char* pre : {R"({"language_model_pretrained_name": 3})", R"(["x"])",
                          R"({"language_model_pretrained_name": "not a repo"})"}) {
    std::ofstream(bare / "preprocessor_config.json", std::ios::trunc) << pre;
    const auto [kind, message] = ttsFailure([&] { ttsLoad(bare); });
    EXPECT_EQ(kind, AudioGenerationError::Kind::modelNotInitialized) << pre;
    EXPECT_EQ(message, "VibeVoice checkpoint has no tokenizer or language_model_pretrained_name")
        << pre;
  }
}

TEST_F(VibeVoiceTTSFolders, HubTokenizerRevisionsAndTheRegistry) {
  kestro::testing::LoopbackServer server;
  FakeHub hub(server, "acme/qwen-tokenizer");
  for (const char* file : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"})
    hub.addFile(file, testing::readFile(ttsReference() / "hub" / file));
  hub.publish();
  HubCache cache = ttsCache();
  cache.directory = root_ / "cache";
  cache.endpoint = server.url();
  const auto model = ttsLoad(ttsReference() / "hubtokenizer", cache);
  EXPECT_EQ(model->tokenizer->encode("Hi"), ttsModel("tied")->tokenizer->encode("Hi"));
  const fs::path at =
      cache.directory / "corvane" / "tokenizers" / "acme_qwen-tokenizer" / testing::kCommit;
  for (const char* file : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"})
    EXPECT_TRUE(fs::exists(at / file)) << file;

  // A reply whose commit is a path, or none at all: refused, nothing written outside the cache.
  for (const nlohmann::json& reply :
       {nlohmann::json{{"sha", "../../escaped"}, {"siblings", nlohmann::json::array()}},
        nlohmann::json{{"sha", "abc"}}, nlohmann::json{{"siblings", nlohmann::json::array()}}}) {
    kestro::testing::LoopbackServer bad;
    for (const char* revision : {"main"})
      bad.on("GET", std::string("/api/models/acme/qwen-tokenizer/revision/") + revision,
             kestro::testing::Reply{200, {}, reply.dump()});
    HubCache other = cache;
    other.directory = root_ / "deep" / "a" / "cache";
    other.endpoint = bad.url();
    const auto [kind, message] =
        ttsFailure([&] { ttsLoad(ttsReference() / "hubtokenizer", other); });
    EXPECT_EQ(kind, AudioGenerationError::Kind::modelNotInitialized) << reply.dump();
    EXPECT_EQ(message, "Could not resolve VibeVoice tokenizer revision") << reply.dump();
    EXPECT_FALSE(fs::exists(root_ / "deep" / "a" / "escaped"));
  }

  // Registry row 34: a folder, and a repository.
  const auto local = runBlocking(
      TTS::loadModel(std::string("vibevoice"),
                     ModelSource::localDirectory(ttsReference() / "untied", "", ttsCache()),
                     nullptr, std::nullopt));
  ASSERT_NE(std::dynamic_pointer_cast<VibeVoiceTTSModel>(local), nullptr);
  EXPECT_EQ(local->sampleRate(), 24000);
  kestro::testing::LoopbackServer voices;
  FakeHub voice(voices, "acme/vibevoice");
  for (const auto& e : fs::recursive_directory_iterator(ttsReference() / "tied"))
    if (e.is_regular_file() || e.is_symlink())
      if (!fs::is_directory(e.path()))
        voice.addFile(fs::relative(e.path(), ttsReference() / "tied").string(),
                      testing::readFile(e.path()));
  voice.publish();
  HubCache remoteCache = ttsCache();
  remoteCache.directory = root_ / "remote";
  remoteCache.endpoint = voices.url();
  const auto remote = runBlocking(TTS::loadModel(
      std::string("vibevoice"), ModelSource::repository("acme/vibevoice", remoteCache), nullptr,
      std::nullopt));
  ASSERT_NE(std::dynamic_pointer_cast<VibeVoiceTTSModel>(remote), nullptr);
  EXPECT_THROW(runBlocking(VibeVoiceTTSModel::fromPretrained("not a repo id", ttsCache())),
               TTSModelError);
}

}  // namespace
}  // namespace corvane
