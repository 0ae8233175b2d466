#pragma once

// The Mega-ASR recogniser: a Qwen3-ASR backbone whose audio-quality router decides, per request,
// whether the LoRA-adapted weights are loaded. Switching weights changes the shared backbone, so
// one inference gate admits one request at a time.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/MegaASR/MegaASRConfig.h"
#include "CorvaneSTT/MegaASR/MegaASRLoRAState.h"
#include "CorvaneSTT/MegaASR/MegaASRRouter.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRModel.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

class MegaASRModel : public STTGenerationModel, public std::enable_shared_from_this<MegaASRModel> {
 public:
  using TextDeltaReceiver = std::function<void(const std::string&)>;

  MegaASRModel(MegaASRConfig config, std::shared_ptr<MegaASRAudioQualityRouter> router,
               std::shared_ptr<Qwen3ASRModel> backbone, std::shared_ptr<MegaASRLoRAState> adapters);

  /// "config.json" (a quantized backbone refused), both sidecar paths checked, the router,
  /// the LoRA factors, the Qwen3-ASR backbone and the adapted weights; the adapters start off.
  static std::shared_ptr<MegaASRModel> fromModelDirectory(const std::filesystem::path& folder);
  /// A folder holding "config.json" (a leading "~" for the home folder) loads from disk;
  /// otherwise a repository id (STTModelError::invalidRepositoryID), downloaded with its
  /// "extras/*.safetensors" and HF_TOKEN from the environment.
  static std::shared_ptr<MegaASRModel> fromPretrained(const std::string& text,
                                                      const HubCache& cache);
  /// resolveMegaASRSidecar.
  static std::filesystem::path resolveSidecar(const std::string& path,
                                              const std::filesystem::path& folder);

  /// Never throws: a refused request gives an empty output and is logged; a cancelled task
  /// gives what the finished chunks hold. Waits for the gate without limit.
  STTOutput transcribe(const tensor::Array& audio,
                       const std::optional<STTGenerateParameters>& parameters,
                       const std::string& context, MegaASRRoutingMode mode);
  /// Text deltas, then one result; ends with the refusal or with kestro::CancellationError.
  /// Waits for the gate in 50 ms slices so that a cancelled stream stops waiting.
  STTGenerationStream transcribeStream(const tensor::Array& audio,
                                       const std::optional<STTGenerateParameters>& parameters,
                                       const std::string& context, MegaASRRoutingMode mode);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Automatic routing, no context.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  /// Mono float32 samples of rank-1 or [samples, channels] audio. Throws STTError::invalidInput
  /// for another rank, no samples, sampling values that are not finite and non-negative (a
  /// penalty must be positive) and a kvBits request, which this family does not serve.
  static tensor::Array prepareRequestAudio(const tensor::Array& audio,
                                           const STTGenerateParameters& parameters);
  /// Loads the weights the mode asks for (the router decides for `automatic`; 200 samples or
  /// fewer keep the base weights).
  void applyRouting(const tensor::Array& audio, MegaASRRoutingMode mode);
  /// Waits in 50 ms slices, throwing kestro::CancellationError once the task is cancelled.
  void acquireInferenceGate();
  /// The chunked decoding; the caller holds the gate.
  STTOutput runTranscription(const tensor::Array& audio, const STTGenerateParameters& parameters,
                             const std::string& context, const TextDeltaReceiver& receiver);

  MegaASRConfig config;
  std::shared_ptr<MegaASRAudioQualityRouter> router;
  std::shared_ptr<Qwen3ASRModel> backbone;
  std::shared_ptr<MegaASRLoRAState> adapters;
  std::counting_semaphore<1> inferenceGate{1};
};

}  // namespace corvane
