#pragma once

// The next-token choice of both T3 models: a repetition penalty over the history, then a
// filtered draw (temperature, top-k, min-p, top-p, categorical) on the global generator.

#include <vector>

#include "Tensor/Array.h"

namespace corvane {

/// logits [1, V]; each distinct history id inside the vocabulary is penalised once.
tensor::Array applyRepetitionPenalty(const tensor::Array& logits, const std::vector<int>& tokens,
                                     int vocabSize, float penalty);

/// The logits [1, V] the draw of sampleFromLogits reads: removed tokens at negative infinity.
tensor::Array filterT3Logits(const tensor::Array& logits, int topK, float temperature, float topP,
                             float minP);

/// One drawn id per row ([1]).
tensor::Array sampleFromLogits(const tensor::Array& logits, int topK, float temperature,
                               float topP, float minP);

/// When set, sampleFromLogits takes the arg-max of the filtered logits instead of drawing, so
/// that generation can be compared with a reference. Tests only.
void setT3ArgMaxDraws(bool on);
bool t3ArgMaxDraws();

}  // namespace corvane
