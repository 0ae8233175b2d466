#pragma once

// The one interface of every voice model: sample rate, default parameters, whole-utterance and
// streamed synthesis, and the sample and audio-buffer streams built on them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/Generation/GenerateParameters.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Tensor/Array.h"

namespace corvane {

using AudioGenerationStream = kestro::AsyncStream<AudioGeneration>;

/// A voice model. Models live in std::shared_ptr; streams hold them weakly until their task
/// starts. Subclasses that override `generate` or `generateStream` bring the provided overloads
/// back with `using SpeechGenerationModel::generate;` (and likewise for `generateStream`).
class SpeechGenerationModel : public std::enable_shared_from_this<SpeechGenerationModel> {
 public:
  virtual ~SpeechGenerationModel() = default;

  /// Samples per second of the audio the model produces.
  virtual int sampleRate() const = 0;
  virtual GenerateParameters defaultGenerationParameters() const = 0;
  /// The whole utterance's samples (float32).
  virtual kestro::Async<tensor::Array> generate(const std::string& text,
                                                const std::optional<std::string>& voice,
                                                const std::optional<tensor::Array>& refAudio,
                                                const std::optional<std::string>& refText,
                                                const std::optional<std::string>& language,
                                                const GenerateParameters& generationParameters) = 0;
  /// Returns at once; the synthesis feeds the stream from a task and every failure arrives
  /// through it.
  virtual AudioGenerationStream generateStream(const std::string& text,
                                               const std::optional<std::string>& voice,
                                               const std::optional<tensor::Array>& refAudio,
                                               const std::optional<std::string>& refText,
                                               const std::optional<std::string>& language,
                                               const GenerateParameters& generationParameters) = 0;
  /// With an interval hint; by default exactly the stream above, the interval unused.
  virtual AudioGenerationStream generateStream(const std::string& text,
                                               const std::optional<std::string>& voice,
                                               const std::optional<tensor::Array>& refAudio,
                                               const std::optional<std::string>& refText,
                                               const std::optional<std::string>& language,
                                               const GenerateParameters& generationParameters,
                                               double streamingInterval);

  /// `generate` with the model's default parameters when none are given.
  kestro::Async<tensor::Array> generate(
      const std::string& text, const std::optional<std::string>& voice = std::nullopt,
      const std::optional<tensor::Array>& refAudio = std::nullopt,
      const std::optional<std::string>& refText = std::nullopt,
      const std::optional<std::string>& language = std::nullopt,
      const std::optional<GenerateParameters>& generationParameters = std::nullopt);

  /// The `audio` events of the interval stream as flat float32 chunks; other events are
  /// skipped. Stopping the consumer cancels the model's stream.
  kestro::AsyncStream<std::vector<float>> generateSamplesStream(
      const std::string& text, const std::optional<std::string>& voice = std::nullopt,
      const std::optional<tensor::Array>& refAudio = std::nullopt,
      const std::optional<std::string>& refText = std::nullopt,
      const std::optional<std::string>& language = std::nullopt,
      const std::optional<GenerateParameters>& generationParameters = std::nullopt,
      double streamingInterval = 2.0);

  /// The sample chunks as mono float32 buffers at the model's rate, made on the main queue.
  /// Stopping the consumer cancels nothing: the conversion drains the samples to their end.
  kestro::AsyncStream<kestro::PcmBuffer> generatePCMBufferStream(
      const std::string& text, const std::optional<std::string>& voice = std::nullopt,
      const std::optional<tensor::Array>& refAudio = std::nullopt,
      const std::optional<std::string>& refText = std::nullopt,
      const std::optional<std::string>& language = std::nullopt,
      const std::optional<GenerateParameters>& generationParameters = std::nullopt,
      double streamingInterval = 2.0);
};

/// The stream of a model that produces its events in one task: the task holds the model weakly
/// until it starts, is cancelled when the consumer stops, and finishes the stream with the
/// synthesis's error, if any. `produce` yields the events through the continuation; when the
/// model is gone at the start, `whenDeallocated` ends the stream (nothing: it finishes normally).
template <class Model>
AudioGenerationStream makeModelStream(
    const std::shared_ptr<Model>& model,
    std::function<kestro::Async<void>(std::shared_ptr<Model>,
                                      const AudioGenerationStream::Continuation&)>
        produce,
    std::optional<AudioGenerationError> whenDeallocated =
        AudioGenerationError::modelNotInitialized("Model deallocated"),
    kestro::Executor* executor = nullptr);

/// The shared machinery behind makeModelStream, on type-erased models; the task runs on
/// `executor` (the shared pool when null).
AudioGenerationStream makeWeakModelStream(
    std::weak_ptr<void> model,
    std::function<kestro::Async<void>(std::shared_ptr<void>,
                                      const AudioGenerationStream::Continuation&)>
        produce,
    std::optional<AudioGenerationError> whenDeallocated, kestro::Executor* executor = nullptr);

template <class Model>
AudioGenerationStream makeModelStream(
    const std::shared_ptr<Model>& model,
    std::function<kestro::Async<void>(std::shared_ptr<Model>,
                                      const AudioGenerationStream::Continuation&)>
        produce,
    std::optional<AudioGenerationError> whenDeallocated, kestro::Executor* executor) {
  return makeWeakModelStream(
      std::weak_ptr<void>(std::static_pointer_cast<void>(model)),
      [produce = std::move(produce)](std::shared_ptr<void> strong,
                                     const AudioGenerationStream::Continuation& c) {
        return produce(std::static_pointer_cast<Model>(strong), c);
      },
      std::move(whenDeallocated), executor);
}

/// The buffers' rejection of an invalid format or an oversized chunk.
inline constexpr const char* kPCMBufferFailure = "Failed to create AVAudioPCMBuffer";

}  // namespace corvane
