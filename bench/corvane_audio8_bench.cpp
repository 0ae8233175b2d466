// The Audio8 voice at its default configuration in bfloat16: the slow transformer of 24 layers
// of 896 (14 heads, 2 key-value heads of 64, feed-forward 4864, vocabulary 155,776, tied head),
// the fast one of 4 layers of 896 over 10 codebooks of 4096, and its codec at the published
// widths (about 337 M weights); random weights cast to bfloat16 one parameter at a time, on two
// threads (TENSOR_NUM_THREADS=2). The end marker's head row is zero, so with top-k 50 of 4,097
// open logits it never wins and every sentence runs to its budget.
//
// Audio8Sentence is a 12-word text to 200 frames (9.3 s) and the decode, with the real-time
// factor; Audio8Frame is one slow step at offset 300 and one fast stage of ten codebooks;
// Audio8FalconFrame the same with the Falcon-H1 slow stack at its defaults;
// Audio8CodecEncode10s and Audio8CodecDecode10s are the codec alone; Audio8StreamFirstAudio
// opens the stream, whose one audio event follows the last frame. bench/audio8_peer.py times
// the same in plain torch.
//
// Limits (20 GB/s; the 2-core sgemm peak of about 176 GFLOP/s): a frame reads 1.13 G weights
// (slow stack 358 M, tied head 140 M, the 60 M fast stack ten times, nine fast heads of 3.7 M),
// 2.25 GB in bfloat16: 113 ms per 46.4 ms frame, a factor of 2.43 (4.85 in float32). The codec
// decodes at about 143 GFLOP per second of audio, 0.81 s at the peak.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneTTS/Audio8/Audio8Model.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "PromptTokenizer.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::Audio8Model;
using tensor::Array;
using tensor::Dtype;

constexpr int kFrames = 200;
constexpr const char* kText = "Today we look at how a cell copies its genome before dividing.";

std::shared_ptr<kestro::PretrainedTokenizer> audio8BenchTokenizer() {
  return std::make_shared<corvane::bench::PromptTokenizer>(
      std::map<std::string, int>{{"<|endoftext|>", 151643},
                                 {"<|im_start|>", 151644},
                                 {"<|im_end|>", 151645},
                                 {"<|voice|>", 151671},
                                 {"<|speaker:0|>", 151672}},
      151645);
}

// Zeroes row `row` of the parameter `name`.
void audio8BenchZeroRow(tensor::nn::Module& m, const std::string& name, int row) {
  Array w;
  for (const auto& [n, a] : m.parameters())
    if (n == name) w = a;
  m.update(std::map<std::string, Array>{
      {name, tensor::slice_update(w, tensor::zeros({1, w.shape(1)}, w.dtype()), {row, 0},
                                  {row + 1, w.shape(1)})}});
}

std::shared_ptr<Audio8Model> audio8Voice(bool falcon) {
  return corvane::bench::hold<Audio8Model>(falcon ? "falcon" : "arktts", [falcon] {
    corvane::Audio8Config config;
    if (falcon) config.slowBackbone = "falcon_h1";
    config.validate();
    auto m = std::make_shared<Audio8Model>(config);
    m->train(false);
    corvane::bench::toBFloat16(*m);
    // The end marker never wins: its head row reads nothing.
    if (falcon)
      audio8BenchZeroRow(*m, "model.semantic_output.weight", static_cast<int>(config.codebookSize));
    else
      audio8BenchZeroRow(*m, "model.embeddings.weight", static_cast<int>(config.eosTokenID));
    corvane::bench::drawWeights(*m);
    m->setTokenizer(audio8BenchTokenizer());
    return m;
  });
}

double audio8Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
T audio8Await(kestro::Async<T> work) {
  auto holder = std::make_shared<kestro::Async<T>>(std::move(work));
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [holder]() -> kestro::Async<T> { co_return co_await std::move(*holder); })
      .value();
}

corvane::GenerateParameters audio8Budget(const Audio8Model& m) {
  auto p = m.defaultGenerationParameters();
  p.maxTokens = kFrames;
  p.seed = 3;
  return p;
}

void Audio8Sentence(benchmark::State& state) {
  auto m = audio8Voice(false);
  tensor::reset_peak_memory();
  double compute = 0, samples = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array audio = audio8Await(m->generate(kText, std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, audio8Budget(*m)));
    compute += audio8Since(start);
    samples = static_cast<double>(audio.size());
    if (!std::isfinite(tensor::sum(tensor::abs(audio)).item<float>()))
      state.SkipWithError("waveform not finite");
  }
  const double seconds = samples / m->sampleRate();
  const double perRun = compute / static_cast<double>(state.iterations());
  state.counters["frames"] = samples / 2048.0;
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = perRun / seconds;
  state.counters["time_to_first_audio_s"] = perRun;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// One frame after a 300-column prompt: the fast stage of the ten codebooks and the slow step.
void audio8Frame(benchmark::State& state, bool falcon) {
  auto m = audio8Voice(falcon);
  auto& net = *m->model;
  const auto& c = net.config;
  const int C = static_cast<int>(c.numCodebooks);
  constexpr int kOffset = 300;
  std::vector<int> ids(static_cast<std::size_t>(C + 1) * kOffset, 0);
  for (int i = 0; i < kOffset; ++i) ids[i] = 1000 + 37 * i;
  const corvane::KVCacheList caches = net.makeSlowCaches();
  auto [logits, hidden] =
      net.slowForward(Array(ids, {1, C + 1, kOffset}, Dtype::Int32), 0, &caches);
  tensor::eval({logits, hidden});
  Array last = tensor::slice(hidden, {0, kOffset - 1, 0}, {1, kOffset, hidden.shape(2)});
  const auto p = m->defaultGenerationParameters();
  tensor::random::seed(4);
  int offset = kOffset;
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const corvane::KVCacheList fast = net.makeFastCaches();
    tensor::eval({net.fastForward(net.projectToFast(last), 0, fast)});
    std::vector<int> column{static_cast<int>(c.semanticBeginID) + 17, 17};
    Array x = tensor::expand_dims((*net.fastEmbeddings)(Array(std::vector<int>{17}, {1})), 1);
    for (int i = 1; i < C; ++i) {
      const Array filtered =
          corvane::filterLogits(net.fastForward(x, i, fast), p.topK, p.topP, p.temperature);
      const Array code =
          corvane::drawSample(filtered, tensor::random::uniform(filtered.shape(), Dtype::Float32));
      tensor::eval({code});
      column.push_back(tensor::reshape(code, {-1}).item<int>());
      x = tensor::expand_dims((*net.fastEmbeddings)(tensor::reshape(code, {1})), 1);
    }
    auto [stepLogits, stepHidden] =
        net.slowForward(Array(column, {1, C + 1, 1}, Dtype::Int32), offset++, &caches);
    tensor::eval({stepLogits, stepHidden});
    last = stepHidden;
    compute += audio8Since(start);
  }
  const double perFrame = compute / static_cast<double>(state.iterations());
  state.counters["frame_s"] = perFrame;
  state.counters["real_time_factor"] = perFrame / (2048.0 / 44100.0);
}
void Audio8Frame(benchmark::State& state) {
  audio8Frame(state, false);
}
void Audio8FalconFrame(benchmark::State& state) {
  audio8Frame(state, true);
}

void Audio8CodecEncode10s(benchmark::State& state) {
  auto m = audio8Voice(false);
  tensor::random::seed(2);
  const Array audio = tensor::random::normal({441000}) * Array(0.1f);
  tensor::eval({audio});
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array codes = m->codec->encode(audio);
    tensor::eval({codes});
    compute += audio8Since(start);
    state.counters["frames"] = codes.shape(2);
  }
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / 10.0;
}

void Audio8CodecDecode10s(benchmark::State& state) {
  auto m = audio8Voice(false);
  tensor::random::seed(2);
  const int frames = 216;  // ⌈441000 / 2048⌉
  const Array semantic = tensor::random::randint(0, 4096, {1, 1, frames});
  const Array residual = tensor::random::randint(0, 1024, {1, 9, frames});
  const Array codes = tensor::astype(tensor::concatenate({semantic, residual}, 1), Dtype::Int32);
  tensor::eval({codes});
  double compute = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array audio = m->codec->decode(codes);
    tensor::eval({audio});
    compute += audio8Since(start);
    seconds = static_cast<double>(audio.size()) / m->sampleRate();
  }
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
}

void Audio8StreamFirstAudio(benchmark::State& state) {
  auto m = audio8Voice(false);
  double first = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = m->generateStream(kText, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    audio8Budget(*m));
    auto event = stream.next().get();
    first += audio8Since(start);
    if (!event || !event->audioSamples()) state.SkipWithError("no audio first");
    while (stream.next().get()) {
    }
  }
  state.counters["time_to_first_audio_s"] = first / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(Audio8Sentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(Audio8Frame)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(Audio8CodecEncode10s)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(Audio8CodecDecode10s)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(Audio8StreamFirstAudio)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(Audio8FalconFrame)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
