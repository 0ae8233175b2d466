#pragma once

// The Audio8 voice as the synthesis registry sees it: a chat prompt (optionally with a reference
// recording and its transcript) becomes a token grid, the backbone writes codec frames, and the
// codec turns them into 44.1 kHz samples.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Audio8/Audio8Backbone.h"
#include "CorvaneTTS/Audio8/Audio8Codec.h"
#include "CorvaneTTS/Audio8/Audio8Config.h"
#include "CorvaneTTS/Audio8/Audio8Generation.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/NN/Module.h"

namespace corvane {

struct Audio8GenerationOptions {
  /// True samples every token; false takes the most likely one.
  bool doSample = true;
};

/// Token ids before and after the reference frames.
struct Audio8Prompt {
  std::vector<int> prefix;
  std::vector<int> suffix;
};

/// Whitespace runs (White_Space) collapsed to single spaces, both ends trimmed.
std::string normalizeAudio8Text(const std::string& text);
/// The normalised transcript, prefixed with "<|speaker:0|>" unless it names a speaker.
std::string prepareReferenceText(const std::string& text);

class Audio8Model : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  static constexpr const char* defaultRepositoryID = "mlx-community/Audio8-TTS-Preview-0.6b-bf16";

  /// Networks with their initial weights and no tokenizer; the loaders fill them.
  explicit Audio8Model(const Audio8Config& config, const Audio8CodecSizes& codecSizes = {});

  int sampleRate() const override { return static_cast<int>(config.codecSampleRate); }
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
                                        const std::optional<std::string>& refText,
                                        const std::optional<GenerateParameters>& parameters,
                                        Audio8GenerationOptions options);
  /// One audio event after the last frame, then the counts; a consumer that left ends the
  /// stream with the cancellation error.
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;

  /// The chat prompt's ids; throws without a tokenizer or for an empty text.
  Audio8Prompt buildAudio8Prompt(const std::string& text, const std::optional<std::string>& refText,
                                 bool hasReference) const;
  /// [1, C + 1, P + R + S]: prefix ids, the reference frames (semantic id and codes), suffix ids.
  tensor::Array makeInputGrid(const std::vector<int>& prefix, const std::vector<int>& suffix,
                              const std::optional<tensor::Array>& referenceCodes) const;

  static kestro::Async<std::shared_ptr<Audio8Model>> fromPretrained(const std::string& repositoryID,
                                                                    const HubCache& cache);
  static kestro::Async<std::shared_ptr<Audio8Model>> fromModelDirectory(
      const std::filesystem::path& folder);
  /// The codec widths fromModelDirectory and fromPretrained build (the published ones unless a
  /// test reduces them).
  static Audio8CodecSizes& defaultCodecSizes();
  /// The loader with the codec's widths given (reduced codecs in tests).
  static std::shared_ptr<Audio8Model> load(const std::filesystem::path& folder,
                                           const Audio8CodecSizes& codecSizes = {});

  /// A tokenizer given directly (a model built without a folder); the loaders set their own.
  void setTokenizer(std::shared_ptr<kestro::PretrainedTokenizer> tokenizer) {
    tokenizer_ = std::move(tokenizer);
  }

  Audio8Config config;
  tensor::nn::Child<Audio8Backbone> model;
  tensor::nn::Child<Audio8Codec> codec;

 private:
  struct Run {
    tensor::Array audio;
    int promptTokens = 0;
    int frames = 0;
  };
  Run run(const std::string& text, const std::optional<tensor::Array>& refAudio,
          const std::optional<std::string>& refText, const GenerateParameters& parameters,
          bool doSample);

  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer_;
};

}  // namespace corvane
