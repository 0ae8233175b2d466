// The Breeze voice at its default sizes (5.08 G parameters) with random weights, on two threads
// (TENSOR_NUM_THREADS=2).
//
// BreezeSentence (bfloat16, built with deferred initial values and cast one matrix at a time),
// BreezeSentence4bit (affine, group 64, every linear layer whose input width allows it) and the
// guided variants: a 40-token prompt, temperature 0, the end-class row of the head zeroed so that
// greedy decoding runs to maxTokens 25 (2 s of audio). The waveform comes at the end in one
// piece, so first audio is the whole synthesis; the speech tokenizer is a stand-in whose decode
// costs nothing.
//
// Limits: a frame reads 6.48 G weights (the backbone 1.41 G, then 15 uncached depth steps of
// 0.34 G): 13.0 GB in bfloat16, 648 ms at 20 GB/s for 80 ms of audio (a factor of 8.1, guided
// 16.2); 3.65 GB and 182 ms at 4 bits (2.3). The depth reruns also cost 93.5 GFLOP a frame
// (531 ms at the 2-core peak of 176 GFLOP/s); a 40-token prefill is about 275 GFLOP (1.6 s).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"
#include "CorvaneTTS/Breeze/BreezeTTSModel.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "SpeechBenchSupport.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::BreezeTTSModel;
using tensor::Array;

// Silence of the frames' length: the real speech tokenizer is not part of these figures.
class SilentSpeechTokenizer : public corvane::Qwen3TTSSpeechTokenizer {
 public:
  SilentSpeechTokenizer() : Qwen3TTSSpeechTokenizer(corvane::Qwen3TTSTokenizerConfig{}) {}
  std::pair<Array, Array> decode(const Array& codes) override {
    const int n = codes.shape(1) * 1920;
    return {tensor::zeros({1, n}), Array(std::vector<int>{n})};
  }
};

// The "▁" BPE form with byte fallback: the four specials, the 256 byte tokens, the letters and
// the three added tokens of the prompt.
std::shared_ptr<kestro::PretrainedTokenizer> textTokenizer() {
  nlohmann::json vocab = nlohmann::json::object();
  int id = 0;
  for (const char* s : {"<pad>", "<eos>", "<bos>", "<unk>"}) vocab[s] = id++;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = id++;
  }
  // One token a character of the prompt's text.
  for (const char* s : {"\u2581", ".", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",
                        "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"})
    vocab[s] = id++;
  nlohmann::json added = nlohmann::json::array();
  for (const char* s : {"<pad>", "<eos>", "<bos>", "<unk>"})
    added.push_back({{"id", vocab[s]}, {"content", s}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  for (const char* s : {"[S0]", "<ins_bos>", "<ins_eos>"}) {
    added.push_back({{"id", id}, {"content", s}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
    ++id;
  }
  const nlohmann::json data = {
      {"version", "1.0"},
      {"added_tokens", added},
      {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}},
      {"pre_tokenizer", nullptr},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", nlohmann::json::array({{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}},
                                          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
        {"pair", nlohmann::json::array()},
        {"special_tokens", {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}}}}}},
      {"decoder",
       {{"type", "Sequence"},
        {"decoders", nlohmann::json::array(
                         {{{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
                          {{"type", "ByteFallback"}},
                          {{"type", "Fuse"}}})}}},
      {"model",
       {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", "<unk>"},
        {"continuing_subword_prefix", nullptr}, {"end_of_word_suffix", nullptr},
        {"fuse_unk", true}, {"byte_fallback", true}, {"ignore_merges", false}, {"vocab", vocab},
        {"merges", nlohmann::json::array()}}}};
  corvane::registerMetaspaceTokenizer();
  return kestro::PretrainedTokenizerFactory::fromPretrained(
      {{"tokenizer_class", "GemmaTokenizer"}, {"add_bos_token", true}, {"add_eos_token", false},
       {"bos_token", "<bos>"}, {"eos_token", "<eos>"}},
      data, true);
}

std::shared_ptr<BreezeTTSModel> build(bool fourBit) {
  const auto config =
      corvane::BreezeTTSConfig::decode(nlohmann::json::parse(R"({"backbone_config": {}})"));
  auto model = std::make_shared<BreezeTTSModel>(config);
  // The end class (the head's last row) never wins a greedy draw.
  {
    const Array w = model->lmHead->weight;
    const int rows = w.shape(0), width = w.shape(1);
    model->lmHead->update(std::map<std::string, Array>{
        {"weight", tensor::concatenate({tensor::slice(w, {0, 0}, {rows - 1, width}),
                                        tensor::zeros({1, width}, w.dtype())},
                                       0)}});
  }
  if (fourBit) {
    tensor::nn::quantize(*model, tensor::nn::QuantizationSpec{64, 4, "affine"},
                         [](const std::string&, const tensor::nn::Module& m) {
                           const auto* linear = dynamic_cast<const tensor::nn::Linear*>(&m);
                           return linear && linear->weight.shape(1) % 64 == 0;
                         });
  }
  corvane::bench::toBFloat16(*model);
  corvane::bench::drawWeights(*model);
  model->tokenizer = textTokenizer();
  model->audioTokenizer = std::make_shared<SilentSpeechTokenizer>();
  return model;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 40 prompt tokens: <bos>, "[S0]" and one token a character.
const std::string kText = "the red hat is on the old table again.";

void run(benchmark::State& state, bool fourBit, bool guidedRun) {
  auto model = corvane::bench::hold<BreezeTTSModel>(fourBit ? "4bit" : "bf16",
                                                     [&] { return build(fourBit); });
  auto p = model->defaultGenerationParameters();
  p.temperature = 0;
  p.maxTokens = 25;
  const std::optional<std::string> instruction =
      guidedRun ? std::optional<std::string>("calm") : std::nullopt;
  double total = 0, audio = 0;
  int frames = 0, promptTokens = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = model->generateResult(kText, instruction, std::nullopt, std::nullopt, p);
    total += seconds(start);
    frames = result.info.generationTokenCount;
    promptTokens = result.info.promptTokenCount;
    audio = result.audio.size() / 24000.0;
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["frames"] = frames;
  state.counters["prompt_rows"] = promptTokens;
  state.counters["real_time_factor"] = audio > 0 ? each / audio : 0;
  state.counters["first_audio_s"] = each;
}

void BreezeSentence(benchmark::State& state) { run(state, false, false); }
void BreezeSentenceGuided(benchmark::State& state) { run(state, false, true); }
void BreezeSentence4bit(benchmark::State& state) { run(state, true, false); }
void BreezeSentence4bitGuided(benchmark::State& state) { run(state, true, true); }
BENCHMARK(BreezeSentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BreezeSentenceGuided)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BreezeSentence4bit)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BreezeSentence4bitGuided)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
