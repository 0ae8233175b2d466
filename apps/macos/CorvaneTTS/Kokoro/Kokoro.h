#pragma once

// The Kokoro voice: phonemes through an ALBERT encoder and a prosody predictor to integer
// durations, a one-hot alignment to frames, pitch and energy curves, and the iSTFTNet decoder,
// in one pass under a style row of the voice. Loaded from a model folder or a Hub repository.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Kokoro/KokoroKittenLayers.h"
#include "CorvaneTTS/TextProcessing/TextProcessor.h"

namespace corvane {

/// Every top-level ".safetensors" tensor of a folder: "model.safetensors" alone when present,
/// else the other files in name order (the later file wins a shared name), skipping those for
/// which `isVoiceFile` holds.
std::map<std::string, tensor::Array> readCheckpointTensors(
    const std::filesystem::path& folder,
    const std::function<bool(const std::string&)>& isVoiceFile);

/// Quantizes exactly the layers whose path plus ".scales" the tensors hold.
void quantizeFromCheckpoint(tensor::nn::Module& model,
                            const std::map<std::string, tensor::Array>& weights, int groupSize,
                            int bits, QuantizationMode mode);

/// The checked application of a sanitised checkpoint: every parameter and shape, with only the
/// pooler (whose output the voices discard) allowed to be absent; its missing keys are logged.
void applyKokoroKittenWeights(tensor::nn::Module& model,
                              const std::map<std::string, tensor::Array>& weights);

/// Quantizes where the checkpoint says so, then applies it as applyKokoroKittenWeights does.
void applyKokoroKittenCheckpoint(
    tensor::nn::Module& model, const std::map<std::string, tensor::Array>& weights,
    const std::optional<BaseConfiguration::Quantization>& quantization);

/// Switches training off and evaluates every parameter, so that no work is left for the first
/// generation.
void finishKokoroKittenLoad(tensor::nn::Module& model);

/// The prosody predictor and text encoder of either voice, from the sizes both configurations
/// name alike.
template <class Config>
std::shared_ptr<KokoroProsodyPredictor> makeKokoroKittenPredictor(const Config& c) {
  return std::make_shared<KokoroProsodyPredictor>(
      static_cast<int>(c.styleDim), static_cast<int>(c.hiddenDim), static_cast<int>(c.nLayer),
      static_cast<int>(c.maxDur), 0.0f);
}
template <class Config>
std::shared_ptr<KokoroTextEncoder> makeKokoroKittenTextEncoder(const Config& c) {
  return std::make_shared<KokoroTextEncoder>(
      static_cast<int>(c.hiddenDim), static_cast<int>(c.textEncoderKernelSize),
      static_cast<int>(c.nLayer), static_cast<int>(c.nToken));
}

/// The local snapshot of a Hub repository with its ".safetensors" files (HF_TOKEN, else the
/// bundle's entry); an id that does not parse is invalidInput "Invalid repository ID: ".
std::filesystem::path kokoroKittenSnapshot(const std::string& repositoryID, const HubCache& cache);

/// No token limit or cache, temperature 0: the voices sample nothing and read none of it.
GenerateParameters kokoroKittenGenerationParameters();

/// (waveform [1, S], durations [T]) of the shared forward pass; Kitten clips only from below.
struct KokoroForward {
  tensor::Array audio;
  tensor::Array durations;
};

class KokoroModel : public tensor::nn::Module, public SpeechGenerationModel {
 public:
  KokoroModel(KokoroConfig config, std::optional<std::filesystem::path> modelDirectory,
              std::shared_ptr<TextProcessor> textProcessor);

  static kestro::Async<std::shared_ptr<KokoroModel>> fromPretrained(
      const std::string& repositoryID, std::shared_ptr<TextProcessor> textProcessor,
      const HubCache& cache);
  static kestro::Async<std::shared_ptr<KokoroModel>> fromModelDirectory(
      const std::filesystem::path& folder, std::shared_ptr<TextProcessor> textProcessor);
  /// Training-framework names and layouts to this module tree.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  static std::map<std::string, tensor::Array> loadWeights(const std::filesystem::path& folder);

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

  struct WithDurations {
    tensor::Array audio;
    std::string phonemes;
    tensor::Array durations;
  };
  kestro::Async<WithDurations> generateWithDurations(
      const std::string& text, const std::optional<std::string>& voice,
      const std::optional<tensor::Array>& refAudio, const std::optional<std::string>& refText,
      const std::optional<std::string>& language, const GenerateParameters& generationParameters);

  /// [R, 256], read once from "voices/<name>.safetensors" and cached.
  tensor::Array loadVoice(const std::string& name);
  std::vector<std::string> availableVoices() const;
  void setTextProcessor(std::shared_ptr<TextProcessor> processor);
  const std::shared_ptr<TextProcessor>& textProcessor() const { return textProcessor_; }
  std::vector<int> tokenize(const std::string& phonemes) const;
  /// ids [1, T] int32, style [1, 256].
  KokoroForward operator()(const tensor::Array& ids, const tensor::Array& style, float speed);

  KokoroConfig config;
  std::optional<std::filesystem::path> modelDirectory;
  int maxTokenCount = 510;
  float speed = 1.0f;
  /// Where stream tasks run; the shared pool when null.
  kestro::Executor* streamExecutor = nullptr;

  tensor::nn::Child<Albert> bert;
  tensor::nn::Child<tensor::nn::Linear> bertEncoder;
  tensor::nn::Child<KokoroProsodyPredictor> predictor;
  tensor::nn::Child<KokoroTextEncoder> textEncoder;
  tensor::nn::Child<KokoroDecoder> decoder;

 private:
  std::map<std::string, tensor::Array> voiceCache_;
  std::mutex voiceCacheLock_;
  std::shared_ptr<TextProcessor> textProcessor_;
};

/// The forward pass both voices share, from token ids to waveform; `clipAbove` selects Kokoro's
/// duration post-processing (NaN to 1, infinities finite, at most 100) over Kitten's (at least 1).
KokoroForward kokoroKittenForward(Albert& bert, tensor::nn::Linear& bertEncoder,
                                  KokoroProsodyPredictor& predictor, KokoroTextEncoder& textEncoder,
                                  KokoroDecoder& decoder, const tensor::Array& ids,
                                  const tensor::Array& style, float speed, bool kokoroDurations);

}  // namespace corvane
