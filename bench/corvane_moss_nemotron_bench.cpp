// The MOSS audio tokenizer at 48 kHz mono with 32 quantizers of 1024 by 8 and a stage layout of
// our own choosing (patches 8, 8, 6 and 10, each followed by a 4-layer transformer of width 512
// with 8 heads and a 10 s window; the decoder mirrored), and the Nemotron voice-chat codec at its
// default configuration, both with random float32 weights: 10 s of audio encoded and decoded
// whole, one 80 ms Nemotron frame decoded with a warm cache, and the Nemotron codec's fetch out of
// three 200 MB shards served by the loopback fake hub. Run with TENSOR_NUM_THREADS=1 and =2 (2 by
// default).
//
// Counters: real_time_factor is compute seconds per second of audio; memory_bound_s is the bytes
// of weights one call reads divided by 20 GB/s (2 cores), the floor a call cannot beat;
// requested_MB is what the fetch asked the hub for (two header reads per shard plus the codec
// tensors).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "CorvaneCodecs/MossAudioTokenizer/MossAudioTokenizer.h"
#include "CorvaneCodecs/NemotronCodec/NemotronCodecHub.h"
#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

/// Small normal draws, one key after another.
struct WeightDraw {
  Array key;
  explicit WeightDraw(uint64_t seed) : key(tensor::random::key(seed)) {}
  Array operator()(const tensor::Shape& shape) {
    auto [next, sub] = tensor::random::split(key);
    key = next;
    return tensor::random::normal(shape, tensor::Dtype::Float32, 0.0f, 0.02f, sub);
  }
};

std::shared_ptr<corvane::NemotronVoiceChatCodec> randomNemotron() {
  static auto codec = [] {
    auto c = std::make_shared<corvane::NemotronVoiceChatCodec>(corvane::NemotronVoiceChatCodecConfig{});
    std::map<std::string, Array> weights;
    WeightDraw draw(11);
    for (const auto& [name, value] : c->parameters()) weights.emplace(name, draw(value.shape()));
    for (size_t i = 0; i < c->prvq->means.size(); ++i) {
      weights.emplace("prvq.mus_list." + std::to_string(i), draw(c->prvq->means[i].shape()));
    }
    c->loadWeights(weights);
    return c;
  }();
  return codec;
}

std::shared_ptr<corvane::MLXMossAudioTokenizer> randomMoss() {
  static auto tokenizer = [] {
    nlohmann::json encoder = nlohmann::json::array(), decoder = nlohmann::json::array();
    auto transformer = [](int in, int out) {
      return nlohmann::json{{"module_type", "Transformer"}, {"input_dimension", in}, {"output_dimension", out},
                            {"d_model", 512}, {"num_heads", 8}, {"num_layers", 4}, {"layer_scale", 0.01}};
    };
    const int patches[] = {8, 8, 6, 10};
    int channels = 1;
    for (int p : patches) {
      encoder.push_back({{"module_type", "PatchedPretransform"}, {"patch_size", p}});
      encoder.push_back(transformer(channels * p, 512));
      channels = 512;
    }
    for (int i = 3; i >= 0; --i) {
      decoder.push_back(transformer(512, (i ? 512 : 1) * patches[i]));
      decoder.push_back({{"module_type", "PatchedPretransform"}, {"patch_size", patches[i]}});
    }
    const nlohmann::json config = {
        {"sampling_rate", 48000}, {"downsample_rate", 3840}, {"encoder_kwargs", encoder}, {"decoder_kwargs", decoder},
        {"quantizer_kwargs", {{"input_dim", 512}, {"num_quantizers", 32}, {"codebook_size", 1024}, {"codebook_dim", 8}}}};
    auto t = std::make_shared<corvane::MLXMossAudioTokenizer>(corvane::MossAudioTokenizerConfig::fromDictionary(config));
    std::map<std::string, Array> weights;
    WeightDraw draw(12);
    for (const auto& [name, value] : t->parameters()) weights.emplace(name, draw(value.shape()));
    t->update(weights, tensor::nn::Verify::Strict);
    t->train(false);
    return t;
  }();
  return tokenizer;
}

double bytesOf(const tensor::nn::Module& m) {
  double total = 0;
  for (const auto& [name, value] : m.parameters()) total += static_cast<double>(value.nbytes());
  return total;
}

double bytesOf(const tensor::nn::List<tensor::nn::Module>& stages) {
  double total = 0;
  for (const auto& stage : stages) total += bytesOf(*stage);
  return total;
}

double codebookBytes(const corvane::NemotronVoiceChatCodec& c) {
  double total = 0;
  for (const auto& m : c.prvq->means) total += static_cast<double>(m.nbytes());
  return total;
}

void counters(benchmark::State& state, double audioSeconds, double weightBytes) {
  state.counters["real_time_factor"] = benchmark::Counter(
      audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["memory_bound_s"] = weightBytes / 20e9;
}

void MossEncode10s(benchmark::State& state) {
  auto t = randomMoss();
  const Array audio = tensor::random::normal({480000}, tensor::Dtype::Float32, 0.0f, 0.1f, tensor::random::key(4));
  for (auto _ : state) benchmark::DoNotOptimize(t->encodeAudio(audio, 32));
  counters(state, 10.0, bytesOf(t->encoder) + bytesOf(*t->quantizer));
}

void MossDecode10s(benchmark::State& state) {
  auto t = randomMoss();
  const Array codes = tensor::random::randint(Array(0), Array(1024), {125, 32}, tensor::Dtype::Int32, tensor::random::key(5));
  for (auto _ : state) benchmark::DoNotOptimize(t->decodeAudioCodes(codes, 32));
  counters(state, 10.0, bytesOf(t->decoder) + bytesOf(*t->quantizer));
}

void NemotronEncode10s(benchmark::State& state) {
  auto codec = randomNemotron();
  const Array audio = tensor::random::normal({1, 1, 220500}, tensor::Dtype::Float32, 0.0f, 0.1f, tensor::random::key(1));
  for (auto _ : state) benchmark::DoNotOptimize(codec->encode(audio));
  counters(state, 10.0, bytesOf(*codec->encoder) + codebookBytes(*codec));
}

void NemotronDecode10s(benchmark::State& state) {
  auto codec = randomNemotron();
  const Array codes = tensor::random::randint(Array(0), Array(1024), {1, 31, 125}, tensor::Dtype::Int32, tensor::random::key(2));
  for (auto _ : state) benchmark::DoNotOptimize(codec->decode(codes));
  counters(state, 10.0, bytesOf(*codec->decoder) + codebookBytes(*codec));
}

void NemotronDecodeStep(benchmark::State& state) {
  auto codec = randomNemotron();
  const Array frame = tensor::random::randint(Array(0), Array(1024), {1, 31, 1}, tensor::Dtype::Int32, tensor::random::key(3));
  corvane::NemotronVoiceChatCodecCache cache;
  codec->decodeStep(frame, cache, false);  // warm
  for (auto _ : state) benchmark::DoNotOptimize(codec->decodeStep(frame, cache, false));
  counters(state, 0.08, bytesOf(*codec->decoder) + codebookBytes(*codec));
}

// Three shards of 200 MB as listed; each holds a third of the codec's tensors in bfloat16 at its
// start, and what lies past them (the rest of the model) is never requested, so it is not served.
struct FetchHub {
  static constexpr int64_t kShardSize = 200'000'000;
  const std::string commit = "89abcdef0123456789abcdef0123456789abcdef";

  FetchHub() {
    corvane::NemotronVoiceChatCodec codec{corvane::NemotronVoiceChatCodecConfig{}};
    std::vector<std::pair<std::string, tensor::Shape>> tensors;
    for (const auto& [name, value] : codec.parameters()) tensors.emplace_back(name, value.shape());
    for (size_t i = 0; i < codec.prvq->means.size(); ++i)
      tensors.emplace_back("prvq.mus_list." + std::to_string(i), codec.prvq->means[i].shape());
    nlohmann::json headers[3];
    std::string data[3];
    for (size_t i = 0; i < tensors.size(); ++i) {
      const auto& [name, shape] = tensors[i];
      int64_t bytes = 2;
      nlohmann::json dims = nlohmann::json::array();
      for (int d : shape) {
        bytes *= d;
        dims.push_back(d);
      }
      auto& d = data[i % 3];
      headers[i % 3]["tts_model.audio_codec." + name] = {
          {"dtype", "BF16"}, {"shape", dims}, {"data_offsets", {d.size(), d.size() + bytes}}};
      codecBytes += bytes;
      d.append(static_cast<size_t>(bytes), static_cast<char>(i));
    }
    nlohmann::json siblings = nlohmann::json::array();
    const std::string config = R"({"model": {"speech_generation": {"model": {"codec_config": {}}}}})";
    siblings.push_back({{"rfilename", "config.json"}, {"size", config.size()}});
    server.on("GET", "/owner/voice/resolve/" + commit + "/config.json", kestro::testing::Reply(200, {}, config));
    for (int s = 0; s < 3; ++s) {
      headers[s]["__metadata__"] = {{"format", "mlx"}};
      std::string h = headers[s].dump();
      h.append((8 - h.size() % 8) % 8, ' ');
      std::string head(8, '\0');
      for (int i = 0; i < 8; ++i) head[i] = static_cast<char>((h.size() >> (8 * i)) & 0xff);
      auto served = std::make_shared<std::string>(head + h + data[s]);
      const std::string name = "model-0000" + std::to_string(s + 1) + "-of-00003.safetensors";
      siblings.push_back({{"rfilename", name}, {"size", kShardSize}});
      server.on("GET", "/owner/voice/resolve/" + commit + "/" + name,
                [served](const kestro::testing::RecordedRequest&) { return kestro::testing::Reply(206, {}, *served); });
    }
    const std::string info = nlohmann::json{{"sha", commit}, {"siblings", siblings}}.dump();
    server.on("GET", "/api/models/owner/voice/revision/main", kestro::testing::Reply(200, {}, info));
  }

  double requestedBytes() const {
    double total = 0;
    for (const auto& r : server.requests()) {
      const auto range = r.header("Range");
      if (!range) continue;
      const auto dash = range->find('-');
      total += std::stod(range->substr(dash + 1)) - std::stod(range->substr(6, dash - 6)) + 1;
    }
    return total;
  }

  double codecBytes = 0;
  kestro::testing::LoopbackServer server;
};

void NemotronFetch(benchmark::State& state) {
  static FetchHub hub;
  const auto root = std::filesystem::temp_directory_path() / ("nemotron-fetch-bench-" + std::to_string(::getpid()));
  corvane::HubCache cache;
  cache.directory = root;
  cache.endpoint = hub.server.url();
  kestro::HubClient::Options options;
  options.endpoint = hub.server.url();
  options.cacheDirectory = root;
  options.token = std::string();
  kestro::HubClient client(options);
  double requested = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root);
    const double before = hub.requestedBytes();
    state.ResumeTiming();
    benchmark::DoNotOptimize(corvane::NemotronCodecHub::prepareCodecDirectory(
        *corvane::RepoID::parse("owner/voice"), std::nullopt, client, cache));
    requested = hub.requestedBytes() - before;
  }
  std::filesystem::remove_all(root);
  state.counters["requested_MB"] = requested / 1e6;
  state.counters["codec_MB"] = hub.codecBytes / 1e6;
}

// One call takes minutes: the first stage attends over all 60000 steps of 10 s.
BENCHMARK(MossEncode10s)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(MossDecode10s)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(NemotronEncode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NemotronDecode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NemotronDecodeStep)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NemotronFetch)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  setenv("TENSOR_NUM_THREADS", "2", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
