#pragma once

// The Spark-TTS voice: a Qwen2 language model writes BiCodec tokens as special-token text (with
// style labels, or continuing a reference recording's tokens) and the BiCodec turns them into
// 16 kHz speech, delivered whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Spark/SparkBiCodec.h"
#include "CorvaneTTS/Spark/SparkConfiguration.h"
#include "CorvaneTTS/Spark/SparkPrompts.h"
#include "CorvaneTTS/Spark/SparkTTSError.h"
#include "CorvaneTTS/Spark/SparkWav2Vec2.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// The sizes the Spark folder does not carry: the BiCodec document and the fixed sizes of the
/// speaker encoder and wav2vec2. Reduced in tests only.
struct SparkModelSizes {
  BiCodecConfiguration bicodec = BiCodecConfiguration::builtIn();
  SparkSpeakerEncoderSizes speakerEncoder;
  SparkWav2Vec2Sizes wav2vec2;
};

/// A reference recording's tokens: the global ids, and the semantic ids when it had a transcript.
struct SparkReferenceTokens {
  std::vector<std::int64_t> globalTokens;
  std::optional<std::vector<std::int64_t>> semanticTokens;
};

class SparkModel : public SpeechGenerationModel {
 public:
  static constexpr int kDefaultMaxTokens = 3000;
  static constexpr int kStopTokens[2] = {128258, 151645};

  SparkModel(std::shared_ptr<Qwen2Model> backbone, std::shared_ptr<SparkBiCodec> bicodec,
             std::shared_ptr<kestro::PretrainedTokenizer> tokenizer, std::filesystem::path modelDir,
             int sampleRate, SparkWav2Vec2Sizes wav2vec2Sizes = {});

  int sampleRate() const override { return sampleRate_; }
  GenerateParameters defaultGenerationParameters() const override;

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;
  /// The same stream; the interval is not used (the audio comes in one event).
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval) override;

  /// Throws SparkTTSError::invalidRepo for an identifier the Hub refuses, before any request.
  static kestro::Async<std::shared_ptr<SparkModel>> fromPretrained(const std::string& repositoryID,
                                                                   const HubCache& cache);
  /// Arguments by value: the task may outlive the caller's temporaries.
  static kestro::Async<std::shared_ptr<SparkModel>> fromPretrained(std::string repositoryID,
                                                                   HubCache cache,
                                                                   SparkModelSizes sizes);
  static std::shared_ptr<SparkModel> fromModelDirectory(const std::filesystem::path& folder,
                                                        const SparkModelSizes& sizes = {});
  /// The sizes fromPretrained(_:cache:) builds with: the released model's unless a test reduced
  /// them (through the registry, which knows no sizes).
  static SparkModelSizes& defaultSizes();

  /// The whole synthesis, on the calling task.
  tensor::Array synthesize(const std::string& text, const std::optional<std::string>& voice,
                           const std::optional<tensor::Array>& refAudio,
                           const std::optional<std::string>& refText,
                           const GenerateParameters& parameters);

  // Reference recordings.
  SparkReferenceTokens referenceTokens(const tensor::Array& audio,
                                       const std::optional<std::string>& refText);
  /// Exactly six seconds' worth (rounded down to 320-sample hops) of the recording, repeated
  /// when shorter.
  tensor::Array referenceSegment(const tensor::Array& audio) const;
  /// [1, frames, 128] magnitude mels of a segment.
  static tensor::Array speakerMelSpectrogram(const tensor::Array& segment);
  /// Loads wav2vec2 on first use, once however many callers race; a failed load stores nothing.
  std::shared_ptr<SparkWav2Vec2> wav2vec2Model();
  bool wav2vec2Loaded() const;

  std::shared_ptr<Qwen2Model> backbone;
  std::shared_ptr<SparkBiCodec> bicodec;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  const std::filesystem::path modelDir;
  /// Replaces the sampler built from the parameters (tests script the model's output with it).
  std::function<std::unique_ptr<LogitSampler>(const GenerateParameters&)> samplerFactory;
  /// Where stream tasks run; the shared pool when null.
  kestro::Executor* streamExecutor = nullptr;

 private:
  const int sampleRate_;
  const SparkWav2Vec2Sizes wav2vec2Sizes_;
  mutable std::mutex wav2vec2Mutex_;
  std::shared_ptr<SparkWav2Vec2> cachedWav2Vec2_;
};

/// Applies checkpoint tensors to a module: unknown keys are ignored, a tensor whose shape
/// differs from its parameter's is refused naming both, parameters left unset are warned about
/// in one "Warning: " line, and a file that sets none of them is refused naming it.
void applySparkWeights(tensor::nn::Module& module,
                       const std::map<std::string, tensor::Array>& weights,
                       const std::filesystem::path& file);

}  // namespace corvane
