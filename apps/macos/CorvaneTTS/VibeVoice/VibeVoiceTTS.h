#pragma once

// The multi-speaker VibeVoice voice: a Qwen2 language model reads a prompt in which every
// speaker's reference recording stands as a run of acoustic embeddings, followed by a script of
// "Speaker N:" lines, and then chooses speech control tokens step by step. Each speech-diffusion
// step draws one acoustic latent frame with the diffusion head under classifier-free guidance,
// decodes it at once and re-encodes it with the semantic encoder to feed the language model; the
// whole waveform comes out at the end. Reached through the registry. Seeding a generation seeds
// the process-wide random state, which concurrent generations share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceBlocks.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

struct VibeVoiceTTSConfiguration {
  enum class CodingKeys {
    modelType,
    architectures,
    sampleRate,
    samplingRate,
    acousticVAEDim,
    misspelledVAEDim,
    semanticVAEDim,
    acousticTokenizer,
    semanticTokenizer,
    decoder,
    diffusion
  };
  static std::string_view rawValue(CodingKeys key);
  /// The case whose raw value equals the key exactly.
  static std::optional<CodingKeys> codingKey(std::string_view key);

  std::string modelType = "vibevoice";
  std::optional<std::vector<std::string>> architectures;
  int sampleRate = 24000;
  int acousticVAEDim = 64;
  int semanticVAEDim = 128;
  /// "max_position_embeddings" inside the decoder section.
  int maxPositionEmbeddings = 65536;
  VibeVoiceAcousticConfig acousticTokenizer;
  VibeVoiceAcousticConfig semanticTokenizer;
  Qwen2Configuration decoder;
  VibeVoiceDiffusionConfig diffusion;
  /// "std_dist_type" inside the acoustic section: "gaussian", "fix" or "none".
  std::string referenceDistribution = "gaussian";
  /// Paths renamed as the checkpoint's weight keys are.
  std::optional<BaseConfiguration::PerLayerQuantization> quantization;

  VibeVoiceTTSConfiguration(Qwen2Configuration decoder, VibeVoiceAcousticConfig acousticTokenizer,
                            VibeVoiceAcousticConfig semanticTokenizer,
                            VibeVoiceDiffusionConfig diffusion);

  /// Throws DecodingError for a missing section or "model_type", a mistyped value, and two
  /// per-layer quantization paths that become one after renaming (naming both).
  static VibeVoiceTTSConfiguration decode(const nlohmann::json& object);
  static VibeVoiceTTSConfiguration decode(std::string_view jsonText);

  /// Throws AudioGenerationError::invalidInput "Incompatible full VibeVoice synthesis
  /// configuration".
  void validate() const;

 private:
  VibeVoiceTTSConfiguration() = default;
};

struct VibeVoiceTTSGenerationOptions {
  VibeVoiceTTSGenerationOptions(float guidanceScale, std::optional<int> diffusionSteps,
                                bool sampleControlTokens)
      : guidanceScale(guidanceScale),
        diffusionSteps(diffusionSteps),
        sampleControlTokens(sampleControlTokens) {}
  VibeVoiceTTSGenerationOptions(float guidanceScale, bool sampleControlTokens)
      : VibeVoiceTTSGenerationOptions(guidanceScale, std::nullopt, sampleControlTokens) {}

  /// Exactly 1 switches guidance and the negative branch off; finite and not negative.
  float guidanceScale;
  /// Absent: the configuration's inference step count.
  std::optional<int> diffusionSteps;
  /// False: the most likely control token; true: sampled with the request's temperature, top-k
  /// and top-p.
  bool sampleControlTokens;
};

/// One speaker turn of a script.
struct VibeVoiceTTSTurn {
  std::int64_t speaker = 0;
  /// A single space, then the turn's lines joined with single spaces.
  std::string text;
  bool operator==(const VibeVoiceTTSTurn&) const = default;
};

/// The turns of "Speaker N: …" lines, speakers renumbered from 0 unless one is 0 already.
/// invalidInput "Text is empty", "No valid speaker lines in script", or for a speaker number
/// that is no 64-bit decimal integer.
std::vector<VibeVoiceTTSTurn> parseScript(std::string_view text);
/// The speakers in the order they first speak.
std::vector<std::int64_t> speakerOrder(const std::vector<VibeVoiceTTSTurn>& turns);

struct VibeVoiceTTSPrompt {
  std::vector<int> ids;
  /// Per voice, the half-open range of its placeholder positions.
  std::vector<std::pair<int, int>> voiceRanges;
};
VibeVoiceTTSPrompt buildPrompt(const std::vector<VibeVoiceTTSTurn>& turns,
                               const std::optional<std::vector<int>>& voiceFrameCounts,
                               const kestro::PretrainedTokenizer& tokenizer);

class VibeVoiceTTSSemanticTokenizer : public tensor::nn::Module {
 public:
  explicit VibeVoiceTTSSemanticTokenizer(const VibeVoiceAcousticConfig& config);
  tensor::nn::Child<VibeVoiceSynthesisEncoder> encoder;
};

class VibeVoiceTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  static constexpr int speechStartTokenID = 151652;
  static constexpr int speechEndTokenID = 151653;
  static constexpr int speechDiffusionTokenID = 151654;

  /// Builds every network with deferred initial values; no compatibility check.
  explicit VibeVoiceTTSModel(const VibeVoiceTTSConfiguration& configuration);

  // Loading.
  static kestro::Async<std::shared_ptr<VibeVoiceTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<VibeVoiceTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<VibeVoiceTTSModel> load(const std::filesystem::path& folder,
                                                 const HubCache& cache);
  /// Checkpoint keys as module paths, without rotary tables, convolution weights reoriented and
  /// a tied head checked against the embeddings and dropped; invalidInput for two keys onto one
  /// path or a tied head that differs.
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights) const;

  // The protocol.
  int sampleRate() const override { return configuration.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;
  using SpeechGenerationModel::generate;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  using SpeechGenerationModel::generateStream;
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;
  /// One reference recording per speaker (or none) at `referenceSampleRate`.
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        std::vector<tensor::Array> referenceAudio,
                                        int referenceSampleRate,
                                        VibeVoiceTTSGenerationOptions options,
                                        GenerateParameters generationParameters);

  // The steps of one request.
  /// The blocking body of generate.
  tensor::Array synthesize(const std::string& text, const std::vector<tensor::Array>& references,
                           int referenceSampleRate, const VibeVoiceTTSGenerationOptions& options,
                           const GenerateParameters& parameters);
  /// A reference recording as its voice embedding [1, F, hidden].
  tensor::Array encodeReferenceAudio(const tensor::Array& audio, int sampleRate,
                                     const std::optional<tensor::Array>& noise = std::nullopt,
                                     const std::optional<tensor::Array>& scaleNoise = std::nullopt);
  tensor::Array logits(const tensor::Array& hidden);
  int selectControlToken(const tensor::Array& logits, bool sample,
                         const GenerateParameters& parameters) const;
  tensor::Array sampleSpeechLatent(const tensor::Array& condition,
                                   const tensor::Array& negativeCondition,
                                   VibeVoiceDPMSolver& solver,
                                   const std::optional<tensor::Array>& noise, float guidanceScale);
  /// Cuts every cache that holds anything back to its first position.
  static void rewindNegativeCaches(KVCacheList& caches);
  /// The steps a request may take: the request's limit (twice the prompt when absent) within
  /// the context left; invalidInput when the prompt leaves no room.
  static int tokenBudget(std::optional<int> maxTokens, int promptLength, int maxPositions);

  const VibeVoiceTTSConfiguration configuration;
  VibeVoiceTTSGenerationOptions generationOptions{1.5f, std::nullopt, false};
  int eosTokenID = 151643;
  std::vector<int> controlTokens = {speechStartTokenID, speechEndTokenID, speechDiffusionTokenID,
                                    151643};
  tensor::nn::Child<Qwen2ModelInner> languageModel;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
  tensor::nn::Child<VibeVoiceAcousticTokenizer> acousticTokenizer;
  tensor::nn::Child<VibeVoiceTTSSemanticTokenizer> semanticTokenizer;
  tensor::nn::Child<VibeVoiceSpeechConnector> acousticConnector;
  tensor::nn::Child<VibeVoiceSpeechConnector> semanticConnector;
  tensor::nn::Child<VibeVoiceDiffusionHead> predictionHead;
  tensor::Array speechScalingFactor;
  tensor::Array speechBiasFactor;
  std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer;
  /// Where the streams' tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;
  /// Tests hand in every normal draw of a request here, in order (reference noise, then each
  /// frame's starting noise); null draws from the global generator.
  std::function<tensor::Array(const tensor::Shape&)> noiseSource;
  /// Tests and benchmarks see each chosen control token here; a hook that returns a token
  /// replaces the choice.
  std::function<std::optional<int>(int chosen)> controlObserver;

 private:
  tensor::Array draw(const tensor::Shape& shape, tensor::Dtype dtype);
};

}  // namespace corvane
