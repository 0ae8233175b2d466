#pragma once

// The on-device PocketTTS voice: a flow language model that produces one continuous latent
// frame per step until its end-of-speech probe fires, and a Mimi adapter that decodes each frame
// into PCM audio. Loads from a voice folder or a Hub repository.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/PocketTTS/FlowLMModel.h"
#include "CorvaneTTS/PocketTTS/MimiAdapter.h"
#include "CorvaneTTS/PocketTTS/PocketTTSConfig.h"
#include "CorvaneTTS/PocketTTS/PocketTTSError.h"
#include "Platform/Foundation/Hub/HubClient.h"

namespace corvane {

/// The speaker conditioning of a generation: ready vectors [T, D] or [1, T, D], or an audio
/// prompt [1, channels, N] still to pass the encoder.
struct VoiceConditioning {
  enum class Kind { embedding, audio };
  Kind kind;
  tensor::Array value;
};

/// The per-layer caches of one generation; copies share the caches. `speakerPrefix` is the
/// length every sentence group starts from; it is kept beside the caches because they grow past
/// it with each group, so measuring them would hand a later call the last group's text.
struct PocketTTSState {
  PocketCacheList flowCache;
  std::optional<std::int64_t> speakerPrefix;
};

class PocketTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  PocketTTSModel(PocketTTSModelConfig config, std::filesystem::path modelFolder,
                 std::shared_ptr<FlowLMModel> flowLM, std::shared_ptr<MimiAdapter> mimi);

  /// An unloaded model; throws PocketTTSError (code 2) for a configuration it cannot build.
  static std::shared_ptr<PocketTTSModel> fromConfig(const PocketTTSModelConfig& config,
                                                    const std::filesystem::path& modelFolder,
                                                    std::optional<bool> encoderEnabled = std::nullopt);
  static kestro::Async<std::shared_ptr<PocketTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder);
  static kestro::Async<std::shared_ptr<PocketTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<PocketTTSModel> load(const std::filesystem::path& folder);
  /// Whether this build can run the family; the application asks before downloading its files.
  static bool isBuilt() { return true; }

  void validateSamplingParameters() const;
  /// HF_TOKEN from the environment, else the bundle's information entry of that name.
  static std::optional<std::string> hubToken();
  /// Training-checkpoint names and layouts to this module tree; module-named input passes.
  std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights) const;

  // Voices.
  static std::map<std::string, std::filesystem::path> predefinedVoiceFiles(
      const std::filesystem::path& modelFolder);
  std::optional<tensor::Array> loadPredefinedVoice(
      const std::string& name, const std::filesystem::path& modelFolder,
      const std::function<void(double)>& progressHandler = {}) const;
  /// A local voice file for "hf://owner/repo/file[@revision]" or a local ".safetensors" path.
  std::optional<std::filesystem::path> resolveVoiceURL(const std::string& voice) const;
  VoiceConditioning voiceConditioning(const std::optional<std::string>& voice,
                                      const std::optional<tensor::Array>& refAudio);
  tensor::Array encodeAudioPrompt(const tensor::Array& audio);

  // Generation.
  int sampleRate() const override { return static_cast<int>(config.mimi.sampleRate); }
  GenerateParameters defaultGenerationParameters() const override;
  using SpeechGenerationModel::generate;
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
  /// The blocking body of `generate`.
  tensor::Array generateNow(const std::string& text, const std::optional<std::string>& voice,
                            const std::optional<tensor::Array>& refAudio,
                            const GenerateParameters& generationParameters);

  PocketTTSState initState() const;
  /// Per-frame audio of every sentence group; throws code 3 without a state.
  std::vector<tensor::Array> generateAudioStream(PocketTTSState* state, const std::string& text,
                                                 std::optional<int> framesAfterEos = std::nullopt,
                                                 std::optional<int> maxFrames = std::nullopt);
  tensor::Array generateAudio(PocketTTSState* state, const std::string& text,
                              std::optional<int> framesAfterEos = std::nullopt,
                              std::optional<int> maxFrames = std::nullopt);

  PocketTTSState makeState(const VoiceConditioning& conditioning);
  /// One flow step (a sequence given) or a priming pass (none).
  std::optional<FlowLMModel::Step> runFlowStep(PocketTTSState& state,
                                               const std::optional<tensor::Array>& textTokens,
                                               const std::optional<tensor::Array>& sequence,
                                               const std::optional<tensor::Array>& audioConditioning);
  void generateChunk(PocketTTSState& state, const std::string& text, int framesAfterEos,
                     std::optional<int> maxFrames,
                     const std::function<void(const tensor::Array&)>& onAudio);
  /// Every sentence group from the speaker prefix, its frames to `onAudio`.
  void generateGroups(PocketTTSState& state, const std::string& text, std::optional<int> framesAfterEos,
                      std::optional<int> maxFrames, const std::function<void(const tensor::Array&)>& onAudio);
  static void truncateState(PocketTTSState& state, std::int64_t length);
  static std::int64_t conditionedLength(const PocketTTSState& state);

  PocketTTSModelConfig config;
  std::filesystem::path modelFolder;
  tensor::nn::Child<FlowLMModel> flow_lm;
  tensor::nn::Child<MimiAdapter> mimi;
  tensor::Array speaker_proj_weight;
  float temp;
  int lsd_decode_steps;
  std::optional<float> noise_clamp;
  float eos_threshold;
  /// The Hub of "hf://" voices (endpoint and cache); the token follows the loader's rule.
  kestro::HubClient::Options voiceHub;
};

}  // namespace corvane
