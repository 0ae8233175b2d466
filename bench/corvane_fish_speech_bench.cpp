// The Fish Speech S2 voice at the published class: the slow transformer of 36 layers of 2560
// (32 heads, 8 key-value heads of 128, feed-forward 9728, text vocabulary 155,776, tied head),
// the fast one of 4 layers of 2560 over 10 codebooks of 4096, every linear and embedding layer
// 8-bit affine in groups of 64 (packed random words, scales and offsets in bfloat16, never a
// float32 copy of the model), norms in bfloat16, and the Fish S1 DAC codec at its default build
// with codebooks of 4096 codes in float32;
// on two threads (TENSOR_NUM_THREADS=2). The end marker is closed in the logit bias,
// so every chunk runs to its budget.
//
// FishSpeechSentence is one 80-byte chunk of 100 frames (4.6 s) and its decode, with the
// real-time factor; FishSpeechFrame is one slow step after the prompt and the fast stage of
// the ten codebooks; FishSpeechStreamFirstAudio opens the stream at interval 2.0 (80-byte
// chunks) and stops at its first audio, which follows the whole chunk. bench/fish_speech_peer.py
// times the same in plain torch.
//
// Limits (20 GB/s): a frame reads 8.16 G weights (slow 3.63 G, tied head 0.40 G, the 0.40 G
// fast stack ten times), 8.7 GB at 8 bits: 434 ms per 46.4 ms frame, a factor of 9.3 before
// the codec (17.6 in bfloat16).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneCodecs/FishS1DAC/FishS1DAC.h"
#include "CorvaneTTS/FishSpeech/FishSpeechModel.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "PromptTokenizer.h"
#include "SpeechBenchSupport.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

namespace nn = tensor::nn;
using corvane::FishSpeechModel;
using tensor::Array;
using tensor::Dtype;

constexpr int kFrames = 100;
// 80 bytes: one chunk at interval 2.0.
constexpr const char* kText =
    "Cells divide by mitosis, and each daughter cell gets a full copy of the genome..";
static_assert(std::char_traits<char>::length(kText) == 80);

std::shared_ptr<kestro::PretrainedTokenizer> fishBenchTokenizer() {
  std::map<std::string, int> markers = {{"<|endoftext|>", 151643}, {"<|im_start|>", 151644},
                                        {"<|im_end|>", 151645},    {"<|pad|>", 151669},
                                        {"<|text|>", 151670},      {"<|voice|>", 151671},
                                        {"<|interleave|>", 151672}};
  for (int i = 0; i < 4096; ++i) markers["<|semantic:" + std::to_string(i) + "|>"] = 151678 + i;
  return std::make_shared<corvane::bench::PromptTokenizer>(markers, 151645);
}

// Packed random codes with a fixed spread of ±0.02, in place of each quantized layer's deferred
// values, one layer at a time.
void fishBenchPack(nn::Module& m) {
  std::vector<std::pair<std::string, tensor::Shape>> packed;
  for (const auto& [name, a] : m.parameters())
    if (a.dtype() == Dtype::UInt32) packed.emplace_back(name, a.shape());
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [name, a] : m.parameters()) shapes[name] = a.shape();
  tensor::random::seed(5);
  for (const auto& [name, shape] : packed) {
    const std::string base = name.substr(0, name.size() - std::string("weight").size());
    const auto& groups = shapes.at(base + "scales");
    Array words = tensor::random::bits(shape);
    tensor::eval({words});
    m.update(std::map<std::string, Array>{
        {name, words},
        {base + "scales", tensor::full(groups, Array(0.04f / 255.0f), Dtype::BFloat16)},
        {base + "biases", tensor::full(groups, Array(-0.02f), Dtype::BFloat16)}});
  }
}

std::shared_ptr<FishSpeechModel> fishVoice() {
  return corvane::bench::hold<FishSpeechModel>("fish", [] {
    corvane::FishSpeechConfig config;
    config.validate();
    auto m = std::make_shared<FishSpeechModel>(config);
    m->train(false);
    nn::quantize(
        *m, [](const std::string&, const nn::Module& layer) -> std::optional<nn::QuantizationSpec> {
          if (!dynamic_cast<const nn::Linear*>(&layer) &&
              !dynamic_cast<const nn::Embedding*>(&layer))
            return std::nullopt;
          return nn::QuantizationSpec{64, 8, "affine"};
        });
    fishBenchPack(*m);
    corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    m->tokenizer = std::make_shared<corvane::FishSpeechTokenizer>(
        fishBenchTokenizer(), static_cast<int>(config.textConfig.vocabSize));
    // The voice's codec writes 4096 codes in every codebook.
    corvane::FishS1DACBuildConfig codec;
    codec.codebookSize = 4096;
    m->codec = corvane::buildFishS1DAC(codec);
    m->codec->train(false);
    corvane::bench::drawWeights(*m->codec);
    // Only the semantic ids stay open: the chunk runs to its budget.
    std::vector<float> bias(static_cast<std::size_t>(config.textConfig.vocabSize), -1e9f);
    for (auto i = config.semanticStartTokenID; i <= config.semanticEndTokenID; ++i)
      bias[static_cast<std::size_t>(i)] = 0.0f;
    m->semanticLogitBias = Array(bias, {1, static_cast<int>(bias.size())});
    return m;
  });
}

double fishSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
T fishAwait(kestro::Async<T> work) {
  auto holder = std::make_shared<kestro::Async<T>>(std::move(work));
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [holder]() -> kestro::Async<T> { co_return co_await std::move(*holder); })
      .value();
}

corvane::GenerateParameters fishBudget(const FishSpeechModel& m) {
  auto p = m.defaultGenerationParameters();
  p.maxTokens = kFrames;
  return p;
}

void FishSpeechSentence(benchmark::State& state) {
  auto m = fishVoice();
  tensor::reset_peak_memory();
  double compute = 0, samples = 0;
  for (auto _ : state) {
    tensor::random::seed(7);
    const auto start = std::chrono::steady_clock::now();
    const Array audio = fishAwait(
        m->generate(kText, std::nullopt, std::nullopt, std::nullopt, std::nullopt, fishBudget(*m)));
    compute += fishSince(start);
    samples = static_cast<double>(audio.size());
    if (!std::isfinite(tensor::sum(tensor::abs(audio)).item<float>()))
      state.SkipWithError("waveform not finite");
  }
  const double seconds = samples / m->sampleRate();
  const double perRun = compute / static_cast<double>(state.iterations());
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = perRun / seconds;
  state.counters["time_to_first_audio_s"] = perRun;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// One frame after the chunk's prompt: a slow step of the last column and the fast stage.
void FishSpeechFrame(benchmark::State& state) {
  auto m = fishVoice();
  auto& net = *m->model;
  const int n = static_cast<int>(m->config.audioDecoderConfig.numCodebooks);
  std::vector<corvane::FishSpeechMessage> messages = corvane::makeReferenceSystemMessage({}, {});
  messages.push_back(
      {corvane::FishSpeechRole::user, {corvane::FishSpeechTextPart{kText}}, true, true, {}});
  messages.push_back(
      {corvane::FishSpeechRole::assistant, {}, true, false, corvane::FishSpeechModality::voice});
  const Array grid =
      tensor::expand_dims(corvane::encodeConversation(*m->tokenizer, n, messages), 0);
  const corvane::KVCacheList caches = net.makeCache();
  auto [logits, hidden] = net(grid, &caches);
  tensor::eval({logits, hidden});
  state.counters["prompt_tokens"] = grid.shape(2);
  const auto last = [](const Array& a) {
    const int t = a.shape(1);
    return tensor::reshape(tensor::slice(a, {0, t - 1, 0}, {1, t, a.shape(2)}), {1, a.shape(2)});
  };
  Array h = last(hidden);
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const corvane::KVCacheList fast = net.makeFastCache();
    tensor::eval({net.forwardFast(h, &fast)});
    std::vector<int> column{static_cast<int>(m->config.semanticStartTokenID) + 17, 17};
    Array x = (*net.fastEmbeddings)(Array(std::vector<int>{17}, {1}));
    for (int i = 1; i < n; ++i) {
      const Array y = FishSpeechModel::sampleToken(net.forwardFast(x, &fast), FishSpeechModel::topK,
                                                   0.7f, 0.7f);
      tensor::eval({y});
      column.push_back(y.item<int>());
      x = (*net.fastEmbeddings)(y);
    }
    auto [stepLogits, stepHidden] = net(Array(column, {1, n + 1, 1}, Dtype::Int32), &caches);
    tensor::eval({stepLogits, stepHidden});
    h = last(stepHidden);
    compute += fishSince(start);
  }
  const double perFrame = compute / static_cast<double>(state.iterations());
  state.counters["frame_s"] = perFrame;
  state.counters["real_time_factor"] = perFrame / (2048.0 / 44100.0);
}

void FishSpeechStreamFirstAudio(benchmark::State& state) {
  auto m = fishVoice();
  double first = 0;
  for (auto _ : state) {
    tensor::random::seed(7);
    const auto start = std::chrono::steady_clock::now();
    auto stream = m->generateStream(kText, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    fishBudget(*m), 2.0);
    auto event = stream.next().get();
    first += fishSince(start);
    if (!event || !event->audioSamples()) state.SkipWithError("no audio first");
    stream.cancel();
  }
  state.counters["time_to_first_audio_s"] = first / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(FishSpeechSentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(FishSpeechFrame)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();
BENCHMARK(FishSpeechStreamFirstAudio)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
