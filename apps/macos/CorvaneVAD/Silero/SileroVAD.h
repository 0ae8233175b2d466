#pragma once

// A small recurrent voice-activity detector for 8 and 16 kHz mono audio: one network per rate,
// each scoring 32 ms chunks (with a little context from the chunk before) as speech
// probabilities, offline or as a stream whose state the caller carries.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneVAD/Loading/CheckpointLoading.h"
#include "CorvaneVAD/Silero/SileroVADConfig.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class SileroVADError : public std::runtime_error {
 public:
  enum class Case {
    invalidRepositoryID,
    unsupportedSampleRate,
    stateSampleRateMismatch,
    unexpectedChunkSize,
    insufficientReflectPadInput,
  };

  static SileroVADError invalidRepositoryID(const std::string& identifier);
  static SileroVADError unsupportedSampleRate(std::int64_t rate);
  static SileroVADError stateSampleRateMismatch(std::int64_t expected, std::int64_t got);
  static SileroVADError unexpectedChunkSize(std::int64_t expected, std::int64_t got);
  static SileroVADError insufficientReflectPadInput(std::int64_t samples, std::int64_t pad);

  Case kind() const { return kind_; }
  /// The identifier of `invalidRepositoryID`, exactly as passed.
  const std::string& identifier() const { return identifier_; }
  /// The integers of the case in the order of its factory's arguments.
  const std::vector<std::int64_t>& values() const { return values_; }

 private:
  SileroVADError(Case kind, const std::string& description, std::string identifier,
                 std::vector<std::int64_t> values)
      : std::runtime_error(description), kind_(kind), identifier_(std::move(identifier)),
        values_(std::move(values)) {}

  Case kind_;
  std::string identifier_;
  std::vector<std::int64_t> values_;
};

/// What a streaming caller carries from chunk to chunk.
struct SileroVADStreamingState {
  /// [2, B, 128]: the LSTM's hidden (row 0) and cell (row 1) vectors; absent before the first
  /// chunk.
  std::optional<tensor::Array> lstmState;
  /// [B, contextSize]: the last samples of the previous chunk (zeros before the first).
  tensor::Array context;
  std::int64_t sampleRate = 16000;
};

/// One speech segment in samples, end exclusive.
struct SileroVADTimestamp {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const SileroVADTimestamp&) const = default;
};

class SileroVADBranch;

class SileroVAD : public tensor::nn::Module {
 public:
  explicit SileroVAD(const SileroVADConfig& config = {});
  ~SileroVAD() override;

  const SileroVADConfig& config() const { return config_; }

  /// Runs the network of `sampleRate` on x ([N] or [B, N]) exactly as given, from `state`
  /// ([2, B, 128]) or from zeros: returns (probability [B, 1], new state [2, B, 128]).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const std::optional<tensor::Array>& state,
                                                     std::int64_t sampleRate);

  /// No recurrent state and a zero context of `batchSize` rows.
  SileroVADStreamingState initialState(int batchSize, std::int64_t sampleRate) const;

  /// Scores one chunk ([chunkSize] or [B, chunkSize]) after the state's context: returns the
  /// probability [B, 1] and the state for the next chunk. The given state is not changed.
  std::pair<tensor::Array, SileroVADStreamingState> feed(
      const tensor::Array& chunk, const std::optional<SileroVADStreamingState>& state,
      std::int64_t sampleRate);

  /// One probability per chunk of a whole signal ([N] gives [K], [B, N] gives [B, K]); the
  /// signal is padded with zeros to whole chunks.
  tensor::Array predictProba(const tensor::Array& audio, std::int64_t sampleRate, int evalEvery = 16);

  /// Speech segments of a signal; absent settings take the configuration's values.
  std::vector<SileroVADTimestamp> getSpeechTimestamps(
      const tensor::Array& audio, std::int64_t sampleRate,
      std::optional<float> threshold = std::nullopt,
      std::optional<std::int64_t> minSpeechDurationMs = std::nullopt,
      std::optional<std::int64_t> minSilenceDurationMs = std::nullopt,
      std::optional<std::int64_t> speechPadMs = std::nullopt);

  /// The segment search over chunk probabilities ([K], or row 0 of [B, K]) of a signal of
  /// `audioLen` samples. Never fails; the padding is held within the signal.
  static std::vector<SileroVADTimestamp> probsToTimestamps(
      const tensor::Array& probabilities, std::int64_t audioLen, std::int64_t sampleRate,
      float threshold, std::int64_t minSpeechDurationMs, std::int64_t minSilenceDurationMs,
      std::int64_t speechPadMs);

  /// Drops "val_" keys and renames the "vad_16k." and "vad_8k." prefixes to the branches'.
  static vad::Weights sanitize(const vad::Weights& weights);

  /// Loads "config.json" and every ".safetensors" file of a folder, verifying every parameter.
  static std::shared_ptr<SileroVAD> fromModelDirectory(const std::filesystem::path& folder);

  /// Resolves the repository ("owner/name") on the shared concurrent queue and loads it.
  static kestro::Future<std::shared_ptr<SileroVAD>> fromPretrained(const std::string& repoID,
                                                                   const HubCache& cache = {});

 private:
  SileroVADBranch& branch(std::int64_t sampleRate);

  SileroVADConfig config_;
  tensor::nn::Child<SileroVADBranch> branch16k_;
  tensor::nn::Child<SileroVADBranch> branch8k_;
};

}  // namespace corvane
