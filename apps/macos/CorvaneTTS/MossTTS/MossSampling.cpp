#include "CorvaneTTS/MossTTS/MossSampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace t = tensor;
using tensor::Array;
using tensor::Dtype;

namespace {

Array mossMinusInfinity(const t::Shape& shape, Dtype dtype) {
  return t::full(shape, Array(-std::numeric_limits<float>::infinity()), dtype);
}

// The distinct history ids inside [0, vocabulary), read back once.
std::vector<int> mossDistinctIDs(const Array& history, int vocabulary) {
  const auto values = t::astype(t::flatten(history), Dtype::Int32).to_vector<std::int32_t>();
  std::set<int> seen;
  for (const int v : values)
    if (v >= 0 && v < vocabulary) seen.insert(v);
  return {seen.begin(), seen.end()};
}

// Penalises `ids` in every row of logits [rows, V].
Array mossPenalise(const Array& logits, const std::vector<int>& ids, float penalty) {
  if (ids.empty()) return logits;
  const Array index = t::broadcast_to(
      Array(ids, {1, static_cast<int>(ids.size())}, Dtype::Int32),
      {logits.shape(0), static_cast<int>(ids.size())});
  const Array selected = t::take_along_axis(logits, index, -1);
  const Array p = t::astype(Array(penalty), logits.dtype());
  const Array changed =
      t::where(t::less(selected, t::zeros({}, logits.dtype())), t::multiply(selected, p),
               t::divide(selected, p));
  return t::put_along_axis(logits, index, changed, -1);
}

}  // namespace

std::string mossShapeText(const Array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

Array mossApplyRepetitionPenalty(const Array& logits, const std::optional<Array>& previous,
                                 float penalty) {
  if (penalty == 1.0f || !previous || previous->size() == 0) return logits;
  const int v = logits.shape(-1);
  return mossPenalise(logits, mossDistinctIDs(*previous, v), penalty);
}

Array mossTTSApplyRepetitionPenaltyDelayPattern(const Array& logits,
                                                const std::optional<Array>& previous,
                                                float penalty) {
  if (!previous || penalty == 1.0f || previous->size() == 0) return logits;
  const int v = logits.shape(-1);
  if (logits.ndim() == 2) return mossPenalise(logits, mossDistinctIDs(*previous, v), penalty);
  if (logits.ndim() != 3) return logits;
  const int channels = logits.shape(1);
  const Array history = t::astype(*previous, Dtype::Int32);
  std::vector<Array> rows;
  for (int c = 0; c < channels; ++c) {
    const Array channel = t::squeeze(t::slice(logits, {0, c, 0}, {logits.shape(0), c + 1, v}), 1);
    const Array seen = t::slice(history, {0, 0, c}, {history.shape(0), history.shape(1), c + 1});
    rows.push_back(mossPenalise(channel, mossDistinctIDs(seen, v), penalty));
  }
  return t::stack(rows, 1);
}

Array mossApplyTopK(const Array& logits, std::optional<int> topK) {
  const int v = logits.shape(-1);
  if (!topK || *topK <= 0 || *topK >= v) return logits;
  const int k = *topK;
  const Array order = t::argpartition(t::negative(logits), k - 1, -1);
  const Array outside = t::slice(order, {0, k}, {logits.shape(0), v});
  return t::put_along_axis(logits, outside, mossMinusInfinity(outside.shape(), logits.dtype()), -1);
}

Array mossApplyTopP(const Array& logits, std::optional<float> topP) {
  const int v = logits.shape(-1);
  if (!topP || !(*topP > 0.0f && *topP < 1.0f) || v <= 1) return logits;
  const Array logProbabilities = t::subtract(logits, t::logsumexp(logits, -1, true));
  const Array order = t::argsort(logProbabilities, -1);
  const Array sorted = t::exp(t::take_along_axis(logProbabilities, order, -1));
  const Array cumulative = t::cumsum(sorted, -1);
  const Array ranks = t::put_along_axis(
      t::zeros(order.shape(), Dtype::Int32), order,
      t::broadcast_to(t::reshape(t::arange(0, v, 1), {1, v}), order.shape()), -1);
  const Array atRank = t::take_along_axis(cumulative, ranks, -1);
  const Array keep = t::greater(atRank, t::astype(Array(1.0f - *topP), atRank.dtype()));
  return t::where(keep, logits, mossMinusInfinity(logits.shape(), logits.dtype()));
}

Array mossTTSSampleToken(const Array& logits, const std::optional<Array>& previous,
                         float repetitionPenalty, std::optional<float> topP,
                         std::optional<int> topK, bool doSample) {
  const Array penalised =
      mossTTSApplyRepetitionPenaltyDelayPattern(logits, previous, repetitionPenalty);
  if (!doSample) return t::astype(t::argmax(penalised, -1), Dtype::Int32);
  t::Shape lead = logits.shape();
  const int v = lead.back();
  lead.pop_back();
  Array flat = t::reshape(penalised, {-1, v});
  flat = mossApplyTopP(mossApplyTopK(flat, topK), topP);
  return t::astype(t::reshape(t::random::categorical(flat, -1), lead), Dtype::Int32);
}

namespace {

void mossCheckTemperature(bool doSample, float temperature) {
  if (doSample && !(temperature > 0.0f))
    throw MossTTSNanoError::invalidInput("temperature must be positive when doSample is true");
}

}  // namespace

Array mossSampleNextToken(const Array& logits, bool doSample, float temperature,
                          std::optional<int> topK, std::optional<float> topP,
                          const std::optional<Array>& previous, float repetitionPenalty) {
  Array x = mossApplyRepetitionPenalty(logits, previous, repetitionPenalty);
  if (!doSample) return t::astype(t::argmax(x, -1), Dtype::Int32);
  mossCheckTemperature(doSample, temperature);
  if (temperature != 1.0f) x = t::divide(x, t::astype(Array(temperature), x.dtype()));
  x = mossApplyTopP(mossApplyTopK(x, topK), topP);
  return t::astype(t::random::categorical(x, -1), Dtype::Int32);
}

Array mossSampleAssistantTextToken(const Array& textLogits, long long slotID, long long endID,
                                   bool doSample, float temperature, int topK, float topP) {
  constexpr long long lo = std::numeric_limits<std::int32_t>::min();
  constexpr long long hi = std::numeric_limits<std::int32_t>::max();
  if (slotID < lo || slotID > hi || endID < lo || endID > hi)
    throw MossTTSNanoError::invalidInput("token id does not fit in 32 bits");
  const std::vector<std::int32_t> pair{static_cast<std::int32_t>(slotID),
                                       static_cast<std::int32_t>(endID)};
  const Array candidates(pair, {1, 2}, Dtype::Int32);
  Array x = t::take_along_axis(textLogits, candidates, -1);
  Array choice;
  if (doSample) {
    mossCheckTemperature(doSample, temperature);
    if (temperature != 1.0f) x = t::divide(x, t::astype(Array(temperature), x.dtype()));
    x = mossApplyTopP(mossApplyTopK(x, std::min(topK, 2)), topP);
    choice = t::random::categorical(x, -1);
  } else {
    choice = t::argmax(x, -1);
  }
  choice = t::reshape(t::astype(choice, Dtype::Int32), {1, 1});
  return t::squeeze(t::take_along_axis(candidates, choice, -1), -1);
}

Array mossTTSApplyDelayPattern(const Array& codes, long long padCode) {
  if (codes.ndim() != 2)
    throw AudioGenerationError::invalidInput("Expected codes shape [frames, n_vq], got " +
                                             mossShapeText(codes));
  if (padCode < std::numeric_limits<std::int32_t>::min() ||
      padCode > std::numeric_limits<std::int32_t>::max())
    throw AudioGenerationError::invalidInput("pad code " + std::to_string(padCode) +
                                             " does not fit in 32 bits");
  const int rows = codes.shape(0), n = codes.shape(1);
  const int outRows = std::max(rows + n - 1, 0);
  std::vector<std::int32_t> out(static_cast<std::size_t>(outRows) * n,
                                static_cast<std::int32_t>(padCode));
  const auto in = t::astype(codes, Dtype::Int32).to_vector<std::int32_t>();
  for (int k = 0; k < n; ++k)
    for (int r = 0; r < rows; ++r)
      out[static_cast<std::size_t>(r + k) * n + k] = in[static_cast<std::size_t>(r) * n + k];
  return Array(out, {outRows, n}, Dtype::Int32);
}

Array mossTTSApplyDeDelayPattern(const Array& delayCodes) {
  if (delayCodes.ndim() != 2)
    throw AudioGenerationError::invalidInput("Expected delay_codes shape [frames, n_vq], got " +
                                             mossShapeText(delayCodes));
  const int rows = delayCodes.shape(0), n = delayCodes.shape(1);
  const int r = rows - n + 1;
  if (r < 1) return t::zeros({0, n}, Dtype::Int32);
  const auto in = t::astype(delayCodes, Dtype::Int32).to_vector<std::int32_t>();
  std::vector<std::int32_t> out(static_cast<std::size_t>(r) * n);
  for (int row = 0; row < r; ++row)
    for (int k = 0; k < n; ++k)
      out[static_cast<std::size_t>(row) * n + k] = in[static_cast<std::size_t>(row + k) * n + k];
  return Array(out, {r, n}, Dtype::Int32);
}

Array mossTTSSuppressTokens(const Array& logits, const std::vector<int>& ids) {
  if (ids.empty()) return logits;
  const int n = static_cast<int>(ids.size());
  const Array index = t::broadcast_to(Array(ids, {1, n}, Dtype::Int32), {logits.shape(0), n});
  return t::put_along_axis(logits, index, mossMinusInfinity(index.shape(), logits.dtype()), -1);
}

Array mossTTSKeepOnlyTokens(const Array& logits, const std::vector<int>& ids) {
  if (ids.empty()) return logits;
  const int n = static_cast<int>(ids.size());
  const Array index = t::broadcast_to(Array(ids, {1, n}, Dtype::Int32), {logits.shape(0), n});
  return t::put_along_axis(mossMinusInfinity(logits.shape(), logits.dtype()), index,
                           t::take_along_axis(logits, index, -1), -1);
}

int mossTTSLastIndex(const Array& ids, int id) {
  if (ids.size() == 0) return -1;
  const auto values = t::astype(t::flatten(ids), Dtype::Int32).to_vector<std::int32_t>();
  for (int i = static_cast<int>(values.size()) - 1; i >= 0; --i)
    if (values[i] == id) return i;
  return -1;
}

Array mossTTSMaskedEmbedding(t::nn::Embedding& table, const Array& ids) {
  const Array valid = t::not_equal(ids, Array(-100));
  const Array safe = t::astype(t::where(valid, ids, t::zeros({}, ids.dtype())), Dtype::Int32);
  const Array looked = table(safe);
  return t::where(t::expand_dims(valid, -1), looked, t::zeros({}, looked.dtype()));
}

}  // namespace corvane
