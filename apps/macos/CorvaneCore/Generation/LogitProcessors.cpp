#include "CorvaneCore/Generation/LogitProcessors.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "CorvaneCore/Generation/Samplers.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

/// The window's tokens laid out as one row broadcast over every leading axis of the logits, so
/// each row is penalised with the same window.
Array windowIndices(const Array& tokens, const Array& logits) {
  tensor::Shape row(logits.ndim(), 1);
  row.back() = static_cast<int>(tokens.size());
  tensor::Shape full = logits.shape();
  full.back() = row.back();
  return tensor::broadcast_to(tensor::reshape(tokens, row), full);
}

bool active(const std::optional<ModelSamplingOptions::Penalty>& penalty) {
  // NaN compares unequal to 0 and so counts as a penalty.
  return penalty && penalty->value != 0.0f && penalty->contextSize >= 1;
}

}  // namespace

TokenRing::TokenRing(int capacity_)
    : buffer(tensor::zeros({std::max(capacity_, 1)}, tensor::int32)),
      capacity(capacity_),
      positions(tensor::arange(0, std::max(capacity_, 1))) {
  if (capacity_ < 1) throw std::invalid_argument("TokenRing capacity must be at least 1");
}

void TokenRing::fill(const Array& prompt) {
  Array tokens = tensor::astype(tensor::flatten(prompt), tensor::int32);
  int n = static_cast<int>(tokens.size());
  if (n > capacity) {
    buffer = tensor::slice(tokens, {n - capacity}, {n});
    count = capacity;
    writeIndex = 0;
  } else {
    buffer = tensor::pad(tokens, {{0, capacity - n}});
    count = n;
    writeIndex = n % capacity;
  }
}

void TokenRing::append(const Array& token) {
  Array value = tensor::astype(tensor::reshape(token, {}), tensor::int32);
  buffer = tensor::where(positions == Array(writeIndex), value, buffer);
  writeIndex = (writeIndex + 1) % capacity;
  count = std::min(capacity, count + 1);
}

Array TokenRing::recentTokens() const {
  if (count < capacity) return tensor::slice(buffer, {0}, {count});
  return buffer;
}

RepetitionContext::RepetitionContext(int contextSize, float penalty)
    : ring(contextSize), repetitionPenalty(penalty) {}

Array RepetitionContext::adjust(const Array& logits) const {
  if (ring.count == 0) return logits;
  Array indices = windowIndices(ring.recentTokens(), logits);
  Array selected = tensor::take_along_axis(logits, indices, -1);
  Array penalised = tensor::where(selected < Array(0.0f), selected * repetitionPenalty,
                                  selected / repetitionPenalty);
  return tensor::put_along_axis(logits, indices, penalised, -1);
}

PresencePenaltyContext::PresencePenaltyContext(int contextSize, float penalty)
    : ring(contextSize), presencePenalty(penalty) {}

Array PresencePenaltyContext::adjust(const Array& logits) const {
  if (ring.count == 0) return logits;
  Array indices = windowIndices(ring.recentTokens(), logits);
  Array selected = tensor::take_along_axis(logits, indices, -1);
  return tensor::put_along_axis(logits, indices, selected - presencePenalty, -1);
}

FrequencyPenaltyContext::FrequencyPenaltyContext(int contextSize, float penalty)
    : ring(contextSize), frequencyPenalty(penalty) {}

Array FrequencyPenaltyContext::adjust(const Array& logits) const {
  if (ring.count == 0) return logits;
  Array tokens = ring.recentTokens();
  int vocabulary = logits.shape(-1);
  Array counts = tensor::scatter_add(tensor::zeros({vocabulary}, tensor::float32), tokens,
                                     tensor::ones({static_cast<int>(tokens.size())}), 0);
  tensor::Shape row(logits.ndim(), 1);
  row.back() = vocabulary;
  return logits - tensor::reshape(counts * frequencyPenalty, row);
}

PenaltyProcessor::PenaltyProcessor(const ModelSamplingOptions& options) {
  if (active(options.repetition))
    repetitionContext.emplace(options.repetition->contextSize, options.repetition->value);
  if (active(options.presence))
    presenceContext.emplace(options.presence->contextSize, options.presence->value);
  if (active(options.frequency))
    frequencyContext.emplace(options.frequency->contextSize, options.frequency->value);
}

void PenaltyProcessor::loadPrompt(const Array& prompt) {
  if (repetitionContext) repetitionContext->loadPrompt(prompt);
  if (presenceContext) presenceContext->loadPrompt(prompt);
  if (frequencyContext) frequencyContext->loadPrompt(prompt);
}

Array PenaltyProcessor::adjust(const Array& logits) const {
  Array out = logits;
  if (repetitionContext) out = repetitionContext->adjust(out);
  if (presenceContext) out = presenceContext->adjust(out);
  if (frequencyContext) out = frequencyContext->adjust(out);
  return out;
}

void PenaltyProcessor::recordSample(const Array& token) {
  if (repetitionContext) repetitionContext->recordSample(token);
  if (presenceContext) presenceContext->recordSample(token);
  if (frequencyContext) frequencyContext->recordSample(token);
}

}  // namespace corvane
