// Granite Speech and Granite Speech NAR transcription of 10 s at the configurations' default
// sizes with random weights. Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor
// (compute seconds per second of audio) and peak memory.
//
// Granite Speech: the conformer encoder and Q-Former projector in float32, the language model
// (40 layers 2048 wide, 16 heads on 4 key-value heads, 100 353 entries) in bfloat16 (bits 16)
// or affine 4-bit in groups of 64 with bfloat16 scales (bits 4). The prompt is 30 text ids
// around the 102 audio placeholders of 10 s; an output bias on the head keeps the end token
// from winning, so every run writes 40 tokens. GraniteSpeechDecodeStep is one cached step after
// that prompt.
//
// Granite Speech NAR in bfloat16 (its forward's dtype): the 16-layer encoder with its BPE head,
// the windowed projector and one unmasked editor pass over 102 audio positions and the edit
// sequence of a 40-token hypothesis (81 slots). The text vocabulary is 100 352, the BPE head's.
//
// Limits (20 GB/s; 176 GFLOPS for 2 cores; each phase at the slower of its two bounds): Granite
// Speech's encoder and projector (308 M weights) cost 291 GFLOP for 10 s (1.65 s), the prefill
// of 132 positions 376 GFLOP (2.14 s; the head runs on the last position only), and a step
// reads 3.26 GB in bfloat16 (1.63 G weights, 163 ms) or 0.92 GB in 4 bits (46 ms): limit 1.03
// in bfloat16 and 0.56 in 4 bits. NAR (2.25 G weights) costs 1.08 TFLOP for 10 s in one pass
// (437 of them the encoder, 523 the editor over 183 positions): limit 0.61. Goal: each factor
// within 2.5 times its limit.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechModel.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechPrompt.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCModel.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARFrontend.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARModel.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

namespace nn = tensor::nn;
using corvane::GraniteSpeechModel;
using corvane::GraniteSpeechNARModel;
using tensor::Array;
using tensor::Dtype;

constexpr double kSeconds = 10;
constexpr int kTokens = 40;
constexpr int kEndToken = 100257;

// Random weights come without tokenizer files. This one renders the chat prompt as 14 text ids,
// the placeholders and 16 more ids, about the length of Granite's template around the default
// instruction, and decodes every id as one letter.
class PromptTokenizer : public kestro::PretrainedTokenizer {
 public:
  explicit PromptTokenizer(int audioToken) : audioToken_(audioToken) {}
  std::vector<int> encode(const std::string& text) const override {
    std::vector<int> ids;
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
  std::string decode(const std::vector<int>& ids) const override {
    return std::string(ids.size(), 'a');
  }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens) const override {
    return decode(ids);
  }
  std::optional<int> tokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<int> eosTokenId() const override { return kEndToken; }
  std::vector<int> applyChatTemplate(const nlohmann::json& messages,
                                     kestro::GenerationPrompt) const override {
    const std::string content = messages.back()["content"].get<std::string>();
    const std::string mark = corvane::kGraniteAudioPlaceholder;
    std::vector<int> ids;
    for (int i = 0; i < 14; ++i) ids.push_back(1000 + i);
    for (size_t at = content.find(mark); at != std::string::npos; at = content.find(mark, at + 1))
      ids.push_back(audioToken_);
    for (int i = 0; i < 16; ++i) ids.push_back(2000 + i);
    return ids;
  }

 private:
  int audioToken_;
};

// Casts the float32 parameters under `module` to bfloat16 one at a time, so that each drawn
// float32 matrix is released before the next is drawn.
void toBFloat16(nn::Module& module) {
  std::vector<std::string> names;
  for (const auto& [name, array] : module.parameters())
    if (array.dtype() == Dtype::Float32) names.push_back(name);
  for (const auto& name : names) {
    Array value;
    for (const auto& [n, array] : module.parameters())
      if (n == name) value = array;
    module.update(std::map<std::string, Array>{{name, tensor::astype(value, Dtype::BFloat16)}});
  }
}

// Draws what is still deferred, outside the timed runs.
void drawWeights(const nn::Module& module) {
  std::vector<Array> weights;
  for (const auto& [name, array] : module.parameters()) weights.push_back(array);
  tensor::eval(weights);
}

Array noise(double seconds) {
  tensor::random::seed(1);
  const Array audio = tensor::random::normal({static_cast<int>(seconds * 16000)}) * Array(0.1f);
  tensor::eval({audio});
  return audio;
}

void report(benchmark::State& state, double compute) {
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / kSeconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// One release-size model at a time: building another releases the one held before.
std::shared_ptr<nn::Module>& heldModel() {
  static std::shared_ptr<nn::Module> held;
  return held;
}
std::string& heldName() {
  static std::string name;
  return name;
}

template <class M>
std::shared_ptr<M> hold(const std::string& name, const std::function<std::shared_ptr<M>()>& make) {
  if (heldName() != name) {
    heldModel().reset();
    heldName().clear();
    tensor::clear_cache();
    heldModel() = make();
    heldName() = name;
  }
  return std::static_pointer_cast<M>(heldModel());
}

std::shared_ptr<GraniteSpeechModel> granite(int bits) {
  return hold<GraniteSpeechModel>("granite" + std::to_string(bits), [bits] {
    corvane::GraniteSpeechModelConfig config;
    config.validate();
    auto m = nn::make<GraniteSpeechModel>(config);
    m->train(false);
    corvane::GraniteSpeechLanguageModel& lm = *m->languageModel;
    if (bits == 4) nn::quantize(lm, nn::QuantizationSpec{64, 4, "affine"});
    toBFloat16(lm);
    std::vector<float> bias(static_cast<size_t>(config.textConfig.vocabSize), 0.0f);
    bias[kEndToken] = -1e4f;
    lm.lmHead->bias = tensor::astype(Array(bias), Dtype::BFloat16);
    drawWeights(*m);
    tensor::clear_cache();
    m->tokenizer = std::make_shared<PromptTokenizer>(static_cast<int>(config.audioTokenIndex));
    // The first recognition pays one-off costs.
    corvane::GraniteSpeechRequest warm;
    warm.maxTokens = 1;
    m->generate(noise(1), warm);
    return m;
  });
}

void GraniteSpeechTranscribe10s(benchmark::State& state) {
  auto model = granite(static_cast<int>(state.range(0)));
  const Array audio = noise(kSeconds);
  corvane::GraniteSpeechRequest request;
  request.maxTokens = kTokens;
  tensor::reset_peak_memory();
  double compute = 0;
  int64_t tokens = 0, prompt = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const corvane::STTOutput out = model->generate(audio, request);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tokens = out.generationTokens;
    prompt = out.promptTokens;
  }
  if (tokens != kTokens || prompt != 132) state.SkipWithError("unexpected token counts");
  report(state, compute);
}

// One cached step after the 132-position prompt of 10 s.
void GraniteSpeechDecodeStep(benchmark::State& state) {
  auto model = granite(static_cast<int>(state.range(0)));
  const int width = static_cast<int>(model->config.textConfig.hiddenSize);
  const Dtype d = model->languageModel->model->norm->weight.dtype();
  tensor::random::seed(2);
  const Array prompt = tensor::astype(tensor::random::normal({1, 132, width}), d);
  corvane::KVCacheList caches = model->makeCache();
  tensor::eval({(*model)(std::nullopt, &caches, prompt)});
  const Array token(std::vector<int32_t>{17}, {1, 1});
  tensor::eval({(*model)(token, &caches)});
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tensor::eval({(*model)(token, &caches)});
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["step_ms"] = compute / static_cast<double>(state.iterations()) * 1e3;
}

std::vector<int64_t> argmaxIds(const Array& scores) {
  const auto best = tensor::astype(tensor::argmax(scores, -1), Dtype::Int32).to_vector<int32_t>();
  return std::vector<int64_t>(best.begin(), best.end());
}

std::shared_ptr<GraniteSpeechNARModel> nar() {
  return hold<GraniteSpeechNARModel>("nar", [] {
    const auto config = corvane::GraniteSpeechNARConfig::decode(
        {{"text_config", {{"vocab_size", 100352}, {"tie_word_embeddings", true}}}});
    config.validate();
    auto m = nn::make<GraniteSpeechNARModel>(config);
    m->train(false);
    toBFloat16(*m);
    drawWeights(*m);
    tensor::clear_cache();
    return m;
  });
}

// The road of GraniteSpeechNARModel::generate without the tokenizer (random weights have none),
// with the encoder's proposal replaced by a 40-token hypothesis: features, encoder and its
// proposal, projector, editor, final reading.
void GraniteSpeechNARTranscribe10s(benchmark::State& state) {
  auto model = nar();
  const Array audio = noise(kSeconds);
  std::vector<int64_t> hypothesis;
  for (int i = 0; i < kTokens; ++i) hypothesis.push_back(1000 + 37 * i);
  const int64_t blank = model->config.blankTokenId;
  const auto run = [&] {
    const Array features = tensor::expand_dims(corvane::narLogMelFeatures(audio), 0);
    const auto encoded = (*model->encoder)(tensor::astype(features, Dtype::BFloat16));
    const auto proposal = corvane::GraniteSpeech5CTCModel::collapse(
        argmaxIds(tensor::take(encoded.bpeLogits, 0, 0)), blank);
    benchmark::DoNotOptimize(proposal);
    const auto edited =
        model->edit((*model->projector)(tensor::concatenate(encoded.states, -1)), hypothesis);
    const auto ids = corvane::GraniteSpeech5CTCModel::collapse(
        argmaxIds(tensor::take(edited.logits, 0, 0)), blank);
    benchmark::DoNotOptimize(ids);
    return edited.audioPositions + edited.logits.shape(1);
  };
  run();
  tensor::reset_peak_memory();
  double compute = 0;
  int64_t positions = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    positions = run();
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (positions != 183) state.SkipWithError("unexpected editor length");
  report(state, compute);
}

}  // namespace

// Each model is built once: both runs of one precision, then the other precision, then NAR.
BENCHMARK(GraniteSpeechTranscribe10s)
    ->Arg(16)
    ->ArgNames({"bits"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(GraniteSpeechDecodeStep)
    ->Arg(16)
    ->ArgNames({"bits"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(GraniteSpeechTranscribe10s)
    ->Arg(4)
    ->ArgNames({"bits"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(GraniteSpeechDecodeStep)
    ->Arg(4)
    ->ArgNames({"bits"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(GraniteSpeechNARTranscribe10s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
