// The KugelAudio voice at an assumed release size: Qwen2 of 28 layers of 1536 (12 heads, 2
// key-value heads, feed-forward 8960, vocabulary 151,936), the VibeVoice acoustic decoder at its
// defaults (vae_dim 64, hop 3200, 343 M weights) and the diffusion head at its defaults with
// hidden 1536 (123 M weights); random weights in float32 or bfloat16 (the argument), 20 solver
// steps under guidance 3, a 60-token prompt, on two threads (TENSOR_NUM_THREADS=2). The weights
// are arranged so that the diffusion token always wins: one residual channel holds a large
// constant (every embedding row and the connector's output bias carry it, no layer writes it)
// and the diffusion row of the head reads only that channel, so 75 decisions draw 75 frames
// (10 s) and the end tokens never win.
//
// KugelAudioSentence is the whole synthesis (prefill of both streams, 75 frames, the decoder)
// with the real-time factor; the stream's first audio is the whole waveform, so the time to
// first audio is the same time. KugelAudioFrame is one frame's work after the prefill: the four
// control logits, 20 guided head calls of two rows, the connector and one step of each stream.
// KugelAudioDecode is the acoustic decoder alone. bench/kugelaudio_peer.py times the same in
// plain torch.
//
// Limits (20 GB/s, the 184-191 GFLOP/s of OpenBLAS's sgemm on 2 threads here): a frame reads
// the 1.31 G layer weights twice and the head 20 times, 20.3 GB in float32: 1.02 s for 133 ms
// of audio (7.6; bfloat16 3.8). The prefill costs 157 GFLOP (0.85 s) and the decoder about
// 27 GFLOP per second of audio (0.15).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/KugelAudio/KugelAudioModel.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::KugelAudioModel;
using tensor::Array;
using tensor::Dtype;

constexpr int kPromptTokens = 60;  // with the speech-start token
constexpr int kFrames = 75;
constexpr float kChannel = 100.0f;

// A tokenizer that gives the same 59 ids for any text: the benchmark times the model.
class FixedTokenizer : public kestro::PretrainedTokenizer {
 public:
  std::vector<int> encode(const std::string&) const override {
    std::vector<int> ids;
    for (int i = 0; i < kPromptTokens - 1; ++i) ids.push_back(1000 + 37 * i);
    return ids;
  }
  std::string decode(const std::vector<int>&) const override { return {}; }
  std::string decode(const std::vector<int>&, kestro::SpecialTokens) const override { return {}; }
  std::optional<int> tokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<int> eosTokenId() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const nlohmann::json&, kestro::GenerationPrompt) const override {
    return {};
  }
};

corvane::KugelAudioConfiguration releaseConfiguration() {
  const nlohmann::json j = {
      {"model_type", "kugelaudio"},
      {"acoustic_vae_dim", 64},
      {"decoder_config",
       {{"hidden_size", 1536}, {"num_hidden_layers", 28}, {"intermediate_size", 8960},
        {"num_attention_heads", 12}, {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-6},
        {"vocab_size", 151936}, {"rope_theta", 1000000.0}, {"tie_word_embeddings", false}}},
      {"acoustic_tokenizer_config", {{"vae_dim", 64}}},
      {"diffusion_head_config", {{"hidden_size", 1536}, {"latent_size", 64}}},
  };
  return corvane::KugelAudioConfiguration::decode(j);
}

// Channel 0 carries kChannel through every position; only the diffusion row reads it.
void arrange(KugelAudioModel& m) {
  const auto dtype = m.lmHead->weight.dtype();
  const int h = m.configuration.decoder.hiddenSize;
  const int v = m.configuration.decoder.vocabularySize;
  auto setColumn = [&](const Array& w, float value) {
    return tensor::slice_update(w, tensor::full({w.shape(0), 1}, Array(value), w.dtype()), {0, 0},
                                {w.shape(0), 1});
  };
  auto setRow = [&](const Array& w, int row, float value) {
    return tensor::slice_update(w, tensor::full({1, w.shape(1)}, Array(value), w.dtype()), {row, 0},
                                {row + 1, w.shape(1)});
  };
  std::map<std::string, Array> changes;
  changes["language_model.embed_tokens.weight"] = setColumn(m.languageModel->embed_tokens->weight, kChannel);
  for (std::size_t i = 0; i < m.languageModel->layers.size(); ++i) {
    auto& layer = m.languageModel->layers[i];
    const std::string p = "language_model.layers." + std::to_string(i) + ".";
    changes[p + "self_attn.o_proj.weight"] = setRow(layer.self_attn->o_proj->weight, 0, 0.0f);
    changes[p + "mlp.down_proj.weight"] = setRow(layer.mlp->down_proj->weight, 0, 0.0f);
  }
  Array bias = *m.acousticConnector->fc2->bias;
  changes["acoustic_connector.fc2.bias"] =
      tensor::slice_update(bias, tensor::full({1}, Array(kChannel), bias.dtype()), {0}, {1});
  Array head = m.lmHead->weight;
  for (const int t : KugelAudioModel::controlTokens) head = setRow(head, t, 0.0f);
  head = tensor::slice_update(head, tensor::ones({1, 1}, dtype),
                              {KugelAudioModel::speechDiffusionTokenID, 0},
                              {KugelAudioModel::speechDiffusionTokenID + 1, 1});
  changes["lm_head.weight"] = head;
  (void)h;
  (void)v;
  m.update(changes);
  corvane::bench::drawWeights(m);
}

std::shared_ptr<KugelAudioModel> voice(bool bfloat16) {
  return corvane::bench::hold<KugelAudioModel>(bfloat16 ? "bfloat16" : "float32", [bfloat16] {
    auto m = std::make_shared<KugelAudioModel>(releaseConfiguration());
    m->train(false);
    if (bfloat16) corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    arrange(*m);
    m->tokenizer = std::make_shared<FixedTokenizer>();
    return m;
  });
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

corvane::GenerateParameters budget(const KugelAudioModel& m) {
  auto p = m.defaultGenerationParameters();
  p.maxTokens = kFrames;
  p.seed = 3;
  return p;
}

void KugelAudioSentence(benchmark::State& state) {
  auto m = voice(state.range(0) != 0);
  tensor::reset_peak_memory();
  double compute = 0, samples = 0, frames = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto out = m->synthesize("Today we look at the cell.", budget(*m), 20, 3.0f);
    compute += since(start);
    samples = static_cast<double>(out.waveform.size());
    frames = static_cast<double>(out.decisions.size());
    if (!std::isfinite(tensor::sum(tensor::abs(out.waveform)).item<float>()))
      state.SkipWithError("waveform not finite");
  }
  const double seconds = samples / m->sampleRate();
  const double perRun = compute / static_cast<double>(state.iterations());
  state.counters["frames"] = frames;
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = perRun / seconds;
  state.counters["time_to_first_audio_s"] = perRun;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// One frame after the prefill of both streams (the prompt and the speech-start token).
void KugelAudioFrame(benchmark::State& state) {
  auto m = voice(state.range(0) != 0);
  const int layers = m->configuration.decoder.hiddenLayers;
  corvane::KVCacheList conditional, unconditional;
  for (int i = 0; i < layers; ++i) {
    conditional.push_back(std::make_shared<corvane::KVCacheSimple>());
    unconditional.push_back(std::make_shared<corvane::KVCacheSimple>());
  }
  const auto ids = m->encodePrompt("Today we look at the cell.");
  const auto prefillStart = std::chrono::steady_clock::now();
  Array hidden = (*m->languageModel)(Array(ids, {1, static_cast<int>(ids.size())}, Dtype::Int32), &conditional);
  Array negative = (*m->languageModel)(Array({KugelAudioModel::speechStartTokenID}, {1, 1}, Dtype::Int32),
                                       &unconditional);
  tensor::eval({hidden, negative});
  // Once, before the timed frames: both streams' prefill.
  state.counters["prefill_s"] = since(prefillStart);
  const auto& d = m->configuration.diffusion;
  corvane::VibeVoiceDPMSolver schedule(d.ddpmNumSteps, d.ddpmBetaSchedule, d.predictionType);
  schedule.setTimesteps(20);
  corvane::KugelAudioSDESolver solver(schedule);
  const auto last = [](const Array& h) {
    const int t = h.shape(1);
    return tensor::reshape(tensor::slice(h, {0, t - 1, 0}, {1, t, h.shape(2)}), {1, h.shape(2)});
  };
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array condition = last(hidden);
    const auto logits = m->controlLogits(condition);
    benchmark::DoNotOptimize(logits);
    const Array frame = m->sampleLatent(condition, last(negative), solver, 3.0f);
    const Array embedding = m->acousticConnector->forward(
        tensor::reshape(frame, {1, 1, 64}).astype(m->languageModel->norm->weight.dtype()));
    hidden = m->languageModel->forwardEmbeddings(embedding, &conditional);
    negative = m->languageModel->forwardEmbeddings(embedding, &unconditional);
    tensor::eval({hidden, negative});
    compute += since(start);
  }
  const double perFrame = compute / static_cast<double>(state.iterations());
  state.counters["frame_s"] = perFrame;
  state.counters["real_time_factor"] = perFrame / (3200.0 / 24000.0);
}

// The acoustic decoder alone over 75 random latent frames (10 s).
void KugelAudioDecode(benchmark::State& state) {
  auto m = voice(state.range(0) != 0);
  tensor::random::seed(2);
  const Array latents = tensor::random::normal({1, kFrames, 64});
  double compute = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array audio = m->decodeLatents(latents);
    compute += since(start);
    seconds = static_cast<double>(audio.size()) / m->sampleRate();
  }
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
}

}  // namespace

void settings(benchmark::internal::Benchmark* b) {
  b->ArgName("bf16")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
}
BENCHMARK(KugelAudioSentence)->Apply(settings);
BENCHMARK(KugelAudioFrame)
    ->ArgName("bf16")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(5)
    ->UseRealTime();

BENCHMARK(KugelAudioDecode)->Apply(settings);

BENCHMARK_MAIN();
