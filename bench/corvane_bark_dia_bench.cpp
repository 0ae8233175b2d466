// The Bark and Dia voices at release shapes with random float32 weights on two threads
// (TENSOR_NUM_THREADS=2), end tokens unreachable: Bark's default stages (12 layers of 768, 12
// heads; vocabularies 129 600 / 10 048, 12 096 / 12 096, 1 056 / 1 056) with the 24 kHz Encodec
// defaults, 150 semantic tokens (3 s of audio); Dia as a 1.6 B class (encoder 12 layers of 1024,
// 16 heads of 128, hidden 4096; decoder 18 layers of 2048, 16 query and 4 key/value heads of 128,
// cross 16 heads of 128, hidden 8192; 9 channels) with the 44.1 kHz Descript codec, 200 steps
// (2.1 s after the 15-frame delay). bench/corvane_bark_peer.py times Bark's stages and steps in
// plain torch; Dia has no peer yet (its float32 weights alone take 6.4 GB).
//
// Limits (weights read per token at 20 GB/s, or FLOP at the 2-core peak of 176 GFLOP/s): a
// semantic token reads 92.7 M weights, 18.5 ms in float32, at 49.9 tokens per second of audio a
// factor of 0.92; a coarse token 94.2 M, 18.8 ms, at 150 per second 2.83; the fine stage scores
// 1024 frames six times, 1.05 TFLOP, 6.0 s for any utterance up to 13.6 s (2.0 for 3 s); about 5.8
// in all before Encodec. A Dia step reads 1.26 G weights once for both guidance rows, 5.06 GB in
// float32, 253 ms per 11.6 ms frame, a factor of 21.8, before the Descript decode.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "CorvaneTTS/Bark/BarkModel.h"
#include "CorvaneTTS/Dia/DiaTTSModel.h"
#include "Platform/Foundation/WordPieceTokenizer.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

constexpr int kSemanticTokens = 150;
constexpr int kDiaSteps = 200;
const char* kText = "The mitochondria is the powerhouse of the cell, and today we will see why.";

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void drawAll(tensor::nn::Module& m) {
  std::vector<Array> weights;
  for (const auto& [name, p] : m.parameters()) weights.push_back(p);
  tensor::eval(weights);
}

std::shared_ptr<kestro::PretrainedTokenizer> smallWordPiece() {
  nlohmann::json vocab = {{"[UNK]", 0}};
  int id = 1;
  for (char c = 'a'; c <= 'z'; ++c) {
    vocab[std::string(1, c)] = id++;
    vocab["##" + std::string(1, c)] = id++;
  }
  vocab[","] = id++;
  vocab["."] = id++;
  const nlohmann::json data = {
      {"normalizer", {{"type", "BertNormalizer"}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}};
  return kestro::WordPieceTokenizer::create(nullptr, data, kestro::Strictness::strict);
}

corvane::BarkModel& bark() {
  static const std::shared_ptr<corvane::BarkModel> model = [] {
    corvane::BarkConfig c;
    c.semantic = corvane::BarkStageConfig(129600, 10048);
    c.coarse = corvane::BarkStageConfig(12096, 12096);
    c.fine = corvane::BarkStageConfig(1056, 1056);
    c.validate();
    auto m = std::make_shared<corvane::BarkModel>(c);
    m->train(false);
    drawAll(*m);
    m->tokenizer = smallWordPiece();
    auto codec = std::make_shared<corvane::Encodec>(corvane::EncodecConfig{});
    codec->train(false);
    drawAll(*codec);
    m->codec = codec;
    m->options.allowEarlyStop = false;
    return m;
  }();
  return *model;
}

corvane::GenerateParameters barkParameters() {
  auto p = bark().defaultGenerationParameters();
  p.maxTokens = kSemanticTokens;
  p.seed = 1;
  return p;
}

void BarkSentence(benchmark::State& state) {
  auto& m = bark();
  const auto p = barkParameters();
  const auto ids = m.tokenizer->encode(kText);
  double semantic = 0, coarse = 0, fine = 0, total = 0, audio = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto s = m.generateSemantic(ids, std::nullopt, p);
    semantic += seconds(start);
    auto t = std::chrono::steady_clock::now();
    const Array c = m.generateCoarse(s, std::nullopt, p);
    coarse += seconds(t);
    t = std::chrono::steady_clock::now();
    const Array f = m.generateFine(c, std::nullopt, p);
    fine += seconds(t);
    Array wave = m.codec->decode(tensor::reshape(f, {1, 1, 8, f.shape(1)}), {std::nullopt});
    tensor::eval(wave);
    total += seconds(start);
    audio = static_cast<double>(wave.size()) / 24000.0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["real_time_factor"] = total / n / audio;
  state.counters["first_audio_s"] = total / n;
  state.counters["semantic_factor"] = semantic / n / audio;
  state.counters["coarse_factor"] = coarse / n / audio;
  state.counters["fine_factor"] = fine / n / audio;
  state.counters["audio_s"] = audio;
}
BENCHMARK(BarkSentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One cached semantic step at position 257 + 75.
void BarkSemanticToken(benchmark::State& state) {
  auto& m = bark();
  auto caches = m.semantic->makeCache();
  std::vector<int> prompt(513, 10000);
  const Array first = (*m.semantic)(
      Array(std::vector<std::int32_t>(prompt.begin(), prompt.end()), {1, 513}), true, &caches);
  tensor::eval(first);
  for (int i = 0; i < 75; ++i)
    tensor::eval((*m.semantic)(Array(std::vector<std::int32_t>{7}, {1, 1}), true, &caches));
  for (auto _ : state) {
    auto step = caches;
    for (auto& c : step) c = c->copy();
    Array logits = (*m.semantic)(Array(std::vector<std::int32_t>{7}, {1, 1}), true, &step);
    tensor::eval(logits);
  }
}
BENCHMARK(BarkSemanticToken)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// One cached coarse step inside a window (context 257 + 60 + 30).
void BarkCoarseToken(benchmark::State& state) {
  auto& m = bark();
  auto caches = m.coarse->makeCache();
  std::vector<std::int32_t> ids(317, 12048);
  tensor::eval((*m.coarse)(Array(ids, {1, 317}), false, &caches));
  for (int i = 0; i < 30; ++i)
    tensor::eval((*m.coarse)(Array(std::vector<std::int32_t>{10005}, {1, 1}), false, &caches));
  for (auto _ : state) {
    auto step = caches;
    for (auto& c : step) c = c->copy();
    Array logits = (*m.coarse)(Array(std::vector<std::int32_t>{10005}, {1, 1}), false, &step);
    tensor::eval(logits);
  }
}
BENCHMARK(BarkCoarseToken)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// One fine window: six codebook passes over 1024 frames.
void BarkFineWindow(benchmark::State& state) {
  auto& m = bark();
  const auto p = barkParameters();
  const Array coarse =
      tensor::astype(tensor::random::randint(0, 1024, {2, 225}), tensor::Dtype::Int32);
  for (auto _ : state) benchmark::DoNotOptimize(m.generateFine(coarse, std::nullopt, p));
}
BENCHMARK(BarkFineWindow)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The stream's one event follows the decode: its arrival is the whole synthesis.
void BarkStreamFirstAudio(benchmark::State& state) {
  auto& m = bark();
  const auto p = barkParameters();
  double first = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream =
        m.generateStream(kText, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p);
    auto event = stream.next().get();
    first += seconds(start);
    benchmark::DoNotOptimize(event);
  }
  state.counters["first_audio_s"] = first / static_cast<double>(state.iterations());
}
BENCHMARK(BarkStreamFirstAudio)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

corvane::DiaConfig diaConfig() {
  return corvane::DiaConfig::decode(nlohmann::json::parse(R"({
    "model": {"encoder": {"n_layer": 12, "n_embd": 1024, "n_hidden": 4096, "n_head": 16, "head_dim": 128},
              "decoder": {"n_layer": 18, "n_embd": 2048, "n_hidden": 8192, "gqa_query_heads": 16,
                          "kv_heads": 4, "gqa_head_dim": 128, "cross_query_heads": 16, "cross_head_dim": 128}},
    "data": {"text_length": 1024, "audio_length": 3072}})"));
}

corvane::DiaTTSModel& dia() {
  static const std::shared_ptr<corvane::DiaTTSModel> model = [] {
    const auto c = diaConfig();
    auto network = std::make_shared<corvane::DiaModel>(c);
    // Dense projections start as zeros; random values keep the attention and the draws honest.
    std::map<std::string, Array> weights;
    int k = 0;
    for (const auto& [name, p] : network->parameters()) {
      weights[name] = tensor::random::normal(p.shape(), tensor::Dtype::Float32, 0.0f, 0.02f,
                                             tensor::random::key(++k));
      tensor::eval(weights[name]);
      network->update(std::map<std::string, Array>{{name, weights[name]}});
      weights.erase(name);
    }
    network->train(false);
    corvane::DescriptDACConfig d;
    d.encoderDim = 64;
    d.encoderRates = {2, 4, 8, 8};
    d.latentDim = 1024;
    d.decoderDim = 1536;
    d.decoderRates = {8, 8, 4, 2};
    d.nCodebooks = 9;
    d.codebookSize = 1024;
    d.codebookDim = 8;
    d.sampleRate = 44100;
    auto dac = std::make_shared<corvane::DescriptDAC>(d);
    dac->train(false);
    drawAll(*dac);
    return std::make_shared<corvane::DiaTTSModel>(network, dac, c);
  }();
  return *model;
}

corvane::GenerateParameters diaParameters() {
  auto p = dia().defaultGenerationParameters();
  p.maxTokens = kDiaSteps;
  return p;
}

void DiaSentence(benchmark::State& state) {
  auto& m = dia();
  const auto p = diaParameters();
  double total = 0, audio = 0;
  for (auto _ : state) {
    tensor::random::seed(3);
    const auto start = std::chrono::steady_clock::now();
    Array wave = m.synthesize(std::string("[S1] ") + kText, p);
    total += seconds(start);
    audio = static_cast<double>(wave.size()) / 44100.0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["real_time_factor"] = total / n / audio;
  state.counters["first_audio_s"] = total / n;
  state.counters["audio_s"] = audio;
}
BENCHMARK(DiaSentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One guided decoder step of both rows at position 100.
void DiaStep(benchmark::State& state) {
  auto& m = dia();
  const auto e = corvane::encodeDiaText(std::string("[S1] ") + kText, m.config);
  const Array tokens = tensor::concatenate({tensor::zeros_like(e.tokens), e.tokens}, 0);
  const Array positions = tensor::concatenate({e.positions, e.positions}, 0);
  const Array padding = tensor::concatenate({e.paddingMask, e.paddingMask}, 0);
  const Array encoderOut = (*m.model->encoder)(
      tokens, positions, tensor::concatenate({e.encoderMask, e.encoderMask}, 0));
  tensor::eval(encoderOut);
  auto& decoder = *m.model->decoder;
  const auto cross = decoder.precomputeCrossAttentionKV(encoderOut, positions);
  const Array crossMask =
      corvane::makeDiaAttentionMask(tensor::full({2, 1}, Array(true)), padding, false);
  corvane::DiaKVCacheList self;
  for (int i = 0; i < decoder.numLayers; ++i) {
    const Array k = tensor::random::normal({2, 16, 100, 128}, tensor::Dtype::Float32, 0.0f, 1.0f,
                                           tensor::random::key(i));
    tensor::eval(k);
    self.push_back(std::make_shared<corvane::DiaKVCache>(k, k));
  }
  const Array ids = tensor::full({2, 1, 9}, Array(5, tensor::Dtype::Int32));
  const Array position = tensor::full({2, 1}, Array(100, tensor::Dtype::Int32));
  for (auto _ : state) {
    corvane::DiaKVCacheList step;
    for (const auto& c : self) step.push_back(std::make_shared<corvane::DiaKVCache>(*c));
    Array logits = decoder.decodeStep(ids, position, encoderOut, crossMask, step, cross);
    tensor::eval(logits);
  }
}
BENCHMARK(DiaStep)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void DiaStreamFirstAudio(benchmark::State& state) {
  auto& m = dia();
  const auto p = diaParameters();
  double first = 0;
  for (auto _ : state) {
    tensor::random::seed(3);
    const auto start = std::chrono::steady_clock::now();
    auto stream = m.generateStream(std::string("[S1] ") + kText, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, p);
    auto event = stream.next().get();
    first += seconds(start);
    benchmark::DoNotOptimize(event);
  }
  state.counters["first_audio_s"] = first / static_cast<double>(state.iterations());
}
BENCHMARK(DiaStreamFirstAudio)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
