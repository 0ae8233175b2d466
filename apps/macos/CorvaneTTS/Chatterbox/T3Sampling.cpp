#include "CorvaneTTS/Chatterbox/T3Sampling.h"

#include <atomic>
#include <limits>
#include <set>

#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

std::atomic<bool> argMaxDraws{false};

Array negativeInfinity(const Array& like) {
  return tensor::astype(Array(-std::numeric_limits<float>::infinity()), like.dtype());
}

}  // namespace

void setT3ArgMaxDraws(bool on) { argMaxDraws = on; }
bool t3ArgMaxDraws() { return argMaxDraws; }

Array applyRepetitionPenalty(const Array& logits, const std::vector<int>& tokens, int vocabSize,
                             float penalty) {
  if (penalty == 1.0f || tokens.empty()) return logits;
  std::set<int> distinct;
  for (int t : tokens)
    if (t >= 0 && t < vocabSize) distinct.insert(t);
  if (distinct.empty()) return logits;
  const std::vector<int> ids(distinct.begin(), distinct.end());
  const Array index(ids, {1, static_cast<int>(ids.size())});
  const Array g = tensor::take_along_axis(logits, index, -1);
  const Array p = Array(penalty).astype(g.dtype());
  const Array changed = tensor::where(g < Array(0.0f).astype(g.dtype()), g * p, g / p);
  return tensor::put_along_axis(logits, index, changed, -1);
}

Array filterT3Logits(const Array& input, int topK, float temperature, float topP, float minP) {
  Array logits = input;
  if (temperature > 0 && temperature != 1.0f)
    logits = logits / Array(temperature).astype(logits.dtype());
  const int v = logits.shape(-1);
  if (topK > 0 && topK < v) {
    const Array part = tensor::argpartition(-logits, topK - 1, -1);
    const Array outside = tensor::slice(part, {0, topK}, {part.shape(0), v});
    logits = tensor::put_along_axis(
        logits, outside, tensor::broadcast_to(negativeInfinity(logits), outside.shape()), -1);
  }
  if (minP > 0) {
    const Array p = tensor::softmax(logits, -1);
    const Array threshold = tensor::max(p, -1, true) * Array(minP);
    logits = tensor::where(p < threshold, negativeInfinity(logits), logits);
  }
  if (topP < 1.0f) {
    const Array order = tensor::argsort(-logits, -1);
    const Array sorted = tensor::take_along_axis(logits, order, -1);
    const Array c = tensor::cumsum(tensor::softmax(sorted, -1), -1);
    Array remove = c > Array(topP);
    const int rows = remove.shape(0);
    remove = tensor::concatenate({tensor::zeros({rows, 1}, Dtype::Bool),
                                  tensor::slice(remove, {0, 0}, {rows, v - 1})},
                                 -1);
    const Array masked = tensor::where(remove, negativeInfinity(sorted), sorted);
    const Array positions = tensor::broadcast_to(
        tensor::reshape(tensor::arange(0, v).astype(Dtype::Int32), {1, v}), order.shape());
    const Array inverse = tensor::put_along_axis(tensor::zeros(order.shape(), Dtype::Int32),
                                                 order.astype(Dtype::Int32), positions, -1);
    logits = tensor::take_along_axis(masked, inverse, -1);
  }
  return logits;
}

Array sampleFromLogits(const Array& logits, int topK, float temperature, float topP, float minP) {
  const Array filtered = filterT3Logits(logits, topK, temperature, topP, minP);
  if (argMaxDraws) return tensor::argmax(filtered, -1).astype(Dtype::Int32);
  return tensor::random::categorical(filtered, -1);
}

}  // namespace corvane
