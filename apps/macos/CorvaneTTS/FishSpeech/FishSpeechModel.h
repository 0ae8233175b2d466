#pragma once

// The Fish Speech S2 voice: the text is split into chunks and one chat-style conversation of
// text and code parts is kept across them; each chunk's frames come from the dual-AR
// transformer and are decoded by the Fish S1 DAC codec.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/FishS1DAC/FishS1DAC.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/FishSpeech/FishSpeechConfig.h"
#include "CorvaneTTS/FishSpeech/FishSpeechConversation.h"
#include "CorvaneTTS/FishSpeech/FishSpeechTransformer.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class FishSpeechModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  static constexpr const char* defaultRepositoryID = "mlx-community/fish-audio-s2-pro-8bit";
  static constexpr int topK = 30;

  /// The network with its initial weights; no tokenizer, codec or logit bias.
  explicit FishSpeechModel(const FishSpeechConfig& config);

  int sampleRate() const override { return static_cast<int>(config.sampleRate); }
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

  /// Float32 [1, W]: 0 at the semantic ids and the end marker, −1e9 elsewhere. Refused when
  /// wider than the text vocabulary.
  tensor::Array makeSemanticLogitBias() const;
  /// Int32 [B]: greedy at temperature ≤ 0 (lowest index on ties), else top-k / top-p on the
  /// untempered distribution and an exponential race over the tempered survivors.
  static tensor::Array sampleToken(const tensor::Array& logits, int topK, float temperature,
                                   float topP);
  /// Any mono or multi-channel layout as [1, 1, N] (channels averaged).
  static tensor::Array prepareReferenceAudio(const tensor::Array& audio);
  /// Int32 [numCodebooks, T] for one chunk; the conversation ends with the chunk's user message.
  tensor::Array generateCodes(const std::vector<FishSpeechMessage>& conversation,
                              const std::string& text, int maxTokens, int topK, float topP,
                              float temperature);
  /// The codec's samples for codes [numCodebooks, T].
  tensor::Array decodeCodes(const tensor::Array& codes);
  /// max(40, ⌊min(interval, 60) × 40⌋) bytes; a non-finite or non-positive interval is refused.
  static int streamingChunkBudget(double interval);

  static kestro::Async<std::shared_ptr<FishSpeechModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<FishSpeechModel>> fromModelDirectory(
      const std::filesystem::path& folder);
  static std::shared_ptr<FishSpeechModel> load(const std::filesystem::path& folder);
  /// The tokenizer, the codec and the logit bias of the folder.
  void finishLoading(const std::filesystem::path& folder);

  FishSpeechConfig config;
  std::optional<std::filesystem::path> modelDirectory;
  tensor::nn::Child<FishSpeechDualARTransformer> model;
  std::shared_ptr<FishSpeechTokenizer> tokenizer;
  std::shared_ptr<FishS1DAC> codec;
  std::optional<tensor::Array> semanticLogitBias;

 private:
  /// Every chunk in order, each segment handed to `onSegment` as it is done.
  std::vector<FishSpeechGeneratedSegment> synthesize(
      const std::string& text, const std::optional<tensor::Array>& refAudio,
      const std::optional<std::string>& refText, const GenerateParameters& parameters,
      int chunkLimit, const std::function<void(const FishSpeechGeneratedSegment&)>& onSegment);
  int endTokenID() const;
};

}  // namespace corvane
