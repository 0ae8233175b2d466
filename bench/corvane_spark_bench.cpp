// The Spark voice at release shapes: the built-in BiCodec with the speaker encoder's and
// wav2vec2's fixed sizes, and for the language model, which comes from the folder's
// "config.json", a Qwen2 0.5 B class (896 wide, 24 layers, 14 heads of 64 on 2 key-value heads,
// inner 4864, a tied 166,000-row embedding). Random weights, every one drawn before the first
// timing; run with TENSOR_NUM_THREADS=2. bench/spark_peer.py times the same in plain torch.
//
// Random weights never write BiCodec tokens, so a scripted sampler stands in for the sampler
// (the real passes still run: every step's logits are computed and penalised first).
// SparkControllable5s: the controllable prompt, then 32 global and 250 semantic ids and the stop
// id (5 s of audio), with the language model in float32 and bfloat16 (the argument).
// SparkClone10s: a 10 s reference with a 25-token transcript, whose 32 global and 500 semantic
// ids make a prompt of about 585 positions, then the same 250 semantic ids and the stop id.
// The audio comes in one event, so the first audio is the whole synthesis. Counters: the
// real-time factor (compute seconds per second of audio) and the stage times: reference tokens
// (clone), prompt pass, decoding steps, codec decode.
//
// Limits (20 GB/s, the 2-core sgemm peak of about 176 GFLOP/s): a step reads 0.507 G weights
// (layers 0.358 G, head 0.149 G), 1.01 GB in bfloat16: 51 ms, 50 steps per second of audio, a
// factor of 2.53 (5.07 in float32), and the 32 global steps 1.6 s (3.2 s) once. The BiCodec
// decode is 0.59 G multiply-adds per 20 ms frame, 0.33 s per second of audio. Cloning adds
// wav2vec2 (384 GFLOP for 10 s, 1.6 s with the layers after the last mixed state skipped), the
// BiCodec tokenizers (about 33 GFLOP) and the prompt (419 GFLOP, 2.4 s).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "CorvaneTTS/Spark/SparkModel.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using corvane::SparkModel;
using tensor::Array;
using tensor::Dtype;

constexpr int kStop = 151645;
constexpr int kSemanticBase = 151700;  // "<|bicodec_semantic_n|>" is kSemanticBase + n
constexpr int kGlobalBase = 159900;    // "<|bicodec_global_n|>" is kGlobalBase + n
constexpr int kGlobalTokens = 32, kSemanticTokens = 250;

const char* kText =
    "The mitochondria is the powerhouse of the cell, and today we see why that matters.";
// 25 tokens under the tokenizer below (a word with its leading space is one).
const char* kTranscript =
    "Cells need energy to live, and most of it comes from small parts inside them, which we "
    "study in our class today.";

// Random weights come without tokenizer files: each special-token text is one id, a word with
// its leading space one id and any other byte one id (about what a byte-level BPE gives English),
// and ids decode back to their special-token texts, which is all the voice reads of its output.
class SparkBenchTokenizer : public kestro::PretrainedTokenizer {
 public:
  SparkBenchTokenizer() {
    int next = 151646;
    for (const char* t :
         {"<|task_controllable_tts|>", "<|task_tts|>", "<|start_content|>", "<|end_content|>",
          "<|start_style_label|>", "<|end_style_label|>", "<|start_global_token|>",
          "<|end_global_token|>", "<|start_semantic_token|>", "<|end_semantic_token|>"})
      add(t, next++);
    for (int i = 0; i < 2; ++i) add("<|gender_" + std::to_string(i) + "|>", next++);
    for (int i = 0; i < 5; ++i) add("<|pitch_label_" + std::to_string(i) + "|>", next++);
    for (int i = 0; i < 5; ++i) add("<|speed_label_" + std::to_string(i) + "|>", next++);
    for (int i = 0; i < 8192; ++i)
      add("<|bicodec_semantic_" + std::to_string(i) + "|>", kSemanticBase + i);
    for (int i = 0; i < 4096; ++i)
      add("<|bicodec_global_" + std::to_string(i) + "|>", kGlobalBase + i);
  }

  std::vector<int> encode(const std::string& text) const override {
    std::vector<int> ids;
    std::size_t at = 0;
    while (at < text.size()) {
      if (text.compare(at, 2, "<|") == 0) {
        const std::size_t end = text.find("|>", at);
        if (end != std::string::npos) {
          if (const auto it = ids_.find(text.substr(at, end + 2 - at)); it != ids_.end()) {
            ids.push_back(it->second);
            at = end + 2;
            continue;
          }
        }
      }
      std::size_t word = at + (text[at] == ' ' ? 1 : 0);
      const std::size_t start = word;
      while (word < text.size() && std::isalpha(static_cast<unsigned char>(text[word]))) ++word;
      if (word > start) {
        ids.push_back(1000 + static_cast<unsigned char>(text[start]));
        at = word;
      } else {
        ids.push_back(static_cast<unsigned char>(text[at]));
        ++at;
      }
    }
    return ids;
  }
  std::string decode(const std::vector<int>& ids) const override {
    return decode(ids, kestro::SpecialTokens::keep);
  }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens) const override {
    std::string out;
    for (const int id : ids) {
      const auto it = texts_.find(id);
      out += it == texts_.end() ? std::string("a") : it->second;
    }
    return out;
  }
  std::optional<int> tokenToId(const std::string& token) const override {
    const auto it = ids_.find(token);
    return it == ids_.end() ? std::nullopt : std::optional<int>(it->second);
  }
  std::optional<int> eosTokenId() const override { return kStop; }
  std::vector<int> applyChatTemplate(const nlohmann::json&,
                                     kestro::GenerationPrompt) const override {
    return {};
  }

 private:
  void add(const std::string& text, int id) {
    ids_[text] = id;
    texts_[id] = text;
  }
  std::map<std::string, int> ids_;
  std::map<int, std::string> texts_;
};

// Returns the script's ids in turn; computes the logits it is shown (as a real sampler would)
// and notes when it was first and last asked.
struct SparkBenchScript {
  std::vector<int> ids;
  std::size_t next = 0;
  std::chrono::steady_clock::time_point first, last;
};

class SparkBenchSampler : public corvane::LogitSampler {
 public:
  explicit SparkBenchSampler(std::shared_ptr<SparkBenchScript> script)
      : script_(std::move(script)) {}
  Array sample(const Array& logits) const override {
    tensor::eval(logits);
    auto& s = *script_;
    const auto now = std::chrono::steady_clock::now();
    if (s.next == 0) s.first = now;
    s.last = now;
    const int id = s.ids[std::min(s.next++, s.ids.size() - 1)];
    return Array(std::vector<std::int32_t>{id}, {1}, Dtype::Int32);
  }

 private:
  std::shared_ptr<SparkBenchScript> script_;
};

corvane::Qwen2Configuration releaseLanguageModel() {
  corvane::Qwen2Configuration c;
  c.hiddenSize = 896;
  c.hiddenLayers = 24;
  c.intermediateSize = 4864;
  c.attentionHeads = 14;
  c.kvHeads = 2;
  c.rmsNormEps = 1e-6f;
  c.vocabularySize = 166000;
  c.ropeTheta = 1000000.0f;
  c.tieWordEmbeddings = true;
  return c;
}

// Random values for a codec's parameters: small normals, with the statistics, gains and snake
// rates at one and the means at zero so that every intermediate stays finite.
Array sparkBenchValue(const std::string& key, const tensor::Shape& shape) {
  const auto ends = [&](const char* s) {
    const std::string t(s);
    return key.size() >= t.size() && key.compare(key.size() - t.size(), t.size(), t) == 0;
  };
  if (ends("running_var") || ends("alpha") || ends("weight_g")) return tensor::ones(shape);
  if (ends("running_mean")) return tensor::zeros(shape);
  return tensor::random::normal(shape) * Array(0.02f);
}

void randomize(nn::Module& module) {
  std::map<std::string, Array> values;
  for (const auto& [key, p] : module.parameters())
    if (p.dtype() == Dtype::Float32) values.emplace(key, sparkBenchValue(key, p.shape()));
  tensor::eval([&] {
    std::vector<Array> all;
    for (const auto& [k, v] : values) all.push_back(v);
    return all;
  }());
  module.update(values, nn::Verify::None);
}

// wav2vec2 is read from the folder on first use: its random weights go to a checkpoint there,
// kernels in the checkpoint's [out, in, k] layout.
fs::path writeWav2Vec2(const fs::path& folder) {
  auto network = nn::make<corvane::SparkWav2Vec2>();
  std::map<std::string, Array> checkpoint;
  for (const auto& [key, p] : network->parameters()) {
    Array v = sparkBenchValue(key, p.shape());
    const bool kernel = key.size() > 12 && key.compare(key.size() - 12, 12, ".conv.weight") == 0;
    if (kernel && v.ndim() == 3) v = tensor::swapaxes(v, 1, 2);
    tensor::eval({v});
    checkpoint.emplace("wav2vec2." + key, v);
  }
  fs::create_directories(folder / "wav2vec2-large-xlsr-53");
  const fs::path file = folder / "wav2vec2-large-xlsr-53" / "model.safetensors";
  tensor::save_safetensors(file.string(), checkpoint, {});
  return file;
}

std::shared_ptr<SparkModel> build(bool bf16) {
  tensor::random::seed(3);
  auto backbone = nn::make<corvane::Qwen2Model>(releaseLanguageModel());
  backbone->train(false);
  if (bf16) corvane::bench::toBFloat16(*backbone);
  corvane::bench::drawWeights(*backbone);
  auto bicodec = nn::make<corvane::SparkBiCodec>(corvane::BiCodecConfiguration::builtIn());
  randomize(*bicodec);
  bicodec->train(false);
  const fs::path folder =
      fs::temp_directory_path() / ("corvane-spark-bench-" + std::to_string(::getpid()));
  const fs::path file = writeWav2Vec2(folder);
  auto model = std::make_shared<SparkModel>(backbone, bicodec,
                                            std::make_shared<SparkBenchTokenizer>(), folder, 16000);
  model->wav2vec2Model();  // read once, outside the timings
  fs::remove_all(folder);
  return model;
}

// One release-size voice at a time: building the other type releases the one held.
std::shared_ptr<SparkModel> voice(bool bf16) {
  static std::shared_ptr<SparkModel> held;
  static std::optional<bool> heldType;
  if (heldType != bf16) {
    held.reset();
    tensor::clear_cache();
    held = build(bf16);
    heldType = bf16;
  }
  return held;
}

std::shared_ptr<SparkBenchScript> install(SparkModel& model, bool globals) {
  auto script = std::make_shared<SparkBenchScript>();
  if (globals)
    for (int i = 0; i < kGlobalTokens; ++i) script->ids.push_back(kGlobalBase + (7 * i) % 4096);
  for (int i = 0; i < kSemanticTokens; ++i)
    script->ids.push_back(kSemanticBase + (37 * i + 5) % 8192);
  script->ids.push_back(kStop);
  model.samplerFactory = [script](const corvane::GenerateParameters&) {
    script->next = 0;
    return std::make_unique<SparkBenchSampler>(script);
  };
  return script;
}

double since(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct SparkStages {
  double whole = 0, prompt = 0, steps = 0, decode = 0;
};

SparkStages synthesizeOnce(SparkModel& model, const SparkBenchScript& script,
                           const std::optional<Array>& reference,
                           const std::optional<std::string>& transcript, double& samples) {
  const auto start = std::chrono::steady_clock::now();
  const Array audio = model.synthesize(kText, std::nullopt, reference, transcript,
                                       model.defaultGenerationParameters());
  const auto end = std::chrono::steady_clock::now();
  samples = static_cast<double>(audio.size());
  return {since(start, end), since(start, script.first), since(script.first, script.last),
          since(script.last, end)};
}

void report(benchmark::State& state, const SparkStages& total, double samples) {
  const double n = static_cast<double>(state.iterations());
  const double seconds = samples / 16000.0;
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = total.whole / n / seconds;
  state.counters["first_audio_s"] = total.whole / n;
  state.counters["prompt_s"] = total.prompt / n;
  state.counters["steps_s"] = total.steps / n;
  state.counters["decode_s"] = total.decode / n;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void SparkControllable5s(benchmark::State& state) {
  auto model = voice(state.range(0) != 0);
  const auto script = install(*model, true);
  state.counters["prompt_tokens"] =
      static_cast<double>(model->tokenizer
                              ->encode(corvane::controllablePrompt(
                                  kText, corvane::SparkGender::female,
                                  corvane::SparkLevel::moderate, corvane::SparkLevel::moderate))
                              .size());
  tensor::reset_peak_memory();
  SparkStages total;
  double samples = 0;
  for (auto _ : state) {
    const SparkStages s = synthesizeOnce(*model, *script, std::nullopt, std::nullopt, samples);
    total.whole += s.whole;
    total.prompt += s.prompt;
    total.steps += s.steps;
    total.decode += s.decode;
  }
  report(state, total, samples);
  state.counters["steps"] = kGlobalTokens + kSemanticTokens;
}

void SparkClone10s(benchmark::State& state) {
  auto model = voice(state.range(0) != 0);
  const auto script = install(*model, false);
  const Array reference = corvane::bench::noise(10.0);
  state.counters["transcript_tokens"] =
      static_cast<double>(model->tokenizer->encode(kTranscript).size());
  // The reference's tokens alone, the first stage of the synthesis.
  double referenceTime = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    const auto tokens = model->referenceTokens(reference, std::string(kTranscript));
    referenceTime = since(start, std::chrono::steady_clock::now());
    state.counters["prompt_tokens"] = static_cast<double>(
        model->tokenizer
            ->encode(corvane::voiceClonePrompt(kText, std::string(kTranscript), tokens.globalTokens,
                                               tokens.semanticTokens))
            .size());
  }
  tensor::reset_peak_memory();
  SparkStages total;
  double samples = 0;
  for (auto _ : state) {
    const SparkStages s =
        synthesizeOnce(*model, *script, reference, std::string(kTranscript), samples);
    total.whole += s.whole;
    total.prompt += s.prompt;
    total.steps += s.steps;
    total.decode += s.decode;
  }
  report(state, total, samples);
  // The prompt stage holds the reference's tokens and the prompt pass.
  state.counters["reference_s"] = referenceTime;
  state.counters["prompt_pass_s"] =
      total.prompt / static_cast<double>(state.iterations()) - referenceTime;
  state.counters["steps"] = kSemanticTokens;
}

}  // namespace

// Both modes on one build of each type (a build writes and reads wav2vec2's 1.3 GB checkpoint).
void settings(benchmark::internal::Benchmark* b) {
  b->ArgName("bf16")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
}
BENCHMARK(SparkControllable5s)->Apply(settings)->Arg(0);
BENCHMARK(SparkClone10s)->Apply(settings)->Arg(0);
BENCHMARK(SparkControllable5s)->Apply(settings)->Arg(1);
BENCHMARK(SparkClone10s)->Apply(settings)->Arg(1);

BENCHMARK_MAIN();
