#pragma once

// The IndexTTS voice: speaks a text in the voice of a reference recording. The GPT-2 core turns
// the normalised, tokenized text and the reference's conditioning latents into mel codes whose
// latent states the speaker-conditioned vocoder renders. Loads from a model folder or a Hub
// repository; a loaded model is read-only and serves concurrent generations.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/IndexTTS/IndexTTSBigVGANConditioning.h"
#include "CorvaneTTS/IndexTTS/IndexTTSConfig.h"
#include "CorvaneTTS/IndexTTS/IndexTTSCore.h"
#include "Platform/Foundation/Executor.h"

namespace corvane {

class IndexTTSModel : public SpeechGenerationModel {
 public:
  /// A null core is built fresh from the configuration.
  IndexTTSModel(const IndexTTSConfig& config, std::shared_ptr<IndexTTSCore> core,
                std::shared_ptr<IndexTTSBigVGANConditioning> vocoder,
                std::shared_ptr<SentencePieceTokenizer> tokenizer,
                std::optional<std::filesystem::path> modelDirectory);

  static kestro::Async<std::shared_ptr<IndexTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  /// `cache` serves only the tokenizer's lookup and download.
  static kestro::Async<std::shared_ptr<IndexTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<IndexTTSModel> load(const std::filesystem::path& folder,
                                             const HubCache& cache);

  /// The core's share of a checkpoint under the core's keys; vocoder tensors never pass.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// Every tensor of the folder's safetensors files, in name order, the last file winning.
  static std::map<std::string, tensor::Array> loadWeights(const std::filesystem::path& folder);
  /// The vocoder when the checkpoint holds all its parameters (the designed filters aside).
  static std::shared_ptr<IndexTTSBigVGANConditioning> loadVocoder(
      const IndexTTSBigVGANConditioningConfig& config,
      const std::map<std::string, tensor::Array>& weights);
  static std::shared_ptr<SentencePieceTokenizer> loadTokenizer(
      const std::filesystem::path& modelDirectory, const std::string& tokenizerName,
      const HubCache& cache);
  static std::optional<std::filesystem::path> findTokenizerModel(
      const std::filesystem::path& modelDirectory, const std::string& tokenizerName,
      const HubCache& cache);
  static std::optional<std::filesystem::path> findCachedTokenizerModel(const RepoID& repo,
                                                                       const HubCache& cache);
  static void validateConfig(const IndexTTSConfig& config) { validateIndexTTSConfig(config); }

  int sampleRate() const override { return config.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;
  using SpeechGenerationModel::generate;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  /// One `.audio` event with the whole utterance.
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

  std::vector<int> encodeText(const std::string& text);
  /// [N], [1, N], [N, 1], channels-first or channels-last (up to 8 channels) as mono float32.
  static tensor::Array monoReferenceAudio(const tensor::Array& audio);
  /// Natural-log mel magnitudes [1, frames, inputSize]. Refuses a reference with a non-finite
  /// sample or too short for the transform, the subsampling and the speaker encoder.
  tensor::Array referenceFeatures(const tensor::Array& audio, int sampleRate, int nFft,
                                  int hopLength);
  /// Refuses features that are not [frames, melBins]; the guard on the front end's output.
  static void checkReferenceFeatureShape(const tensor::Array& features, int melBins);
  IndexTTSPreparedEmbedding prepareInputEmbedding(const std::vector<int>& textTokenIDs,
                                                  const tensor::Array& conditioningLatents);
  IndexTTSMelGeneration generateMelTokens(const std::vector<int>& textTokenIDs,
                                          const tensor::Array& conditioningLatents, int maxTokens,
                                          float temperature, float topP, int topK, float minP);
  tensor::Array generateWaveform(const std::vector<int>& textTokenIDs,
                                 const tensor::Array& referenceFeatures, int maxTokens,
                                 float temperature, float topP, int topK, float minP);
  tensor::Array decodeWaveform(const tensor::Array& latentStates,
                               const tensor::Array& referenceFeatures);
  tensor::Array decodeWaveformWithEmbedding(const tensor::Array& latentStates,
                                            const tensor::Array& speakerEmbedding);

  /// The fewest reference samples the front end takes at this FFT size and hop.
  int minimumReferenceSamples(int nFft, int hopLength) const;

  const IndexTTSConfig config;
  const std::shared_ptr<IndexTTSCore> core;
  const std::shared_ptr<IndexTTSBigVGANConditioning> vocoder;
  const std::optional<std::filesystem::path> modelDirectory;
  std::shared_ptr<SentencePieceTokenizer> tokenizer;
  /// Where stream tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;

 private:
  tensor::Array synthesize(const std::string& text, const std::optional<tensor::Array>& refAudio,
                           const GenerateParameters& parameters);
  // The tokenizer builds its byte table on first use.
  std::mutex tokenizerMutex_;
};

}  // namespace corvane
