#pragma once

// The Confucius4 voice: speaks a text in the voice of a short reference recording. W2V-BERT
// features of the reference give a speaker condition, a GPT turns it and the prompt into
// semantic codes, a flow-matching decoder turns the codes, a CAM++ x-vector and the reference's
// own mel frames into a mel spectrogram, and BigVGAN renders 22,050 Hz audio. A loaded model is
// read-only and serves concurrent generations.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "CorvaneCodecs/BigVGAN/BigVGAN.h"
#include "CorvaneCodecs/SpeakerEncoders/CAMPPlus.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Confucius4/Confucius4Networks.h"
#include "CorvaneTTS/Confucius4/Confucius4Weights.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

class Confucius4Model : public SpeechGenerationModel {
 public:
  static constexpr const char* defaultRepositoryID = "mlx-community/Confucius4-TTS-mlx-int8";

  struct Components {
    Confucius4Config config;
    std::shared_ptr<Confucius4W2VBert> semanticEncoder;
    std::shared_ptr<Confucius4Prefix> prefix;
    std::shared_ptr<Confucius4T2S> t2s;
    std::shared_ptr<Confucius4Acoustic> acoustic;
    std::shared_ptr<CAMPPlus> speaker;
    std::shared_ptr<BigVGAN> vocoder;
    tensor::Array mean, std, melFilters, window;
    std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  };
  explicit Confucius4Model(Components parts);

  static kestro::Async<std::shared_ptr<Confucius4Model>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<Confucius4Model>> fromModelDirectory(
      const std::filesystem::path& folder);
  /// The blocking body of fromModelDirectory, with the sizes the networks are checked against.
  static std::shared_ptr<Confucius4Model> load(const std::filesystem::path& folder,
                                               const Confucius4Dimensions& dims = {},
                                               const BigVGANConfig& vocoder = vocoderConfig());
  /// The shipped vocoder: 80 mels, hop 256.
  static BigVGANConfig vocoderConfig();

  int sampleRate() const override { return config.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& language,
                                        const std::optional<GenerateParameters>& parameters,
                                        const Confucius4GenerationOptions& options);
  /// One `.audio` event with the whole utterance, then one `.info` event.
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;
  /// The same stream; the interval is not used.
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval) override;
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& language,
                                       const std::optional<GenerateParameters>& parameters,
                                       const Confucius4GenerationOptions& options);

  /// (waveform, prompt token count, semantic code count).
  std::tuple<tensor::Array, int, int> synthesize(const std::string& text,
                                                 const std::optional<tensor::Array>& refAudio,
                                                 const std::optional<std::string>& language,
                                                 const GenerateParameters& parameters,
                                                 const Confucius4GenerationOptions& options) const;
  static std::string buildPrompt(const std::string& text,
                                 const std::optional<std::string>& language);

  const Confucius4Config config;
  const std::shared_ptr<Confucius4W2VBert> semanticEncoder;
  const std::shared_ptr<Confucius4Prefix> prefix;
  const std::shared_ptr<Confucius4T2S> t2s;
  const std::shared_ptr<Confucius4Acoustic> acoustic;
  const std::shared_ptr<CAMPPlus> speaker;
  const std::shared_ptr<BigVGAN> vocoder;
  const tensor::Array mean, std, melFilters, window;
  const std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  /// Where stream tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;

 private:
  AudioGenerationStream stream(const std::string& text, const std::optional<tensor::Array>& refAudio,
                               const std::optional<std::string>& language,
                               const GenerateParameters& parameters,
                               const Confucius4GenerationOptions& options);
};

}  // namespace corvane
