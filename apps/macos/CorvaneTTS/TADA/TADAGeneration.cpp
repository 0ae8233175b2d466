// The TADA voice's requests: the refusal of overlapping requests, the reference encoding of raw
// audio, and the streams around the generation loop.

#include <chrono>
#include <cmath>

#include "CorvaneTTS/TADA/TADAError.h"
#include "CorvaneTTS/TADA/TADAModel.h"
#include "CorvaneTTS/TADA/TADAText.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

constexpr int kTADAReferenceRate = 24000;

TADAError tadaBusy() { return TADAError::invalidInput("TADA model is already generating"); }

TADAError tadaNeedsReference() {
  return TADAError::invalidInput(
      "Reference audio and a matching transcript are required for TADA");
}

bool tadaUsableInterval(double seconds) { return std::isfinite(seconds) && seconds > 0; }

}  // namespace

AudioGenerationInfo TADAModel::info(const std::string& text,
                                    const std::optional<TADAReference>& reference,
                                    const GenerateParameters& parameters, double seconds) const {
  const long long R = reference ? static_cast<long long>(reference->tokens.size()) : 0;
  const long long T =
      _tokenizer ? static_cast<long long>(
                       _tokenizer->encode(" " + normalizePromptText(text), kestro::AddSpecialTokens::no)
                           .size())
                 : 0;
  const long long limit = parameters.maxTokens.value_or(1024);
  AudioGenerationInfo i;
  i.promptTokenCount = static_cast<int>(8 + R);
  i.generationTokenCount = static_cast<int>(
      std::max<long long>(std::min<long long>(8 + R + T + config.shiftAcoustic, limit) - (8 + R), 0));
  i.prefillTime = 0;
  i.generateTime = seconds;
  i.tokensPerSecond = i.generationTokenCount / std::max(seconds, 1e-9);
  i.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return i;
}

kestro::Async<Array> TADAModel::generate(const std::string& text, const std::optional<std::string>&,
                                         const std::optional<Array>& refAudio,
                                         const std::optional<std::string>& refText,
                                         const std::optional<std::string>&,
                                         const GenerateParameters& parameters) {
  if (!refAudio || !refText) throw tadaNeedsReference();
  std::unique_lock lock(generationLock, std::try_to_lock);
  if (!lock.owns_lock()) throw tadaBusy();
  const TADAReference reference = encodeReferenceHoldingLock(
      *refAudio, *refText, kTADAReferenceRate, true, parameters.seed);
  co_return synthesize(text, reference, parameters, TADAGenerationOptions());
}

kestro::Async<Array> TADAModel::generate(std::string text, std::optional<TADAReference> reference,
                                         GenerateParameters parameters,
                                         TADAGenerationOptions options) {
  std::unique_lock lock(generationLock, std::try_to_lock);
  if (!lock.owns_lock()) throw tadaBusy();
  co_return synthesize(text, reference, parameters, options);
}

AudioGenerationStream TADAModel::generateStream(const std::string& text,
                                                const std::optional<std::string>& voice,
                                                const std::optional<Array>& refAudio,
                                                const std::optional<std::string>& refText,
                                                const std::optional<std::string>& language,
                                                const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream TADAModel::generateStream(const std::string& text,
                                                const std::optional<std::string>&,
                                                const std::optional<Array>& refAudio,
                                                const std::optional<std::string>& refText,
                                                const std::optional<std::string>&,
                                                const GenerateParameters& parameters,
                                                double streamingInterval) {
  return makeStream(text, std::nullopt, refAudio, refText, true, parameters,
                    TADAGenerationOptions(), streamingInterval);
}

AudioGenerationStream TADAModel::generateStream(const std::string& text,
                                                const std::optional<TADAReference>& reference,
                                                const GenerateParameters& parameters,
                                                const TADAGenerationOptions& options,
                                                double streamingInterval) {
  return makeStream(text, reference, std::nullopt, std::nullopt, false, parameters, options,
                    streamingInterval);
}

AudioGenerationStream TADAModel::makeStream(std::string text, std::optional<TADAReference> reference,
                                            std::optional<Array> refAudio,
                                            std::optional<std::string> refText,
                                            bool encodeFromAudio, GenerateParameters parameters,
                                            TADAGenerationOptions options, double interval) {
  auto self = std::static_pointer_cast<TADAModel>(SpeechGenerationModel::shared_from_this());
  return makeModelStream<TADAModel>(
      self,
      [text, reference, refAudio, refText, encodeFromAudio, parameters, options, interval](
          std::shared_ptr<TADAModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        // Everything below runs without suspending, so the lock is released on this thread.
        std::unique_lock lock(model->generationLock, std::try_to_lock);
        if (!lock.owns_lock()) throw tadaBusy();
        if (encodeFromAudio && (!refAudio || !refText)) throw tadaNeedsReference();
        if (!tadaUsableInterval(interval))
          throw TADAError::invalidInput("Streaming interval must be positive");
        std::optional<TADAReference> voice = reference;
        if (encodeFromAudio)
          voice = model->encodeReferenceHoldingLock(*refAudio, *refText, kTADAReferenceRate, true,
                                                    parameters.seed);
        const auto started = std::chrono::steady_clock::now();
        model->synthesize(text, voice, parameters, options,
                          [&out](const AudioGeneration& event) { out.yield(event); }, interval);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        out.yield(AudioGeneration::info(model->info(text, voice, parameters, seconds)));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("Model deallocated"), streamExecutor);
}

}  // namespace corvane
