#pragma once

// The Chatterbox voice: T3 turns text into S3 speech tokens conditioned on a voice, S3Gen turns
// them into a mel spectrogram in that voice and HiFT into 24 kHz audio, faded in and
// peak-normalised. The voice comes from a reference clip or from the folder's built-in one.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/S3Gen/S3Gen.h"
#include "CorvaneCodecs/S3Gen/S3Tokenizer.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Chatterbox/ChatterboxConfiguration.h"
#include "CorvaneTTS/Chatterbox/ChatterboxVoiceEncoder.h"
#include "CorvaneTTS/Chatterbox/T3CondEnc.h"
#include "CorvaneTTS/Chatterbox/T3Model.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

class ChatterboxModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  struct RefAudioConditioning {
    T3Cond t3Cond;
    tensor::Array xVector;
    tensor::Array s3genPromptToken;
    tensor::Array s3genPromptFeat;
  };

  explicit ChatterboxModel(const ChatterboxConfiguration& config, const ChatterboxSizes& sizes = {});

  static kestro::Async<std::shared_ptr<ChatterboxModel>> fromPretrained(const std::string& repositoryID);
  static kestro::Async<std::shared_ptr<ChatterboxModel>> fromModelDirectory(
      const std::filesystem::path& folder, const std::optional<std::string>& hfToken);
  /// The sizes the two public loaders build with; tests set reduced ones (registry rows).
  static ChatterboxSizes& defaultSizes();
  /// The Hub cache of the two public loaders: the client's default when empty.
  static std::optional<HubCache>& defaultHubCache();
  /// The loaders with the fixed sizes and the Hub cache given (tests build reduced models and
  /// fetch from a fake hub through these).
  static std::shared_ptr<ChatterboxModel> loadFromPretrained(const std::string& repositoryID,
                                                             const ChatterboxSizes& sizes,
                                                             const HubCache& cache);
  static std::shared_ptr<ChatterboxModel> loadModelDirectory(const std::filesystem::path& folder,
                                                             const std::optional<std::string>& hfToken,
                                                             const ChatterboxSizes& sizes,
                                                             const HubCache& cache);
  /// "model.safetensors" alone when present, else every other "*.safetensors" but
  /// "conds.safetensors", in name order, later files replacing earlier keys.
  static std::map<std::string, tensor::Array> loadWeights(const std::filesystem::path& folder);
  /// Writes "tokenizer.json" from "vocab.json", "merges.txt" and the added tokens of
  /// "tokenizer_config.json" (optional), atomically.
  static void synthesizeTokenizerJSON(const std::filesystem::path& vocabURL,
                                      const std::filesystem::path& mergesURL,
                                      const std::filesystem::path& tokenizerConfigURL,
                                      const std::filesystem::path& outputURL);
  /// Completes a folder's tokenizer files; existing files are never touched.
  static void prepareTokenizerFiles(const std::filesystem::path& folder);
  /// The Hub token of the process: HF_TOKEN (even empty), else the bundle's entry.
  static std::optional<std::string> hubToken();

  int sampleRate() const override { return static_cast<int>(config.s3genSr); }
  GenerateParameters defaultGenerationParameters() const override;
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  /// voice, refText and language are ignored; refAudio is taken as 24 kHz.
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  /// One `audio` event with the whole waveform, then one `info` event.
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;

  /// Checkpoint keys to this model's parameter paths.
  std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights) const;
  static std::string remapS3GenDecoderKey(const std::string& key);
  static std::string remapHiFTKey(const std::string& key);

  /// [1, N] with meanflow, else [N + 2] framed by the text start and stop tokens.
  tensor::Array tokenizeText(const std::string& text) const;
  /// Ordinary speech tokens in order, as Int32; [0] when none survives.
  tensor::Array filterSpeechTokens(const tensor::Array& tokens) const;
  /// The evaluated waveform [1, samples].
  tensor::Array runChatterboxPipeline(const std::string& text, const std::optional<tensor::Array>& refAudio,
                                      const GenerateParameters& parameters);
  RefAudioConditioning prepareRefAudioConditioning(const tensor::Array& audio, int sampleRate);

  ChatterboxConfiguration config;
  tensor::nn::Child<VoiceEncoder> voiceEncoder;
  tensor::nn::Child<T3Base> t3;
  tensor::nn::Child<CausalMaskedDiffWithXvec> s3gen;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<S3TokenizerV2> s3Tokenizer;
  std::optional<DefaultConditioning> defaultConditioning;
  std::optional<float> cfgWeightOverride;
  std::optional<float> emotionAdvOverride;

  const std::optional<std::filesystem::path>& modelDir() const { return modelDir_; }

 private:
  std::optional<std::filesystem::path> modelDir_;
};

/// Built-in prompt features [1, F, 80] as S3Gen reads them: transposed only when stored bands first
/// ([1, 80, F] with F other than 80), so [1, 80, 80] frames first is kept.
tensor::Array chatterboxDefaultPromptFeatures(const tensor::Array& feat);

/// The first 20 ms ([rows, samples] at `sampleRate`) silenced and the next 20 ms faded in; a
/// waveform shorter than 40 ms is returned unchanged.
tensor::Array chatterboxFadeIn(const tensor::Array& wav, int sampleRate);
/// Scaled to a peak of 0.95; silence is returned unscaled.
tensor::Array chatterboxPeakNormalize(const tensor::Array& wav);

/// RMS level to `targetLUFS` dB (no weighting, no gating); silence is left alone.
tensor::Array normalizeLoudness(const tensor::Array& audio, float targetLUFS);
/// Windowed-sinc polyphase resampling on the host; a 1-D float32 result.
tensor::Array resamplePolyphase(const tensor::Array& audio, int from, int to);
/// The span from the first to the last frame within topDb of the loudest.
tensor::Array trimSilence(const tensor::Array& audio, int frameLength, int hopLength, float topDb);

}  // namespace corvane
