// SentencePiece encoding of 1 MiB of text: our tokenizer against libsentencepiece on the same
// model files, line by line (how the speech models feed text) and as one single call.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sentencepiece_processor.h>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"

namespace {

constexpr std::size_t kTextBytes = 1 << 20;

std::string path(const std::string& name) {
  return std::string(CORVANE_SENTENCEPIECE_DATA) + "/" + name;
}

// The training corpus, repeated to 1 MiB, cut at a line end.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::ifstream in(path("corpus.txt"));
    std::vector<std::string> corpus;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) corpus.push_back(line);
    std::vector<std::string> out;
    std::size_t total = 0;
    for (std::size_t i = 0; !corpus.empty() && total < kTextBytes; ++i) {
      out.push_back(corpus[i % corpus.size()]);
      total += out.back().size() + 1;
    }
    return out;
  }();
  return all;
}

const std::string& wholeText() {
  static const std::string text = [] {
    std::string s;
    for (const auto& line : lines()) s += line + "\n";
    return s;
  }();
  return text;
}

struct Models {
  corvane::SentencePieceTokenizer ours;
  sentencepiece::SentencePieceProcessor reference;

  explicit Models(const std::string& file)
      : ours(corvane::SentencePieceTokenizer::fromSentencePieceModelURL(path(file))) {
    if (!reference.Load(path(file)).ok()) std::fprintf(stderr, "cannot load %s\n", file.c_str());
    // Report once whether the two agree on the benchmark text.
    std::size_t same = 0;
    for (const auto& line : lines()) {
      std::vector<int> a = ours.encodeWithByteFallback(line), b;
      reference.Encode(line, &b).IgnoreError();
      same += a == b;
    }
    std::vector<int> a = ours.encodeWithByteFallback(wholeText()), b;
    reference.Encode(wholeText(), &b).IgnoreError();
    std::fprintf(
        stderr, "%s: %zu of %zu lines encode identically; whole text %s (%zu vs %zu ids)\n",
        file.c_str(), same, lines().size(), a == b ? "identical" : "differs", a.size(), b.size());
  }
};

Models& models(const std::string& file) {
  static Models unigram("unigram_bytes.model");
  static Models bpe("bpe_bytes.model");
  return file == "unigram" ? unigram : bpe;
}

void OursLines(benchmark::State& state, const std::string& model) {
  auto& m = models(model);
  for (auto _ : state)
    for (const auto& line : lines()) benchmark::DoNotOptimize(m.ours.encodeWithByteFallback(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wholeText().size()));
}

void ReferenceLines(benchmark::State& state, const std::string& model) {
  auto& m = models(model);
  std::vector<int> ids;
  for (auto _ : state)
    for (const auto& line : lines()) {
      m.reference.Encode(line, &ids).IgnoreError();
      benchmark::DoNotOptimize(ids);
    }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wholeText().size()));
}

void OursWhole(benchmark::State& state, const std::string& model) {
  auto& m = models(model);
  for (auto _ : state) benchmark::DoNotOptimize(m.ours.encodeWithByteFallback(wholeText()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wholeText().size()));
}

void ReferenceWhole(benchmark::State& state, const std::string& model) {
  auto& m = models(model);
  std::vector<int> ids;
  for (auto _ : state) {
    m.reference.Encode(wholeText(), &ids).IgnoreError();
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wholeText().size()));
}

BENCHMARK_CAPTURE(OursLines, unigram, std::string("unigram"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReferenceLines, unigram, std::string("unigram"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OursWhole, unigram, std::string("unigram"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReferenceWhole, unigram, std::string("unigram"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OursLines, bpe, std::string("bpe"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReferenceLines, bpe, std::string("bpe"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OursWhole, bpe, std::string("bpe"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReferenceWhole, bpe, std::string("bpe"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
