#pragma once

// The Marvis voice: the CSM model continues a voice prompt (a built-in recording, or a caller's
// clip and transcript) frame by frame over Mimi codes at a chosen quality level, and the Mimi
// streaming decoder delivers the audio in chunks while it generates.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCodecs/Mimi/Mimi.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Marvis/CSMModel.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

class MarvisTTSModelError : public std::runtime_error {
 public:
  enum class Kind { invalidArgument, invalidRefAudio, voiceNotFound };
  static MarvisTTSModelError invalidArgument(const std::string& m) {
    return {Kind::invalidArgument, m};
  }
  static MarvisTTSModelError invalidRefAudio(const std::string& m) {
    return {Kind::invalidRefAudio, m};
  }
  static MarvisTTSModelError voiceNotFound() { return {Kind::voiceNotFound, "Voice not found"}; }
  Kind kind() const { return kind_; }

 private:
  MarvisTTSModelError(Kind kind, const std::string& m) : std::runtime_error(m), kind_(kind) {}
  Kind kind_;
};

/// The loader's refusal of a repository id, in the "MarvisTTSModel" domain with code 1.
class MarvisLoadingError : public std::runtime_error {
 public:
  MarvisLoadingError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  std::string domain() const { return "MarvisTTSModel"; }
  int code() const { return code_; }

 private:
  int code_;
};

class MarvisTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  enum class Voice { conversationalA, conversationalB };
  enum class QualityLevel { low = 8, medium = 16, high = 24, maximum = 32 };

  struct GenerationResult {
    std::vector<float> audio;
    int sampleRate = 0;
    int sampleCount = 0;
    int frameCount = 0;
    double audioDuration = 0;
    double realTimeFactor = 0;
    double processingTime = 0;
  };
  using ResultStream = kestro::AsyncStream<GenerationResult>;

  static std::string rawValue(Voice voice);
  static std::optional<Voice> voiceFromRawValue(const std::string& raw);
  static std::optional<QualityLevel> qualityFromRawValue(int raw);

  /// Builds the CSM model and resets its caches; no weights are loaded. Throws
  /// std::invalid_argument for a codec whose rate is not a finite integer, and
  /// AudioGenerationError.invalidInput for a codec whose codebooks do not fit the model's tables.
  MarvisTTSModel(const CSMModelArgs& config, const std::string& repoId,
                 std::optional<std::vector<std::filesystem::path>> promptURLs,
                 std::shared_ptr<kestro::PretrainedTokenizer> textTokenizer,
                 std::shared_ptr<MimiTokenizer> audioTokenizer);
  /// The text tokenizer of `repoId` through `hub` and the published Mimi codec.
  static kestro::Async<std::shared_ptr<MarvisTTSModel>> create(
      const CSMModelArgs& config, kestro::HubClient& hub, const HubCache& cache,
      const std::string& repoId, std::optional<std::vector<std::filesystem::path>> promptURLs,
      std::function<void(const kestro::HubProgress&)> progressHandler);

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
  /// One segment per line; the audio of each chunk as an event.
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval) override;

  /// The chunks of every segment in order.
  ResultStream generate(const std::vector<std::string>& text, std::optional<Voice> voice,
                        QualityLevel qualityLevel, const std::optional<tensor::Array>& refAudio,
                        const std::optional<std::string>& refText, double streamingInterval);
  ResultStream generate(const std::string& text, std::optional<Voice> voice,
                        QualityLevel qualityLevel, const std::optional<tensor::Array>& refAudio,
                        const std::optional<std::string>& refText,
                        const std::optional<std::string>& splitPattern, double streamingInterval);
  /// All chunks' samples joined.
  kestro::Async<std::vector<float>> generateAll(const std::vector<std::string>& text,
                                                std::optional<Voice> voice,
                                                QualityLevel qualityLevel,
                                                const std::optional<tensor::Array>& refAudio,
                                                const std::optional<std::string>& refText,
                                                double streamingInterval);

  static Voice resolveVoice(const std::optional<std::string>& name);
  static std::vector<std::string> splitText(const std::string& text,
                                            const std::optional<std::string>& pattern);
  /// Frames per chunk: the interval × 12.5, truncated, at least 1; a non-finite or huge
  /// interval is AudioGenerationError.invalidInput.
  static int framesPerChunk(double streamingInterval);
  /// Rounded to two decimals; 0 without audio.
  static double realTimeFactor(double processingTime, double audioDuration);

  std::pair<tensor::Array, tensor::Array> tokenizeTextSegment(const std::string& text, int speaker);
  std::pair<tensor::Array, tensor::Array> tokenizeAudio(const tensor::Array& audio, bool addEOS);
  tensor::Array encodeAudioChunked(const tensor::Array& audio, int chunkSize);
  std::pair<tensor::Array, tensor::Array> tokenizeSegment(const std::string& text, int speaker,
                                                          const tensor::Array& audio, bool addEOS);
  GenerationResult makeGenerationResult(const std::vector<tensor::Array>& frames,
                                        std::chrono::steady_clock::time_point startTime);

  static kestro::Async<std::shared_ptr<MarvisTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache,
      std::function<void(const kestro::HubProgress&)> progressHandler);
  static kestro::Async<std::shared_ptr<MarvisTTSModel>> fromPretrained(
      kestro::HubClient& hub, const std::string& repositoryID, const HubCache& cache,
      std::function<void(const kestro::HubProgress&)> progressHandler);
  /// "model.safetensors" alone when present, else every "*.safetensors" in name order.
  static std::map<std::string, tensor::Array> loadWeights(const std::filesystem::path& folder);
  /// The training code's key names to the module's, in sorted key order.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// The folder's loading after the snapshot: prompts, configuration, tokenizer, the given
  /// codec, weights (quantized or converted), verified update.
  static std::shared_ptr<MarvisTTSModel> loadFolder(const std::filesystem::path& folder,
                                                    std::shared_ptr<Mimi> codec,
                                                    const std::string& repoId);

  tensor::nn::Child<CSMModel> model;
  std::optional<std::vector<std::filesystem::path>> _promptURLs;
  std::shared_ptr<kestro::PretrainedTokenizer> _textTokenizer;
  std::shared_ptr<MimiTokenizer> _audio_tokenizer;
  std::shared_ptr<MimiStreamingDecoder> _streamingDecoder;

  /// Test and benchmark hooks: the segment's sampler (default TopPSampler 0.9 / 0.8) and the
  /// frame limit of a segment (750).
  std::function<std::function<tensor::Array(const tensor::Array&)>()> samplerFactory;
  int frameLimit = 750;
  /// Where the streams' tasks run (the shared pool when null).
  kestro::Executor* streamExecutor = nullptr;

 private:
  struct PromptPair {
    tensor::Array audio;
    std::string text;
  };
  PromptPair promptPair(std::optional<Voice> voice, const std::optional<tensor::Array>& refAudio,
                        const std::optional<std::string>& refText) const;
  void runSegments(const std::vector<std::string>& segments, std::optional<Voice> voice,
                   QualityLevel quality, const std::optional<tensor::Array>& refAudio,
                   const std::optional<std::string>& refText, double streamingInterval,
                   const std::function<bool(GenerationResult)>& yield);
  int sampleRate_;
};

}  // namespace corvane
