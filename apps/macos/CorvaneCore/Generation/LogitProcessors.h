#pragma once

#include <optional>

#include "Tensor/Array.h"

namespace corvane {

struct ModelSamplingOptions;

/// Adjusts logits before sampling. Called in this order: loadPrompt once, then per step adjust
/// and recordSample with the token just sampled.
class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  virtual void loadPrompt(const tensor::Array& prompt) = 0;
  /// Same shape as `logits`; leaves the processor unchanged.
  virtual tensor::Array adjust(const tensor::Array& logits) const = 0;
  virtual void recordSample(const tensor::Array& token) = 0;
};

/// A fixed-size window of recent tokens. The buffer always has `capacity` entries, so the shapes
/// the penalties see change only with `count`; once wrapped, the order is not arrival order.
struct TokenRing {
  /// `capacity` must be at least 1.
  explicit TokenRing(int capacity);

  /// Replaces the contents by the prompt's last `capacity` tokens.
  void fill(const tensor::Array& prompt);
  void append(const tensor::Array& token);
  /// The valid entries (int32).
  tensor::Array recentTokens() const;

  tensor::Array buffer;
  int count = 0;
  int writeIndex = 0;
  int capacity;
  tensor::Array positions;
};

/// Divides positive logits of tokens in the window by the penalty and multiplies negative ones;
/// once per distinct token.
struct RepetitionContext final : LogitProcessor {
  RepetitionContext(int contextSize, float penalty);
  void loadPrompt(const tensor::Array& prompt) override { ring.fill(prompt); }
  tensor::Array adjust(const tensor::Array& logits) const override;
  void recordSample(const tensor::Array& token) override { ring.append(token); }

  TokenRing ring;
  float repetitionPenalty;
};

/// Subtracts the penalty once from every token present in the window.
struct PresencePenaltyContext final : LogitProcessor {
  PresencePenaltyContext(int contextSize, float penalty);
  void loadPrompt(const tensor::Array& prompt) override { ring.fill(prompt); }
  tensor::Array adjust(const tensor::Array& logits) const override;
  void recordSample(const tensor::Array& token) override { ring.append(token); }

  TokenRing ring;
  float presencePenalty;
};

/// Subtracts the penalty once per occurrence in the window.
struct FrequencyPenaltyContext final : LogitProcessor {
  FrequencyPenaltyContext(int contextSize, float penalty);
  void loadPrompt(const tensor::Array& prompt) override { ring.fill(prompt); }
  tensor::Array adjust(const tensor::Array& logits) const override;
  void recordSample(const tensor::Array& token) override { ring.append(token); }

  TokenRing ring;
  float frequencyPenalty;
};

/// Repetition, presence and frequency penalties, applied in that order.
struct PenaltyProcessor final : LogitProcessor {
  /// A context exists for a present penalty whose value is not ±0 (NaN counts as non-zero) and
  /// whose context size is at least 1.
  explicit PenaltyProcessor(const ModelSamplingOptions& options);

  bool hasContexts() const { return repetitionContext || presenceContext || frequencyContext; }

  void loadPrompt(const tensor::Array& prompt) override;
  tensor::Array adjust(const tensor::Array& logits) const override;
  void recordSample(const tensor::Array& token) override;

  std::optional<RepetitionContext> repetitionContext;
  std::optional<PresencePenaltyContext> presenceContext;
  std::optional<FrequencyPenaltyContext> frequencyContext;
};

}  // namespace corvane
