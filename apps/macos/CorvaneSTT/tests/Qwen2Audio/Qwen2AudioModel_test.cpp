// The Qwen2-Audio recogniser through its real loaders against the plain torch and numpy
// reference of tests/data/make_qwen2audio_fixtures.py: filters, log-mel, encoder, projector,
// merged embeddings for one and two recordings, logits and greedy ids in the PyTorch and MLX
// layouts, in bfloat16, untied with the fixed chat markup and quantized; sanitize, the request
// checks, the streams and the loaders' errors.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>
#include <thread>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Qwen2Audio/Qwen2AudioModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/HiggsAudio3/HiggsMegaFixtures.h"
#include "CorvaneSTT/tests/Qwen2Audio/Qwen2AudioFixtures.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
namespace qa = qwen2_audio_testing;

constexpr int64_t kQwen2AudioBudget = 8;
constexpr int32_t kQwen2AudioPlaceholder = 151646;

std::shared_ptr<Qwen2AudioModel> qwen2AudioLoaded(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<Qwen2AudioModel>> cache;
  auto& m = cache[folder];
  if (!m) m = Qwen2AudioModel::fromModelDirectory(qa::folders() / folder);
  return m;
}

STTGenerateParameters qwen2AudioBudget(int64_t maxTokens) {
  auto p = qwen2AudioLoaded("torch")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

const Array& qwen2AudioShort() {
  return qa::expectedArray("audio.short");
}

double qwen2AudioError(const Array& got, const Array& want) {
  return higgs_mega_testing::relativeError(got, want);
}

Array qwen2AudioLastLogits(Qwen2AudioModel& m, const Array& embeddings) {
  const Array logits = m(Array(int32_t{0}), embeddings);
  const int L = logits.shape(1), V = logits.shape(2);
  return tensor::reshape(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}), {V});
}

std::vector<int32_t> qwen2AudioIds(const nlohmann::json& list) {
  return list.get<std::vector<int32_t>>();
}

TEST(Qwen2AudioFrontend, FiltersAndLogMelMatchNumpy) {
  const Qwen2AudioFrontend small(16, 60);
  EXPECT_EQ(small.maxSamples, 19200);
  EXPECT_EQ(small.filters.shape(), (tensor::Shape{201, 16}));
  EXPECT_LT(qwen2AudioError(small.filters, qa::expectedArray("mel.filters")), 1e-6);
  // The released geometry: 21 filters entirely zero, filter 1 a single 1 on bin 0, and nothing
  // on the Nyquist bin.
  const Qwen2AudioFrontend full(128, 1500);
  EXPECT_EQ(full.maxSamples, 480000);
  const auto f = full.filters.to_vector<float>();
  std::vector<int> zero;
  for (int k = 0; k < 128; ++k) {
    float sum = 0;
    for (int b = 0; b < 201; ++b) sum += f[static_cast<std::size_t>(b * 128 + k)];
    if (sum == 0) zero.push_back(k);
  }
  EXPECT_EQ(zero, (std::vector<int>{0,  2,  3,  5,  6,  8,  10, 12, 13, 15, 17,
                                    19, 21, 24, 26, 28, 31, 34, 38, 42, 49}));
  float one = 0;
  for (int b = 0; b < 201; ++b) one += f[static_cast<std::size_t>(b * 128 + 1)];
  EXPECT_EQ(one, 1.0f);
  EXPECT_EQ(f[1], 1.0f);
  for (int k = 0; k < 128; ++k) EXPECT_EQ(f[static_cast<std::size_t>(200 * 128 + k)], 0.0f);
  const auto w = full.window.to_vector<float>();
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[200], 1.0f);
  EXPECT_FLOAT_EQ(w[100], 0.5f);

  // A short recording is padded, a long one cut: both give the window's 121 frames.
  for (const char* name : {"short", "long"}) {
    const Array mel = small.logMelFeatures(qa::expectedArray(std::string("audio.") + name),
                                           tensor::Dtype::Float32);
    EXPECT_EQ(mel.shape(), (tensor::Shape{1, 16, 121})) << name;
    EXPECT_LT(qwen2AudioError(mel, qa::expectedArray(std::string("mel.") + name)), 1e-4) << name;
  }
  // Stereo is averaged to mono; the type asked for is the type given.
  const Array mono = qwen2AudioShort();
  const Array stereo = tensor::stack({mono + Array(0.25f), mono - Array(0.25f)}, 1);
  EXPECT_LT(qwen2AudioError(small.logMelFeatures(stereo, tensor::Dtype::Float32),
                            small.logMelFeatures(mono, tensor::Dtype::Float32)),
            1e-5);
  EXPECT_EQ(small.logMelFeatures(mono, tensor::Dtype::BFloat16).dtype(), tensor::Dtype::BFloat16);
  for (const Array& bad :
       {tensor::zeros({0}), tensor::zeros({2, 2, 2}), tensor::zeros({0, 2}), Array(1.0f)}) {
    try {
      small.logMelFeatures(bad, tensor::Dtype::Float32);
      ADD_FAILURE() << bad.ndim();
    } catch (const STTError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid input: Qwen2-Audio expects non-empty audio of one or two dimensions");
    }
  }
}

TEST(Qwen2AudioEncoder, PositionTableAndPooling) {
  Qwen2AudioEncoderConfig c;
  c.dModel = 8;
  c.maxSourcePositions = 6;
  c.encoderLayers = 1;
  c.encoderAttentionHeads = 2;
  c.encoderFFNDim = 8;
  c.numMelBins = 4;
  const Qwen2AudioEncoder e(c);
  ASSERT_EQ(e._positions.shape(), (tensor::Shape{7, 8}));
  // Row t: sin(t / 10000^(j / 3)) then cos of the same, j = 0..3.
  const auto p = e._positions.to_vector<float>();
  for (int t = 0; t < 7; ++t)
    for (int j = 0; j < 4; ++j) {
      const double angle = t * std::exp(-std::log(10000.0) / 3 * j);
      EXPECT_NEAR(p[static_cast<std::size_t>(t * 8 + j)], std::sin(angle), 1e-5);
      EXPECT_NEAR(p[static_cast<std::size_t>(t * 8 + 4 + j)], std::cos(angle), 1e-5);
    }
  // The parameters hold no position table.
  for (const auto& [key, value] : e.parameters())
    EXPECT_EQ(key.find("position"), std::string::npos) << key;
}

TEST(Qwen2AudioModel, AudioPathAndGreedyRunMatchTheReference) {
  auto m = qwen2AudioLoaded("torch");
  const Array mel = m->_frontend.logMelFeatures(qwen2AudioShort(), tensor::Dtype::Float32);
  const Array encoded = (*m->audioTower)(mel);
  EXPECT_EQ(encoded.shape(), (tensor::Shape{1, 30, 32}));
  EXPECT_LT(qwen2AudioError(encoded, qa::expectedArray("tied.encoded")), 1e-4);
  EXPECT_LT(qwen2AudioError(m->projector->linear(encoded), qa::expectedArray("tied.projected")),
            1e-4);
  const auto& r = qa::expected()["torch"];
  const auto [ids, embeddings] = m->prepareInputs({qwen2AudioShort()}, std::nullopt);
  EXPECT_EQ(ids, qwen2AudioIds(r["prompt"]));
  EXPECT_EQ(ids, m->tokenizer->encode(qa::expected()["templates"]["file"].get<std::string>()));
  EXPECT_LT(qwen2AudioError(embeddings, qa::expectedArray("tied.merged")), 1e-4);
  EXPECT_LT(
      qwen2AudioError(qwen2AudioLastLogits(*m, embeddings), qa::expectedArray("tied.first_logits")),
      1e-4);
  // Prefilled in one call, in slices, and position by position: the same answer.
  for (int step : {2048, 103, 40, 1}) {
    const STTOutput o = m->runGeneration({qwen2AudioShort()}, qwen2AudioBudget(kQwen2AudioBudget),
                                         std::nullopt, step, {}, 0.0f);
    EXPECT_EQ(o.text, r["text"].get<std::string>()) << step;
    EXPECT_EQ(o.generationTokens, static_cast<int64_t>(r["tokens"].size()));
    EXPECT_EQ(o.promptTokens, static_cast<int64_t>(ids.size()));
    EXPECT_EQ(o.totalTokens, o.promptTokens + o.generationTokens);
    ASSERT_TRUE(o.segments);
    ASSERT_EQ(o.segments->size(), 1u);
    EXPECT_EQ(std::get<double>(o.segments->front().at("start")), 0.0);
    EXPECT_DOUBLE_EQ(std::get<double>(o.segments->front().at("end")), 0.7);
    EXPECT_EQ(std::get<std::string>(o.segments->front().at("text")), o.text);
  }
  // The protocol form: the default instruction and slices of 2048.
  EXPECT_EQ(m->generate(qwen2AudioShort(), qwen2AudioBudget(kQwen2AudioBudget)).text,
            r["text"].get<std::string>());
}

TEST(Qwen2AudioModel, EachCheckpointFormMatchesItsReference) {
  // The MLX layout with a flat configuration and the template in the tokenizer configuration.
  auto mlx = qwen2AudioLoaded("mlx");
  const auto [ids, embeddings] = mlx->prepareInputs({qwen2AudioShort()}, std::nullopt);
  EXPECT_EQ(ids, mlx->tokenizer->encode(qa::expected()["templates"]["config"].get<std::string>()));
  EXPECT_EQ(ids, qwen2AudioIds(qa::expected()["mlx"]["prompt"]));
  EXPECT_EQ(mlx->generate(qwen2AudioShort(), qwen2AudioBudget(kQwen2AudioBudget)).text,
            qa::expected()["mlx"]["text"].get<std::string>());
  // Untied, with a template the renderer refuses: the fixed markup.
  auto untied = qwen2AudioLoaded("untied");
  EXPECT_TRUE(untied->languageModel->lm_head);
  const auto& u = qa::expected()["untied"];
  const STTOutput uo = untied->generate(qwen2AudioShort(), qwen2AudioBudget(kQwen2AudioBudget));
  EXPECT_EQ(uo.text, u["text"].get<std::string>());
  EXPECT_EQ(uo.promptTokens, static_cast<int64_t>(u["prompt"].size()));
  EXPECT_EQ(untied->prepareInputs({qwen2AudioShort()}, std::nullopt).first,
            qwen2AudioIds(u["prompt"]));
  // Four-bit projections against the reference on the dequantized weights.
  auto quant = qwen2AudioLoaded("quant");
  EXPECT_TRUE(dynamic_cast<tensor::nn::QuantizedLinear*>(
      &*quant->languageModel->model->layers[0].mlp->up_proj));
  EXPECT_FALSE(dynamic_cast<tensor::nn::QuantizedLinear*>(&*quant->projector->linear));
  const auto qi = quant->prepareInputs({qwen2AudioShort()}, std::nullopt);
  EXPECT_LT(qwen2AudioError(qwen2AudioLastLogits(*quant, qi.second),
                            qa::expectedArray("quant.first_logits")),
            1e-4);
  EXPECT_EQ(quant->generate(qwen2AudioShort(), qwen2AudioBudget(kQwen2AudioBudget)).text,
            qa::expected()["quant"]["text"].get<std::string>());
  // bfloat16 throughout, the position table cast to it.
  auto bf = qwen2AudioLoaded("bf16");
  EXPECT_EQ(bf->audioTower->_positions.dtype(), tensor::Dtype::BFloat16);
  const auto bi = bf->prepareInputs({qwen2AudioShort()}, std::nullopt);
  EXPECT_EQ(bi.second.dtype(), tensor::Dtype::BFloat16);
  EXPECT_LT(qwen2AudioError(bi.second, qa::expectedArray("bf16.merged")), 2e-2);
  EXPECT_LT(
      qwen2AudioError(qwen2AudioLastLogits(*bf, bi.second), qa::expectedArray("bf16.first_logits")),
      2e-2);
}

TEST(Qwen2AudioModel, TwoRecordingsShareOnePrompt) {
  auto m = qwen2AudioLoaded("torch");
  const Array& longer = qa::expectedArray("audio.long");
  const auto& r = qa::expected()["two"];
  const auto [ids, embeddings] =
      m->prepareInputs({qwen2AudioShort(), longer}, std::string("What is said?"));
  EXPECT_EQ(ids, qwen2AudioIds(r["prompt"]));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kQwen2AudioPlaceholder), 60);
  EXPECT_LT(qwen2AudioError(embeddings, qa::expectedArray("two.merged")), 1e-4);
  const STTOutput o =
      m->generate(std::vector<Array>{qwen2AudioShort(), longer},
                  qwen2AudioBudget(kQwen2AudioBudget), std::string("What is said?"));
  EXPECT_EQ(o.text, r["text"].get<std::string>());
  // 0.7 s, and the 1.5 s recording heard for its first 1.2 s.
  EXPECT_DOUBLE_EQ(std::get<double>(o.segments->front().at("end")), 0.7 + 1.2);
  EXPECT_EQ(Qwen2AudioModel::audioPromptContent({2, 1}, std::nullopt),
            "Audio 1: <|audio_bos|><|AUDIO|><|AUDIO|><|audio_eos|>\nAudio 2: "
            "<|audio_bos|><|AUDIO|><|audio_eos|>\n"
            "Please transcribe the speech.");
  // The caller's instruction replaces the last line as it stands.
  EXPECT_EQ(Qwen2AudioModel::audioPromptContent({0}, std::string("  Say it. ")),
            "Audio 1: <|audio_bos|><|audio_eos|>\n  Say it. ");
}

TEST(Qwen2AudioModel, MergeGivesTheNthPlaceholderTheNthRow) {
  auto m = qwen2AudioLoaded("torch");
  const int32_t P = kQwen2AudioPlaceholder;
  const std::vector<int32_t> ids{5, P, 7, P, P, 9};
  const Array audio =
      tensor::reshape(tensor::astype(tensor::arange(0, 96), tensor::Dtype::Float32), {1, 3, 32});
  const Array merged = m->mergeAudioEmbeddings(ids, audio);
  const Array text = m->languageModel->embedTokens(Array(ids, {1, 6}) * Array(int32_t{1}));
  const auto row = [&](const Array& a, int b, int p) {
    return tensor::slice(a, {0, p, 0}, {1, p + 1, 32});
  };
  EXPECT_LT(qwen2AudioError(row(merged, 0, 0), row(text, 0, 0)), 1e-7);
  EXPECT_LT(qwen2AudioError(row(merged, 0, 1), row(audio, 0, 0)), 1e-7);
  EXPECT_LT(qwen2AudioError(row(merged, 0, 2), row(text, 0, 2)), 1e-7);
  EXPECT_LT(qwen2AudioError(row(merged, 0, 3), row(audio, 0, 1)), 1e-7);
  EXPECT_LT(qwen2AudioError(row(merged, 0, 4), row(audio, 0, 2)), 1e-7);
  // More placeholders than rows would repeat the last row and shift the rest: refused.
  EXPECT_THROW(m->mergeAudioEmbeddings({P, P, P, P}, audio), STTError);
  EXPECT_THROW(m->mergeAudioEmbeddings({P, P}, audio), STTError);
}

TEST(Qwen2AudioModel, SanitizeAndDropLMHead) {
  const auto keys = [](const Qwen2AudioModel::Weights& w) {
    std::vector<std::string> k;
    for (const auto& [key, v] : w) k.push_back(key);
    return k;
  };
  const Qwen2AudioModel::Weights in = {
      {"audio_tower.conv1.weight", tensor::zeros({8, 4, 3})},
      {"audio_tower.conv2.weight", tensor::zeros({8, 3, 8})},
      {"audio_tower.embed_positions.weight", tensor::zeros({6, 8})},
      {"x.embed_positions_extra", tensor::zeros({1})},
      {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({4})},
      {"language_model.lm_head.weight", tensor::zeros({10, 8})},
      {"language_model.model.norm.weight", tensor::zeros({8})},
      // Not a stem convolution: left as it is.
      {"audio_tower.layers.0.fc1.weight", tensor::zeros({8, 4, 3})},
  };
  const auto out = Qwen2AudioModel::sanitize(in);
  EXPECT_EQ(keys(out), (std::vector<std::string>{
                           "audio_tower.conv1.weight", "audio_tower.conv2.weight",
                           "audio_tower.layers.0.fc1.weight", "language_model.lm_head.weight",
                           "language_model.model.norm.weight"}));
  EXPECT_EQ(out.at("audio_tower.conv1.weight").shape(), (tensor::Shape{8, 3, 4}));
  EXPECT_EQ(out.at("audio_tower.conv2.weight").shape(), (tensor::Shape{8, 3, 8}));
  EXPECT_EQ(out.at("audio_tower.layers.0.fc1.weight").shape(), (tensor::Shape{8, 4, 3}));
  EXPECT_EQ(in.size(), 8u);
  EXPECT_EQ(keys(Qwen2AudioModel::dropLMHeadWeights(out)),
            (std::vector<std::string>{"audio_tower.conv1.weight", "audio_tower.conv2.weight",
                                      "audio_tower.layers.0.fc1.weight",
                                      "language_model.model.norm.weight"}));
}

TEST(Qwen2AudioModel, RefusedRequestsDoNoModelWork) {
  auto m = qwen2AudioLoaded("torch");
  struct Case {
    const char* what;
    std::function<void(STTGenerateParameters&, int&)> change;
    std::string error;
  } cases[] = {
      {"prefill", [](auto&, int& s) { s = 0; },
       "Invalid input: prefillStepSize must be at least 1"},
      {"budget", [](auto& p, int&) { p.maxTokens = -1; },
       "Invalid input: maxTokens must not be negative"},
      {"temperature", [](auto& p, int&) { p.temperature = -0.5f; },
       "Invalid input: temperature must be finite and not negative"},
      {"NaN temperature", [](auto& p, int&) { p.temperature = NAN; },
       "Invalid input: temperature must be finite and not negative"},
      {"penalty", [](auto& p, int&) { p.repetitionPenalty = 0; },
       "Invalid input: repetitionPenalty must be positive and finite"},
      {"NaN penalty", [](auto& p, int&) { p.repetitionPenalty = NAN; },
       "Invalid input: repetitionPenalty must be positive and finite"},
      {"bits", [](auto& p, int&) { p.kvBits = 7; },
       "Invalid input: Unsupported key-value quantization"},
      {"group", [](auto& p, int&) { p.kvBits = 4, p.kvGroupSize = 0; },
       "Invalid input: Unsupported key-value quantization"},
      {"start", [](auto& p, int&) { p.kvBits = 4, p.quantizedKVStart = -1; },
       "Invalid input: Unsupported key-value quantization"},
  };
  for (const auto& c : cases) {
    STTGenerateParameters p = qwen2AudioBudget(2);
    int step = 2048;
    c.change(p, step);
    try {
      m->runGeneration({qwen2AudioShort()}, p, std::nullopt, step, {}, 0.0f);
      ADD_FAILURE() << c.what;
    } catch (const STTError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << c.what;
    }
    // The non-throwing form gives the empty output.
    const STTOutput o = m->generate(qwen2AudioShort(), p, std::nullopt, step);
    EXPECT_EQ(o.promptTokens, 0) << c.what;
    EXPECT_EQ(o.text, "") << c.what;
  }
  const auto refusal = [&](const std::vector<Array>& recordings,
                           const std::optional<std::string>& prompt) {
    try {
      m->runGeneration(recordings, qwen2AudioBudget(1), prompt, 2048, {}, 0.0f);
    } catch (const STTError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal({}, std::nullopt), "Invalid input: Qwen2-Audio needs at least one recording");
  EXPECT_EQ(refusal({qwen2AudioShort(), tensor::zeros({0})}, std::nullopt),
            "Invalid input: Qwen2-Audio expects non-empty audio of one or two dimensions");
  EXPECT_EQ(refusal({tensor::zeros({2, 2, 2})}, std::nullopt),
            "Invalid input: Qwen2-Audio expects non-empty audio of one or two dimensions");
  // An instruction that writes a placeholder of its own would shift every audio row.
  EXPECT_EQ(refusal({qwen2AudioShort()}, std::string("<|AUDIO|> again")),
            "Invalid input: Qwen2-Audio prompt has 31 audio placeholders for 30 audio embeddings");
  Qwen2AudioModel bare(m->config);
  try {
    bare.runGeneration({qwen2AudioShort()}, qwen2AudioBudget(1), std::nullopt, 2048, {}, 0.0f);
    ADD_FAILURE();
  } catch (const STTError& e) {
    EXPECT_EQ(std::string(e.what()), "Model not initialized: Qwen2-Audio tokenizer not loaded");
  }
  // Heads of 8 have no cache quantization group: refused before the prefill, not after it.
  STTGenerateParameters p = qwen2AudioBudget(kQwen2AudioBudget);
  p.kvBits = 8;
  try {
    m->runGeneration({qwen2AudioShort()}, p, std::nullopt, 2048, {}, 0.0f);
    ADD_FAILURE();
  } catch (const STTError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "Invalid input: Unsupported key-value quantization: no group size divides the head size 8");
  }
  // No budget generates nothing.
  const STTOutput none = m->generate(qwen2AudioShort(), qwen2AudioBudget(0));
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.generationTokens, 0);
  EXPECT_DOUBLE_EQ(std::get<double>(none.segments->front().at("end")), 0.7);
}

TEST(Qwen2AudioModel, RepetitionPenaltyFollowsTheReference) {
  auto m = qwen2AudioLoaded("mlx");
  auto p = qwen2AudioBudget(kQwen2AudioBudget);
  p.repetitionPenalty = 1.5f;
  p.repetitionContextSize = 2;
  const STTOutput o = m->generate(qwen2AudioShort(), p);
  EXPECT_EQ(o.text, qa::expected()["penalty"]["text"].get<std::string>());
  EXPECT_EQ(o.generationTokens, static_cast<int64_t>(qa::expected()["penalty"]["tokens"].size()));
  EXPECT_NE(o.text, qa::expected()["mlx"]["text"].get<std::string>());
}

TEST(Qwen2AudioModel, ParameterPathsFollowTheModuleKeys) {
  auto m = qwen2AudioLoaded("torch");
  std::set<std::string> roots, sample;
  for (const auto& [key, value] : m->parameters()) {
    roots.insert(key.substr(0, key.find('.')));
    sample.insert(key);
  }
  EXPECT_EQ(roots,
            (std::set<std::string>{"audio_tower", "language_model", "multi_modal_projector"}));
  for (const char* key :
       {"audio_tower.conv1.weight", "audio_tower.conv2.bias", "audio_tower.layer_norm.weight",
        "audio_tower.layers.1.self_attn.q_proj.bias", "audio_tower.layers.0.fc2.weight",
        "audio_tower.layers.0.self_attn_layer_norm.bias", "multi_modal_projector.linear.weight",
        "multi_modal_projector.linear.bias", "language_model.model.embed_tokens.weight",
        "language_model.model.layers.1.mlp.down_proj.weight", "language_model.model.norm.weight"})
    EXPECT_TRUE(sample.count(key)) << key;
  EXPECT_FALSE(sample.count("audio_tower.layers.0.self_attn.k_proj.bias"));
  EXPECT_FALSE(sample.count("language_model.lm_head.weight"));
  EXPECT_TRUE(qwen2AudioLoaded("untied")->parameters().size() == m->parameters().size() + 1);
}

TEST(Qwen2AudioModel, DefaultParameters) {
  const auto p = qwen2AudioLoaded("torch")->defaultGenerationParameters();
  STTGenerateParameters want;
  want.maxTokens = 4096;
  want.temperature = 0;
  want.topP = 1;
  want.topK = 0;
  want.verbose = false;
  want.chunkDuration = 1200;
  want.minChunkDuration = 1;
  want.repetitionPenalty = 1;
  want.repetitionContextSize = 32;
  want.kvGroupSize = 64;
  want.quantizedKVStart = 0;
  want.task = "transcribe";
  EXPECT_EQ(p, want);
  EXPECT_EQ(qwen2AudioLoaded("torch")->maximumAudioSamples(), 19200);
  EXPECT_EQ(qwen2AudioLoaded("torch")->sampleRate(), 16000);
}

TEST(Qwen2AudioModel, StreamPiecesMakeTheTextThenOneResult) {
  auto m = qwen2AudioLoaded("torch");
  const auto& r = qa::expected()["torch"];
  auto stream = m->generateStream(qwen2AudioShort(), qwen2AudioBudget(kQwen2AudioBudget));
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  ASSERT_GE(events.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i].tokenText());
    joined += *events[i].tokenText();
  }
  ASSERT_TRUE(events.back().output());
  EXPECT_EQ(events.back().output()->text, r["text"].get<std::string>());
  EXPECT_EQ(joined, r["text"].get<std::string>());
  // Each step's text is decoded whole: a step that ends inside a character shows U+FFFD and
  // sends nothing, so there are fewer pieces than tokens, and no piece holds half a character.
  std::vector<std::string> pieces;
  m->runGeneration(
      {qwen2AudioShort()}, qwen2AudioBudget(kQwen2AudioBudget), std::nullopt, 2048,
      [&](const std::string& piece) { pieces.push_back(piece); }, 0.0f);
  EXPECT_LT(pieces.size(), r["tokens"].size());
  std::vector<int> tokens;
  std::string before;
  for (int32_t t : qwen2AudioIds(r["tokens"])) {
    tokens.push_back(t);
    const std::string text = m->tokenizer->decode(tokens, kestro::SpecialTokens::skip);
    if (text.find("\xEF\xBF\xBD") == std::string::npos) before = text;
  }
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end() - 1, std::string()), before);

  // Verbose echoes the same pieces to standard output, then a line end.
  auto loud = qwen2AudioBudget(kQwen2AudioBudget);
  loud.verbose = true;
  ::testing::internal::CaptureStdout();
  const STTOutput spoken = m->generate(qwen2AudioShort(), loud);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), spoken.text + "\n");
  EXPECT_EQ(spoken.text, r["text"].get<std::string>());

  // A refused request ends the stream with its error.
  auto bad = m->generateStream(tensor::zeros({2, 2, 2}), qwen2AudioBudget(1));
  try {
    bad.next().get();
    ADD_FAILURE();
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
  }
  // A consumer that stops listening cancels the run and no result follows.
  const long idle = m.use_count();
  {
    auto dropped = m->generateStream(qwen2AudioShort(), qwen2AudioBudget(100000));
    auto first = dropped.next().get();
    ASSERT_TRUE(first && first->tokenText());
    dropped.cancel();
    while (auto e = dropped.next().get()) EXPECT_FALSE(e->output());
  }
  const auto start = std::chrono::steady_clock::now();
  while (m.use_count() > idle &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(m.use_count(), idle);
}

class Qwen2AudioFolder : public ::testing::Test {
 protected:
  fs::path copy(const std::string& from, const std::string& name) {
    const fs::path to =
        fs::temp_directory_path() / ("qwen2_audio_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(to);
    fs::copy(qa::folders() / from, to);
    made_.push_back(to);
    return to;
  }
  static void editConfig(const fs::path& folder, const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(folder / "config.json");
    nlohmann::json c = nlohmann::json::parse(in);
    edit(c);
    std::ofstream(folder / "config.json") << c.dump();
  }
  void TearDown() override {
    for (const auto& f : made_) fs::remove_all(f);
  }
  std::vector<fs::path> made_;
};

TEST_F(Qwen2AudioFolder, LoaderErrors) {
  const auto message = [](const fs::path& folder) {
    try {
      Qwen2AudioModel::fromModelDirectory(folder);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // An extension in capitals is not a weight file.
  const fs::path upper = copy("mlx", "upper");
  fs::rename(upper / "model.safetensors", upper / "model.SAFETENSORS");
  EXPECT_EQ(message(upper), "Model not initialized: No Qwen2-Audio safetensors found");
  const fs::path inconsistent = copy("mlx", "inconsistent");
  editConfig(inconsistent, [](nlohmann::json& c) { c["num_key_value_heads"] = 3; });
  EXPECT_EQ(message(inconsistent), "Model not initialized: Inconsistent Qwen2-Audio configuration");
  // Untied without a head: the strict update refuses the folder.
  const fs::path headless = copy("mlx", "headless");
  editConfig(headless, [](nlohmann::json& c) { c["tie_word_embeddings"] = false; });
  EXPECT_THROW(Qwen2AudioModel::fromModelDirectory(headless), tensor::nn::UpdateError);
  // A quantization section without scales keeps every layer in float.
  const fs::path plain = copy("mlx", "plain");
  editConfig(plain, [](nlohmann::json& c) {
    c["quantization"] = {{"group_size", 32}, {"bits", 4}};
  });
  const auto loaded = Qwen2AudioModel::fromModelDirectory(plain);
  EXPECT_FALSE(dynamic_cast<tensor::nn::QuantizedLinear*>(
      &*loaded->languageModel->model->layers[0].mlp->up_proj));
  EXPECT_THROW(Qwen2AudioModel::fromModelDirectory(qa::folders() / "missing"), std::exception);
  const fs::path broken = copy("mlx", "broken");
  std::ofstream(broken / "config.json") << "{\"d_model\": \"wide\"}";
  EXPECT_THROW(Qwen2AudioModel::fromModelDirectory(broken), DecodingError);
}

TEST_F(Qwen2AudioFolder, StopIdComesFromTheTokenizerFirst) {
  // The configuration's end id names the run's second token: the tokenizer's own end id wins.
  const fs::path both = copy("mlx", "both");
  editConfig(both, [](nlohmann::json& c) { c["eos_token_id"] = 284; });
  EXPECT_EQ(Qwen2AudioModel::fromModelDirectory(both)
                ->generate(qwen2AudioShort(), qwen2AudioBudget(kQwen2AudioBudget))
                .text,
            qa::expected()["mlx"]["text"].get<std::string>());
  // A tokenizer without one stops on the configuration's.
  const fs::path configOnly = copy("mlx", "config_only");
  editConfig(configOnly, [](nlohmann::json& c) { c["eos_token_id"] = 284; });
  {
    std::ifstream in(configOnly / "tokenizer_config.json");
    nlohmann::json t = nlohmann::json::parse(in);
    t.erase("eos_token");
    std::ofstream(configOnly / "tokenizer_config.json") << t.dump();
  }
  const STTOutput o = Qwen2AudioModel::fromModelDirectory(configOnly)
                          ->generate(qwen2AudioShort(), qwen2AudioBudget(kQwen2AudioBudget));
  EXPECT_EQ(o.generationTokens, 1);
  EXPECT_EQ(o.text, "\x04");
}

TEST_F(Qwen2AudioFolder, PretrainedAndTheRegistry) {
  const HubCache cache{};
  try {
    Qwen2AudioModel::fromPretrained("not a repository", cache);
    ADD_FAILURE();
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
  }
  const auto model = STT::loadModel((qa::folders() / "mlx").string(), std::nullopt, cache);
  EXPECT_TRUE(std::dynamic_pointer_cast<Qwen2AudioModel>(model));

  // From the Hub: the weights, the tokenizer files and the "*.jinja" template. The weights are
  // one stray tensor, so the download is what is looked at and the strict update then refuses.
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/qwen2-audio-tiny");
  for (const char* name :
       {"config.json", "tokenizer.json", "tokenizer_config.json", "chat_template.jinja"}) {
    std::ifstream in(qa::folders() / "torch" / name, std::ios::binary);
    hub.addFile(name,
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  const fs::path stray =
      fs::temp_directory_path() / ("qwen2-audio-stray-" + std::to_string(::getpid()));
  made_.push_back(stray);
  tensor::save_safetensors(stray.string(), {{"stray.weight", tensor::zeros({2})}});
  {
    std::ifstream in(stray, std::ios::binary);
    hub.addFile("model.safetensors",
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  hub.publish();
  const fs::path dir =
      fs::temp_directory_path() / ("qwen2-audio-hub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  made_.push_back(dir);
  EXPECT_THROW(
      Qwen2AudioModel::fromPretrained("acme/qwen2-audio-tiny", HubCache{dir, {}, server.url()}),
      tensor::nn::UpdateError);
  EXPECT_EQ(hub.count("/chat_template.jinja"), 1);
  EXPECT_EQ(hub.count("/model.safetensors"), 1);
}

}  // namespace
}  // namespace corvane
