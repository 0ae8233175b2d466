#pragma once

// The Qwen3-TTS voice: a talker predicts the first code of every 12.5 Hz frame from summed text
// and codec embeddings, its code predictor the other codes, and the speech tokenizer turns the
// frames into 24 kHz audio. The voice is a free-text description (voice design), a named
// speaker of the checkpoint with an optional style instruction (custom voice), or a reference
// recording's speaker embedding (base checkpoints). Generations on one model take turns.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Generation/TTSGenerationCache.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModelConfig.h"
#include "CorvaneTTS/Qwen3TTSSpeakerEncoder/Qwen3TTSSpeakerEncoder.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"
#include "CorvaneTTS/Qwen3TTSTalker/Qwen3TTSTalker.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// The sampling settings every entry point hands to the generation routine.
struct VoiceDesignGenerationSettings {
  std::string language = "auto";
  float temperature = 0.9f;
  int topK = 0;
  float topP = 1.0f;
  float repetitionPenalty = 1.05f;
  float minP = 0.0f;
  int maxTokens = 4096;
};

/// The first talker input of a request and what the steps add on the text side.
struct Qwen3TTSAssembly {
  tensor::Array inputEmbeddings;
  tensor::Array trailingText;
  tensor::Array ttsPad;
};

class Qwen3TTSModel : public SpeechGenerationModel {
 public:
  static constexpr double kFramesPerSecond = 12.5;
  static constexpr int kDecodeChunk = 300;

  /// Validates the configuration (AudioGenerationError modelNotInitialized naming the key) and
  /// builds the talker and, for base checkpoints, the speaker encoder; no tokenizers yet.
  explicit Qwen3TTSModel(const Qwen3TTSModelConfig& config);

  int sampleRate() const override { return config.sampleRate; }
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
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval) override;

  /// The settings of the parameters and language ("auto" when none); refuses a negative
  /// maxTokens and a non-finite temperature, top-p, min-p or penalty, or a penalty <= 0
  /// (AudioGenerationError invalidInput).
  static VoiceDesignGenerationSettings settings(const GenerateParameters& parameters,
                                                const std::optional<std::string>& language);
  /// min(maxTokens, max(6 n, 75)) for a text of n tokens.
  static int frameCap(int textTokens, int maxTokens);
  /// Frames per streamed chunk: max(1, trunc(interval * 12.5)); refuses a non-finite interval.
  static int chunkFrames(double interval);
  /// (speaker, instruction) of a custom voice: "name" or "name, instruction".
  static std::pair<std::optional<std::string>, std::optional<std::string>> parseCustomVoice(
      const std::optional<std::string>& voice);

  /// The prompt of a voice-design, custom-voice or speaker-embedding request; prints the
  /// custom-voice lines.
  Qwen3TTSAssembly assembleRequest(const std::string& text, const std::string& language,
                                   const std::optional<std::string>& instruct,
                                   const std::optional<std::string>& speaker,
                                   const std::optional<tensor::Array>& refAudio);
  /// The speaker embedding [1, encDim] of reference audio ([N], [1, N] or [1, 1, N]; the first
  /// row of more), or none without a speaker encoder.
  std::optional<tensor::Array> extractSpeakerEmbedding(const tensor::Array& refAudio);

  /// Samples of codes [1, T, G]: the speech tokenizer's chunked decode cut after the last frame
  /// whose first code is above 0.
  tensor::Array decodeCodes(const tensor::Array& codes, int chunkSize = kDecodeChunk);

  /// The frame loop. Streams when `onAudioChunk` is given. Holds no gate: callers do.
  tensor::Array generateVoiceDesign(const std::string& text, const std::optional<std::string>& voice,
                                    const VoiceDesignGenerationSettings& settings,
                                    const std::optional<tensor::Array>& refAudio,
                                    double streamingInterval,
                                    const std::function<void(int)>& onToken = {},
                                    const std::function<void(const AudioGenerationInfo&)>& onInfo = {},
                                    const std::function<void(const tensor::Array&)>& onAudioChunk = {});

  static kestro::Async<std::shared_ptr<Qwen3TTSModel>> fromPretrained(const std::string& repositoryID,
                                                                      const HubCache& cache);
  static kestro::Async<std::shared_ptr<Qwen3TTSModel>> fromModelDirectory(
      const std::filesystem::path& folder);
  /// The folder loader; `resolvedSnapshot` is the cache folder fromPretrained resolved, the
  /// only folder a damaged "speech_tokenizer" entry may delete.
  static std::shared_ptr<Qwen3TTSModel> loadFolder(
      const std::filesystem::path& folder,
      const std::optional<std::filesystem::path>& resolvedSnapshot = std::nullopt);
  static void loadSpeechTokenizer(Qwen3TTSModel& model, const std::filesystem::path& directory);

  Qwen3TTSModelConfig config;
  Qwen3TTSTalkerConfig talkerConfig;
  std::shared_ptr<Qwen3TTSTalkerForConditionalGeneration> talker;
  std::shared_ptr<Qwen3TTSSpeakerEncoder> speakerEncoder;
  std::shared_ptr<Qwen3TTSSpeechTokenizer> speechTokenizer;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  /// Where stream tasks run; the shared pool when null.
  kestro::Executor* streamExecutor = nullptr;

 private:
  AudioGenerationStream makeGenerationStream(std::string text, std::optional<std::string> voice,
                                             std::optional<tensor::Array> refAudio,
                                             VoiceDesignGenerationSettings settings,
                                             double streamingInterval);
  tensor::Array textEmbed(const std::vector<int>& ids);
  tensor::Array codecEmbed(const std::vector<int>& ids);

  std::shared_ptr<GenerationGate> gate_ = GenerationGate::create();
};

}  // namespace corvane
