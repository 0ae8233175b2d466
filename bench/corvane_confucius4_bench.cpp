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

// Random stores in the checkpoint's layout: 8-bit group-64 layers where the input width allows.
class Store {
 public:
  Confucius4Tensors w;
  void dense(const std::string& name, tensor::Shape shape, float scale = 0.02f, float offset = 0) {
    w[name] = tensor::random::normal(shape) * Array(scale) + Array(offset);
  }
  void linear(const std::string& p, int out, int in, bool bias = true, bool quantize = true) {
    const Array weight = tensor::random::normal({out, in}) * Array(1.0f / std::sqrt(float(in)));
    if (quantize && in % 64 == 0) {
      auto q = tensor::quantize(weight, 64, 8);
      w[p + ".weight"] = q.wq;
      w[p + ".scales"] = q.scales;
      w[p + ".biases"] = *q.biases;
    } else {
      w[p + ".weight"] = weight;
    }
    if (bias) dense(p + ".bias", {out});
  }
  void transposedDense(const std::string& p, int out, int in) {
    linear(p, out, in);
  }
  void norm(const std::string& p, int width, bool bias = true) {
    dense(p + ".weight", {width}, 0.02f, 1.0f);
    if (bias) dense(p + ".bias", {width});
  }
  void conv(const std::string& p, int out, int in, int k, bool bias = true) {
    dense(p + ".weight", {out, in, k}, 1.0f / std::sqrt(float(in * k)));
    if (bias) dense(p + ".bias", {out});
  }
};

Confucius4Tensors semanticStore() {
  Store s;
  const int D = 1024;
  s.norm("feature_projection.layer_norm", 160);
  s.linear("feature_projection.projection", D, 160, true, false);
  for (int i = 0; i < 17; ++i) {
    const std::string l = "encoder.layers." + std::to_string(i) + ".";
    for (const char* n : {"ffn1_layer_norm", "self_attn_layer_norm", "ffn2_layer_norm",
                          "final_layer_norm", "conv_module.layer_norm",
                          "conv_module.depthwise_layer_norm"}) {
      s.norm(l + n, D);
    }
    for (const char* f : {"ffn1", "ffn2"}) {
      s.linear(l + f + ".intermediate_dense", 4096, D);
      s.linear(l + f + ".output_dense", D, 4096);
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      s.linear(l + "self_attn." + n, D, D);
    }
    s.dense(l + "self_attn.distance_embedding.weight", {73, 64}, 0.1f);
    s.conv(l + "conv_module.pointwise_conv1", 2 * D, D, 1, false);
    s.conv(l + "conv_module.depthwise_conv", D, 1, 31, false);
    s.conv(l + "conv_module.pointwise_conv2", D, D, 1, false);
  }
  return s.w;
}

Confucius4Tensors textToSemanticStore() {
  Store t;
  const int G = 1280;
  t.dense("semantic_embedding.weight", {8194, G});
  t.dense("semantic_position_embedding.embedding.weight", {1024, G});
  t.dense("text_projector.embed.weight", {32000, 4096});
  t.dense("text_position_embedding.embedding.weight", {512, G});
  t.linear("text_projector.text_projection_fc1", G, 4096);
  t.linear("text_projector.text_projection_fc2", G, G);
  for (int i = 0; i < 24; ++i) {
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    t.norm(p + "ln_1", G);
    t.norm(p + "ln_2", G);
    t.linear(p + "attn.c_attn", 3 * G, G);
    t.linear(p + "attn.c_proj", G, G);
    t.linear(p + "mlp.c_fc", 5120, G);
    t.linear(p + "mlp.c_proj", G, 5120);
  }
  t.norm("transformer.ln_f", G);
  t.norm("final_norm", G);
  t.linear("semantic_head", 8194, G);
  // Neither the start nor the stop code is ever drawn.
  std::vector<float> bias(8194, 0.0f);
  bias[8192] = bias[8193] = -1e9f;
  t.w["semantic_head.bias"] = Array(bias);
  t.conv("speaker_encoder.blocks.0.conv", 512, 1024, 5);
  for (int b = 1; b <= 3; ++b) {
    const std::string q = "speaker_encoder.blocks." + std::to_string(b) + ".";
    t.conv(q + "tdnn1.conv", 512, 512, 1);
    for (int j = 0; j < 7; ++j) {
      t.conv(q + "res2net_block.blocks." + std::to_string(j) + ".conv", 64, 64, 3);
    }
    t.conv(q + "tdnn2.conv", 512, 512, 1);
    t.conv(q + "se_block.conv1", 128, 512, 1);
    t.conv(q + "se_block.conv2", 512, 128, 1);
  }
  t.conv("speaker_encoder.mfa.conv", 1536, 1536, 1);
  t.conv("speaker_encoder.asp.tdnn.conv", 128, 4608, 1);
  t.conv("speaker_encoder.asp.conv", 1536, 128, 1);
  t.conv("speaker_encoder.fc", G, 3072, 1);
  return t.w;
}

Confucius4Tensors acousticStore() {
  Store a;
  const std::string e = "decoder.estimator.";
  const int W = 512, G = 1280;
  a.dense("input_embedding.embedding.weight", {8192, 1024});
  a.conv("input_embedding.out_project", 1024, 1024, 1);
  a.linear("encoder_proj", 1024, G + 1024);
  a.linear("length_regulator.content_in_proj", 512, 1024);
  for (int n : {0, 3, 6, 9}) a.conv("length_regulator.model." + std::to_string(n), 512, 512, 3);
  for (int n : {1, 4, 7, 10}) a.norm("length_regulator.model." + std::to_string(n), 512);
  a.conv("length_regulator.model.12", 512, 512, 1);
  a.dense("prompt_cond", {512});
  std::vector<float> table(4096 * 32 * 2);
  for (int p = 0; p < 4096; ++p) {
    for (int j = 0; j < 32; ++j) {
      const double angle = p / std::pow(10000.0, 2.0 * j / 64.0);
      table[(p * 32 + j) * 2] = static_cast<float>(std::cos(angle));
      table[(p * 32 + j) * 2 + 1] = static_cast<float>(std::sin(angle));
    }
  }
  a.w[e + "freqs_cis"] = Array(table, {4096, 32, 2});
  for (const char* n : {"t_embedder", "t_embedder2"}) {
    a.linear(e + n + ".time_mlp.0", W, 256);
    a.linear(e + n + ".time_mlp.2", W, W);
  }
  a.linear(e + "input_embed.mu_projection", W, 512);
  a.linear(e + "input_embed.proj", W, 80 + 80 + W + 192);
  for (int i = 0; i < 13; ++i) {
    const std::string b = e + "transformer_blocks." + std::to_string(i) + ".";
    for (const char* n : {"attention_norm", "ffn_norm"}) {
      a.linear(b + n + ".modulation", 2 * W, W);
      a.norm(b + n + ".norm", W, false);
    }
    a.linear(b + "attention.wqkv", 3 * W, W, false);
    a.linear(b + "attention.wo", W, W, false);
    a.linear(b + "feed_forward.w1", 2048, W, false);
    a.linear(b + "feed_forward.w3", 2048, W, false);
    a.linear(b + "feed_forward.w2", W, 2048, false);
    if (i >= 7) a.linear(b + "skip_in_linear", W, 2 * W);
  }
  a.linear(e + "transformer_norm.modulation", 2 * W, W);
  a.norm(e + "transformer_norm.norm", W, false);
  a.linear(e + "skip_linear", W, W + 80);
  a.linear(e + "conv1", W, W);
  a.linear(e + "res_projection", W, W);
  a.conv(e + "wavenet.cond_layer.conv", 2 * W * 8, W, 1);
  for (int i = 0; i < 8; ++i) {
    a.conv(e + "wavenet.in_layers." + std::to_string(i) + ".conv", 2 * W, W, 5);
    a.conv(e + "wavenet.res_skip_layers." + std::to_string(i) + ".conv", i < 7 ? 2 * W : W, W, 1);
  }
  a.linear(e + "final_layer.adaLN_modulation.1", 2 * W, W);
  a.linear(e + "final_layer.linear", W, W);
  a.conv(e + "conv2", 80, W, 1);
  return a.w;
}

std::shared_ptr<Confucius4Model> build() {
  auto semantic = semanticStore();
  auto t2s = textToSemanticStore();
  auto s2a = acousticStore();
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
