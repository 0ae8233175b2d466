#pragma once

// The streaming VibeVoice voice: a text enters a two-part Qwen2 language model in windows of
// five tokens, and after each window up to six acoustic latent frames are drawn by the diffusion
// head under classifier-free guidance, fed back into the upper (speech) model and judged by an
// end-of-speech classifier; the streaming acoustic decoder turns them into audio chunk by chunk.
// A voice is a published cache of the language models' keys, values and hidden states after
// they read that voice's prompt. Reached through the registry. Seeding a generation seeds the
// process-wide random state, which concurrent generations share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

struct VibeVoiceRealtimeConfig {
  std::string modelType = "vibevoice_streaming";
  VibeVoiceAcousticConfig acousticTokenizerConfig;
  VibeVoiceDiffusionConfig diffusionHeadConfig;
  /// The published 0.5 B decoder when the section is absent.
  Qwen2Configuration decoderConfig = defaultDecoder();
  int ttsBackboneNumHiddenLayers = 20;
  int acousticVaeDim = 64;
  int sampleRate = 24000;
  /// Paths renamed as the checkpoint's weight keys are.
  std::optional<BaseConfiguration::PerLayerQuantization> quantization;

  static Qwen2Configuration defaultDecoder();
  /// Absent keys keep their defaults. Throws DecodingError for a mistyped value and for two
  /// per-layer quantization paths that become one after renaming (naming both).
  static VibeVoiceRealtimeConfig decode(const nlohmann::json& object);
  static VibeVoiceRealtimeConfig decode(std::string_view jsonText);

  /// Throws AudioGenerationError::invalidInput "Unsupported VibeVoice Realtime configuration".
  void validate() const;
};

struct VibeVoiceRealtimeOptions {
  /// Exactly 1 switches guidance off.
  float guidanceScale = 1.5f;
  /// Absent: the configuration's inference step count.
  std::optional<int> diffusionSteps;
};

using VibeVoiceTensors = std::map<std::string, tensor::Array>;

/// The names of "voices/*.safetensors" under the folder, sorted; empty without a folder or
/// when it cannot be listed.
std::vector<std::string> availableVoices(const std::optional<std::filesystem::path>& modelFolder);

/// The checked tensors of one voice file; invalidInput for a bad name, a missing file (listing
/// the voices there are) or a tensor of the wrong shape.
VibeVoiceTensors loadVoiceCache(const std::optional<std::filesystem::path>& modelFolder,
                                const VibeVoiceRealtimeConfig& config, const std::string& name);

/// The voice-cache check alone.
void checkVoiceCache(const VibeVoiceTensors& tensors, const VibeVoiceRealtimeConfig& config);

/// `count` caches holding <prefix>_key_<i> and <prefix>_value_<i>.
KVCacheList makeVoiceKVCaches(const std::string& prefix, int count,
                              const VibeVoiceTensors& tensors);

class VibeVoiceRealtimeModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Builds every network with deferred initial values; no compatibility check.
  explicit VibeVoiceRealtimeModel(const VibeVoiceRealtimeConfig& config);

  // Loading.
  static kestro::Async<std::shared_ptr<VibeVoiceRealtimeModel>> fromPretrained(
      const std::string& repositoryID, const std::optional<std::string>& hfToken,
      const HubCache& cache);
  static kestro::Async<std::shared_ptr<VibeVoiceRealtimeModel>> fromModelDirectory(
      const std::filesystem::path& folder,
      const std::optional<std::filesystem::path>& tokenizerDirectory,
      const std::optional<std::string>& hfToken, const HubCache& cache);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<VibeVoiceRealtimeModel> load(
      const std::filesystem::path& folder,
      const std::optional<std::filesystem::path>& tokenizerDirectory,
      const std::optional<std::string>& hfToken, const HubCache& cache);
  /// Checkpoint keys as module paths, without rotary tables, convolution weights reoriented;
  /// keys are visited in sorted order and a later one onto the same path wins.
  VibeVoiceTensors sanitize(const VibeVoiceTensors& weights) const;

  std::vector<std::string> availableVoices() const;

  // The protocol.
  int sampleRate() const override { return config.sampleRate; }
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

  // The steps of one generation.
  struct GenerationCounts {
    int frames = 0;
    int textTokens = 0;
  };
  using Emit = std::function<void(const tensor::Array& samples)>;
  /// Frames per emitted chunk: 1 for an interval of at most 0, else the interval's frames
  /// (truncated, at least 1).
  static int chunkFrames(double interval, int sampleRate, std::int64_t hopLength);
  GenerationCounts runGeneration(const std::string& text, const std::optional<std::string>& voice,
                                 const GenerateParameters& parameters, double interval,
                                 const Emit& emit);
  /// One latent frame [1, acousticVaeDim] from the last positive and negative states [1, H].
  tensor::Array sampleSpeechLatent(const tensor::Array& positive, const tensor::Array& negative,
                                   VibeVoiceDPMSolver& solver);
  /// Decodes the pending frames through the streaming decoder and emits their samples.
  void emitPendingAudio(std::vector<tensor::Array>& pending, VibeVoiceConvolutionCache& cache,
                        const Emit& emit);

  const VibeVoiceRealtimeConfig config;
  VibeVoiceRealtimeOptions options;
  tensor::nn::Child<Qwen2ModelInner> languageModel;
  tensor::nn::Child<Qwen2ModelInner> ttsLanguageModel;
  tensor::nn::Child<tensor::nn::Embedding> inputTypes;
  tensor::nn::Child<VibeVoiceAcousticTokenizer> acousticTokenizer;
  tensor::nn::Child<VibeVoiceSpeechConnector> acousticConnector;
  tensor::nn::Child<VibeVoiceDiffusionHead> predictionHead;
  tensor::nn::Child<VibeVoiceBinaryClassifier> eosClassifier;
  tensor::Array speechScalingFactor;
  tensor::Array speechBiasFactor;
  std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer;
  std::optional<std::filesystem::path> modelDirectory;
  /// Where the streams' tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;
  /// Tests hand in each frame's starting noise here; null draws from the global generator.
  std::function<tensor::Array(const tensor::Shape&)> noiseSource;
  /// Tests and benchmarks watch each frame's latent and end probability here.
  std::function<void(const tensor::Array& latent, float endProbability)> frameObserver;

 private:
  /// The head the sampler runs: its float32 inputs would promote half-precision weights at every
  /// call, so such weights are promoted once, into a float32 copy (the same values), made again
  /// when the head's weights are replaced.
  std::shared_ptr<VibeVoiceDiffusionHead> samplingHead();
  std::mutex samplingHeadMutex_;
  std::shared_ptr<VibeVoiceDiffusionHead> float32Head_;
  /// The weights the copy was made from, held so their storage cannot be reused by others.
  std::vector<tensor::Array> float32HeadSources_;
};

}  // namespace corvane
