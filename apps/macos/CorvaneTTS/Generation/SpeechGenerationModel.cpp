#include "CorvaneTTS/Generation/SpeechGenerationModel.h"

#include <cstdint>
#include <limits>

#include "Platform/Foundation/Thread.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;

namespace {

// Ends a derived stream: normally, or with the failure; a cancelled source ends it with a
// cancellation of its own.
void finishDerived(const auto& continuation, std::exception_ptr error) {
  if (!error) {
    continuation.finish();
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const kestro::CancellationError&) {
    continuation.finish(std::make_exception_ptr(kestro::CancellationError()));
  } catch (...) {
    continuation.finish(std::current_exception());
  }
}

std::vector<float> flatSamples(const Array& audio) {
  return tensor::astype(audio, tensor::Dtype::Float32).to_vector<float>();
}

kestro::PcmBuffer monoBuffer(const std::vector<float>& samples, int sampleRate) {
  const auto failure = AudioGenerationError::audioDecodingFailed(kPCMBufferFailure);
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw failure;
  const auto frames = static_cast<std::uint32_t>(samples.size());
  auto created = kestro::PcmBuffer::create(
      kestro::AudioFormat::standard(static_cast<double>(sampleRate), 1), frames);
  if (!created) throw failure;
  kestro::PcmBuffer buffer = std::move(created).value();
  buffer.setFrameLength(frames);
  float* channel = buffer.floatChannelData(0);
  if (!channel && frames > 0) throw failure;
  std::copy(samples.begin(), samples.end(), channel);
  return buffer;
}

}  // namespace

AudioGenerationStream SpeechGenerationModel::generateStream(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const std::optional<std::string>& language, const GenerateParameters& generationParameters,
    double /*streamingInterval*/) {
  return generateStream(text, voice, refAudio, refText, language, generationParameters);
}

kestro::Async<Array> SpeechGenerationModel::generate(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const std::optional<std::string>& language,
    const std::optional<GenerateParameters>& generationParameters) {
  // Arguments are copied into the coroutine: it runs when awaited, after the caller's
  // temporaries are gone.
  return [](std::shared_ptr<SpeechGenerationModel> self, std::string text,
            std::optional<std::string> voice, std::optional<Array> refAudio,
            std::optional<std::string> refText, std::optional<std::string> language,
            GenerateParameters parameters) -> kestro::Async<Array> {
    co_return co_await self->generate(text, voice, refAudio, refText, language, parameters);
  }(shared_from_this(), text, voice, refAudio, refText, language,
                                           generationParameters ? *generationParameters
                                                                : defaultGenerationParameters());
}

kestro::AsyncStream<std::vector<float>> SpeechGenerationModel::generateSamplesStream(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const std::optional<std::string>& language,
    const std::optional<GenerateParameters>& generationParameters, double streamingInterval) {
  const GenerateParameters parameters =
      generationParameters ? *generationParameters : defaultGenerationParameters();
  auto source = std::make_shared<AudioGenerationStream>(
      generateStream(text, voice, refAudio, refText, language, parameters, streamingInterval));
  auto [stream, continuation] = kestro::AsyncStream<std::vector<float>>::make();
  auto task = kestro::runTask(kestro::ConcurrentQueue::global(),
                              [source, continuation]() -> kestro::Async<void> {
                                std::exception_ptr failure;
                                try {
                                  while (auto event = co_await source->next()) {
                                    if (const Array* audio = event->audioSamples())
                                      continuation.yield(flatSamples(*audio));
                                  }
                                } catch (...) {
                                  failure = std::current_exception();
                                }
                                finishDerived(continuation, failure);
                              });
  continuation.onTermination([task](kestro::AsyncStreamTermination) { task.cancel(); });
  return std::move(stream);
}

kestro::AsyncStream<kestro::PcmBuffer> SpeechGenerationModel::generatePCMBufferStream(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const std::optional<std::string>& language,
    const std::optional<GenerateParameters>& generationParameters, double streamingInterval) {
  auto samples = std::make_shared<kestro::AsyncStream<std::vector<float>>>(generateSamplesStream(
      text, voice, refAudio, refText, language, generationParameters, streamingInterval));
  const int rate = sampleRate();
  auto [stream, continuation] = kestro::AsyncStream<kestro::PcmBuffer>::make();
  // No termination handler: a consumer that stops leaves the conversion draining the samples.
  kestro::runTask(kestro::ConcurrentQueue::global(),
                  [samples, rate, continuation]() -> kestro::Async<void> {
                    co_await kestro::resumeOnMain();
                    std::exception_ptr failure;
                    try {
                      while (auto chunk = co_await samples->next()) {
                        continuation.yield(monoBuffer(*chunk, rate));
                      }
                    } catch (...) {
                      failure = std::current_exception();
                    }
                    finishDerived(continuation, failure);
                  });
  return std::move(stream);
}

AudioGenerationStream makeWeakModelStream(
    std::weak_ptr<void> model,
    std::function<kestro::Async<void>(std::shared_ptr<void>,
                                      const AudioGenerationStream::Continuation&)>
        produce,
    std::optional<AudioGenerationError> whenDeallocated, kestro::Executor* executor) {
  auto [stream, continuation] = AudioGenerationStream::make();
  auto task = kestro::runTask(executor ? *executor : kestro::ConcurrentQueue::global(),
                              [model, produce = std::move(produce), whenDeallocated,
                               continuation]() -> kestro::Async<void> {
                                auto strong = model.lock();
                                if (!strong) {
                                  if (whenDeallocated) {
                                    continuation.finish(std::make_exception_ptr(*whenDeallocated));
                                  } else {
                                    continuation.finish();
                                  }
                                  co_return;
                                }
                                std::exception_ptr failure;
                                try {
                                  co_await produce(strong, continuation);
                                } catch (...) {
                                  failure = std::current_exception();
                                }
                                // A caller that dropped the model sees it freed by the time
                                // the stream ends, not when this frame unwinds later.
                                strong.reset();
                                if (failure) {
                                  continuation.finish(failure);
                                } else {
                                  continuation.finish();
                                }
                              });
  continuation.onTermination([task](kestro::AsyncStreamTermination) { task.cancel(); });
  return std::move(stream);
}

}  // namespace corvane
