#include "CorvaneVAD/Sortformer/SortformerStreaming.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

StreamingState StreamingState::make(SortformerStreamingState state) {
  tensor::eval(state.spkcache, state.spkcachePreds, state.fifo, state.fifoPreds, state.meanSilEmb, state.nSilFrames);
  StreamingState handle;
  handle.framesProcessed = state.framesProcessed;
  handle.spkcacheLen = state.spkcache.shape(1);
  handle.fifoLen = state.fifo.shape(1);
  handle.storage_ = std::make_shared<Storage>();
  handle.storage_->state = std::move(state);
  return handle;
}

SortformerStreamingState StreamingState::takeState() const {
  if (!storage_) throw ConsumptionError();
  std::lock_guard guard(storage_->lock);
  if (!storage_->state) throw ConsumptionError();
  SortformerStreamingState state = std::move(*storage_->state);
  storage_->state.reset();
  return state;
}

void StreamingState::restore(SortformerStreamingState state) const {
  if (!storage_) return;
  std::lock_guard guard(storage_->lock);
  storage_->state = std::move(state);
}

namespace {

const Array& negativeInfinity() {
  static const Array value(-std::numeric_limits<float>::infinity());
  return value;
}

Array frames(const Array& a, int from, int to) {
  return tensor::slice(a, {0, from, 0}, {a.shape(0), to, a.shape(2)});
}

}  // namespace

std::pair<Array, Array> keepMostConfidentFrames(const Array& embeddings, const Array& probabilities,
                                                std::int64_t count) {
  const int n = probabilities.shape(1);
  const int keep = static_cast<int>(std::clamp<std::int64_t>(count, 0, n));
  const Array first = tensor::take(tensor::astype(probabilities, Dtype::Float32), 0, 0);
  const std::vector<float> confidence =
      tensor::sum(tensor::log(tensor::clip(first, Array(1e-7f), Array(1.0f))), 1).to_vector<float>();
  std::vector<std::int32_t> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return -confidence[static_cast<size_t>(a)] < -confidence[static_cast<size_t>(b)];
  });
  order.resize(static_cast<size_t>(keep));
  std::sort(order.begin(), order.end());
  const Array index(order);
  Array e = tensor::take(embeddings, index, 1), p = tensor::take(probabilities, index, 1);
  tensor::eval(e, p);
  return {e, p};
}

Array logPredScores(const Array& probabilities, float threshold) {
  const Array t(threshold);
  const Array p = tensor::astype(probabilities, Dtype::Float32);
  const Array logP = tensor::log(tensor::maximum(p, t));
  const Array log1mP = tensor::log(tensor::maximum(Array(1.0f) - p, t));
  return logP - log1mP + tensor::sum(log1mP, 2, true) - Array(-0.6931472f);
}

Array disableLowScores(const Array& probabilities, const Array& scores, std::int64_t minPosScores) {
  const Array speech = tensor::greater(tensor::astype(probabilities, Dtype::Float32), Array(0.5f));
  Array s = tensor::where(speech, scores, negativeInfinity());
  const Array positive = tensor::greater(s, Array(0.0f));
  const Array enough = tensor::greater_equal(tensor::sum(tensor::astype(positive, Dtype::Float32), 1, true),
                                             Array(static_cast<float>(minPosScores)));
  const Array drop = tensor::logical_and(tensor::logical_and(tensor::logical_not(positive), speech), enough);
  return tensor::where(drop, negativeInfinity(), s);
}

Array boostTopKScores(const Array& scores, std::int64_t count, float scaleFactor) {
  if (count < 1) return scores;
  const int b = scores.shape(0), n = scores.shape(1), speakers = scores.shape(2);
  const int k = static_cast<int>(std::min<std::int64_t>(count, n));
  const float boost = scaleFactor * 0.6931472f;
  std::vector<Array> columns;
  for (int s = 0; s < speakers; ++s) {
    const Array column = tensor::take(scores, s, 2);  // [B, N]
    const Array chosen = tensor::slice(tensor::argpartition(-column, k - 1, 1), {0, 0}, {b, k});
    const Array mask = tensor::put_along_axis(tensor::zeros({b, n}), chosen, tensor::ones({b, k}), 1);
    const Array finite = tensor::astype(tensor::greater(column, negativeInfinity()), Dtype::Float32);
    columns.push_back(column + mask * Array(boost) * finite);
  }
  return tensor::stack(columns, 2);
}

std::pair<Array, Array> topKIndices(const Array& scores, std::int64_t spkcacheLen, std::int64_t silenceFrames,
                                    std::int64_t maxIndex) {
  const int b = scores.shape(0), n = scores.shape(1), speakers = scores.shape(2);
  const Array flat = tensor::reshape(tensor::transpose(scores, {0, 2, 1}), {b, speakers * n});
  const int k = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(speakers) * n, spkcacheLen));
  Array idx = tensor::astype(tensor::slice(tensor::argpartition(-flat, k - 1, 1), {0, 0}, {b, k}), Dtype::Int32);
  const Array values = tensor::take_along_axis(flat, idx, 1);
  idx = tensor::where(tensor::greater(values, negativeInfinity()), idx,
                      Array(static_cast<std::int32_t>(maxIndex)));
  idx = tensor::sort(idx, 1);
  const Array position = tensor::remainder(idx, Array(static_cast<std::int32_t>(n)));
  const Array disabled =
      tensor::logical_or(tensor::equal(idx, Array(static_cast<std::int32_t>(maxIndex))),
                         tensor::greater_equal(position, Array(static_cast<std::int32_t>(n - silenceFrames))));
  return {tensor::where(disabled, Array(0), position), disabled};
}

SpeakerCacheBudget speakerCacheBudget(const ModulesConfig& c) {
  if (c.numSpeakers < 1) {
    throw std::invalid_argument("[compressSpeakerCache] numSpeakers must be at least 1, not " +
                                std::to_string(c.numSpeakers));
  }
  const std::int64_t perSpeaker = c.spkcacheLen / c.numSpeakers - c.spkcacheSilFramesPerSpk;
  const auto floorOf = [&](float rate) {
    return static_cast<std::int64_t>(std::floor(rate * static_cast<float>(perSpeaker)));
  };
  return {perSpeaker, floorOf(c.strongBoostRate), floorOf(c.weakBoostRate), floorOf(c.minPosScoresRate)};
}

std::pair<Array, Array> compressSpeakerCacheFrames(const Array& embeddings, const Array& probabilities,
                                                   const Array& silenceEmbedding, const ModulesConfig& c) {
  const SpeakerCacheBudget budget = speakerCacheBudget(c);
  const int b = probabilities.shape(0), n = probabilities.shape(1), speakers = probabilities.shape(2);
  Array scores = logPredScores(probabilities, c.predScoreThreshold);
  scores = disableLowScores(probabilities, scores, budget.minPos);
  if (c.scoresBoostLatest > 0 && n > c.spkcacheLen) {
    const int older = static_cast<int>(c.spkcacheLen);
    scores = scores + tensor::concatenate({tensor::zeros({b, older, speakers}),
                                           tensor::full({b, n - older, speakers}, Array(c.scoresBoostLatest))},
                                          1);
  }
  scores = boostTopKScores(scores, budget.nStrong, 2.0f);
  scores = boostTopKScores(scores, budget.nWeak, 1.0f);
  if (c.spkcacheSilFramesPerSpk > 0) {
    scores = tensor::concatenate(
        {scores, tensor::full({b, static_cast<int>(c.spkcacheSilFramesPerSpk), speakers},
                              Array(std::numeric_limits<float>::infinity()))},
        1);
  }
  auto [frame, disabled] = topKIndices(scores, c.spkcacheLen, c.spkcacheSilFramesPerSpk, c.maxIndex);
  const Array at = tensor::expand_dims(frame, 2);
  const int k = frame.shape(1);
  const int d = embeddings.shape(2);
  const Array gatheredE = tensor::take_along_axis(embeddings, tensor::broadcast_to(at, {b, k, d}), 1);
  const Array gatheredP = tensor::take_along_axis(probabilities, tensor::broadcast_to(at, {b, k, speakers}), 1);
  const Array off = tensor::expand_dims(disabled, 2);
  Array newE = tensor::where(off, tensor::broadcast_to(tensor::expand_dims(silenceEmbedding, 1), {b, k, d}),
                             gatheredE);
  Array newP = tensor::where(off, tensor::zeros_like(gatheredP), gatheredP);
  tensor::eval(newE, newP);
  return {newE, newP};
}

SortformerStreamingState updateSpeakerCache(const SortformerStreamingState& state, std::int64_t spkcacheMax,
                                            std::int64_t fifoMax, const ModulesConfig& c) {
  if (spkcacheMax < 0 || fifoMax < 0) {
    throw std::invalid_argument("[updateSpeakerCache] spkcacheMax and fifoMax must not be negative");
  }
  const int fifoFrames = state.fifo.shape(1);
  if (fifoFrames <= fifoMax) return state;
  std::int64_t pop = fifoFrames - fifoMax;
  if (c.useAosc) pop = std::min(pop, c.spkcacheUpdatePeriod);
  const int popCount = static_cast<int>(pop);
  SortformerStreamingState next = state;
  const Array popped = frames(state.fifo, 0, popCount);
  const Array poppedPreds = frames(state.fifoPreds, 0, popCount);
  if (c.useAosc) {
    const Array silent = tensor::less(tensor::sum(poppedPreds, 2), Array(c.silThreshold));  // [1, pop]
    const Array silentF = tensor::astype(silent, Dtype::Float32);
    const Array count = tensor::sum(silentF, 1);                                             // [1]
    const Array sum = tensor::sum(popped * tensor::expand_dims(silentF, 2), 1);              // [1, D]
    const Array newN = state.nSilFrames + count;
    next.meanSilEmb = (state.meanSilEmb * tensor::expand_dims(state.nSilFrames, 1) + sum) /
                      tensor::maximum(tensor::expand_dims(newN, 1), Array(1.0f));
    next.nSilFrames = newN;
  }
  next.spkcache = tensor::concatenate({state.spkcache, tensor::astype(popped, state.spkcache.dtype())}, 1);
  next.spkcachePreds = tensor::concatenate({state.spkcachePreds, poppedPreds}, 1);
  if (next.spkcache.shape(1) > spkcacheMax) {
    if (c.useAosc) {
      std::tie(next.spkcache, next.spkcachePreds) =
          compressSpeakerCacheFrames(next.spkcache, next.spkcachePreds, next.meanSilEmb, c);
    } else {
      std::tie(next.spkcache, next.spkcachePreds) =
          keepMostConfidentFrames(next.spkcache, next.spkcachePreds, spkcacheMax);
    }
  }
  next.fifo = frames(state.fifo, popCount, fifoFrames);
  next.fifoPreds = frames(state.fifoPreds, popCount, fifoFrames);
  tensor::eval(next.spkcache, next.spkcachePreds, next.fifo, next.fifoPreds, next.meanSilEmb, next.nSilFrames);
  return next;
}

}  // namespace corvane
