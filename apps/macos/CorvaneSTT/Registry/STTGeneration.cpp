#include "CorvaneSTT/Registry/STTGeneration.h"

#include <charconv>
#include <cstdio>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"

namespace corvane {

namespace {

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, decimals == 2 ? "%.2f" : "%.3f", value);
  return buf;
}

std::string shortest(double value) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

const char* prefix(STTError::Kind kind) {
  switch (kind) {
    case STTError::Kind::modelNotInitialized: return "Model not initialized: ";
    case STTError::Kind::generationFailed: return "Generation failed: ";
    case STTError::Kind::invalidInput: return "Invalid input: ";
    case STTError::Kind::audioProcessingFailed: return "Audio processing failed: ";
  }
  return "";
}

}  // namespace

std::string STTOutput::description() const {
  std::string s = "STTOutput:\n  text: " + text + "\n";
  if (language) s += "  language: " + *language + "\n";
  s += "  prompt_tokens: " + std::to_string(promptTokens) + "\n";
  s += "  generation_tokens: " + std::to_string(generationTokens) + "\n";
  s += "  total_tokens: " + std::to_string(totalTokens) + "\n";
  s += "  prompt_tps: " + fixed(promptTps, 2) + "\n";
  s += "  generation_tps: " + fixed(generationTps, 2) + "\n";
  s += "  total_time: " + fixed(totalTime, 2) + "s\n";
  s += "  peak_memory_usage: " + fixed(peakMemoryUsage, 2) + " GB";
  return s;
}

std::string STTGenerationInfo::summary() const {
  const double promptRate = static_cast<double>(promptTokenCount) / std::max(prefillTime, 0.001);
  std::string s = "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " +
                  fixed(promptRate, 2) + " tokens/s, " + fixed(prefillTime, 3) + "s\n";
  s += "Generation: " + std::to_string(generationTokenCount) + " tokens, " +
       fixed(tokensPerSecond, 2) + " tokens/s, " + fixed(generateTime, 3) + "s\n";
  s += "Peak Memory Usage: " + shortest(peakMemoryUsage) + " GB";
  return s;
}

STTError::STTError(Kind kind, std::string payload)
    : std::runtime_error(prefix(kind) + payload), kind_(kind), payload_(std::move(payload)) {}

STTModelError::STTModelError(Kind kind, std::optional<std::string> payload,
                             const std::string& message)
    : std::runtime_error(message), kind_(kind), payload_(std::move(payload)) {}

STTModelError STTModelError::invalidRepositoryID(const std::string& text) {
  return STTModelError(Kind::invalidRepositoryID, text, "Invalid repository ID: " + text);
}

STTModelError STTModelError::unsupportedModelType(const std::optional<std::string>& type) {
  return STTModelError(Kind::unsupportedModelType, type,
                       "Unsupported STT model type: " +
                           (type ? "Optional(\"" + *type + "\")" : std::string("nil")));
}

STTOutput STTGenerationModel::generate(
    const tensor::Array& audio, const std::optional<STTGenerateParameters>& generationParameters) {
  return generate(audio, generationParameters ? *generationParameters
                                              : defaultGenerationParameters());
}

STTGenerationStream STTGenerationModel::generateStream(
    const tensor::Array& audio, const std::optional<STTGenerateParameters>& generationParameters) {
  return generateStream(audio, generationParameters ? *generationParameters
                                                    : defaultGenerationParameters());
}

STTGenerationStream makeGenerationStream(STTWork work) {
  return makeGenerationStream(std::move(work), kestro::ConcurrentQueue::global());
}

STTGenerationStream makeGenerationStream(STTWork work, kestro::Executor& executor) {
  auto made = STTGenerationStream::make();
  auto& stream = made.first;
  const auto continuation = made.second;  // a named copy, so the lambdas can capture it
  auto task = kestro::runTask(executor, [work = std::move(work), continuation] {
    kestro::checkCancellation();
    work(continuation);
  });
  // The result covers both ends: the work's return or error, and a task cancelled before it
  // started, which never ran the body.
  task.result().whenDone([continuation](const kestro::Future<void>& done) {
    if (auto error = done.error())
      continuation.finish(error);
    else
      continuation.finish();
  });
  continuation.onTermination([task](kestro::AsyncStreamTermination) { task.cancel(); });
  return std::move(stream);
}

STTWork wholeResultWork(std::shared_ptr<const void> owner, std::function<STTOutput()> transcribe) {
  return [owner = std::move(owner), transcribe = std::move(transcribe)](
             const STTGenerationContinuation& out) {
    const STTOutput result = transcribe();
    // A consumer that left while the model ran gets nothing more.
    kestro::checkCancellation();
    if (!result.text.empty()) out.yield(STTGeneration::token(result.text));
    out.yield(STTGeneration::result(result));
  };
}

}  // namespace corvane
