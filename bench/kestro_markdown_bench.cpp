// A 2,000-line tutor answer with Markdown and math: our block parser, the parser plus the
// evaluation and layout of its MarkdownView in a new host, and the same again in a host that
// shows it already, against cmark-gfm (with its table extension) parsing the same text. Prints
// the ratios at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "Kestro/Chat/MarkdownBlocks.h"
#include "Kestro/Chat/MarkdownView.h"
#include "Platform/UI/Host.h"

namespace {

constexpr int kLines = 2000;

// A varied answer: headings, prose with inline and display math, lists, tables, quotes, code.
const std::string& answer() {
  static const std::string text = [] {
    const char* chunk[] = {
        "## Part {n}: the quadratic formula",
        "",
        "A quadratic $ax^2 + bx + c = 0$ with $a \\neq 0$ has the roots below; the "
        "**discriminant** "
        "\\(D = b^2 - 4ac\\) decides how many there are, and *why* matters more than how.",
        "",
        "$$",
        "x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}",
        "$$",
        "",
        "1. Read off $a$, $b$ and $c$.",
        "2. Work out $D$:",
        "   - $D > 0$: two real roots",
        "   - $D = 0$: one repeated root",
        "3. Put the values in and simplify `x1` and `x2`.",
        "",
        "| case | roots | example |",
        "|---|:---:|---|",
        "| $D > 0$ | two | $x^2 - 1$ |",
        "| $D = 0$ | one | $x^2$ |",
        "| $D < 0$ | none real | $x^2 + 1$ |",
        "",
        "> Check each root by putting it back into the equation.",
        "",
        "```",
        "x1 = (-b + sqrt(D)) / (2a)",
        "```",
        "",
        "---",
        "",
    };
    std::string s;
    int lines = 0;
    for (int n = 1; lines < kLines; ++n)
      for (const char* line : chunk) {
        if (lines == kLines) break;
        std::string l = line;
        if (auto at = l.find("{n}"); at != std::string::npos) l.replace(at, 3, std::to_string(n));
        s += l + "\n";
        ++lines;
      }
    return s;
  }();
  return text;
}

void OursParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestro::MarkdownBlock::parse(answer()));
  state.SetBytesProcessed(state.iterations() * int64_t(answer().size()));
}

void OursParseAndLayout(benchmark::State& state) {
  kestro::ui::ensureApplication();
  for (auto _ : state) {
    kestro::ui::ViewHost host(
        [] { return kestro::MarkdownView{kestro::MarkdownBlock::parse(answer())}.body(); });
    host.setSize({460, 100000});
    host.update();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(answer().size()));
}

// The same answer built again in a host that already shows it, as a streamed answer is on every
// update: the text layouts of unchanged blocks are reused.
void OursRelayout(benchmark::State& state) {
  kestro::ui::ensureApplication();
  kestro::ui::ViewHost host(
      [] { return kestro::MarkdownView{kestro::MarkdownBlock::parse(answer())}.body(); });
  host.setSize({460, 100000});
  host.update();
  for (auto _ : state) {
    host.invalidate();
    host.update();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(answer().size()));
}

void CmarkGfmParse(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"table", "strikethrough", "autolink"})
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
        cmark_parser_attach_syntax_extension(parser, ext);
    cmark_parser_feed(parser, answer().data(), answer().size());
    cmark_node* document = cmark_parser_finish(parser);
    benchmark::DoNotOptimize(document);
    cmark_node_free(document);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(answer().size()));
}

// Inline runs an answer from outside may hold: 256 KB of emphasis openers that never close, at
// two sizes, so that a rate falling with size shows work growing faster than the text.
void HostileInline(benchmark::State& state) {
  std::string stars;
  for (int64_t i = 0; i < state.range(0); ++i) stars += "*x ";
  for (auto _ : state) benchmark::DoNotOptimize(kestro::inlineMarkdown(stars));
  state.SetBytesProcessed(state.iterations() * int64_t(stars.size()));
}
BENCHMARK(HostileInline)->Arg(10000)->Arg(85000)->Unit(benchmark::kMillisecond);

BENCHMARK(OursParse)->Unit(benchmark::kMillisecond);
BENCHMARK(OursParseAndLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(OursRelayout)->Unit(benchmark::kMillisecond);
BENCHMARK(CmarkGfmParse)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration)
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Layout measures text with Qt; no display is needed for that.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  std::printf("markdown: %d lines, %zu bytes\n", kLines, answer().size());
  if (t.count("OursParse") && t.count("CmarkGfmParse"))
    std::printf("ratio ours parse / cmark-gfm parse: %.2f\n", t["OursParse"] / t["CmarkGfmParse"]);
  if (t.count("OursParseAndLayout") && t.count("CmarkGfmParse"))
    std::printf("ratio ours parse+layout / cmark-gfm parse: %.2f\n",
                t["OursParseAndLayout"] / t["CmarkGfmParse"]);
  benchmark::Shutdown();
  return 0;
}
