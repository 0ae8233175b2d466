#pragma once

// The TADA voice: a Llama model reads every text token together with one acoustic frame, a
// flow-matching head turns its state into the next frame and that frame's two durations, and the
// codec decoder spreads the frames over time into 24 kHz audio. The voice always comes from a
// reference recording and its transcript, fed in teacher-forced. One request runs at a time; a
// second one is refused at once rather than queued.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/TADA/TADAAligner.h"
#include "CorvaneTTS/TADA/TADACodec.h"
#include "CorvaneTTS/TADA/TADAConfiguration.h"
#include "CorvaneTTS/TADA/TADALanguageModel.h"
#include "CorvaneTTS/TADA/TADAReference.h"

namespace kestro {
class HubClient;
class PretrainedTokenizer;
}  // namespace kestro

namespace corvane {

class TADAModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Fresh layers for the configuration (checked first); no decoder, encoder, aligner, tokenizer
  /// or folder yet. `components` are the codec's and aligner's fixed sizes.
  explicit TADAModel(const TADAConfiguration& configuration,
                     const TADAComponentSizes& components = {});

  int sampleRate() const override { return config.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;

  // The voice interface: reference audio (24 kHz) and its transcript are required; voice and
  // language are ignored.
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

  /// With an encoded reference (kept by the caller for many texts) and explicit options.
  kestro::Async<tensor::Array> generate(std::string text, std::optional<TADAReference> reference,
                                        GenerateParameters parameters,
                                        TADAGenerationOptions options);
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<TADAReference>& reference,
                                       const GenerateParameters& parameters,
                                       const TADAGenerationOptions& options,
                                       double streamingInterval);

  /// One normalised latent per transcript token at the frame the token is spoken. Holds the
  /// generation lock; loads the codec encoder and aligner on first use.
  TADAReference encodeReference(const tensor::Array& audio, const std::string& text,
                                int sampleRate, bool sample,
                                std::optional<std::uint64_t> seed = std::nullopt);
  /// Loads "encoder/" and "aligner/" from the model folder unless both are loaded; on failure
  /// neither is kept.
  void loadReferenceComponents();

  void validateOptions(const TADAGenerationOptions& options, std::int64_t tokenLimit) const;
  tensor::Array sampleFlow(const tensor::Array& noise, const tensor::Array& condition,
                           const tensor::Array& negativeCondition,
                           const TADAGenerationOptions& options);
  TADAPrompt buildPrompt(const std::string& text, const std::optional<TADAReference>& reference,
                         const TADAGenerationOptions& options);

  using EventHandler = std::function<void(const AudioGeneration&)>;
  /// The generation loop. Returns the waveform, or with `onEvent` an empty [0] array after
  /// sending the audio as events. The caller holds the generation lock.
  tensor::Array synthesize(const std::string& text, const std::optional<TADAReference>& reference,
                           const GenerateParameters& parameters,
                           const TADAGenerationOptions& options, const EventHandler& onEvent = {},
                           double streamingInterval = 2.0);
  tensor::Array decodeFrames(const std::vector<tensor::Array>& frames,
                             const std::vector<std::int64_t>& durations, std::int64_t skip);

  // Loading. The asynchronous members take their arguments by value: they run after the call.
  static kestro::Async<std::shared_ptr<TADAModel>> fromModelDirectory(
      std::filesystem::path folder, HubCache cache,
      std::optional<std::filesystem::path> tokenizerDirectory,
      std::optional<std::string> hfToken);
  static kestro::Async<std::shared_ptr<TADAModel>> fromPretrained(
      std::string repositoryID, HubCache cache, std::optional<std::string> hfToken);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<TADAModel> load(const std::filesystem::path& folder,
                                         const HubCache& cache,
                                         const std::optional<std::filesystem::path>& tokenizerDirectory,
                                         const std::optional<std::string>& hfToken,
                                         const TADAComponentSizes& components = {});
  /// A Hub client for the cache; the token is sent only when not empty.
  static std::unique_ptr<kestro::HubClient> makeHubClient(const HubCache& cache,
                                                          const std::optional<std::string>& hfToken);

  TADAConfiguration config;
  TADAComponentSizes components;
  tensor::nn::Child<TADALlama> model;
  tensor::nn::Child<tensor::nn::Linear> acoustic;
  tensor::nn::Child<tensor::nn::Embedding> maskEmbedding, timeStart, timeEnd;
  tensor::nn::Child<TADADiffusionHead> head;
  tensor::nn::Child<tensor::nn::Linear> bottleneck;  // present exactly with bottleneckDim

  std::shared_ptr<TADACodecDecoder> _decoder;
  std::shared_ptr<TADACodecEncoder> _encoder;
  std::shared_ptr<TADAAligner> _aligner;
  std::shared_ptr<const kestro::PretrainedTokenizer> _tokenizer;
  std::optional<std::filesystem::path> _directory;
  /// Where stream tasks run; the shared pool when null.
  kestro::Executor* streamExecutor = nullptr;
  /// Taken without waiting by every generation and reference encoding.
  std::mutex generationLock;

 private:
  TADAReference encodeReferenceHoldingLock(const tensor::Array& audio, const std::string& text,
                                           int sampleRate, bool sample,
                                           std::optional<std::uint64_t> seed);
  tensor::Array embedInputs(const tensor::Array& ids, const tensor::Array& acousticFrames,
                            const tensor::Array& masks, const tensor::Array& starts,
                            const tensor::Array& ends);
  AudioGenerationInfo info(const std::string& text, const std::optional<TADAReference>& reference,
                           const GenerateParameters& parameters, double seconds) const;
  AudioGenerationStream makeStream(std::string text, std::optional<TADAReference> reference,
                                   std::optional<tensor::Array> refAudio,
                                   std::optional<std::string> refText, bool encodeFromAudio,
                                   GenerateParameters parameters, TADAGenerationOptions options,
                                   double streamingInterval);
};

}  // namespace corvane
