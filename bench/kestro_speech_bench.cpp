// The narrator's work at every snapshot of a streaming answer (the speakable script rebuilt from
// the whole text so far, at 2,000 and 20,000 characters) and the capture's work for one
// microphone buffer (1024 frames at 48 kHz converted to 16 kHz mono, and its meter level).

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "Kestro/SpeechScript.h"
#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Foundation/Audio/AudioDevices.h"

namespace kestro {
namespace {

// A tutor answer of `length` characters with Markdown and inline and display formulas.
std::string answer(std::size_t length) {
  static const std::string chunk =
      "## Solving a quadratic\n\nA quadratic $ax^2 + bx + c = 0$ with $a \\neq 0$ has two roots "
      "when the **discriminant** $D = b^2 - 4ac$ is positive.\n\n$$x = \\frac{-b \\pm \\sqrt{D}}{2a}$$\n\n"
      "1. Read off $a$, $b$ and $c$.\n2. Work out $D$, then put the values in.\n\n";
  std::string s;
  while (s.size() < length) s += chunk;
  s.resize(length);
  return s;
}

void SpeakableScript(benchmark::State& state) {
  const std::string text = answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SpeechScript script(text, SpeechScript::Language::english);
    benchmark::DoNotOptimize(script);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SpeakableScript)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void TapBuffer(benchmark::State& state) {
  auto converter = AudioConverter::create(AudioFormat::standard(48000, 1), AudioFormat::standard(16000, 1));
  std::vector<float> samples(1024);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2 * M_PI * 440 * i / 48000.0);
  PcmBuffer buffer = PcmBuffer::mono(samples, 48000);
  for (auto _ : state) {
    auto out = converter->convert(buffer);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(meterLevel(buffer));
  }
}
BENCHMARK(TapBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestro

BENCHMARK_MAIN();
