#pragma once

// The vocabulary every recogniser shares: parameters, results, streamed events, errors and the
// recogniser interface.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/AsyncStream.h"
#include "Tensor/Array.h"

namespace kestro {
class Executor;
}

namespace corvane {

struct STTGenerateParameters {
  int64_t maxTokens = 0;
  float temperature = 0;
  float topP = 0;
  int64_t topK = 0;
  bool verbose = false;
  std::optional<std::string> language;
  float chunkDuration = 0;
  float minChunkDuration = 0;
  float repetitionPenalty = 0;
  int64_t repetitionContextSize = 0;
  std::optional<int64_t> kvBits;
  int64_t kvGroupSize = 0;
  int64_t quantizedKVStart = 0;
  std::string task;

  bool operator==(const STTGenerateParameters&) const = default;
};

/// The settings every recogniser's defaults share: greedy, unpenalised, transcribing, with the
/// usual cache layout; a family sets its own budget, nucleus, language and chunk length.
inline STTGenerateParameters recogniserDefaults(int64_t maxTokens, float topP, std::optional<std::string> language,
                                                float chunkDuration) {
  STTGenerateParameters p;
  p.maxTokens = maxTokens;
  p.temperature = 0.0f;
  p.topP = topP;
  p.topK = 0;
  p.verbose = false;
  p.language = std::move(language);
  p.chunkDuration = chunkDuration;
  p.minChunkDuration = 1.0f;
  p.repetitionPenalty = 1.0f;
  p.repetitionContextSize = 32;
  p.kvBits = std::nullopt;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.task = "transcribe";
  return p;
}

/// A value of a segment: recognisers of this package store text and seconds; speaker numbers
/// are integers, null when a word has no speaker.
using STTSegmentValue = std::variant<std::string, double, int64_t, std::nullptr_t>;
using STTSegment = std::map<std::string, STTSegmentValue>;

struct STTOutput {
  std::string text;
  std::optional<std::vector<STTSegment>> segments;
  std::optional<std::string> language;
  int64_t promptTokens = 0;
  int64_t generationTokens = 0;
  int64_t totalTokens = 0;
  double promptTps = 0;
  double generationTps = 0;
  double totalTime = 0;
  double peakMemoryUsage = 0;

  /// Nine lines, ten with a language; numbers with two decimals; segments are left out.
  std::string description() const;
  bool operator==(const STTOutput&) const = default;
};

struct STTGenerationInfo {
  int64_t promptTokenCount = 0;
  int64_t generationTokenCount = 0;
  double prefillTime = 0;
  double generateTime = 0;
  double tokensPerSecond = 0;
  double peakMemoryUsage = 0;

  /// Prompt, generation and peak-memory lines; the prompt rate divides by at least 1 ms.
  std::string summary() const;
  bool operator==(const STTGenerationInfo&) const = default;
};

/// One event of a streamed recognition: a piece of text, statistics, or the whole result.
struct STTGeneration {
  enum class Kind { token, info, result };
  std::variant<std::string, STTGenerationInfo, STTOutput> value;

  static STTGeneration token(std::string text) { return {std::move(text)}; }
  static STTGeneration info(STTGenerationInfo info) { return {std::move(info)}; }
  static STTGeneration result(STTOutput output) { return {std::move(output)}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
  const std::string* tokenText() const { return std::get_if<0>(&value); }
  const STTOutput* output() const { return std::get_if<2>(&value); }
};

/// A recogniser's own failure; what() is the error description ("Invalid input: ...").
class STTError : public std::runtime_error {
 public:
  enum class Kind { modelNotInitialized, generationFailed, invalidInput, audioProcessingFailed };
  STTError(Kind kind, std::string payload);
  static STTError modelNotInitialized(std::string p) { return {Kind::modelNotInitialized, std::move(p)}; }
  static STTError generationFailed(std::string p) { return {Kind::generationFailed, std::move(p)}; }
  static STTError invalidInput(std::string p) { return {Kind::invalidInput, std::move(p)}; }
  static STTError audioProcessingFailed(std::string p) {
    return {Kind::audioProcessingFailed, std::move(p)};
  }
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string errorDescription() const { return what(); }

 private:
  Kind kind_;
  std::string payload_;
};

/// The recogniser loader's failure.
class STTModelError : public std::runtime_error {
 public:
  enum class Kind { invalidRepositoryID, unsupportedModelType };
  static STTModelError invalidRepositoryID(const std::string& text);
  /// The text shows the type in its debug form: Optional("qwen2") or nil.
  static STTModelError unsupportedModelType(const std::optional<std::string>& type);
  Kind kind() const { return kind_; }
  /// The identifier text, or the model type when there was one.
  const std::optional<std::string>& payload() const { return payload_; }
  std::string errorDescription() const { return what(); }

 private:
  STTModelError(Kind kind, std::optional<std::string> payload, const std::string& message);
  Kind kind_;
  std::optional<std::string> payload_;
};

using STTGenerationStream = kestro::AsyncStream<STTGeneration>;
using STTGenerationContinuation = STTGenerationStream::Continuation;

/// The interface of every recogniser. Audio is one channel of float samples at sampleRate().
class STTGenerationModel {
 public:
  virtual ~STTGenerationModel() = default;
  virtual int sampleRate() const { return 16000; }
  virtual STTGenerateParameters defaultGenerationParameters() const = 0;
  /// Never throws: failures give an empty or partial output.
  virtual STTOutput generate(const tensor::Array& audio,
                             const STTGenerateParameters& generationParameters) = 0;
  /// The call itself never throws; failures end the stream with an error.
  virtual STTGenerationStream generateStream(const tensor::Array& audio,
                                             const STTGenerateParameters& generationParameters) = 0;

  /// The same with the recogniser's defaults when no parameters are given.
  STTOutput generate(const tensor::Array& audio,
                     const std::optional<STTGenerateParameters>& generationParameters = std::nullopt);
  STTGenerationStream generateStream(
      const tensor::Array& audio,
      const std::optional<STTGenerateParameters>& generationParameters = std::nullopt);
};

using STTWork = std::function<void(const STTGenerationContinuation&)>;

/// An unbounded stream whose events `work` yields on a task of the global concurrent queue. The
/// stream finishes when the work returns, with its error when it throws; a consumer that goes
/// away cancels the task, and a task cancelled before it starts never runs the work and ends the
/// stream with kestro::CancellationError.
STTGenerationStream makeGenerationStream(STTWork work);
/// The same on a given executor.
STTGenerationStream makeGenerationStream(STTWork work, kestro::Executor& executor);

/// The work of a recogniser with nothing to show before it is done: `transcribe` runs once, its
/// text comes as one token (when there is any), then the result. The work holds `owner`, so the
/// model outlives a stream its caller dropped.
STTWork wholeResultWork(std::shared_ptr<const void> owner, std::function<STTOutput()> transcribe);

}  // namespace corvane
