// Parakeet TDT transcription at assumed release shapes (width 1024, 24 blocks, 8 heads, 128 mel
// bins, 8192 pieces) in bfloat16 with random weights. The joint's bias makes every decision a
// token of duration 1, so a 10 s recording takes 126 decisions. Counters: the real-time factor
// (compute seconds per second of audio) and peak memory.
//
// The Sonark-2 runs use the same model with every encoder projection packed with random
// five-value codes (about a third zero, so Z is about two thirds of the weights). Limits beside
// the goals: an encoder pass reads 313 MB of packed weights (604 M weights at 4 bits in two
// planes, 11 MB dense), 16 ms at 20 GB/s; over 126 frames it is compute-bound, 170 GFLOP with the
// two-plane product, 0.97 s at the 2-core peak of 176 GFLOPS (1.83 s as two products). A decision
// reads 25.8 MB, 1.3 ms. Goals: factor at most 0.25 at 10 s and 60 s; the packed projection
// (Sonark2PackedLinear/dense:0) no slower than the dense float32 one (dense:1).
//
// Sonark2Convert turns a release archive at these shapes (random five-value codes for the
// projections, 8-bit tables and float16 for the rest, about 190 MB of container in byte planes)
// into a converted folder; Sonark2Load makes a ready model of a converted folder, with the
// application's archive hash (hash:1) and without it (hash:0). Counters give the bytes read.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Sonark2/Sonark2Checkpoint.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/Sonark2/Sonark2Container.h"
#include "CorvaneSTT/Sonark2/Sonark2Model.h"
#include "CorvaneSTT/Sonark2/Sonark2PackedLinear.h"
#include "Platform/Foundation/Crypto.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::ParakeetModel;
using tensor::Array;
using tensor::Dtype;

nlohmann::json releaseConfig() {
  nlohmann::json vocabulary = nlohmann::json::array();
  for (int i = 0; i < 8192; ++i) vocabulary.push_back("\xE2\x96\x81w" + std::to_string(i));
  const std::vector<int> durations = {0, 1, 2, 3, 4};
  return {
      {"target", "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel"},
      {"model_defaults", {{"tdt_durations", durations}}},
      {"preprocessor", {{"sample_rate", 16000}, {"normalize", "per_feature"}, {"window_size", 0.025},
                        {"window_stride", 0.01}, {"window", "hann"}, {"features", 128}, {"n_fft", 512},
                        {"dither", 1e-5}}},
      {"encoder", {{"feat_in", 128}, {"n_layers", 24}, {"d_model", 1024}, {"n_heads", 8},
                   {"ff_expansion_factor", 4}, {"subsampling_factor", 8}, {"self_attention_model", "rel_pos"},
                   {"subsampling", "dw_striding"}, {"conv_kernel_size", 9}, {"subsampling_conv_channels", 256},
                   {"pos_emb_max_len", 5000}}},
      {"decoder", {{"blank_as_pad", true}, {"vocab_size", 8192},
                   {"prednet", {{"pred_hidden", 640}, {"pred_rnn_layers", 2}}}}},
      {"joint", {{"num_classes", 8192}, {"vocabulary", vocabulary}, {"num_extra_outputs", 5},
                 {"jointnet", {{"joint_hidden", 640}, {"activation", "relu"}, {"encoder_hidden", 1024},
                               {"pred_hidden", 640}}}}},
      {"decoding", {{"model_type", "tdt"}, {"durations", durations}, {"greedy", {{"max_symbols", 10}}}}},
  };
}

// Floating weights in bfloat16 and a joint bias that makes every decision token 17 of duration 1.
void finishReleaseModel(ParakeetModel& m) {
  std::map<std::string, Array> cast;
  for (const auto& [name, array] : m.parameters())
    if (array.dtype() == Dtype::Float32) cast.insert_or_assign(name, tensor::astype(array, Dtype::BFloat16));
  m.update(cast);
  const int width = m.joint->numClasses;
  std::vector<float> bias(static_cast<size_t>(width), 0.0f);
  bias[17] = 50.0f;            // one token, always
  bias[8192 + 1 + 1] = 50.0f;  // of duration 1
  m.joint->outputProj->bias = tensor::astype(Array(bias), Dtype::BFloat16);
  m.train(false);
  m.computeDType = Dtype::BFloat16;
}

ParakeetModel& releaseModel() {
  static std::shared_ptr<ParakeetModel> model = [] {
    auto raw = corvane::ParakeetRawConfig::decode(releaseConfig());
    auto m = ParakeetModel::make(corvane::ParakeetConfigParser::parseTDT(raw));
    finishReleaseModel(*m);
    return m;
  }();
  return *model;
}

// Random codes 0..2 with their residual codes: the code where a random bit is set, else 1.
void fillPacked(corvane::Sonark2PackedLinear& layer, uint64_t seed) {
  const int out = layer.outputDimensions, in = layer.inputDimensions;
  const auto keys = tensor::random::split(tensor::random::key(seed), 3);
  const Array codes = tensor::astype(
      tensor::random::randint(Array(0), Array(3), {out, in}, Dtype::Int32, tensor::take(keys, 0, 0)), Dtype::UInt32);
  const Array high = tensor::random::bernoulli(Array(0.5f), {out, in}, tensor::take(keys, 1, 0));
  layer.base_q = corvane::Sonark2Container::packTwoBitCodes(codes);
  layer.residual_q = corvane::Sonark2Container::packTwoBitCodes(tensor::where(high, codes, Array(1u, Dtype::UInt32)));
  const Array lo = tensor::random::uniform(Array(0.005f), Array(0.02f), {out}, Dtype::Float32, tensor::take(keys, 2, 0));
  layer.row_lo = tensor::astype(lo, Dtype::Float16);
  layer.row_hi = tensor::astype(lo * Array(2.0f), Dtype::Float16);
  if (layer.bias) layer.bias = tensor::zeros({out}, Dtype::BFloat16);
  tensor::eval({layer.base_q, layer.residual_q, layer.row_lo, layer.row_hi});
  layer.prepareScales();
}

// The release model in the converted Sonark-2 form, its packed layers filled with random codes.
ParakeetModel& releaseSonark2Model() {
  static std::shared_ptr<ParakeetModel> model = [] {
    nlohmann::json c = releaseConfig();
    c["model_type"] = "sonark2";
    nlohmann::json modules = nlohmann::json::array();
    const auto raw = corvane::ParakeetRawConfig::decode(c);
    for (const auto& m : corvane::Sonark2Config::expectedProjections(corvane::ParakeetConfigParser::parseTDT(raw).encoder))
      modules.push_back({{"name", m.name}, {"shape", m.shape}});
    c["sonark2_modules"] = modules;
    const auto config = corvane::Sonark2Config::decode(c);
    auto m = ParakeetModel::make(config.parakeet);
    const auto layers = m->installPackedLinears(config);
    finishReleaseModel(*m);
    for (size_t i = 0; i < layers.size(); ++i) fillPacked(*layers[i], 100 + i);
    m->usesSonark2Frontend = true;
    return m;
  }();
  return *model;
}

void transcribe(benchmark::State& state, ParakeetModel& model, double seconds) {
  tensor::random::seed(1);
  const Array audio = tensor::random::normal({static_cast<int>(seconds * 16000)}) * Array(0.1f);
  tensor::reset_peak_memory();
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = model.generate(audio, std::nullopt);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out);
  }
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void ParakeetTranscribe10s(benchmark::State& state) { transcribe(state, releaseModel(), 10); }
void ParakeetTranscribe60s(benchmark::State& state) { transcribe(state, releaseModel(), 60); }
void Sonark2Transcribe10s(benchmark::State& state) { transcribe(state, releaseSonark2Model(), 10); }
void Sonark2Transcribe60s(benchmark::State& state) { transcribe(state, releaseSonark2Model(), 60); }

// One [4096, 1024] projection over the 126 frames of 10 s; range(0) 1 is the dense float32 product.
void Sonark2PackedLinear(benchmark::State& state) {
  corvane::Sonark2PackedLinear layer(1024, 4096, true);
  fillPacked(layer, 7);
  const Array x = tensor::random::normal({1, 126, 1024}, Dtype::BFloat16);
  const Array dense = tensor::random::normal({4096, 1024}) * Array(0.01f);
  tensor::eval({x, dense});
  for (auto _ : state) {
    Array y = state.range(0) == 0 ? layer(x) : tensor::matmul(tensor::astype(x, Dtype::Float32), tensor::transpose(dense));
    tensor::eval({y});
  }
}

// ---------------------------------------------------------------- release archive

namespace fs = std::filesystem;

void appendU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 512-byte ustar header of a regular file, its data and the padding to a whole block.
void appendTarMember(std::string& out, const std::string& name, const std::string& data) {
  char header[512] = {};
  std::memcpy(header, name.data(), name.size());
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';
  out.append(header, 512);
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
}

struct Record {
  std::string name, kind;
  std::vector<int64_t> shape;
  std::string payload;
};

// Random five-value codes (a third of them zero), one magnitude bit per nonzero weight, and
// row magnitudes 0.01 and 0.02 in float16.
std::string fiveValuePayload(int64_t rows, int64_t columns, std::mt19937_64& rng) {
  const int64_t E = (columns + 4) / 5;
  std::string out(static_cast<size_t>(rows * E), '\0');
  int nonzero[243], lastNonzero[243];
  const int64_t lastDigits = columns - 5 * (E - 1);
  for (int b = 0; b < 243; ++b) {
    nonzero[b] = lastNonzero[b] = 0;
    for (int d = 0, v = b; d < 5; ++d, v /= 3) {
      nonzero[b] += v % 3 != 1;
      if (d < lastDigits) lastNonzero[b] += v % 3 != 1;
    }
  }
  uint64_t Z = 0;
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t e = 0; e < E; ++e) {
      const auto b = static_cast<unsigned char>(rng() % 243);
      out[static_cast<size_t>(r * E + e)] = static_cast<char>(b);
      Z += static_cast<uint64_t>(e == E - 1 ? lastNonzero[b] : nonzero[b]);
    }
  for (uint64_t i = 0; i < (Z + 7) / 8; ++i) out.push_back(static_cast<char>(rng() & 0xFF));
  for (const uint16_t magnitude : {uint16_t{0x211F}, uint16_t{0x251F}})  // 0.01, 0.02
    for (int64_t r = 0; r < rows; ++r) out.append(reinterpret_cast<const char*>(&magnitude), 2);
  return out;
}

// Large matrices as 8-bit tables with a float16 scale per row, the rest as small float16 values.
Record denseRecord(const std::string& name, const std::vector<int64_t>& shape, std::mt19937_64& rng) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  Record r{name, n >= 65536 && shape.size() >= 2 ? "int8" : "fp16", shape, {}};
  if (r.kind == "int8") {
    r.payload.resize(static_cast<size_t>(n));
    for (auto& c : r.payload) c = static_cast<char>(rng() & 0xFF);
    const uint16_t scale = 0x1C00;  // 2^-8
    for (int64_t i = 0; i < shape[0]; ++i) r.payload.append(reinterpret_cast<const char*>(&scale), 2);
  } else {
    for (int64_t i = 0; i < n; ++i) {
      const uint16_t h = static_cast<uint16_t>(0x2000 + rng() % 0x800) | static_cast<uint16_t>((rng() & 1) << 15);
      r.payload.append(reinterpret_cast<const char*>(&h), 2);
    }
  }
  return r;
}

std::string containerOf(const std::vector<Record>& records) {
  nlohmann::json index = nlohmann::json::array();
  for (const auto& r : records) index.push_back({{"n", r.name}, {"k", r.kind}, {"shape", r.shape}, {"b", r.payload.size()}});
  const std::string header = nlohmann::json{{"format", "tessolv-five-value-parakeet-v1"}, {"index", index}}.dump();
  std::string out;
  appendU64(out, header.size());
  out += header;
  for (const auto& r : records) out += r.payload;
  return out;
}

// The bytes of one span of 2-byte elements stored plane by plane.
std::string toPlanes(const std::string& original, size_t base, size_t start, size_t end) {
  std::string out = original;
  const size_t count = (end - start) / 2;
  for (size_t k = 0; k < count; ++k)
    for (size_t p = 0; p < 2; ++p) out[base + start + p * count + k] = original[base + start + 2 * k + p];
  return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string hexDigest(const std::string& bytes) {
  const auto digest = kestro::sha256(std::string_view(bytes));
  return kestro::hexString(std::span<const uint8_t>(digest.data(), digest.size()));
}

// A Sonark-2 release folder at the release shapes, written once into a temporary folder that is
// removed when the benchmark ends.
struct ReleaseFolder {
  fs::path root = fs::temp_directory_path() / ("sonark2-bench-" + std::to_string(::getpid()));
  fs::path release = root / "release";
  uint64_t archiveBytes = 0, containerBytes = 0;

  ReleaseFolder() {
    fs::create_directories(release);
    nlohmann::json c = releaseConfig();
    c.erase("target");
    c.erase("model_defaults");
    const auto raw = corvane::ParakeetRawConfig::decode(c);
    const auto tdt = corvane::ParakeetConfigParser::parseTDT(raw);
    nlohmann::json converted = c;
    converted["model_type"] = "sonark2";
    converted["sonark2_modules"] = nlohmann::json::array();
    std::vector<Record> records;
    std::mt19937_64 rng(2026);
    for (const auto& m : corvane::Sonark2Config::expectedProjections(tdt.encoder)) {
      records.push_back({m.name, "five_value", m.shape, fiveValuePayload(m.shape[0], m.shape[1], rng)});
      converted["sonark2_modules"].push_back({{"name", m.name}, {"shape", m.shape}});
    }
    // Every other parameter under its own name; depthwise kernels in the training layout.
    auto model = ParakeetModel::make(tdt);
    model->installPackedLinears(corvane::Sonark2Config::decode(converted));
    for (const auto& [name, array] : model->parameters()) {
      if (name.find(".base_q") != std::string::npos || name.find(".residual_q") != std::string::npos ||
          name.find(".row_lo") != std::string::npos || name.find(".row_hi") != std::string::npos)
        continue;
      std::vector<int64_t> shape(array.shape().begin(), array.shape().end());
      if (name.size() > 27 && name.compare(name.size() - 27, 27, ".conv.depthwise_conv.weight") == 0)
        std::swap(shape[1], shape[2]);
      records.push_back(denseRecord(name, shape, rng));
    }
    model.reset();
    const std::string blob = containerOf(records);
    containerBytes = blob.size();
    records.clear();

    uint64_t headerEnd = 0;
    std::memcpy(&headerEnd, blob.data(), 8);
    headerEnd += 8;
    const uint64_t payload = blob.size() - headerEnd;
    const uint64_t spanEnd = payload / 2 * 2;
    const std::string config = c.dump();
    const nlohmann::json manifest = {
        {"release_format", "sonark-byteplane-tar-zstd-v1"},
        {"files",
         {{{"path", "model.tessolv"}, {"original_bytes", blob.size()}, {"original_sha256", hexDigest(blob)},
           {"transform", {{"original_bytes", blob.size()}, {"base", headerEnd}, {"payload_bytes", payload},
                          {"plan", {{0, spanEnd, 2}}}}}},
          {{"path", "config.json"}, {"original_bytes", config.size()}, {"original_sha256", hexDigest(config)}}}}};
    std::string tar;
    appendTarMember(tar, "bps_manifest.json", manifest.dump());
    appendTarMember(tar, "model.tessolv.bps", toPlanes(blob, headerEnd, 0, spanEnd));
    appendTarMember(tar, "config.json", config);
    tar.append(1024, '\0');

    std::string archive(ZSTD_compressBound(tar.size()), '\0');
    const size_t written = ZSTD_compress(archive.data(), archive.size(), tar.data(), tar.size(), 1);
    if (ZSTD_isError(written)) throw std::runtime_error(ZSTD_getErrorName(written));
    archive.resize(written);
    archiveBytes = archive.size();
    writeFile(release / "sonark2-bench.bps.tar.zst", archive);
    const nlohmann::json metadata = {
        {"model_type", "parakeet_tdt_five_value"},
        {"languages", {"en"}},
        {"artifact", {{"filename", "sonark2-bench.bps.tar.zst"}, {"sha256", hexDigest(archive)},
                      {"unpacked_bytes", blob.size() + config.size()}}}};
    writeFile(release / "config.json", metadata.dump());
  }
  ~ReleaseFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

ReleaseFolder& releaseFolder() {
  static ReleaseFolder folder;
  return folder;
}

void Sonark2Convert(benchmark::State& state) {
  ReleaseFolder& f = releaseFolder();
  const corvane::HubCache cache{f.root / "convert-cache", {}, {}};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(cache.directory);
    state.ResumeTiming();
    benchmark::DoNotOptimize(corvane::resolveSonark2Checkpoint(f.release, cache));
  }
  state.counters["archive_MB"] = static_cast<double>(f.archiveBytes) / 1e6;
  state.counters["container_MB"] = static_cast<double>(f.containerBytes) / 1e6;
}

void Sonark2Load(benchmark::State& state) {
  ReleaseFolder& f = releaseFolder();
  const corvane::HubCache cache{f.root / "load-cache", {}, {}};
  const fs::path converted = corvane::resolveSonark2Checkpoint(f.release, cache);
  const bool hash = state.range(0) == 1;
  for (auto _ : state) {
    if (hash)
      benchmark::DoNotOptimize(corvane::Sonark2Model::fromDirectory(f.release, Dtype::BFloat16, cache));
    else
      benchmark::DoNotOptimize(ParakeetModel::fromDirectory(converted, Dtype::BFloat16));
  }
  state.counters["weights_MB"] = static_cast<double>(fs::file_size(converted / "model.safetensors")) / 1e6;
  if (hash) state.counters["archive_MB"] = static_cast<double>(f.archiveBytes) / 1e6;
}

BENCHMARK(ParakeetTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(ParakeetTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(Sonark2PackedLinear)->Arg(0)->Arg(1)->ArgNames({"dense"})->Unit(benchmark::kMillisecond);
BENCHMARK(Sonark2Transcribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(Sonark2Transcribe60s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(Sonark2Convert)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(Sonark2Load)->Arg(0)->Arg(1)->ArgNames({"hash"})->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
