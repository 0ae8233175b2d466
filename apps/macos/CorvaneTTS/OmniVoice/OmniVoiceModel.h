#pragma once

// The OmniVoice voice: the whole utterance is laid out as one grid (style, text, optional
// reference codes, and a target of masked frames) and a Qwen3 stack used bidirectionally fills
// the target over a fixed number of steps, each with a conditional and an unconditional pass
// for guidance. The model's own audio tokenizer turns the codes into 24 kHz audio.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceAudioTokenizer.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceConfig.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

struct HubCache;

/// A reference recording's codes [codebooks, frames] (int32, evaluated) and its transcript.
struct OmniVoiceVoicePrompt {
  OmniVoiceVoicePrompt(const tensor::Array& codes, std::string transcript);
  tensor::Shape shape() const { return codes.shape(); }

  tensor::Array codes;
  std::string transcript;
};

class OmniVoiceModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Validates the configuration (AudioGenerationError.invalidInput naming the field) and
  /// builds untrained layers; no tokenizers.
  explicit OmniVoiceModel(const OmniVoiceConfig& config);

  int sampleRate() const override { return 24000; }
  GenerateParameters defaultGenerationParameters() const override;

  /// ids [B, C, L], audio mask [B, L] -> embeddings [B, L, H].
  tensor::Array embedInputs(const tensor::Array& inputIds, const tensor::Array& audioMask);
  /// -> logits [B, L', C, V], L' = L - targetStart when targetStart >= 1.
  tensor::Array forward(const tensor::Array& inputIds, const tensor::Array& audioMask,
                        const std::optional<AttentionMaskMode>& attentionMask = std::nullopt,
                        KVCacheList* cache = nullptr, int targetStart = 0);

  // ---- prompts

  OmniVoiceVoicePrompt encodeVoicePrompt(const tensor::Array& refAudio, const std::string& transcript);
  OmniVoiceVoicePrompt encodeVoicePrompt(const std::filesystem::path& audioFile,
                                         const std::string& transcript);
  void releaseVoicePromptEncoders();
  static std::string joinPromptText(const std::optional<std::string>& referenceText,
                                    const std::string& text);
  /// The style section's text.
  static std::string styleText(const std::optional<std::string>& language,
                               const std::optional<std::string>& instruct, bool denoise,
                               bool hasReference);
  /// (ids [1, C, L] int32, audio mask [1, L] bool).
  std::pair<tensor::Array, tensor::Array> prepareInputs(
      const std::string& text, int targetLength, const std::optional<std::string>& referenceText,
      const std::optional<tensor::Array>& referenceCodes, const std::optional<std::string>& language,
      const std::optional<std::string>& instruct, bool denoise);

  // ---- generation

  /// Codes decided per step; they add up to `total`.
  static std::vector<int> schedule(int total, int numStep, float tShift);
  /// (codes [1, C, T] int32, confidences [1, C, T] float32) of logits [1, C, T, V].
  std::pair<tensor::Array, tensor::Array> predictTokens(const tensor::Array& condLogits,
                                                        const tensor::Array& uncondLogits,
                                                        float guidanceScale, float classTemperature);
  /// x / temperature + Gumbel noise of uniforms r in [1e-10, 1) (drawn when not given).
  static tensor::Array perturbScores(const tensor::Array& x, float temperature,
                                     const std::optional<tensor::Array>& uniforms = std::nullopt);
  /// The fill loop over a prompt: codes [C, T].
  tensor::Array generateCodes(const tensor::Array& inputIds, const tensor::Array& audioMask,
                              int targetLength, const OmniVoiceGenerateParameters& parameters,
                              const std::function<void(int, int)>& progress);

  static float scriptWeight(char32_t scalar);
  static float textWeight(const std::string& text, float initial);
  /// Frames of the target for the text.
  static int targetLength(const std::string& text, const OmniVoiceGenerateParameters& parameters);
  static tensor::Array postprocessAudio(const tensor::Array& audio, std::optional<float> referenceRMS,
                                        bool applyFades);

  tensor::Array synthesize(const std::string& text, const std::optional<std::string>& voice,
                           const std::optional<tensor::Array>& refAudio,
                           const std::optional<std::string>& refText,
                           const std::optional<std::string>& language,
                           const OmniVoiceGenerateParameters& parameters,
                           const std::function<void(int, int)>& progress,
                           const std::optional<OmniVoiceVoicePrompt>& voiceClonePrompt);

  kestro::Async<tensor::Array> generate(const std::string& text, const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const OmniVoiceGenerateParameters& ovParameters,
                                        const std::optional<OmniVoiceVoicePrompt>& voiceClonePrompt);
  kestro::Async<std::vector<float>> generateSamples(
      const std::string& text, const std::optional<std::string>& language,
      const OmniVoiceGenerateParameters& parameters,
      const std::optional<OmniVoiceVoicePrompt>& voiceClonePrompt);

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text, const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  AudioGenerationStream generateStream(const std::string& text, const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;
  AudioGenerationStream generateStream(const std::string& text, const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval) override;

  // ---- loading

  static kestro::Async<std::shared_ptr<OmniVoiceModel>> fromPretrained(const std::string& repoID,
                                                                       const HubCache& cache);
  /// The blocking body of fromPretrained.
  static std::shared_ptr<OmniVoiceModel> load(const std::string& repoID, const HubCache& cache);
  /// Checkpoint keys to parameter paths; stacked audio tables split into numAudioCodebook parts.
  std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights) const;
  /// The per-codebook embedding count of the keys (none for a stacked table); throws
  /// invalidInput unless the indices are exactly 0 ... n - 1 with n <= 64.
  static std::optional<int> checkpointCodebookCount(const std::map<std::string, tensor::Array>& weights);
  /// The configuration text with the codebook count reconciled with the checkpoint's.
  static OmniVoiceConfig reconcileConfig(const std::string& jsonText, std::optional<int> checkpointCount);
  /// Row-wise int8 matrices with [rows, columns / groupSize] scales into the affine 8-bit layout.
  static std::map<std::string, tensor::Array> packRowWiseInt8(
      const std::map<std::string, tensor::Array>& weights, int groupSize);

  bool useTargetOnlyProjection = false;
  OmniVoiceConfig config;
  tensor::nn::Child<Qwen3Model> llm;
  tensor::nn::List<tensor::nn::Embedding> audioEmbeddings;
  tensor::nn::List<tensor::nn::Linear> audioHeads;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<OmniVoiceAudioTokenizer> audioTokenizer;

  /// Test hooks: the uniforms of the position noise at step i (1-based), and the target after
  /// each step.
  std::function<std::optional<tensor::Array>(int step)> positionUniforms;
  std::function<void(int step, const tensor::Array& tokens)> onStep;
  /// Where stream tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;
};

}  // namespace corvane
