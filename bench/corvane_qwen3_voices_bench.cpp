// The Qwen3 SNAC and OuteTTS voices at assumed release shapes (the Parts fix none): a 0.6 B
// Qwen3 class, 28 layers of 1024, 16 heads of 128 on 8 key-value heads, feed-forward 3072, with
// a vocabulary of 180,352 (SNAC) or 157,696 (OuteTTS); the 24 kHz SNAC codec (decoder 1024 wide,
// rates [8, 8, 4, 2], 4096-entry codebooks) and a 24 kHz Descript codec with 2 codebooks of 1024
// and hop 320 (encoder 64, decoder 1536, latent 1024). Random weights, run with
// TENSOR_NUM_THREADS=2; bench/qwen3_voices_peer.py times the same decoders in plain torch.
//
// Random weights never write valid audio tokens, so the walk is scripted: the embedding rows of
// the ids along one path are 20 times the others' scale, so the residual stream at a position
// points along its token's row whatever the random layers add, and the output head's row of
// each id on the path points along its predecessor's embedding. Greedy and the voices' samplers
// then walk the path, frame position after frame position (SNAC) or c1/c2 pair after pair
// (OuteTTS), and the stop tokens never come. The head is untied for this (a tied head cannot
// rank another row above a row's own); it reads as many bytes as the tied one.
//
// Qwen3SNACSentence: `generate` of 350 tokens (50 frames, 4.3 s) after the voice's prompt,
// decoded in 50-frame chunks, in bfloat16 and affine 4-bit in groups of 64; its one audio event
// makes first audio the whole synthesis. Qwen3SNACToken: one cached decoding step at position
// 400. OuteTTSSentence: `generate` of a 12-word chunk after the default-sized speaker's prompt
// of about 1,000 tokens, to the voice's limit of 1200 tokens (600 frames, 8 s), in bfloat16;
// OuteTTSToken: one step at position 1,500; OuteTTSStreamFirstAudio: the stream's first audio
// event with interval 2.0 (after 275 tokens).
//
// Limits (weights read per token at 20 GB/s; the 2-core sgemm peak of about 176 GFLOP/s): a
// SNAC token reads 625 M weights (layers 440 M, head 185 M), 1.25 GB, 62.5 ms, seven per 85.3 ms
// frame: a factor of 5.1 (1.4 at 4 bits). An OuteTTS token reads 601 M, 60 ms, at 137.5 tokens
// per second of audio: 8.3 (2.3 at 4 bits); its first streamed audio needs the prompt
// (0.88 TFLOP, 5.0 s) and 275 tokens (16.6 s).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"
#include "CorvaneTTS/OuteTTS/OuteTTSModel.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "PromptTokenizer.h"
#include "SNACBenchSupport.h"
#include "SpeechBenchSupport.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

namespace nn = tensor::nn;
using corvane::OuteTTSModel;
using corvane::Qwen3Model;
using tensor::Array;
using tensor::Dtype;

constexpr int kSNACVocabulary = 180352;
constexpr int kOuteVocabulary = 157696;
constexpr int kSNACTokens = 350;
constexpr int kOuteTokens = 1200;
// Twelve words: one OuteTTS chunk.
const char* kText = "The mitochondria is the powerhouse of the cell, and here is why.";

corvane::Qwen3Configuration release(int vocabulary) {
  return corvane::Qwen3Configuration(1024, 28, 3072, 16, 8, 128, vocabulary, 1e-6f, 1000000.0f,
                                     std::nullopt, false, 24000, 151645, 32768);
}

// Sets the embedding and head rows that make greedy decoding walk `path` (path[0] is the
// prompt's last id): see the top of the file.
void scriptPath(Qwen3Model& m, const std::vector<int>& path) {
  const int n = static_cast<int>(path.size());
  const int d = m.configuration.hiddenSize;
  tensor::random::seed(7);
  const Array g = tensor::random::normal({n, d});
  const Array unit = g / tensor::sqrt(tensor::sum(g * g, -1, true));
  std::vector<std::int32_t> rows(path.begin(), path.end());
  const Array at = tensor::broadcast_to(Array(rows, {n, 1}, Dtype::Int32), {n, d});
  auto& embedding = m.model->embedTokens->weight;
  embedding = tensor::put_along_axis(embedding, at, g * Array(20.0f), 0);
  // Row path[i + 1] of the head reads the direction of path[i]'s embedding.
  const std::vector<std::int32_t> next(path.begin() + 1, path.end());
  const Array nextAt = tensor::broadcast_to(Array(next, {n - 1, 1}, Dtype::Int32), {n - 1, d});
  auto& head = m.lmHead->weight;
  head = tensor::put_along_axis(head, nextAt, tensor::slice(unit, {0, 0}, {n - 1, d}) * Array(2.0f),
                                0);
  tensor::eval({embedding, head});
}

// bfloat16, or affine 4-bit in groups of 64 with bfloat16 scales; every weight drawn.
void finish(nn::Module& network, int bits) {
  corvane::bench::toBFloat16(network);
  if (bits == 4) nn::quantize(network, nn::QuantizationSpec{64, 4, "affine"});
  corvane::bench::drawWeights(network);
}

std::shared_ptr<corvane::snac::SNAC> snacCodec() {
  auto codec = std::make_shared<corvane::snac::SNAC>(corvane::bench::snac24kConfig());
  codec->train(false);
  corvane::bench::drawWeights(*codec);
  return codec;
}

std::shared_ptr<Qwen3Model> snacVoice(int bits) {
  return corvane::bench::hold<Qwen3Model>("snac" + std::to_string(bits), [bits] {
    auto m = std::make_shared<Qwen3Model>(release(kSNACVocabulary));
    m->train(false);
    m->tokenizer =
        std::make_shared<corvane::bench::PromptTokenizer>(std::map<std::string, int>{}, 151645);
    m->_snacModel = snacCodec();
    // Frame f's code at position k is (37 f + 11 k) mod 4096, every id distinct.
    std::vector<int> path{corvane::qwen3snac::kEndOfHuman};
    for (int i = 0; i < kSNACTokens; ++i) {
      const int f = i / 7, k = i % 7;
      path.push_back(corvane::qwen3snac::kAudioOffset + 4096 * k + (37 * f + 11 * k) % 4096);
    }
    scriptPath(*m, path);
    finish(*m, bits);
    return m;
  });
}

// Features, durations and codes of the speaker profile and the OuteTTS specials in order after
// the Qwen3 ones.
std::map<std::string, int> outeSpecials() {
  std::map<std::string, int> ids{{"<|im_start|>", 151644}, {"<|im_end|>", 151645}};
  int next = 151646;
  for (const char* t : {"<|text_start|>", "<|text_end|>", "<|audio_start|>", "<|audio_end|>",
                        "<|word_start|>", "<|word_end|>", "<|features|>", "<|code|>"})
    ids[t] = next++;
  for (int i = 0; i <= 100; ++i) {
    ids["<|energy_" + std::to_string(i) + "|>"] = next++;
    ids["<|spectral_centroid_" + std::to_string(i) + "|>"] = next++;
    ids["<|pitch_" + std::to_string(i) + "|>"] = next++;
  }
  for (int i = 0; i <= 1000; ++i) {
    char t[32];
    std::snprintf(t, sizeof t, "<|t_%.2f|>", i / 100.0);
    ids[t] = next++;
  }
  for (const char* book : {"c1", "c2"})
    for (int i = 0; i < 1024; ++i)
      ids["<|" + std::string(book) + "_" + std::to_string(i) + "|>"] = next++;
  return ids;
}

// Sixteen words of 27 frames each (0.36 s): about 1,000 prompt tokens with the chunk.
corvane::OuteTTSSpeaker defaultSizedSpeaker() {
  corvane::OuteTTSSpeaker s;
  const char* words[] = {"today", "we",   "will",  "look", "at",  "how",    "plants", "turn",
                         "light", "into", "sugar", "and",  "why", "leaves", "are",    "green"};
  for (int w = 0; w < 16; ++w) {
    corvane::OuteTTSSpeaker::Word word;
    word.word = words[w];
    word.duration = 0.36;
    for (int f = 0; f < 27; ++f) {
      word.c1.push_back((w * 27 + f) * 13 % 1024);
      word.c2.push_back((w * 27 + f) * 29 % 1024);
    }
    word.features = {40 + w, 30 + w, 20 + w};
    s.text += (w ? " " : "") + std::string(words[w]);
    s.words.push_back(word);
  }
  s.globalFeatures = corvane::OuteTTSFeatures{50, 40, 30};
  s.validate();
  return s;
}

std::shared_ptr<corvane::DescriptDAC> outeCodec() {
  corvane::DescriptDACConfig c;
  c.encoderDim = 64;
  c.encoderRates = {2, 4, 5, 8};
  c.latentDim = 1024;
  c.decoderDim = 1536;
  c.decoderRates = {8, 5, 4, 2};
  c.nCodebooks = 2;
  c.codebookSize = 1024;
  c.codebookDim = 8;
  c.sampleRate = 24000;
  auto codec = std::make_shared<corvane::DescriptDAC>(c);
  codec->train(false);
  corvane::bench::drawWeights(*codec);
  return codec;
}

std::shared_ptr<OuteTTSModel> outeVoice() {
  return corvane::bench::hold<OuteTTSModel>("outetts", [] {
    auto m = std::make_shared<OuteTTSModel>(release(kOuteVocabulary));
    m->train(false);
    const auto specials = outeSpecials();
    auto tokenizer = std::make_shared<corvane::bench::PromptTokenizer>(specials, 151645);
    m->tokenizer = tokenizer;
    m->tokenMap = corvane::OuteTTSTokenMap(
        {[tokenizer](const std::string& t) { return tokenizer->tokenToId(t); },
         [tokenizer](int id) { return tokenizer->idToToken(id); }},
        kOuteVocabulary, 1024);
    m->codecBox = std::make_shared<corvane::OuteTTSCodecBox>();
    m->codecBox->model = outeCodec();
    m->speaker = defaultSizedSpeaker();
    // c1 and c2 of frame f: f mod 1024 and (7 f + 3) mod 1024.
    std::vector<int> path{specials.at("<|word_start|>")};
    for (int f = 0; 2 * f < kOuteTokens; ++f) {
      path.push_back(specials.at("<|c1_" + std::to_string(f % 1024) + "|>"));
      path.push_back(specials.at("<|c2_" + std::to_string((7 * f + 3) % 1024) + "|>"));
    }
    scriptPath(*m->backbone, path);
    finish(*m->backbone, 16);
    return m;
  });
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
T await(kestro::Async<T> work) {
  auto holder = std::make_shared<kestro::Async<T>>(std::move(work));
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [holder]() -> kestro::Async<T> { co_return co_await std::move(*holder); })
      .value();
}

void sentence(benchmark::State& state, corvane::SpeechGenerationModel& voice,
              const corvane::GenerateParameters& parameters, double expectedSeconds) {
  tensor::reset_peak_memory();
  double compute = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array audio = await(
        voice.generate(kText, std::nullopt, std::nullopt, std::nullopt, std::nullopt, parameters));
    compute += since(start);
    seconds = static_cast<double>(audio.size()) / voice.sampleRate();
  }
  if (std::abs(seconds - expectedSeconds) > 0.01) state.SkipWithError("unexpected length");
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// One decoding step after `position` cached positions.
void token(benchmark::State& state, Qwen3Model& lm, int position) {
  auto caches = lm.makeCache();
  tensor::random::seed(3);
  const Array prompt =
      tensor::random::randint(Array(0), Array(151643), {1, position}, Dtype::Int32);
  tensor::eval({lm.project(tensor::slice((*lm.model)(prompt, &caches), {0, position - 1, 0},
                                         {1, position, lm.configuration.hiddenSize}))});
  const Array next(std::vector<std::int32_t>{1000}, {1, 1}, Dtype::Int32);
  for (auto _ : state) {
    Array logits = lm.project((*lm.model)(next, &caches));
    tensor::eval({logits});
  }
}

void Qwen3SNACSentence(benchmark::State& state) {
  auto voice = snacVoice(static_cast<int>(state.range(0)));
  auto parameters = voice->defaultGenerationParameters();
  parameters.maxTokens = kSNACTokens;
  sentence(state, *voice, parameters, kSNACTokens / 7 * 2048 / 24000.0);
}

void Qwen3SNACToken(benchmark::State& state) {
  token(state, *snacVoice(static_cast<int>(state.range(0))), 400);
}

void OuteTTSSentence(benchmark::State& state) {
  auto voice = outeVoice();
  const auto chunks = corvane::chunkText(kText, voice->maxChunkWords);
  if (chunks.size() != 1) state.SkipWithError("not one chunk");
  state.counters["prompt_tokens"] = static_cast<double>(
      voice->tokenizer->encode(corvane::buildPrompt(chunks[0], voice->speaker)).size());
  sentence(state, *voice, voice->defaultGenerationParameters(), kOuteTokens / 2 * 320 / 24000.0);
}

void OuteTTSToken(benchmark::State& state) {
  token(state, *outeVoice()->backbone, 1500);
}

void OuteTTSStreamFirstAudio(benchmark::State& state) {
  auto voice = outeVoice();
  double first = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = voice->generateStream(kText, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, voice->defaultGenerationParameters(), 2.0);
    bool seen = false;
    int tokens = 0;
    try {
      while (auto event = stream.next().get()) {
        if (event->audioSamples() && !seen) {
          first += since(start);
          seen = true;
          state.counters["tokens_before"] = tokens;
          stream.cancel();
        } else if (!seen && event->tokenID()) {
          ++tokens;
        }
      }
    } catch (const std::exception&) {
      if (!seen) throw;
    }
    if (!seen) state.SkipWithError("no audio");
  }
  state.counters["first_audio_s"] = first / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(Qwen3SNACToken)
    ->ArgName("bits")
    ->Arg(16)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(Qwen3SNACSentence)
    ->ArgName("bits")
    ->Arg(16)
    ->Arg(4)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(OuteTTSToken)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(OuteTTSStreamFirstAudio)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(OuteTTSSentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
