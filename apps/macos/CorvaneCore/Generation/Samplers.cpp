#include "CorvaneCore/Generation/Samplers.h"

#include <cmath>
#include <limits>

#include "CorvaneCore/Generation/GenerateParameters.h"
#include "CorvaneCore/Generation/LogitProcessors.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

std::shared_ptr<RandomState> makeState(std::optional<std::uint64_t> seed) {
  return seed ? std::make_shared<RandomState>(*seed) : nullptr;
}

Array nextKey(const std::shared_ptr<RandomState>& state) {
  return state ? state->next() : tensor::random::next_key();
}

Array floatScalar(float value) {
  return Array(value, tensor::float32);
}

}  // namespace

Array ArgMaxSampler::sample(const Array& logits) const {
  return tensor::argmax(logits, -1);
}

CategoricalSampler::CategoricalSampler(float temperature, std::optional<std::uint64_t> seed)
    : temp(floatScalar(temperature)), randomState(makeState(seed)) {}

Array CategoricalSampler::sample(const Array& logits) const {
  Array key = nextKey(randomState);
  return tensor::random::categorical(logits * tensor::reciprocal(temp), -1, key);
}

TopPSampler::TopPSampler(float temperature, float topP_, int topK_, float minP_,
                         std::optional<std::uint64_t> seed)
    : temp(floatScalar(temperature)),
      negInf(floatScalar(-std::numeric_limits<float>::infinity())),
      randomState(makeState(seed)) {
  if (topP_ > 0.0f && topP_ < 1.0f) topP = floatScalar(topP_);
  if (topK_ > 0) topK = topK_;
  if (minP_ > 0.0f) minP = floatScalar(minP_);
}

Array TopPSampler::sample(const Array& input) const {
  Array key = nextKey(randomState);
  Array logits = input.dtype() == tensor::bfloat16 ? tensor::astype(input, tensor::float32) : input;
  Array logprobs = logits - tensor::logsumexp(logits, -1, /*keepdims=*/true);

  if (topP) {
    // Drop the least likely tokens whose combined mass stays within 1 - topP; the token that
    // crosses the threshold survives.
    Array order = tensor::argsort(logprobs, -1);
    Array sorted = tensor::take_along_axis(logprobs, order, -1);
    Array cumulative = tensor::cumsum(tensor::exp(sorted), -1);
    Array kept = tensor::where(cumulative > (1.0f - *topP), sorted, negInf);
    logprobs = tensor::put_along_axis(logprobs, order, kept, -1);
  }

  if (minP) {
    Array threshold = tensor::max(logprobs, -1, /*keepdims=*/true) + tensor::log(*minP);
    logprobs = tensor::where(logprobs < threshold, negInf, logprobs);
  }

  if (topK && *topK < logprobs.shape(-1)) {
    int k = *topK;
    Array order = tensor::argpartition(-logprobs, k - 1, -1);
    tensor::Shape start(order.ndim(), 0);
    start.back() = k;
    Array dropped = tensor::slice(order, start, order.shape());
    logprobs = tensor::put_along_axis(logprobs, dropped, negInf, -1);
  }

  return tensor::random::categorical(logprobs * tensor::reciprocal(temp), -1, key);
}

std::unique_ptr<LogitSampler> ModelSamplingOptions::makeSampler() const {
  if (temperature == 0.0f) return std::make_unique<ArgMaxSampler>();
  bool filters = (topP > 0.0f && topP < 1.0f) || topK > 0 || minP > 0.0f;
  if (!filters) return std::make_unique<CategoricalSampler>(temperature, seed);
  return std::make_unique<TopPSampler>(temperature, topP, topK, minP, seed);
}

ModelSamplingOptions samplingOptions(const GenerateParameters& parameters) {
  ModelSamplingOptions options;
  options.temperature = parameters.temperature;
  options.topP = parameters.topP;
  options.topK = parameters.topK;
  options.minP = parameters.minP;
  options.seed = parameters.seed;
  if (parameters.repetitionPenalty)
    options.repetition.emplace(*parameters.repetitionPenalty, parameters.repetitionContextSize);
  if (parameters.presencePenalty)
    options.presence.emplace(*parameters.presencePenalty, parameters.presenceContextSize);
  if (parameters.frequencyPenalty)
    options.frequency.emplace(*parameters.frequencyPenalty, parameters.frequencyContextSize);
  return options;
}

std::unique_ptr<LogitSampler> sampler(const GenerateParameters& parameters) {
  return samplingOptions(parameters).makeSampler();
}

std::unique_ptr<LogitProcessor> processor(const GenerateParameters& parameters) {
  auto penalties = std::make_unique<PenaltyProcessor>(samplingOptions(parameters));
  if (!penalties->hasContexts()) return nullptr;
  return penalties;
}

}  // namespace corvane
