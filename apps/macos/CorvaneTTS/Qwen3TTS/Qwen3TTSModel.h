#pragma once

// The Qwen3-TTS voice: a talker predicts the first code of every 12.5 Hz frame from summed text
// and codec embeddings, its code predictor the other codes, and the speech tokenizer turns the
// frames into 24 kHz audio. The voice is a free-text description (voice design), a named
// speaker of the checkpoint with an optional style instruction (custom voice), a reference
// recording's speaker embedding (base checkpoints), or a reference recording with its transcript,
// which the voice continues (in-context cloning). Generations on one model take turns.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

/// The first talker input of a request and what the steps add on the text side; cloning from a
/// reference also gives the reference's codes [1, G, T_ref], which the whole-utterance decode
/// cuts out again.
struct Qwen3TTSAssembly {
  tensor::Array inputEmbeddings;
  tensor::Array trailingText;
  tensor::Array ttsPad;
  std::optional<tensor::Array> referenceCodes;
};

class Qwen3TTSModel : public SpeechGenerationModel {
 public:
  static constexpr double kFramesPerSecond = 12.5;
  static constexpr int kDecodeChunk = 300;

  /// A reference recording prepared for in-context cloning, kept by callers to clone many texts.
  struct Qwen3TTSReferenceConditioning {
    /// Materializes the arrays together.
    Qwen3TTSReferenceConditioning(std::optional<tensor::Array> speakerEmbedding,
                                  tensor::Array referenceSpeechCodes,
                                  tensor::Array referenceTextTokenIDs, std::string resolvedLanguage,
                                  std::optional<int> codecLanguageID);
    std::optional<tensor::Array> speakerEmbedding;
    tensor::Array referenceSpeechCodes;   // [1, Q, T_ref]
    tensor::Array referenceTextTokenIDs;  // int32 [1, n]
    std::string resolvedLanguage;
    std::optional<int> codecLanguageID;
  };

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

  /// Clones the voice of a prepared reference; the language is the conditioning's.
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const Qwen3TTSReferenceConditioning& conditioning,
                                        const GenerateParameters& generationParameters);
  AudioGenerationStream generateStream(const std::string& text,
                                       const Qwen3TTSReferenceConditioning& conditioning,
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval = 2.0);

  /// The reference's codes, transcript tokens, language and speaker embedding. The audio is at
  /// the speech tokenizer's input rate; its preparation is kept for the next call with the same
  /// array. Needs a speech tokenizer with an encoder (AudioGenerationError invalidInput).
  Qwen3TTSReferenceConditioning prepareReferenceConditioning(
      const tensor::Array& refAudio, const std::string& refText,
      const std::optional<std::string>& language = std::nullopt);
  /// The in-context prompt: the transcript and the text as one run, the reference codes after
  /// the codec BOS.
  Qwen3TTSAssembly assembleReferenceRequest(const std::string& text,
                                            const Qwen3TTSReferenceConditioning& conditioning);
  /// The codec BOS embedding, then every reference frame's summed code embeddings:
  /// codes [1, Q, T] give [1, T + 1, hidden].
  tensor::Array makeCodecEmbedIcl(const tensor::Array& codes,
                                  const Qwen3TTSTalkerConfig& talkerConfig);
  /// [N] -> [1, 1, N], [C, N] -> [1, C, N]; other ranks unchanged.
  static tensor::Array encoderInput(const tensor::Array& refAudio);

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
  /// row or batch item of more), or none without a speaker encoder or for another shape.
  std::optional<tensor::Array> extractSpeakerEmbedding(const tensor::Array& refAudio);

  /// Samples of codes [1, T, G]: the speech tokenizer's chunked decode cut after the last frame
  /// whose first code is above 0.
  tensor::Array decodeCodes(const tensor::Array& codes, int chunkSize = kDecodeChunk);

  /// The frame loop. Streams when `onAudioChunk` is given. Holds no gate: callers do.
  tensor::Array generateVoiceDesign(const std::string& text, const std::optional<std::string>& voice,
                                    const VoiceDesignGenerationSettings& settings,
                                    const std::optional<Qwen3TTSReferenceConditioning>& conditioning,
                                    const std::optional<tensor::Array>& refAudio,
                                    const std::optional<std::string>& refText,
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
  // The last prepared recording; the key is the audio array itself (the same buffer and layout).
  struct ReferenceAudioContext {
    tensor::Array audio;
    std::optional<tensor::Array> speakerEmbedding;
    tensor::Array refCodes;
    tensor::Array codecEmbedIcl;
  };
  ReferenceAudioContext referenceAudioContext(const tensor::Array& refAudio);

  AudioGenerationStream makeGenerationStream(
      std::string text, std::optional<std::string> voice,
      std::optional<Qwen3TTSReferenceConditioning> conditioning,
      std::optional<tensor::Array> refAudio, std::optional<std::string> refText,
      VoiceDesignGenerationSettings settings, double streamingInterval);
  tensor::Array textEmbed(const std::vector<int>& ids);
  // The prefix positions both assemblies share (all but the final codec BOS); `length` is the
  // codec input's length P.
  tensor::Array prefixPart(std::optional<int> languageId,
                           const std::optional<tensor::Array>& speakerEmbedding,
                           const tensor::Array& pad, const tensor::Array& bos, int& length);
  tensor::Array codecEmbed(const std::vector<int>& ids);

  std::shared_ptr<GenerationGate> gate_ = GenerationGate::create();
  std::mutex inputPreparationCacheLock;
  std::optional<ReferenceAudioContext> cachedReferenceAudioContext;
};

}  // namespace corvane
