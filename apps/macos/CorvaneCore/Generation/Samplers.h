#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "Tensor/Array.h"
#include "Tensor/Random.h"

namespace corvane {

struct GenerateParameters;
class LogitProcessor;

/// Turns a row of logits per sequence into the next token ids (the logits' shape without its last
/// axis).
class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  virtual tensor::Array sample(const tensor::Array& logits) const = 0;
};

/// A stream of random keys. Copies of a sampler share one state, so a seeded sampler reproduces
/// its whole sequence of draws however it is passed around. A sampler built without a seed has
/// none and takes its keys from the current random state (tensor::random::with_random_state, else
/// the global generator), so a request that owns a state drives its sampler through it.
using RandomState = tensor::random::RandomState;

/// Index of the largest logit.
class ArgMaxSampler final : public LogitSampler {
 public:
  tensor::Array sample(const tensor::Array& logits) const override;
};

/// Plain categorical sampling at a temperature.
class CategoricalSampler final : public LogitSampler {
 public:
  explicit CategoricalSampler(float temperature, std::optional<std::uint64_t> seed = std::nullopt);

  tensor::Array sample(const tensor::Array& logits) const override;

  tensor::Array temp;
  std::shared_ptr<RandomState> randomState;  // empty without a seed
};

/// Categorical sampling after top-p, min-p and top-k filters; the temperature applies after the
/// filters.
class TopPSampler final : public LogitSampler {
 public:
  /// top-p is kept only strictly between 0 and 1, top-k only above 0, min-p only above 0.
  TopPSampler(float temperature, float topP, int topK, float minP,
              std::optional<std::uint64_t> seed = std::nullopt);

  tensor::Array sample(const tensor::Array& logits) const override;

  tensor::Array temp;
  std::optional<tensor::Array> topP;
  std::optional<int> topK;
  std::optional<tensor::Array> minP;
  tensor::Array negInf;
  std::shared_ptr<RandomState> randomState;  // empty without a seed
};

/// The sampling and penalty choices of one generation.
struct ModelSamplingOptions {
  struct Penalty {
    Penalty(float value_, int contextSize_) : value(value_), contextSize(contextSize_) {}
    float value;
    int contextSize;
  };

  float temperature = 0.6f;
  float topP = 1.0f;
  int topK = 0;
  float minP = 0.0f;
  std::optional<std::uint64_t> seed{};
  /// Carried for callers; the sampler and processor built here do not consult it.
  std::set<int> suppressedTokenIDs{};
  std::optional<Penalty> repetition{};
  std::optional<Penalty> presence{};
  std::optional<Penalty> frequency{};

  /// Greedy at temperature 0, plain categorical when no filter is on, else TopPSampler.
  std::unique_ptr<LogitSampler> makeSampler() const;
};

/// The sampling options of `parameters`: temperature, top-p, top-k, min-p and seed copied, each
/// penalty present with its context size exactly when the parameters give it.
ModelSamplingOptions samplingOptions(const GenerateParameters& parameters);
/// The sampler these parameters ask for; never empty.
std::unique_ptr<LogitSampler> sampler(const GenerateParameters& parameters);
/// The penalty processor these parameters ask for, or empty when no penalty is in effect. Each
/// generation needs its own: its state lives in the token rings.
std::unique_ptr<LogitProcessor> processor(const GenerateParameters& parameters);

}  // namespace corvane
