#pragma once

// The OuteTTS 1.0 voice: a Qwen3 language model that writes, word by word, durations, acoustic
// features and the two-codebook codes of the 24 kHz Descript speech codec, guided by a speaker
// profile; long texts go in chunks of whole sentences.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/OuteTTS/OuteTTSPrompt.h"
#include "CorvaneTTS/OuteTTS/OuteTTSSpeaker.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"

namespace corvane {

/// Holds the codec outside the voice's module tree, so the voice's parameters are the
/// backbone's only.
struct OuteTTSCodecBox {
  std::shared_ptr<DescriptDAC> model;
};

class OuteTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  explicit OuteTTSModel(const Qwen3Configuration& configuration);

  int sampleRate() const override { return configuration.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  /// With a streaming interval of 2 s.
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

  /// Checkpoint keys to the voice's: rotary frequencies dropped, "model." put in front, the
  /// output head dropped when tied. Two keys that land on one name are refused, naming both.
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights) const;

  /// A profile of a mono recording at the model's rate, its transcript and word timestamps.
  OuteTTSSpeaker createSpeaker(const tensor::Array& audio, const std::string& text,
                               const std::vector<OuteTTSAlignedWord>& words) const;

  /// The waveform of generated tokens: their code pairs decoded in pieces of 4096 frames and
  /// loudness-normalised; none when they hold no pair.
  std::optional<tensor::Array> decodeTokens(const std::vector<int>& tokens) const;

  static kestro::Async<std::shared_ptr<OuteTTSModel>> fromPretrained(
      const std::string& repositoryID, const std::optional<std::string>& hfToken,
      const HubCache& cache);
  static kestro::Async<std::shared_ptr<OuteTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);

  tensor::nn::Child<Qwen3Model> backbone;
  const Qwen3Configuration configuration;
  std::optional<OuteTTSSpeaker> speaker;
  int maxChunkWords = 30;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::optional<OuteTTSTokenMap> tokenMap;
  std::shared_ptr<OuteTTSCodecBox> codecBox;

 private:
  struct Run;
};

}  // namespace corvane
