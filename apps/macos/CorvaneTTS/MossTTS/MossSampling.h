#pragma once

// The MOSS voices' logit helpers: repetition penalties (plain and per delayed channel), top-k
// and top-p filters, three samplers, the delay pattern of audio-code grids and the masks the
// MOSS-TTS generation loops use.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/NN/Linear.h"

namespace corvane {

/// The error of MOSS-TTS-Nano and of the MOSS samplers; its description is its message.
class MossTTSNanoError : public std::runtime_error {
 public:
  enum class Kind { invalidInput, notImplemented, tokenizerNotInitialized, audioTokenizerNotInitialized };
  static MossTTSNanoError invalidInput(const std::string& m) { return {Kind::invalidInput, m}; }
  static MossTTSNanoError notImplemented(const std::string& m) { return {Kind::notImplemented, m}; }
  static MossTTSNanoError tokenizerNotInitialized() {
    return {Kind::tokenizerNotInitialized, "MOSS-TTS-Nano tokenizer is not initialized."};
  }
  static MossTTSNanoError audioTokenizerNotInitialized() {
    return {Kind::audioTokenizerNotInitialized, "MOSS-TTS-Nano audio tokenizer is not initialized."};
  }
  Kind kind() const { return kind_; }

 private:
  MossTTSNanoError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

/// A shape as "[2, 3, 4]".
std::string mossShapeText(const tensor::Array& a);

/// Logits [B, V]: the distinct ids of the history (0 <= id < V) divided by the penalty where
/// positive, multiplied where not, in every row. Unchanged for penalty 1 or no history.
tensor::Array mossApplyRepetitionPenalty(const tensor::Array& logits,
                                         const std::optional<tensor::Array>& previousTokenIDs,
                                         float penalty);
/// Rank 2 as above; rank 3 [B, C, V] with a history [B, T, C]: channel c penalised by the ids
/// of history channel c only. Other ranks unchanged.
tensor::Array mossTTSApplyRepetitionPenaltyDelayPattern(
    const tensor::Array& logits, const std::optional<tensor::Array>& previousTokens, float penalty);
/// Logits [rows, V]: all but the k largest of each row set to minus infinity.
tensor::Array mossApplyTopK(const tensor::Array& logits, std::optional<int> topK);
/// Logits [rows, V]: tokens whose more probable peers already sum to p or more set to minus
/// infinity; unchanged unless 0 < p < 1.
tensor::Array mossApplyTopP(const tensor::Array& logits, std::optional<float> topP);

/// Per-channel penalty, then arg-max or top-k, top-p and one draw; int32, the logits' shape
/// without its last axis.
tensor::Array mossTTSSampleToken(const tensor::Array& logits,
                                 const std::optional<tensor::Array>& previousTokens,
                                 float repetitionPenalty, std::optional<float> topP,
                                 std::optional<int> topK, bool doSample);
/// Plain penalty, temperature, top-k, top-p and one draw (or arg-max); int32 [B]. A sampling
/// temperature that is not positive throws MossTTSNanoError.invalidInput.
tensor::Array mossSampleNextToken(const tensor::Array& logits, bool doSample, float temperature,
                                  std::optional<int> topK, std::optional<float> topP,
                                  const std::optional<tensor::Array>& previousTokenIDs,
                                  float repetitionPenalty);
/// The slot id or the end id, chosen from their two text logits [1, V]; int32 [1].
tensor::Array mossSampleAssistantTextToken(const tensor::Array& textLogits,
                                           long long audioAssistantSlotTokenID,
                                           long long audioEndTokenID, bool doSample,
                                           float temperature, int topK, float topP);

/// Codes [T, N] to [T + N - 1, N]: column k shifted down k rows, pad elsewhere.
/// AudioGenerationError.invalidInput for another rank or a pad beyond 32 bits.
tensor::Array mossTTSApplyDelayPattern(const tensor::Array& codes, long long padCode);
/// The inverse: [T', N] to [T' - N + 1, N], or [0, N] when fewer than N rows.
tensor::Array mossTTSApplyDeDelayPattern(const tensor::Array& delayCodes);
/// Logits [B, V] with the listed ids at minus infinity.
tensor::Array mossTTSSuppressTokens(const tensor::Array& logits, const std::vector<int>& ids);
/// Logits [B, V] with every id but the listed ones at minus infinity.
tensor::Array mossTTSKeepOnlyTokens(const tensor::Array& logits, const std::vector<int>& ids);
/// The flat position of the last element equal to `id`, or -1.
int mossTTSLastIndex(const tensor::Array& ids, int id);
/// Rows of `table` for the ids, zero vectors where an id is -100.
tensor::Array mossTTSMaskedEmbedding(tensor::nn::Embedding& table, const tensor::Array& ids);

}  // namespace corvane
