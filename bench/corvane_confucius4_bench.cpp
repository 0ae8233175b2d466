// The Confucius4 voice at its release sizes (W2V-BERT 1024 wide, 16 heads, 17 layers; the GPT 1280
// wide, 20 heads, 24 layers, 8194 codes; the estimator 512 wide, 8 heads, 13 blocks, 8 WaveNet
// layers) with random weights in 8-bit group-64 stores, on two threads (TENSOR_NUM_THREADS=2).
// Widths the checkpoint does not fix are assumed: W2V-BERT feed-forward 4096 and depthwise kernel
// 31, GPT feed-forward 5120, estimator feed-forward 2048 and WaveNet 512 channels.
//
// Confucius4Sentence: a 5 s reference and 500 codes (maxTokens 501, the stop and start codes
// never drawn), 10 s of audio at 25 diffusion steps; the stream's audio event is the whole
// utterance, so first audio is the whole synthesis. The stage benchmarks take it apart.
//
// Limits at the 184-191 GFLOP/s of OpenBLAS's sgemm on two threads and reads at 20 GB/s:
// W2V-BERT 210 GFLOP for 5 s (1.1 s); a GPT step reads 0.51 GB (25.6 ms for 20 ms of audio);
// the final uncached pass over 562 positions 530 GFLOP (2.9 s); an estimator step at T = 1290 in
// a batch of two about 615 GFLOP (3.3 s, 83 s for 25); BigVGAN 161 GFLOP per second of audio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"
#include "CorvaneTTS/Confucius4/Confucius4Features.h"
#include "CorvaneTTS/Confucius4/Confucius4Model.h"
#include "CorvaneTTS/Confucius4/Confucius4Validation.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::Confucius4Model;
using corvane::Confucius4Tensors;
using tensor::Array;

// A random store of the release layout: dense tables at 0.02, norms about 1, linear and conv
// weights at 1/sqrt(fan-in), quantized where the layout says so; the rotary table is exact.
Confucius4Tensors randomStore(const std::vector<corvane::Confucius4LayoutEntry>& entries,
                              int bits, int groupSize) {
  using Kind = corvane::Confucius4LayoutEntry::Kind;
  Confucius4Tensors w;
  const auto dense = [&](const std::string& name, const tensor::Shape& shape, float scale = 0.02f,
                         float offset = 0) {
    w[name] = tensor::random::normal(shape) * Array(scale) + Array(offset);
  };
  const auto endsWith = [](const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (const auto& entry : entries) {
    const std::string& p = entry.name;
    const tensor::Shape& shape = entry.shape;
    switch (entry.kind) {
      case Kind::dense:
        if (endsWith(p, "freqs_cis")) {
          const int rows = shape[0], pairs = shape[1];
          std::vector<float> table(static_cast<size_t>(rows) * pairs * 2);
          for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < pairs; ++j) {
              const double angle = r / std::pow(10000.0, 2.0 * j / (2.0 * pairs));
              table[(r * pairs + j) * 2] = static_cast<float>(std::cos(angle));
              table[(r * pairs + j) * 2 + 1] = static_cast<float>(std::sin(angle));
            }
          }
          w[p] = Array(table, shape);
        } else {
          dense(p, shape, endsWith(p, "distance_embedding.weight") ? 0.1f : 0.02f);
        }
        continue;
      case Kind::linear: {
        const Array weight = tensor::random::normal(shape) * Array(1.0f / std::sqrt(float(shape[1])));
        if (entry.quantized) {
          auto q = tensor::quantize(weight, groupSize, bits);
          w[p + ".weight"] = q.wq;
          w[p + ".scales"] = q.scales;
          w[p + ".biases"] = *q.biases;
        } else {
          w[p + ".weight"] = weight;
        }
        break;
      }
      case Kind::norm:
        dense(p + ".weight", shape, 0.02f, 1.0f);
        break;
      case Kind::conv:
        dense(p + ".weight", shape, 1.0f / std::sqrt(float(shape[1] * shape[2])));
        break;
    }
    if (entry.bias) dense(p + ".bias", {shape[0]});
  }
  return w;
}

std::shared_ptr<Confucius4Model> build() {
  const auto layout = corvane::confucius4ReleaseLayout(8, 64);
  auto semantic = randomStore(layout.semantic, layout.bits, layout.groupSize);
  auto t2s = randomStore(layout.textToSemantic, layout.bits, layout.groupSize);
  // Neither the start nor the stop code is ever drawn.
  std::vector<float> bias(8194, 0.0f);
  bias[8192] = bias[8193] = -1e9f;
  t2s["semantic_head.bias"] = Array(bias);
  auto s2a = randomStore(layout.acoustic, layout.bits, layout.groupSize);
  corvane::validateCheckpoint(semantic, t2s, s2a, 8, 64);
  Confucius4Model::Components parts;
  parts.semanticEncoder = std::make_shared<corvane::Confucius4W2VBert>(semantic, 64, 8);
  parts.prefix = std::make_shared<corvane::Confucius4Prefix>(t2s, 64, 8);
  parts.t2s = std::make_shared<corvane::Confucius4T2S>(t2s, 64, 8);
  parts.acoustic = std::make_shared<corvane::Confucius4Acoustic>(s2a, 64, 8);
  auto speaker = std::make_shared<corvane::CAMPPlus>(80, 192, 32, 4, 128, 32, "batchnorm-relu", true);
  speaker->train(false);
  auto vocoder = std::make_shared<corvane::BigVGAN>(Confucius4Model::vocoderConfig());
  std::map<std::string, Array> v;
  const auto filters = vocoder->filterKeys();
  for (const auto& [key, p] : vocoder->parameters()) {
    if (std::find(filters.begin(), filters.end(), key) != filters.end()) continue;
    const bool gain = key.find("weight_g") != std::string::npos;
    v.emplace(key, tensor::random::normal(p.shape()) * Array(0.02f) + Array(gain ? 1.0f : 0.0f));
  }
  vocoder->update(v, tensor::nn::Verify::None);
  vocoder->train(false);
  parts.speaker = speaker;
  parts.vocoder = vocoder;
  parts.mean = tensor::zeros({1024});
  parts.std = tensor::ones({1024});
  std::vector<float> bank(257 * 80, 0.0f);
  for (int j = 0; j < 80; ++j) bank[(3 * j + 2) * 80 + j] = 1.0f;
  parts.melFilters = Array(bank, {257, 80});
  parts.window = tensor::ones({400});
  nlohmann::json vocab = nlohmann::json::array({{"<unk>", 0.0}, {"<s>", 0.0}, {"</s>", 0.0}});
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab.push_back({name, 0.0});
  }
  for (const char* piece : {"\u2581", "a", "e", "i", "o", "n", "s", "t", "r", "l", "h", "d", "."}) {
    vocab.push_back({piece, -1.0});
  }
  const nlohmann::json data = {
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}}}};
  corvane::registerMetaspaceTokenizer();
  parts.tokenizer = kestro::PretrainedTokenizerFactory::fromPretrained(
      {{"tokenizer_class", "LlamaTokenizer"}, {"bos_token", "<s>"}, {"add_bos_token", true}}, data,
      true);
  return std::make_shared<Confucius4Model>(std::move(parts));
}

Confucius4Model& voice() {
  static const std::shared_ptr<Confucius4Model> model = build();
  return *model;
}

Array reference16k() { return tensor::random::normal({5 * 16000}) * Array(0.1f); }

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Confucius4Sentence(benchmark::State& state) {
  Confucius4Model& model = voice();
  const Array ref = reference16k();
  auto p = model.defaultGenerationParameters();
  p.maxTokens = 501;
  p.seed = 1;
  double total = 0;
  int samples = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto [wave, n, codes] = model.synthesize(
        "the red hat is on the old table and the tea is hot.", ref, std::string("en"), p,
        {16000, 25, 0.7f});
    benchmark::DoNotOptimize(wave);
    samples = static_cast<int>(wave.size());
    total += seconds(start);
    state.counters["codes"] = codes;
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["real_time_factor"] = each / (samples / 22050.0);
  state.counters["first_audio_s"] = each;
}
BENCHMARK(Confucius4Sentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void Confucius4SemanticEncoder(benchmark::State& state) {
  Confucius4Model& model = voice();
  const Array features =
      corvane::filterBankFeatures(reference16k(), model.melFilters, model.window);
  for (auto _ : state) benchmark::DoNotOptimize(model.semanticEncoder->encode(features));
  state.counters["frames"] = features.shape(1);
}
BENCHMARK(Confucius4SemanticEncoder)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void Confucius4GPTStep(benchmark::State& state) {
  Confucius4Model& model = voice();
  const int D = 1280, H = 20, cached = 561;
  corvane::Confucius4Cache cache;
  for (int i = 0; i < 24; ++i) {
    cache.emplace_back(tensor::random::normal({1, H, cached, D / H}),
                       tensor::random::normal({1, H, cached, D / H}));
  }
  const Array x = model.t2s->embedCode(7, 500);
  for (auto _ : state) {
    const auto [h, next] = model.t2s->forward(x, &cache);
    benchmark::DoNotOptimize(model.t2s->nextCodeLogits(h));
  }
  state.counters["audio_per_code_ms"] = 1.72 * 256 / 22.05;
}
BENCHMARK(Confucius4GPTStep)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void Confucius4GPTFinalPass(benchmark::State& state) {
  Confucius4Model& model = voice();
  const Array x = tensor::random::normal({1, 562, 1280}) * Array(0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(model.t2s->forward(x, nullptr).first);
}
BENCHMARK(Confucius4GPTFinalPass)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void Confucius4EstimatorStep(benchmark::State& state) {
  Confucius4Model& model = voice();
  const int T = 430 + 860;
  const Array x = tensor::random::normal({2, 80, T});
  const Array mu = tensor::random::normal({2, T, 512});
  const Array style = tensor::random::normal({2, 192});
  const Array prompt = tensor::random::normal({2, 80, T});
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.acoustic->estimate(x, mu, Array({0.5f, 0.5f}), style, prompt));
  }
}
BENCHMARK(Confucius4EstimatorStep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void Confucius4Vocoder(benchmark::State& state) {
  Confucius4Model& model = voice();
  const Array mel = tensor::random::normal({1, 80, 86});
  for (auto _ : state) benchmark::DoNotOptimize((*model.vocoder)(mel));
  state.counters["audio_s"] = 86 * 256 / 22050.0;
}
BENCHMARK(Confucius4Vocoder)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
