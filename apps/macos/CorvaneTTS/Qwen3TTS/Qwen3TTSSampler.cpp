#include "CorvaneTTS/Qwen3TTS/Qwen3TTSSampler.h"

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

Array qwen3ttsIdRow(const std::vector<int>& ids) {
  return Array(ids, {1, static_cast<int>(ids.size())});
}

Array qwen3ttsMinusInfinity(const Array& like, int n) {
  return tensor::full({like.shape(0), n}, Array(-std::numeric_limits<float>::infinity()),
                      like.dtype());
}

}  // namespace

namespace qwen3tts {

Array filteredCodecScores(const Array& logits, int topK, const std::optional<std::vector<int>>& history,
                          const std::optional<std::vector<int>>& suppressTokens,
                          std::optional<int> eosTokenId, float topP, float repetitionPenalty,
                          float minP, bool filter) {
  if (logits.ndim() != 3) throw std::invalid_argument("Codec logits must be [B, L, V]");
  const int B = logits.shape(0), L = logits.shape(1), V = logits.shape(2);
  Array s = tensor::reshape(tensor::slice(logits, {0, L - 1, 0}, {B, L, V}), {B, V});

  if (suppressTokens && !suppressTokens->empty()) {
    for (int id : *suppressTokens)
      if (id < 0 || id >= V)
        throw std::invalid_argument("Suppressed codec id " + std::to_string(id) +
                                    " lies outside [0, " + std::to_string(V) + ")");
    const int n = static_cast<int>(suppressTokens->size());
    s = tensor::put_along_axis(
        s, tensor::broadcast_to(qwen3ttsIdRow(*suppressTokens), {B, n}), qwen3ttsMinusInfinity(s, n), -1);
  }

  if (history && !history->empty() && repetitionPenalty != 1.0f) {
    std::set<int> distinct;
    for (int id : *history)
      if (id >= 0 && id < V) distinct.insert(id);
    if (!distinct.empty()) {
      const std::vector<int> ids(distinct.begin(), distinct.end());
      const Array idx = tensor::broadcast_to(qwen3ttsIdRow(ids), {B, static_cast<int>(ids.size())});
      const Array x = tensor::take_along_axis(s, idx, -1);
      const Array p = Array(repetitionPenalty, s.dtype());
      s = tensor::put_along_axis(s, idx, tensor::where(x < Array(0.0f, s.dtype()), x * p, x / p), -1);
    }
  }
  if (!filter) return s;

  std::optional<Array> eosScore;
  const bool protectEos = eosTokenId && *eosTokenId >= 0 && *eosTokenId < V;
  const Array eosIndex = tensor::full({B, 1}, Array(protectEos ? *eosTokenId : 0), tensor::Dtype::Int32);
  if (protectEos) eosScore = tensor::take_along_axis(s, eosIndex, -1);

  if (topK >= 1 && topK < V) {
    const Array order = tensor::argpartition(-s, topK - 1, -1);
    const Array rest = tensor::slice(order, {0, topK}, {B, V});
    s = tensor::put_along_axis(s, rest, qwen3ttsMinusInfinity(s, V - topK), -1);
  }
  if (topP > 0 && topP < 1) {
    const Array probs = tensor::softmax(s, -1, true);
    const Array order = tensor::argsort(probs, -1);
    const Array running = tensor::cumsum(tensor::take_along_axis(probs, order, -1), -1);
    const Array back = tensor::put_along_axis(tensor::zeros_like(running), order, running, -1);
    s = tensor::where(back > Array(1.0f - topP), s, qwen3ttsMinusInfinity(s, V));
  }
  if (minP > 0) {
    const Array threshold = tensor::max(s, -1, true) + Array(std::log(minP), s.dtype());
    s = tensor::where(s < threshold, qwen3ttsMinusInfinity(s, V), s);
  }
  if (eosScore) s = tensor::put_along_axis(s, eosIndex, *eosScore, -1);
  return s;
}

}  // namespace qwen3tts

Array sampleCodecToken(const Array& logits, int topK, const std::optional<std::vector<int>>& history,
                       const std::optional<std::vector<int>>& suppressTokens,
                       std::optional<int> eosTokenId, float temperature, float topP,
                       float repetitionPenalty, float minP) {
  if (temperature <= 0) {
    const Array s = qwen3tts::filteredCodecScores(logits, topK, history, suppressTokens,
                                                  eosTokenId, topP, repetitionPenalty, minP, false);
    return tensor::argmax(s, -1, true);
  }
  const Array s = qwen3tts::filteredCodecScores(logits, topK, history, suppressTokens, eosTokenId,
                                                topP, repetitionPenalty, minP);
  return tensor::reshape(
      tensor::random::categorical(s / Array(temperature, s.dtype()), -1), {1, 1});
}

}  // namespace corvane
