#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneCore/KVCache/KVCacheConfiguration.h"

namespace corvane {

/// How a prompt is prefilled into the caches.
struct PrefillParameters {
  enum class Chunking { balanced, remainder, unchunked };

  /// The step used when `stepSize` is absent.
  static constexpr int defaultStepSize = 512;

  std::optional<int> stepSize{};
  Chunking chunking = Chunking::balanced;
  /// Called after each prefilled chunk with (tokens processed so far, total prompt tokens), on the
  /// thread that runs the prefill; must be safe to call from any thread.
  std::function<void(int, int)> progress{};
};

enum class ToolCallValidationPolicy { strict, permissive };
enum class ToolCallRecoveryPolicy { disabled, conservative, permissive };

std::string_view rawValue(ToolCallValidationPolicy policy);
std::string_view rawValue(ToolCallRecoveryPolicy policy);
/// Exact, case-sensitive; any other string yields nothing.
std::optional<ToolCallValidationPolicy> toolCallValidationPolicy(std::string_view raw);
std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicy(std::string_view raw);

/// Carried for consumers of tool calls; nothing in the package interprets it.
struct ToolCallPolicy {
  ToolCallRecoveryPolicy recovery = ToolCallRecoveryPolicy::conservative;
  ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive;

  bool operator==(const ToolCallPolicy&) const = default;
  /// Feeds the recovery's raw string, then the validation's.
  std::size_t hashValue() const;
};

/// How a speech model generates. Build it with designated initializers; every field left out keeps
/// the default below, and nothing is validated until `resolvedCacheConfiguration()`.
struct GenerateParameters {
  std::optional<int> maxTokens{};
  /// Legacy: capacity of a bounded (rotating) cache in tokens.
  std::optional<int> maxKVSize{};
  /// Structured cache request; excludes every legacy cache field.
  std::optional<KVCacheConfiguration> kvCache{};
  /// Legacy affine quantization of the cache.
  std::optional<int> kvBits{};
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  /// Legacy named quantization scheme ("affine4", "varn4v2", "turbo8v3", ...).
  std::optional<std::string> kvScheme{};
  /// 0 means greedy.
  float temperature = 0.6f;
  /// Only values strictly between 0 and 1 filter.
  float topP = 1.0f;
  /// 0 or less switches top-k off.
  int topK = 0;
  /// 0 or less switches min-p off.
  float minP = 0.0f;
  std::optional<std::uint64_t> seed{};
  std::optional<float> repetitionPenalty{};
  int repetitionContextSize = 20;
  std::optional<float> presencePenalty{};
  int presenceContextSize = 20;
  std::optional<float> frequencyPenalty{};
  int frequencyContextSize = 20;
  PrefillParameters prefill{};
  ToolCallPolicy toolCallPolicy{};

  /// The arguments of the earlier interface, which named the prefill step directly.
  struct LegacyArguments {
    std::optional<int> maxTokens{};
    std::optional<int> maxKVSize{};
    std::optional<int> kvBits{};
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    std::optional<std::string> kvScheme{};
    float temperature = 0.6f;
    float topP = 1.0f;
    int topK = 0;
    float minP = 0.0f;
    std::optional<float> repetitionPenalty{};
    int repetitionContextSize = 20;
    std::optional<float> presencePenalty{};
    int presenceContextSize = 20;
    std::optional<float> frequencyPenalty{};
    int frequencyContextSize = 20;
    std::optional<int> prefillStepSize{};
    std::optional<std::uint64_t> seed{};
  };
  /// No structured cache, prefill (step, balanced, no progress), default tool-call policy.
  static GenerateParameters fromLegacy(const LegacyArguments& arguments);

  std::optional<int> prefillStepSize() const { return prefill.stepSize; }
  void setPrefillStepSize(std::optional<int> step) { prefill.stepSize = step; }

  /// The one cache request these parameters make, or nothing when they make none.
  /// Throws KVCacheConfigurationError.
  std::optional<KVCacheConfiguration> resolvedCacheConfiguration() const;
};

/// Parses a legacy scheme name (exact, case-sensitive). Throws unsupportedLegacyScheme for an
/// unknown name and the strategy's own validation errors.
KVCacheConfiguration::Strategy legacyCacheStrategy(const std::string& scheme, int compressionStart);

/// The configuration the legacy cache quantization applies for loose settings: absent when the
/// settings request nothing or do not resolve (their error is swallowed, as the legacy entry never
/// fails).
std::optional<KVCacheConfiguration> legacyQuantizationRequest(std::optional<int> kvBits,
                                                              int kvGroupSize, int quantizedKVStart,
                                                              std::optional<std::string> kvScheme);

/// The smaller record of the earliest interface, kept for its callers.
struct AudioGenerateParameters {
  int maxTokens;
  float temperature;
  float topP;
  float repetitionPenalty;
  int repetitionContextSize;
};

}  // namespace corvane

template <>
struct std::hash<corvane::ToolCallPolicy> {
  std::size_t operator()(const corvane::ToolCallPolicy& p) const { return p.hashValue(); }
};
