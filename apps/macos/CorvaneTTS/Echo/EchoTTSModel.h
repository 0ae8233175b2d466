#pragma once

// The Echo voice: a text (UTF-8 bytes) and optionally a reference recording become latent frames
// sampled by the Echo diffusion transformer, decoded to audio by the Fish S1 DAC codec through the
// PCA state. Loads from a model folder or a Hub repository.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Echo/EchoDiT.h"
#include "CorvaneTTS/Echo/EchoSampler.h"
#include "CorvaneTTS/Echo/EchoTTSAudioCodec.h"
#include "CorvaneTTS/Echo/EchoTTSConfig.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"

namespace corvane {

/// Byte ids [N, L] (int32, id 0 first and as padding), their mask [N, L] and the texts as
/// tokenised.
struct EchoTextTokens {
  tensor::Array ids;
  tensor::Array mask;
  std::vector<std::string> texts;
};

class EchoTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Refuses (invalidInput naming the key) a configuration that validate() refuses, before the
  /// network is built. The network starts with its layers' initial values.
  explicit EchoTTSModel(const EchoTTSConfig& config,
                        std::shared_ptr<EchoTTSAudioCodec> fishAE = nullptr,
                        std::optional<EchoTTSPCAState> pcaState = std::nullopt);

  /// The codec comes from the configuration's repository through `cache`.
  static kestro::Async<std::shared_ptr<EchoTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
  /// The model's snapshot through `cache`, the codec's through the default Hub cache.
  static kestro::Async<std::shared_ptr<EchoTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<EchoTTSModel> load(const std::filesystem::path& folder,
                                            const HubCache& cache);

  /// Checkpoint keys (snake_case, with or without "model.") to parameter paths; the PCA tensors
  /// and, when the latent-prefix modules are deleted, their weights are dropped.
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights) const;

  int sampleRate() const override { return sampleRate_; }
  GenerateParameters defaultGenerationParameters() const override;
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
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

  /// The synthesis behind both protocol operations: samples at sampleRate() and statistics.
  /// Step and frame counts and block lengths that cannot run are refused with invalidInput.
  std::pair<tensor::Array, AudioGenerationInfo> generateWithInfo(
      const std::string& text, const std::optional<tensor::Array>& refAudio, std::uint64_t seed,
      std::optional<int> numSteps = std::nullopt, std::optional<int> sequenceLength = std::nullopt,
      const std::optional<std::vector<int>>& blocks = std::nullopt);

  EchoTTSConfig config;
  tensor::nn::Child<EchoDiT> model;
  std::shared_ptr<EchoTTSAudioCodec> fishAE;
  std::optional<EchoTTSPCAState> pcaState;
  /// The samplers' noise; empty: the global generator. Tests feed the reference's noise here.
  EchoNoiseSource noise;
  /// Where stream tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;

 private:
  int sampleRate_;
};

/// Typographic quotes, ellipsis, dash, colons, semicolons and line feeds to plain forms, and a
/// "[S1] " speaker tag in front unless the text starts with "[" or "(" or names S1 or S2.
std::string echoNormalizeText(const std::string& text);
/// Id 0 and each text's UTF-8 bytes, cut to the smaller of maxLength and the longest.
EchoTextTokens echoTextTokens(const std::vector<std::string>& texts, int maxLength, bool normalize);
/// A reference of rank 1 to 3 as mono [1, T]; absent for any other rank.
std::optional<tensor::Array> echoMonoReference(const std::optional<tensor::Array>& audio);
/// The non-empty pieces of a dotted key, and pieces joined again with dots.
std::vector<std::string> echoKeyPieces(const std::string& key);
std::string echoJoinedKey(const std::vector<std::string>& parts);
/// One snake_case key piece in lowerCamelCase ("attention_adaln" and "mlp_adaln" end in "AdaLN").
std::string echoCamelCaseKeyComponent(const std::string& piece);

}  // namespace corvane
