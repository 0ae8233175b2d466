#pragma once

// The KugelAudio voice: a Qwen2 language model reads an instruction prompt with the text and
// then, step by step, picks one of four control tokens; each speech frame is a continuous
// acoustic latent drawn by the VibeVoice diffusion head with a stochastic second-order
// DPM-Solver++ under classifier-free guidance, fed back through the connector, and at the end
// rendered by the VibeVoice acoustic decoder. Reached through the registry.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/KugelAudio/KugelAudioConfiguration.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceBlocks.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// The SDE DPM-Solver++ of one generation: the schedule's tables, with its own step position
/// and previous data prediction per frame.
class KugelAudioSDESolver {
 public:
  explicit KugelAudioSDESolver(VibeVoiceDPMSolver schedule) : schedule(std::move(schedule)) {}
  /// The next sample; `noise` absent draws standard-normal noise from the global generator.
  /// std::invalid_argument after the last timestep.
  tensor::Array step(const tensor::Array& modelOutput, const tensor::Array& sample,
                     const std::optional<tensor::Array>& noise = std::nullopt);

  VibeVoiceDPMSolver schedule;
  int index = 0;
  std::optional<tensor::Array> previous;
};

class KugelAudioModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  static constexpr int speechStartTokenID = 151652;
  static constexpr int speechEndTokenID = 151653;
  static constexpr int speechDiffusionTokenID = 151654;
  static constexpr int endOfTextTokenID = 151643;
  /// The candidates of every decision, in this order.
  static constexpr std::array<int, 4> controlTokens = {speechStartTokenID, speechEndTokenID,
                                                       speechDiffusionTokenID, endOfTextTokenID};

  /// Builds every network with deferred initial values; no compatibility check.
  explicit KugelAudioModel(const KugelAudioConfiguration& configuration);

  // Loading.
  static kestro::Async<std::shared_ptr<KugelAudioModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<KugelAudioModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<KugelAudioModel> load(const std::filesystem::path& folder,
                                               const HubCache& cache);
  /// Checkpoint keys as module paths, without the entries the network has no place for, and
  /// convolution weights reoriented; two keys onto one path are refused with invalidInput.
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights) const;
  /// The tokenizer repository for a vocabulary size.
  static std::string tokenizerRepository(int vocabularySize);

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
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const KugelAudioGenerationOptions& options,
                                        const GenerateParameters& generationParameters);
  using SpeechGenerationModel::generateStream;
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;

  // The steps of one call.
  static std::string formatPrompt(const std::string& text);
  std::vector<int> encodePrompt(const std::string& text) const;
  struct ControlChoice {
    int token;
    bool softEnd;
  };
  /// Logits in candidate order.
  static ControlChoice chooseControlToken(const std::array<float, 4>& logits, bool hasLatents);
  /// The four control logits of a hidden state [1, hidden], read through those rows only.
  std::array<float, 4> controlLogits(const tensor::Array& hidden);
  /// What the decision loop chose, in order (tests read it).
  struct Synthesis {
    tensor::Array waveform;
    std::vector<int> decisions;
  };
  Synthesis synthesize(const std::string& text, const GenerateParameters& generationParameters,
                       std::optional<int> diffusionSteps, float guidanceScale);
  /// One latent frame [1, acousticVAEDim] in float32.
  tensor::Array sampleLatent(const tensor::Array& condition,
                             const std::optional<tensor::Array>& negativeCondition,
                             KugelAudioSDESolver& solver, float guidanceScale);
  /// Rescaled frames [1, N, vaeDim] through the decoder, flattened and peak-limited.
  tensor::Array decodeLatents(const tensor::Array& latents);

  const KugelAudioConfiguration configuration;
  KugelAudioGenerationOptions generationOptions;
  tensor::nn::Child<Qwen2ModelInner> languageModel;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
  tensor::nn::Child<VibeVoiceAcousticTokenizer> acousticTokenizer;
  tensor::nn::Child<VibeVoiceSpeechConnector> acousticConnector;
  tensor::nn::Child<VibeVoiceDiffusionHead> predictionHead;
  tensor::Array speechScalingFactor;
  tensor::Array speechBiasFactor;
  std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer;
  /// Where the streams' tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;
  /// Tests hand in every normal draw of the sampler here (initial frames, then the solver's
  /// noise); null draws from the global generator.
  std::function<tensor::Array(const tensor::Shape&)> noiseSource;

 private:
  tensor::Array draw(const tensor::Shape& shape);
  /// The head the sampler runs: its float32 inputs would promote half-precision weights at every
  /// call, so such weights are promoted once, into a float32 copy (the same values).
  VibeVoiceDiffusionHead& samplingHead();
  std::once_flag samplingHeadOnce_;
  std::shared_ptr<VibeVoiceDiffusionHead> float32Head_;
  kestro::Async<tensor::Array> refusingGenerate(const std::optional<tensor::Array>& refAudio,
                                                const std::optional<std::string>& refText,
                                                std::string text,
                                                KugelAudioGenerationOptions options,
                                                GenerateParameters parameters);
};

}  // namespace corvane
