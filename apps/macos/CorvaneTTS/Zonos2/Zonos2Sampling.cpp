#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "CorvaneTTS/Zonos2/Zonos2Generation.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

struct Zonos2Rows {
  int n = 0, v = 0;
  std::vector<float> values;
  float* row(int c) { return values.data() + static_cast<std::size_t>(c) * v; }
};

Zonos2Rows zonos2Penalised(const Array& logits, const Zonos2Frames& frames,
                           const GenerateParameters& p, std::int64_t repetitionCodebooks) {
  Zonos2Rows r;
  r.n = logits.shape(0);
  r.v = logits.shape(1);
  r.values = tensor::contiguous(tensor::astype(logits, tensor::float32)).to_vector<float>();
  const float penalty = p.repetitionPenalty.value_or(1.2f);
  if (!(penalty > 1.0f) || p.repetitionContextSize <= 0 || frames.empty()) return r;
  const std::int64_t limit =
      repetitionCodebooks >= 0 && repetitionCodebooks <= r.n ? repetitionCodebooks : r.n;
  const std::size_t context = static_cast<std::size_t>(p.repetitionContextSize);
  const std::size_t first = frames.size() > context ? frames.size() - context : 0;
  for (int c = 0; c < limit; ++c) {
    std::set<int> seen;
    for (std::size_t f = first; f < frames.size(); ++f)
      if (c < static_cast<int>(frames[f].size()) && frames[f][c] >= 0 && frames[f][c] < r.v)
        seen.insert(frames[f][c]);
    float* row = r.row(c);
    for (const int t : seen) row[t] = row[t] > 0 ? row[t] / penalty : row[t] * penalty;
  }
  return r;
}

Array zonos2ToArray(const Zonos2Rows& r) { return Array(r.values, {r.n, r.v}); }

int zonos2Argmax(const float* row, int v) {
  int best = 0;
  for (int i = 1; i < v; ++i)
    if (row[i] > row[best] || (std::isnan(row[i]) && !std::isnan(row[best]))) best = i;
  return best;
}

}  // namespace

Array applyRepetitionPenalty(const Array& logits, const Zonos2Frames& frames,
                             const GenerateParameters& parameters,
                             std::int64_t repetitionCodebooks) {
  return zonos2ToArray(zonos2Penalised(logits, frames, parameters, repetitionCodebooks));
}

Array samplingProbabilities(const Array& logits, const Zonos2Frames& frames,
                            const GenerateParameters& p, std::int64_t repetitionCodebooks) {
  Zonos2Rows r = zonos2Penalised(logits, frames, p, repetitionCodebooks);
  const float temperature = std::max(p.temperature, 1e-8f);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> sorted(r.v);
  std::vector<int> order(r.v);
  for (int c = 0; c < r.n; ++c) {
    float* row = r.row(c);
    for (int i = 0; i < r.v; ++i) row[i] /= temperature;
    if (p.topK > 0 && p.topK < r.v) {
      std::copy(row, row + r.v, sorted.begin());
      std::sort(sorted.begin(), sorted.end());
      const float threshold = sorted[r.v - p.topK];
      for (int i = 0; i < r.v; ++i)
        if (row[i] < threshold) row[i] = -inf;
    }
    float top = -inf;
    for (int i = 0; i < r.v; ++i) top = std::max(top, row[i]);
    float total = 0;
    for (int i = 0; i < r.v; ++i) {
      row[i] = std::exp(row[i] - top);
      total += row[i];
    }
    for (int i = 0; i < r.v; ++i) row[i] /= total;
    if (p.topP > 0 && p.topP < 1) {
      for (int i = 0; i < r.v; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return row[a] > row[b]; });
      float before = 0;
      std::vector<float> kept(row, row + r.v);
      for (const int i : order) {
        if (before > p.topP) kept[i] = 0;
        before += row[i];
      }
      float sum = 0;
      for (const float x : kept) sum += x;
      const float divisor = std::max(sum, 1e-12f);
      for (int i = 0; i < r.v; ++i) row[i] = kept[i] / divisor;
    }
    if (p.minP > 0) {
      float best = 0;
      for (int i = 0; i < r.v; ++i) best = std::max(best, row[i]);
      float sum = 0;
      for (int i = 0; i < r.v; ++i) {
        if (row[i] < p.minP * best) row[i] = 0;
        sum += row[i];
      }
      const float divisor = std::max(sum, 1e-12f);
      for (int i = 0; i < r.v; ++i) row[i] /= divisor;
    }
  }
  return zonos2ToArray(r);
}

std::vector<int> sampleFrame(const Array& logits, const Zonos2Frames& frames,
                             const GenerateParameters& p, const Zonos2Options& options,
                             int textPadID, std::int64_t step) {
  Zonos2Rows penalised = zonos2Penalised(logits, frames, p, options.repetitionCodebooks);
  const int n = penalised.n, v = penalised.v;
  std::vector<int> row(n);
  if (p.temperature <= 1e-8f) {
    for (int c = 0; c < n; ++c) row[c] = zonos2Argmax(penalised.row(c), v);
  } else {
    std::vector<float> probs =
        samplingProbabilities(logits, frames, p, options.repetitionCodebooks).to_vector<float>();
    std::vector<bool> usable(n, true);
    std::vector<float> logp(probs.size());
    for (int c = 0; c < n; ++c) {
      float sum = 0;
      bool finite = true;
      for (int i = 0; i < v; ++i) {
        const float x = probs[static_cast<std::size_t>(c) * v + i];
        finite = finite && std::isfinite(x);
        sum += std::isfinite(x) ? x : 0;
      }
      usable[c] = finite && sum > 0;
      for (int i = 0; i < v; ++i) {
        float x = probs[static_cast<std::size_t>(c) * v + i];
        if (!std::isfinite(x)) x = 0;
        logp[static_cast<std::size_t>(c) * v + i] = usable[c] ? std::log(std::max(x, 1e-20f)) : 0;
      }
    }
    tensor::random::KeyArg key;
    if (p.seed) key = tensor::random::key(*p.seed + static_cast<std::uint64_t>(step));
    const auto drawn = tensor::astype(tensor::random::categorical(Array(logp, {n, v}), -1, key),
                                      tensor::int32)
                           .to_vector<int>();
    for (int c = 0; c < n; ++c)
      row[c] = usable[c] ? drawn[c] : zonos2Argmax(penalised.row(c), v);
  }
  row.push_back(textPadID);
  return row;
}

Array makeCodeGrid(const Zonos2Frames& frames, const Zonos2Configuration& c,
                   std::optional<std::int64_t> endFrame, std::int64_t count, bool final) {
  const auto frameCount = static_cast<std::int64_t>(frames.size());
  std::int64_t T = endFrame ? *endFrame : (final ? frameCount : count);
  T = std::clamp<std::int64_t>(T, 0, frameCount);
  const int N = static_cast<int>(c.nCodebooks);
  const auto top = static_cast<int>(c.codebookSize - 1);
  std::vector<int> codes;
  codes.reserve(static_cast<std::size_t>(T) * N);
  for (std::int64_t i = 0; i < T; ++i)
    for (int j = 0; j < N; ++j) {
      const std::int64_t f = i + j;
      const std::int64_t code = f < frameCount && j < static_cast<int>(frames[f].size())
                                    ? frames[f][j]
                                    : c.audioPadID;
      codes.push_back(static_cast<int>(std::clamp<std::int64_t>(code, 0, top)));
    }
  return Array(codes, {static_cast<int>(T), N}, tensor::int32);
}

std::optional<std::int64_t> zonos2EndFrame(const std::vector<int>& frame, std::int64_t index,
                                           std::int64_t eoaID) {
  for (auto k = static_cast<std::int64_t>(frame.size()) - 1; k >= 0; --k)
    if (frame[k] == eoaID) return std::max<std::int64_t>(index - k, 0);
  return std::nullopt;
}

std::int64_t zonos2CompleteSteps(std::int64_t frameCount, std::int64_t nCodebooks,
                                 std::optional<std::int64_t> endFrame) {
  const std::int64_t complete = std::max<std::int64_t>(frameCount - nCodebooks + 1, 0);
  return endFrame ? std::min(complete, *endFrame) : complete;
}

std::int64_t zonos2FramesPerChunk(double interval, std::int64_t sampleRate) {
  const double product = interval * static_cast<double>(sampleRate) / 512.0;
  const double clamped = std::min(product, 4611686018427387904.0);
  const auto n = static_cast<std::int64_t>(clamped);
  return std::max<std::int64_t>(n, 1);
}

}  // namespace corvane
