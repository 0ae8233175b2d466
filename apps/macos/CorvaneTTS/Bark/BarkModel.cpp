// Bark's synthesis path: the semantic prompt, the three token stages and the Encodec decode.

#include "CorvaneTTS/Bark/BarkModel.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "CorvaneCore/Generation/Samplers.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using namespace bark;

namespace {

constexpr const char* kHistoryMessage = "Invalid Bark history token shapes or ranges";

bool withinRange(const Array& a, double low, double high) {
  for (double v : tensor::astype(a, Dtype::Float64).to_vector<double>())
    if (!(v >= low && v <= high)) return false;
  return true;
}

Array ints(const std::vector<std::int32_t>& values, tensor::Shape shape) {
  return Array(values, std::move(shape), Dtype::Int32);
}

std::vector<int> toInts(const Array& a) {
  return tensor::astype(a, Dtype::Int32).to_vector<int>();
}

// One drawn index for a logit vector.
int drawOne(const LogitSampler& s, const Array& logits) {
  return tensor::astype(s.sample(logits), Dtype::Int32).item<int>();
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

namespace bark {

long long nearest(double x) {
  return static_cast<long long>(std::nearbyint(x));
}

int coarseSteps(int semanticCount) {
  return 2 * static_cast<int>(std::floor(static_cast<double>(semanticCount) * 75.0 / 49.9));
}

std::vector<int> coarseWindows(int steps, int window) {
  std::vector<int> sizes;
  for (int k = 0; k < steps; k += std::min(steps - k, window))
    sizes.push_back(std::min(steps - k, window));
  return sizes;
}

int fineLoops(int frames, int history) {
  const int over = frames + history - kFineWindow;
  return std::max(0, over > 0 ? (over + kFineHop - 1) / kFineHop : 0) + 1;
}

std::pair<int, int> fineWindow(int n, int rows, int history) {
  return {std::min(kFineHop * n, rows - kFineWindow),
          std::min(history + kFineHop * n, rows - kFineHop)};
}

std::pair<std::vector<int>, std::vector<int>> coarseContext(const std::vector<int>& hs,
                                                            const std::vector<int>& hc, int frames,
                                                            int maxCoarseHistory) {
  const int maxSemanticHistory =
      static_cast<int>(std::floor(maxCoarseHistory / kCoarsePerSemantic));
  const int even = static_cast<int>(hs.size()) - static_cast<int>(hs.size() % 2);
  const int n =
      std::max(0, std::min({maxSemanticHistory, even,
                            static_cast<int>(std::floor(2.0 * frames / kCoarsePerSemantic))}));
  std::vector<int> semantic(hs.end() - n, hs.end());
  std::vector<int> interleaved;
  interleaved.reserve(2 * static_cast<std::size_t>(frames));
  for (int t = 0; t < frames; ++t) {
    interleaved.push_back(hc[t] + kCoarseOffset0);
    interleaved.push_back(hc[frames + t] + kCoarseOffset1);
  }
  const auto keep = static_cast<std::ptrdiff_t>(std::clamp<long long>(
      nearest(n * kCoarsePerSemantic), 0, static_cast<long long>(interleaved.size())));
  std::vector<int> coarse(interleaved.end() - keep, interleaved.end());
  coarse.resize(coarse.size() >= 2 ? coarse.size() - 2 : 0);
  return {std::move(semantic), std::move(coarse)};
}

}  // namespace bark

BarkHistory::BarkHistory(const Array& s, const Array& c, const Array& f) {
  const bool shapes = s.ndim() == 1 && s.size() >= 1 && c.ndim() == 2 && c.shape(0) == 2 &&
                      c.shape(1) >= 1 && f.ndim() == 2 && f.shape(0) == 8 && f.shape(1) >= 1;
  if (!shapes || !withinRange(s, 0, kSemanticVocabulary - 1) ||
      !withinRange(c, 0, kCodebookSize - 1) || !withinRange(f, 0, kCodebookSize - 1))
    throw AudioGenerationError::invalidInput(kHistoryMessage);
  semantic = tensor::astype(s, Dtype::Int32);
  coarse = tensor::astype(c, Dtype::Int32);
  fine = tensor::astype(f, Dtype::Int32);
  tensor::eval({semantic, coarse, fine});
}

BarkModel::BarkModel(const BarkConfig& c)
    : config(c),
      semantic(c.semantic),
      coarse(c.coarse),
      fine(c.fine),
      hubCache_{kestro::HubClient::defaultCacheDirectory(), {}} {
  register_module("semantic", semantic);
  register_module("coarse_acoustics", coarse);
  register_module("fine_acoustics", fine);
}

GenerateParameters BarkModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 768;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.temperature = 0.7f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  return p;
}

Array BarkModel::semanticPrompt(const std::vector<int>& textIds,
                                const std::optional<BarkHistory>& history) {
  std::vector<std::int32_t> ids;
  ids.reserve(2 * kTextPart + 1);
  for (std::size_t i = 0; i < std::min<std::size_t>(textIds.size(), kTextPart); ++i)
    ids.push_back(textIds[i] + kTextOffset);
  ids.resize(kTextPart, kTextPad);
  if (history) {
    const auto s = toInts(history->semantic);
    const std::size_t from = s.size() > kTextPart ? s.size() - kTextPart : 0;
    ids.insert(ids.end(), s.begin() + static_cast<std::ptrdiff_t>(from), s.end());
  }
  ids.resize(2 * kTextPart, kSemanticPad);
  ids.push_back(kSemanticInfer);
  return ints(ids, {1, static_cast<int>(ids.size())});
}

std::vector<int> BarkModel::generateSemantic(const std::vector<int>& textIds,
                                             const std::optional<BarkHistory>& history,
                                             const GenerateParameters& parameters) {
  auto caches = semantic->makeCache();
  const auto sample = sampler(parameters);
  const int limit =
      std::min(semantic->config.blockSize - kTextPart, parameters.maxTokens.value_or(768));
  const int allowed = options.allowEarlyStop ? kSemanticVocabulary + 1 : kSemanticVocabulary;
  std::vector<int> out;
  Array input = semanticPrompt(textIds, history);
  for (int step = 0; step < limit; ++step) {
    kestro::checkCancellation();
    const Array logits = (*semantic)(input, true, &caches);
    const Array row = tensor::reshape(tensor::slice(logits, {0, 0, 0}, {1, 1, allowed}), {allowed});
    const int token = drawOne(*sample, row);
    if (token == kSemanticPad) break;
    out.push_back(token);
    input = ints({token}, {1, 1});
  }
  return out;
}

Array BarkModel::generateCoarse(const std::vector<int>& semanticTokens,
                                const std::optional<BarkHistory>& history,
                                const GenerateParameters& parameters) {
  const int maxSemanticHistory =
      static_cast<int>(std::floor(options.maxCoarseHistory / kCoarsePerSemantic));
  std::vector<int> semanticAll, coarseAll;
  if (history)
    std::tie(semanticAll, coarseAll) =
        coarseContext(toInts(history->semantic), toInts(history->coarse), history->coarse.shape(1),
                      options.maxCoarseHistory);
  const int base = static_cast<int>(semanticAll.size());
  const std::size_t context = coarseAll.size();
  semanticAll.insert(semanticAll.end(), semanticTokens.begin(), semanticTokens.end());
  const int steps = coarseSteps(static_cast<int>(semanticTokens.size()));
  const auto sample = sampler(parameters);
  int k = 0;
  while (k < steps) {
    const long long i = base + nearest(k / kCoarsePerSemantic);
    const auto from = static_cast<std::size_t>(std::max<long long>(0, i - maxSemanticHistory));
    std::vector<std::int32_t> ids;
    for (std::size_t j = from; j < semanticAll.size() && ids.size() < kTextPart; ++j)
      ids.push_back(semanticAll[j]);
    ids.resize(kTextPart, kCoarseSemanticPad);
    ids.push_back(kCoarseInfer);
    const std::size_t carried =
        std::min(coarseAll.size(), static_cast<std::size_t>(options.maxCoarseHistory));
    ids.insert(ids.end(), coarseAll.end() - static_cast<std::ptrdiff_t>(carried), coarseAll.end());
    Array input = ints(ids, {1, static_cast<int>(ids.size())});
    auto caches = coarse->makeCache();
    const int window = std::min(steps - k, options.coarseWindow);
    for (int w = 0; w < window; ++w) {
      kestro::checkCancellation();
      const Array logits = (*coarse)(input, false, &caches);
      const int start = k % 2 == 0 ? kCoarseOffset0 : kCoarseOffset1;
      const Array row = tensor::reshape(
          tensor::slice(logits, {0, 0, start}, {1, 1, start + kCodebookSize}), {kCodebookSize});
      const int token = drawOne(*sample, row) + start;
      coarseAll.push_back(token);
      input = ints({token}, {1, 1});
      ++k;
    }
  }
  const std::vector<int> generated(coarseAll.begin() + static_cast<std::ptrdiff_t>(context),
                                   coarseAll.end());
  const int F = static_cast<int>(generated.size() / 2);
  std::vector<std::int32_t> codes(2 * static_cast<std::size_t>(F));
  for (int f = 0; f < F; ++f) {
    codes[f] = generated[2 * f] - kCoarseOffset0;
    codes[F + f] = generated[2 * f + 1] - kCoarseOffset1;
  }
  return ints(codes, {2, F});
}

Array BarkModel::generateFine(const Array& coarseCodes, const std::optional<BarkHistory>& history,
                              const GenerateParameters& parameters) {
  constexpr int kBooks = 8;
  const int T = coarseCodes.shape(1);
  const int h =
      options.useFineHistory && history ? std::min(history->fine.shape(1), kFineHistory) : 0;
  const int total = T + h;
  const int rows = std::max(total, kFineWindow);
  std::vector<std::int32_t> buffer(static_cast<std::size_t>(rows) * kBooks, kFinePad);
  if (h > 0) {
    const auto f = toInts(history->fine);
    const int length = history->fine.shape(1);
    for (int r = 0; r < h; ++r)
      for (int b = 0; b < kBooks; ++b) buffer[r * kBooks + b] = f[b * length + (length - h + r)];
  }
  const auto c = toInts(coarseCodes);
  for (int t = 0; t < T; ++t)
    for (int b = 0; b < 2; ++b) buffer[(h + t) * kBooks + b] = c[b * T + t];
  GenerateParameters fineParameters = parameters;
  fineParameters.temperature = options.fineTemperature.value_or(parameters.temperature);
  const auto sample = sampler(fineParameters);
  const int loops = fineLoops(T, h);
  for (int n = 0; n < loops; ++n) {
    const auto [start, fillStart] = fineWindow(n, rows, h);
    const int rel = fillStart - start;
    std::vector<std::int32_t> window(
        buffer.begin() + static_cast<std::ptrdiff_t>(start) * kBooks,
        buffer.begin() + static_cast<std::ptrdiff_t>(start + kFineWindow) * kBooks);
    for (int k = 2; k < kBooks; ++k) {
      kestro::checkCancellation();
      const Array logits = (*fine)(ints(window, {1, kFineWindow, kBooks}), k);
      const Array scored =
          tensor::reshape(tensor::slice(logits, {0, rel, 0}, {1, kFineWindow, kCodebookSize}),
                          {kFineWindow - rel, kCodebookSize});
      const auto drawn = toInts(sample->sample(scored));
      for (int r = rel; r < kFineWindow; ++r) window[r * kBooks + k] = drawn[r - rel];
    }
    for (int r = rel; r < kFineWindow; ++r)
      for (int k = 2; k < kBooks; ++k) buffer[(start + r) * kBooks + k] = window[r * kBooks + k];
  }
  std::vector<std::int32_t> out(static_cast<std::size_t>(kBooks) * T);
  for (int t = 0; t < T; ++t)
    for (int b = 0; b < kBooks; ++b) out[b * T + t] = buffer[(h + t) * kBooks + b];
  return ints(out, {kBooks, T});
}

Array BarkModel::generate(const std::string& text, const std::optional<BarkHistory>& history,
                          const std::optional<GenerateParameters>& given) {
  if (!tokenizer || !codec)
    throw AudioGenerationError::modelNotInitialized("Bark tokenizer and Encodec");
  if (trimmed(text).empty()) throw AudioGenerationError::invalidInput("Bark needs nonempty text");
  options.validate();
  const GenerateParameters parameters = given.value_or(defaultGenerationParameters());
  const std::vector<int> ids = tokenizer->encode(text);
  const auto semanticTokens = generateSemantic(ids, history, parameters);
  if (semanticTokens.empty())
    throw AudioGenerationError::generationFailed("Bark stopped before generating semantic tokens");
  const Array coarseCodes = generateCoarse(semanticTokens, history, parameters);
  const Array fineCodes = generateFine(coarseCodes, history, parameters);
  kestro::checkCancellation();
  const int T = fineCodes.shape(1);
  Array audio = codec->decode(tensor::reshape(fineCodes, {1, 1, 8, T}), {std::nullopt});
  audio = tensor::astype(tensor::reshape(audio, {static_cast<int>(audio.size())}), Dtype::Float32);
  tensor::eval(audio);
  kestro::checkCancellation();
  return audio;
}

}  // namespace corvane
