#pragma once

// The codec-code sampler of the talker and the code predictor: suppression, repetition
// penalty, greedy choice, top-k, top-p and min-p, the end code kept alive through the filters,
// then a draw at the temperature from the array library's global generator.

#include <optional>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

/// The chosen id [1, 1] (greedy: [B, 1]) of the last position of logits [B, L, V].
tensor::Array sampleCodecToken(const tensor::Array& logits, int topK,
                               const std::optional<std::vector<int>>& history,
                               const std::optional<std::vector<int>>& suppressTokens,
                               std::optional<int> eosTokenId, float temperature, float topP,
                               float repetitionPenalty, float minP);

namespace qwen3tts {

/// The scores [B, V] the draw would use (before the temperature): every step of the sampler
/// but the greedy choice and the draw. Throws std::invalid_argument for a suppressed id
/// outside [0, V).
tensor::Array filteredCodecScores(const tensor::Array& logits, int topK,
                                  const std::optional<std::vector<int>>& history,
                                  const std::optional<std::vector<int>>& suppressTokens,
                                  std::optional<int> eosTokenId, float topP,
                                  float repetitionPenalty, float minP, bool filter = true);

}  // namespace qwen3tts
}  // namespace corvane
