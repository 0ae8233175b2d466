// Building a release-size decoder and loading its checkpoint, as every model family starts: the
// module tree is built by its constructors, then the checkpoint's arrays replace the
// parameters. Reports the seconds of each phase and the peak resident memory against the size
// of the weights, at 2 threads. The set-up writes a bfloat16 safetensors file of the decoder
// (24 layers, d 2048, feed-forward 8192) once, under the temporary directory.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "Tensor/NN/NN.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace {

using namespace tensor;

constexpr int kDim = 2048, kHidden = 8192;

struct Layer : nn::Module {
  nn::Child<nn::Linear> q{kDim, kDim, nn::Linear::Bias::No}, k{kDim, kDim, nn::Linear::Bias::No},
      v{kDim, kDim, nn::Linear::Bias::No}, o{kDim, kDim, nn::Linear::Bias::No};
  nn::Child<nn::Linear> up{kDim, kHidden, nn::Linear::Bias::No},
      down{kHidden, kDim, nn::Linear::Bias::No};
  nn::Child<nn::RMSNorm> norm1{kDim}, norm2{kDim};
  Layer() {
    register_module("q_proj", q);
    register_module("k_proj", k);
    register_module("v_proj", v);
    register_module("o_proj", o);
    register_module("up_proj", up);
    register_module("down_proj", down);
    register_module("input_layernorm", norm1);
    register_module("post_attention_layernorm", norm2);
  }
};

struct Decoder : nn::Module {
  nn::List<Layer> layers;
  explicit Decoder(int n) {
    for (int i = 0; i < n; ++i) layers.emplace_back();
    register_module("layers", layers);
  }
};

// Resident and peak resident bytes of this process (peak reset by reset_peak_rss).
size_t status_bytes(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The checkpoint of an n-layer decoder: written once per layer count, deterministic values.
std::string checkpoint(int n) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tensor-load-bench-" + std::to_string(n) + ".safetensors");
  if (std::filesystem::exists(path)) return path.string();
  std::map<std::string, Array> arrays;
  Array square = astype(random::uniform({kDim, kDim}, Dtype::Float32, random::key(1)) - 0.5f,
                        Dtype::BFloat16);
  Array wide = astype(random::uniform({kHidden, kDim}, Dtype::Float32, random::key(2)) - 0.5f,
                      Dtype::BFloat16);
  Array narrow = astype(random::uniform({kDim, kHidden}, Dtype::Float32, random::key(3)) - 0.5f,
                        Dtype::BFloat16);
  Array ones_d = ones({kDim}, Dtype::BFloat16);
  for (int i = 0; i < n; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    for (const char* s : {"q_proj", "k_proj", "v_proj", "o_proj"}) arrays[p + s + ".weight"] = square;
    arrays[p + "up_proj.weight"] = wide;
    arrays[p + "down_proj.weight"] = narrow;
    arrays[p + "input_layernorm.weight"] = ones_d;
    arrays[p + "post_attention_layernorm.weight"] = ones_d;
  }
  const auto tmp = path.string() + ".part";
  save_safetensors(tmp, arrays);
  std::filesystem::rename(tmp, path);
  return path.string();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BuildAndLoad(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = checkpoint(n);
  const double weight_bytes = static_cast<double>(std::filesystem::file_size(path));
  double build_s = 0, load_s = 0, touch_s = 0, peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const size_t rss0 = status_bytes("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    Decoder model(n);
    build_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto contents = load_safetensors(path);
    model.update(contents.arrays, nn::Verify::All);
    contents.arrays.clear();
    load_s = seconds_since(t0);
    // A first step reads every weight once: the mapped pages come in.
    t0 = std::chrono::steady_clock::now();
    float total = 0;
    for (const auto& [key, a] : model.parameters()) {
      const auto* p = static_cast<const volatile unsigned char*>(a.raw_data());
      for (size_t i = 0; i < a.nbytes(); i += 4096) total += p[i] * 0.0f;
    }
    benchmark::DoNotOptimize(total);
    touch_s = seconds_since(t0);
    peak = static_cast<double>(status_bytes("VmHWM") - rss0);
  }
  state.counters["build_s"] = build_s;
  state.counters["load_s"] = load_s;
  state.counters["first_read_s"] = touch_s;
  state.counters["build_per_load_pct"] = 100.0 * build_s / (load_s + touch_s);
  state.counters["weights_GB"] = weight_bytes / 1e9;
  state.counters["peak_GB"] = peak / 1e9;
  state.counters["peak_per_weights"] = peak / weight_bytes;
}
BENCHMARK(BuildAndLoad)->Arg(4)->Arg(24)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Measured at 2 threads, before the pool starts.
  setenv("TENSOR_NUM_THREADS", "2", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
