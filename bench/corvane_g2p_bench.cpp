// Grapheme-to-phoneme throughput on random weights, 2 threads: the byte-level T5 at the
// published ByT5-small sizes, the BART fallback network at the sizes below, and the English
// phonemizer on tutor text with generated 100,000-entry dictionaries. The memory-bound limit
// is the weight bytes one decoder step reads over 20 GB/s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "CorvaneG2P/T5.h"
#include "CorvaneTTS/EnglishG2P/EnglishG2P.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
constexpr double kMemoryBandwidth = 20e9;

std::vector<std::string> words(int count, int letters, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string w;
    for (int k = 0; k < letters; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    out.push_back(w);
  }
  return out;
}

// ByT5-small: d_model 1472, d_ff 3584, 12 encoder and 4 decoder layers, 6 heads of 64.
void T5ByteLevel(benchmark::State& state) {
  const T5Config c = T5Config::decode(nlohmann::json{
      {"vocab_size", 384}, {"d_model", 1472}, {"d_ff", 3584}, {"d_kv", 64}, {"num_heads", 6},
      {"num_layers", 12}, {"num_decoder_layers", 4}, {"relative_attention_num_buckets", 32},
      {"relative_attention_max_distance", 128}, {"layer_norm_epsilon", 1e-6}, {"feed_forward_proj", "gated-gelu"},
      {"tie_word_embeddings", false}, {"decoder_start_token_id", 0}, {"eos_token_id", 1}, {"pad_token_id", 0}});
  tensor::random::seed(3);
  auto model = std::make_unique<T5ForConditionalGeneration>(c);
  double stepBytes = 0;
  for (const auto& [name, a] : model->parameters())
    if (name.starts_with("decoder.") || name.starts_with("lm_head.")) stepBytes += static_cast<double>(a.nbytes());
  const int maxLength = static_cast<int>(state.range(1));
  G2P g2p(std::move(model), maxLength);
  const auto batch = words(static_cast<int>(state.range(0)), 8, 5);
  for (auto _ : state) benchmark::DoNotOptimize(g2p.convert(batch, "en-us"));
  state.counters["words_per_s"] = benchmark::Counter(static_cast<double>(batch.size()), benchmark::Counter::kIsIterationInvariantRate);
  // Random weights never write the end token, so every word runs maxLength decoder steps.
  state.counters["limit_words_per_s"] = kMemoryBandwidth / stepBytes / maxLength;
}
BENCHMARK(T5ByteLevel)->Args({10, 50})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A BART network of d_model 256, 4 heads, 3 encoder and 3 decoder layers, feed-forward 1024,
// 64 tokens and 64 positions, written to a folder in the real layout.
fs::path bartFolder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("corvane-g2p-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    const int dm = 256, ffn = 1024, vocab = 64, positions = 66, layers = 3;
    std::string graphemes = "____abcdefghijklmnopqrstuvwxyz'-";
    std::string phonemes = "____AIOWYbdfhijklmnpstuvwzæðŋɑɔəɛɜɡɪɹɾʃʊʌʒʤʧˈˌθᵊᵻ";
    nlohmann::json cfg{{"activation_dropout", 0.0}, {"activation_function", "gelu"}, {"architectures", {"Bart"}},
                       {"attention_dropout", 0.0}, {"bos_token_id", 1}, {"classifier_dropout", 0.0}, {"d_model", dm},
                       {"decoder_attention_heads", 4}, {"decoder_ffn_dim", ffn}, {"decoder_layerdrop", 0.0},
                       {"decoder_layers", layers}, {"decoder_start_token_id", 1}, {"dropout", 0.0},
                       {"encoder_attention_heads", 4}, {"encoder_ffn_dim", ffn}, {"encoder_layerdrop", 0.0},
                       {"encoder_layers", layers}, {"eos_token_id", 2}, {"forced_eos_token_id", 2},
                       {"grapheme_chars", graphemes}, {"id2label", nlohmann::json::object()}, {"init_std", 0.02},
                       {"is_encoder_decoder", true}, {"label2id", nlohmann::json::object()},
                       {"max_position_embeddings", positions - 2}, {"model_type", "bart"}, {"num_hidden_layers", layers},
                       {"pad_token_id", 0}, {"phoneme_chars", phonemes}, {"scale_embedding", false},
                       {"torch_dtype", "float32"}, {"transformers_version", "4"}, {"use_cache", true}, {"vocab_size", vocab}};
    std::ofstream(d / "us_bart_config.json") << cfg.dump();
    tensor::random::seed(11);
    std::map<std::string, tensor::Array> w;
    auto r = [](tensor::Shape s) { return tensor::random::normal(s, tensor::float32, 0, 0.05f); };
    w["model.shared.weight"] = r({vocab, dm});
    w["model.encoder.embed_positions.weight"] = r({positions, dm});
    w["model.decoder.embed_positions.weight"] = r({positions, dm});
    w["final_logits_bias"] = tensor::zeros({1, vocab});
    for (const char* stack : {"encoder", "decoder"}) {
      const std::string s = stack;
      w["model." + s + ".layernorm_embedding.weight"] = tensor::ones({dm});
      w["model." + s + ".layernorm_embedding.bias"] = tensor::zeros({dm});
      for (int i = 0; i < layers; ++i) {
        const std::string p = "model." + s + ".layers." + std::to_string(i);
        std::vector<std::string> attns{".self_attn"};
        if (s == "decoder") attns.push_back(".encoder_attn");
        for (const auto& a : attns) {
          for (const char* proj : {".q_proj", ".k_proj", ".v_proj", ".out_proj"}) {
            w[p + a + proj + ".weight"] = r({dm, dm});
            w[p + a + proj + ".bias"] = tensor::zeros({dm});
          }
          w[p + a + "_layer_norm.weight"] = tensor::ones({dm});
          w[p + a + "_layer_norm.bias"] = tensor::zeros({dm});
        }
        w[p + ".fc1.weight"] = r({ffn, dm});
        w[p + ".fc1.bias"] = tensor::zeros({ffn});
        w[p + ".fc2.weight"] = r({dm, ffn});
        w[p + ".fc2.bias"] = tensor::zeros({dm});
        w[p + ".final_layer_norm.weight"] = tensor::ones({dm});
        w[p + ".final_layer_norm.bias"] = tensor::zeros({dm});
      }
    }
    // The end token never wins, so every word runs to the limit.
    w["final_logits_bias"] = tensor::where(tensor::arange(vocab) == tensor::Array(2), tensor::Array(-1e4f),
                                           tensor::Array(0.0f));
    w["final_logits_bias"] = tensor::reshape(w["final_logits_bias"], {1, vocab});
    tensor::save_safetensors((d / "us_bart.safetensors").string(), w, {});
    return d;
  }();
  return dir;
}

void BARTFallback(benchmark::State& state) {
  EnglishFallbackNetwork net(false, bartFolder());
  double stepBytes = 0;
  for (const auto& [name, a] : net.modelWeights)
    if (name.starts_with("model.decoder.layers.") || name == "model.shared.weight") stepBytes += static_cast<double>(a.nbytes());
  const auto batch = words(static_cast<int>(state.range(0)), 8, 6);
  for (auto _ : state)
    for (const auto& w : batch) benchmark::DoNotOptimize(net.predict(MToken(w, {}, std::nullopt)));
  state.counters["words_per_s"] = benchmark::Counter(static_cast<double>(batch.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["limit_words_per_s"] = kMemoryBandwidth / stepBytes / (EnglishFallbackNetwork::kMaxLength - 1);
}
BENCHMARK(BARTFallback)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// 1,000 words of tutor text over gold and silver dictionaries of 100,000 entries each.
void EnglishPhonemizer(benchmark::State& state) {
  const fs::path d = bartFolder();
  const auto vocabulary = words(100000, 7, 9);
  for (const char* name : {"us_gold.json", "us_silver.json"}) {
    nlohmann::json dict = nlohmann::json::object();
    for (const auto& w : vocabulary) dict[w] = "ˈ" + w.substr(0, 3) + "ə" + w.substr(3);
    // Function words and the words that numbers and amounts are read with.
    for (const char* common : {"the", "a", "to", "of", "and", "is", "in", "it", "forty", "two", "three", "fifty",
                               "dollar", "cent", "point"})
      dict[common] = std::string("ˈ") + common;
    std::ofstream(d / name) << dict.dump();
  }
  std::mt19937 rng(4);
  std::string text;
  static const char* kGlue[] = {" ", " ", " ", ", ", " the ", ". ", " 42 ", " $3.50 "};
  for (int i = 0; i < 1000; ++i) text += vocabulary[rng() % vocabulary.size()] + kGlue[rng() % 8];
  const auto t0 = std::chrono::steady_clock::now();
  EnglishG2P engine(false, "?", d);
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto _ : state) benchmark::DoNotOptimize(engine.phonemize(text));
  state.counters["words_per_s"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["load_s"] = load;
}
BENCHMARK(EnglishPhonemizer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("TENSOR_NUM_THREADS", "2", 0);
  setenv("OPENBLAS_NUM_THREADS", "2", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bartFolder());
  return 0;
}
