#pragma once

// The Kitten voice: Kokoro's pipeline with a fixed symbol table read per character, every voice
// read from one file at load time, voice aliases and per-voice speed priors.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Kokoro/Kokoro.h"
#include "CorvaneTTS/Kokoro/KokoroKittenLayers.h"
#include "CorvaneTTS/TextProcessing/TextProcessor.h"

namespace corvane {

/// The 177 symbols, each an NFC grapheme cluster, to their ids; built once.
const std::map<std::string, int>& kittenSymbolIDs();
/// The ids of the phoneme string's characters found in the table, in order.
std::vector<int> kittenTokenize(const std::string& phonemes);

class KittenTTSModel : public tensor::nn::Module, public SpeechGenerationModel {
 public:
  KittenTTSModel(KittenTTSConfig config, std::shared_ptr<TextProcessor> textProcessor);

  static kestro::Async<std::shared_ptr<KittenTTSModel>> fromPretrained(
      const std::string& repositoryID, std::shared_ptr<TextProcessor> textProcessor,
      const HubCache& cache);
  static kestro::Async<std::shared_ptr<KittenTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder, std::shared_ptr<TextProcessor> textProcessor);
  /// Only the dotted Snake parameters are renamed.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  static std::map<std::string, tensor::Array> loadWeights(const std::filesystem::path& folder);
  void loadVoices(const std::filesystem::path& folder);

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
  void setTextProcessor(std::shared_ptr<TextProcessor> processor) {
    textProcessor_ = std::move(processor);
  }

  /// (token ids [1, N + 2], style row [1, 256], effective speed).
  std::tuple<tensor::Array, tensor::Array, float> prepareInputs(
      const std::string& text, const std::optional<std::string>& voice,
      const std::optional<std::string>& language, float speed);
  KokoroForward operator()(const tensor::Array& ids, const tensor::Array& style, float speed);

  KittenTTSConfig config;
  int contextLength;
  std::map<std::string, tensor::Array> voices;
  kestro::Executor* streamExecutor = nullptr;

  tensor::nn::Child<Albert> bert;
  tensor::nn::Child<tensor::nn::Linear> bertEncoder;
  tensor::nn::Child<KittenProsodyPredictor> predictor;
  tensor::nn::Child<KittenTextEncoder> textEncoder;
  tensor::nn::Child<KittenDecoder> decoder;

 private:
  tensor::Array generateNow(const std::string& text, const std::optional<std::string>& voice,
                            const std::optional<std::string>& language);
  std::shared_ptr<TextProcessor> textProcessor_;
};

}  // namespace corvane
