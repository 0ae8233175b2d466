#pragma once

// The Irodori voice: Japanese text (with an optional caption describing the delivery and an
// optional reference voice) becomes DAC-VAE latents sampled by the Irodori diffusion
// transformer, decoded in chunks and cut where the latents go flat. Loads from a model folder or
// a Hub repository.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "CorvaneCodecs/DACVAEDecoder/DACVAE.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Irodori/IrodoriDiT.h"
#include "CorvaneTTS/Irodori/IrodoriSampler.h"
#include "CorvaneTTS/Irodori/IrodoriTTSConfig.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// The caption used when the caller gives none.
inline constexpr const char* kIrodoriDefaultCaption =
    "落ち着いた自然な声で、はっきりと読み上げてください。";

class IrodoriTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Refuses (generation, naming the key) what the networks cannot be built from.
  explicit IrodoriTTSModel(const IrodoriTTSConfig& config);

  static kestro::Async<std::shared_ptr<IrodoriTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<IrodoriTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
  /// The blocking body of fromModelDirectory; tokenizer files are prepared under cacheRoot (the
  /// user's caches folder when absent).
  static std::shared_ptr<IrodoriTTSModel> load(
      const std::filesystem::path& folder, const HubCache& cache,
      const std::optional<std::filesystem::path>& cacheRoot = std::nullopt);

  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  int sampleRate() const override { return sampleRate_; }
  GenerateParameters defaultGenerationParameters() const override;
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  /// The caption is `voice`; refText, language and the parameters are not read.
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  /// One `.info` event, then one `.audio` event with the whole utterance.
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;

  /// The waveform [S'] at sampleRate().
  tensor::Array synthesize(const std::string& text, const std::optional<std::string>& caption,
                           const std::optional<tensor::Array>& refAudio, std::int64_t seed);
  std::pair<tensor::Array, tensor::Array> tokenizeText(const std::string& text) const;
  /// Absent when the model takes no caption.
  std::optional<std::pair<tensor::Array, tensor::Array>> tokenizeCaption(
      const std::optional<std::string>& caption) const;
  /// Cut to the used columns, for a pretrained text encoder only.
  std::pair<tensor::Array, tensor::Array> trimToValidTokens(const tensor::Array& ids,
                                                            const tensor::Array& mask) const;
  /// (latent [1, F, latentDim], mask [1, F]) of a reference recording.
  std::pair<tensor::Array, tensor::Array> encodeReference(const tensor::Array& audio);
  std::pair<tensor::Array, tensor::Array> emptyReferenceLatent() const;
  /// The text as the chosen normaliser gives it.
  std::string normalizedText(const std::string& text) const;
  /// Latent frames for a predicted duration: scaled in double, a NaN refused, clamped to the
  /// configured seconds.
  int durationFrames(double predicted) const;
  /// The first row from which 20 rows (zeros past the end) are flat; rows of x [F, D].
  static int trailingSilenceCut(const tensor::Array& rows);

  std::optional<IrodoriTTSTimings> lastTimings() const;

  IrodoriTTSConfig config;
  tensor::nn::Child<IrodoriDiT> model;
  std::shared_ptr<DACVAE> dacvae;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<kestro::PretrainedTokenizer> captionTokenizer;
  /// The sampler's initial noise instead of drawn noise; tests feed the reference's here.
  std::optional<tensor::Array> initialNoise;
  /// Where stream tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;

 private:
  int sampleRate_;
  mutable std::mutex timingsLock_;
  std::optional<IrodoriTTSTimings> lastTimings_;
};

}  // namespace corvane
