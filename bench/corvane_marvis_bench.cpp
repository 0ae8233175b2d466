// The Marvis voice at its release shapes with random weights, on two threads
// (TENSOR_NUM_THREADS=2): the CSM flavours "llama-1B" (backbone) and "llama-100M" (depth decoder)
// with 32 codebooks, an audio vocabulary of 2051 and 128,256 text tokens, and the preset-size Mimi.
//
// MarvisStream: a 10 s clip (125 frames) with a 20-token transcript continued by a 12-word text,
// interval 0.5 (6 frames a chunk), 25 frames; float32 and bfloat16, quality maximum (32 codebooks)
// and low (8), greedy over the codec's codes. First audio is the time from the call to the first
// chunk.
//
// Limits at reads of 20 GB/s: a frame reads 4.55 G weights at 32 codebooks (18.2 GB in float32,
// 911 ms for 80 ms of audio: a factor of 11.4; bfloat16 5.7) and 1.78 G at 8 (357 ms: 4.5). The
// first audio needs the clip encoded (about 0.31 s), about 150 prefill rows (292 GFLOP, 1.7 s) and
// 6 frames (5.5 s at maximum in float32, 2.1 s at low).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneCodecs/Mimi/Mimi.h"
#include "CorvaneTTS/Marvis/CSMModelArgs.h"
#include "CorvaneTTS/Marvis/MarvisTTSModel.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::MarvisTTSModel;
using tensor::Array;

// Byte-level BPE over the 256 bytes, "<|begin_of_text|>" first.
std::shared_ptr<kestro::PretrainedTokenizer> byteTokenizer() {
  nlohmann::json vocab = nlohmann::json::object();
  // The GPT-2 byte alphabet: printable bytes stand for themselves, the rest shift past 255.
  int shifted = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    const char32_t code = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + shifted++);
    std::string utf8;
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else {
      utf8 += static_cast<char>(0xC0 | (code >> 6));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
    vocab[utf8] = b;
  }
  const nlohmann::json special = {{"id", 128000}, {"content", "<|begin_of_text|>"},
                                  {"special", true}, {"lstrip", false}, {"rstrip", false},
                                  {"normalized", false}, {"single_word", false}};
  const nlohmann::json byteLevel = {{"type", "ByteLevel"}, {"add_prefix_space", false},
                                    {"trim_offsets", true}, {"use_regex", false}};
  const nlohmann::json data = {
      {"version", "1.0"},
      {"added_tokens", nlohmann::json::array({special})},
      {"normalizer", nullptr},
      {"pre_tokenizer", byteLevel},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", nlohmann::json::array(
                       {{{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 0}}}},
                        {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
        {"pair", nlohmann::json::array()},
        {"special_tokens",
         {{"<|begin_of_text|>",
           {{"id", "<|begin_of_text|>"}, {"ids", {128000}}, {"tokens", {"<|begin_of_text|>"}}}}}}}},
      {"decoder", byteLevel},
      {"model",
       {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"fuse_unk", false},
        {"byte_fallback", false}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
  return kestro::PretrainedTokenizerFactory::fromPretrained(
      {{"tokenizer_class", "PreTrainedTokenizerFast"}, {"bos_token", "<|begin_of_text|>"}}, data,
      true);
}

std::shared_ptr<MarvisTTSModel> build(bool bf16) {
  // The flavours give the stacks; the fields beside them are what the checkpoint's file holds.
  const auto args = corvane::CSMModelArgs::decode(nlohmann::json::parse(R"({
      "model_type": "csm", "backbone_flavor": "llama-1B", "decoder_flavor": "llama-100M",
      "text_vocab_size": 128256, "audio_vocab_size": 2051, "audio_num_codebooks": 32,
      "attention_bias": false, "attention_dropout": 0.0, "audio_eos_token_id": 0,
      "audio_token_id": 1, "bos_token_id": 128000, "codebook_eos_token_id": 0,
      "codebook_pad_token_id": 2050, "head_dim": 64, "hidden_act": "silu", "hidden_size": 2048,
      "initializer_range": 0.02, "intermediate_size": 8192, "max_position_embeddings": 2048,
      "mlp_bias": false, "num_attention_heads": 32, "num_codebooks": 32, "num_hidden_layers": 16,
      "num_key_value_heads": 8, "pad_token_id": 128002, "rms_norm_eps": 1e-05,
      "rope_scaling": {"factor": 32, "low_freq_factor": 1, "high_freq_factor": 4,
                       "original_max_position_embeddings": 8192, "rope_type": "llama3"},
      "rope_theta": 500000, "tie_codebooks_embeddings": true, "tie_word_embeddings": true,
      "use_cache": true, "vocab_size": 2051})"));
  auto codec = std::make_shared<corvane::Mimi>(corvane::MimiConfig::mimi_20240712(32));
  codec->train(false);
  auto model = std::make_shared<MarvisTTSModel>(
      args, "bench/marvis", std::vector<std::filesystem::path>{}, byteTokenizer(),
      std::make_shared<corvane::MimiTokenizer>(codec));
  if (bf16) corvane::bench::toBFloat16(*model->model);
  corvane::bench::drawWeights(*model);
  corvane::bench::drawWeights(*codec);
  model->frameLimit = 25;
  // Greedy over the codec's 2048 codes: random heads would otherwise pick the three codes past
  // the codebook's end, which the codec refuses.
  model->samplerFactory = [] {
    return [](const Array& logits) {
      tensor::Shape stop = logits.shape();
      stop.back() = 2048;
      return tensor::argmax(tensor::slice(logits, tensor::Shape(stop.size(), 0), stop), -1);
    };
  };
  return model;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void MarvisStream(benchmark::State& state) {
  const bool bf16 = state.range(0) != 0;
  const auto quality = static_cast<MarvisTTSModel::QualityLevel>(state.range(1));
  auto model = corvane::bench::hold<MarvisTTSModel>(bf16 ? "bf16" : "f32",
                                                     [&] { return build(bf16); });
  tensor::random::seed(3);
  const Array clip = tensor::random::normal({10 * 24000}) * Array(0.1f);
  tensor::eval({clip});
  const std::string transcript = "a short clip to keep";  // 20 bytes, 20 tokens
  const std::string text = "the red hat is on the old table and the tea is hot";  // 12 words
  double total = 0, first = 0, audio = 0;
  int frames = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = model->generate(std::vector<std::string>{text}, std::nullopt, quality, clip,
                                  transcript, 0.5);
    bool seen = false;
    frames = 0;
    audio = 0;
    while (auto chunk = stream.next().get()) {
      if (!seen) first = seconds(start);
      seen = true;
      frames += chunk->frameCount;
      audio += chunk->audioDuration;
      benchmark::DoNotOptimize(chunk->audio.data());
    }
    total += seconds(start);
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["frames"] = frames;
  state.counters["real_time_factor"] = audio > 0 ? each / audio : 0;
  state.counters["first_audio_s"] = first;
}
BENCHMARK(MarvisStream)
    ->ArgNames({"bf16", "codebooks"})
    ->Args({0, 32})
    ->Args({0, 8})
    ->Args({1, 32})
    ->Args({1, 8})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
