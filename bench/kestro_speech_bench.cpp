// The narrator's work at every snapshot of a streaming answer (the speakable script rebuilt from
// the whole text so far, at 2,000 and 20,000 characters) and the capture's work for one
// microphone buffer (1024 frames at 44.1 or 48 kHz, mono or stereo, converted to 16 kHz mono, and
// its meter level).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/Voice/SpeechScript.h"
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

// The narrator's snapshot: the language is known after the first one, detected at the first.
void SpeakableScript(benchmark::State& state) {
  const std::string text = answer(static_cast<std::size_t>(state.range(0)));
  const bool detect = state.range(1) != 0;
  for (auto _ : state) {
    SpeechScript script(text, detect ? std::nullopt
                                     : std::optional<SpeechScript::Language>(SpeechScript::Language::english));
    benchmark::DoNotOptimize(script);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SpeakableScript)
    ->ArgNames({"chars", "detect"})
    ->Args({2000, 0})
    ->Args({20000, 0})
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMicrosecond);

// One 1024-frame tap buffer of the microphone, converted to 16 kHz mono with its state kept
// across buffers, and its meter level.
void TapBuffer(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto channels = static_cast<std::uint32_t>(state.range(1));
  auto converter = AudioConverter::create(AudioFormat::standard(rate, channels), AudioFormat::standard(16000, 1));
  if (!converter) {
    state.SkipWithError("no converter");
    return;
  }
  auto buffer = PcmBuffer::create(AudioFormat::standard(rate, channels), 1024);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::uint32_t i = 0; i < 1024; ++i)
      buffer->setSample(c, i, 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate)));
  buffer->setFrameLength(1024);
  for (auto _ : state) {
    auto out = converter->convert(*buffer);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(meterLevel(*buffer));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1024));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1024 * channels * sizeof(float)));
}
BENCHMARK(TapBuffer)->ArgNames({"rate", "channels"})->Args({48000, 1})->Args({44100, 2})->Args({48000, 2})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestro

BENCHMARK_MAIN();
