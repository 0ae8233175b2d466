#pragma once

// The Llama voice in the Orpheus layout: a Llama 3 decoder reads a text prompt and writes seven
// audio tokens per SNAC frame, which the 24 kHz SNAC codec turns into samples. Generations that
// share a TTSGenerationCache keep its key/value caches between calls and run one at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCodecs/SNAC/Layers.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Generation/TTSGenerationCache.h"
#include "CorvaneTTS/LlamaTTS/LlamaTTSLayers.h"
#include "CorvaneTTS/LlamaTTS/SafetensorsWeights.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// Failures of the voice's loaders that carry a domain and a code ("LlamaTTSModel", 1: a
/// repository id that does not parse).
class LlamaTTSModelError : public std::runtime_error {
 public:
  LlamaTTSModelError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  std::string domain() const { return "LlamaTTSModel"; }
  int code() const { return code_; }

 private:
  int code_;
};

/// The special token ids of the Orpheus prompt and output. An audio token is
/// audioTokenOffset + position * 4096 + code, position 0 to 6 inside its frame.
struct OrpheusTokens {
  static constexpr int startOfHuman = 128259;
  static constexpr int endOfText = 128009;
  static constexpr int endOfHuman = 128260;
  static constexpr int audioStart = 128261;
  static constexpr int startOfSpeech = 128257;
  static constexpr int endOfSpeech = 128258;
  static constexpr int audioEnd = 128262;
  static constexpr int padToken = 128263;
  static constexpr int audioTokenOffset = 128266;
  static constexpr int codebookSize = 4096;
  static constexpr int codesPerFrame = 7;
};

class LlamaTTSModel : public SpeechGenerationModel,
                      public tensor::nn::Module,
                      public KVCacheDimensionProvider {
 public:
  /// Validates the configuration (DecodingError naming the key) and builds the network with
  /// placeholder weights; no tokenizer or codec yet.
  explicit LlamaTTSModel(const LlamaTTSConfiguration& configuration);

  int numLayers() const { return configuration.hiddenLayers; }
  std::vector<int> kvHeads() const override { return kvHeads_; }
  /// Logits [B, L, V] of token ids [B, L].
  tensor::Array operator()(const tensor::Array& ids, KVCacheList* cache);
  /// Hidden states [..., hidden] to logits through lm_head, else the tied embedding.
  tensor::Array project(const tensor::Array& hidden);
  /// One new unbounded cache per layer.
  KVCacheList makeCache() const;

  int sampleRate() const override { return configuration.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;

  /// The id rows [prompts, length] (int32) and where they are not padding. Cloning needs both a
  /// reference clip (mono, non-empty) and its transcript, and prints the two warning lines.
  std::pair<tensor::Array, tensor::Array> prepareInputIds(
      const std::vector<std::string>& prompts, const std::optional<std::string>& voice,
      const std::optional<tensor::Array>& refAudio, const std::optional<std::string>& refText);
  /// Codes of each row of ids [B, N]: after the last start of speech in the whole array (else
  /// from the start), ends of speech removed, whole frames, the audio offset removed.
  std::vector<std::vector<int>> parseOutput(const tensor::Array& ids) const;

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
  /// With a generation cache shared between calls (a new one when null).
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        std::shared_ptr<TTSGenerationCache> cache,
                                        const GenerateParameters& parameters);
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       std::shared_ptr<TTSGenerationCache> cache,
                                       const GenerateParameters& parameters);

  /// Drops the rotary tables and, with tied embeddings, "lm_head.weight".
  std::map<std::string, tensor::Array> sanitize(std::map<std::string, tensor::Array> weights) const;
  /// Attaches the folder's tokenizer and the Hub's SNAC codec where the model lacks them; a
  /// tokenizer with ids past the embedding is refused.
  static kestro::Async<void> post_load_hook(std::shared_ptr<LlamaTTSModel> model,
                                            const std::filesystem::path& modelDir,
                                            const HubCache& cache);
  static kestro::Async<std::shared_ptr<LlamaTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
  /// The snapshot of `repositoryID` through `cache`; the codec then comes through the Hub's
  /// default cache.
  static kestro::Async<std::shared_ptr<LlamaTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  /// The network alone from a folder: configuration, weights (quantized where the table and the
  /// checkpoint say so), strict update, evaluated. No tokenizer or codec.
  static std::shared_ptr<LlamaTTSModel> loadNetwork(const std::filesystem::path& folder);

  int vocabularySize;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<snac::SNAC> _snacModel;
  tensor::nn::Child<LlamaTTSModelInner> model;
  LlamaTTSConfiguration configuration;
  tensor::nn::Child<tensor::nn::Linear> lmHead;

 private:
  struct Run;
  std::vector<int> kvHeads_;
};

namespace orpheus {
/// Seven codes per frame (with the position offsets, without the audio offset) to samples [T].
tensor::Array snacCodesToAudio(const std::vector<int>& codes, snac::SNAC& snac);
/// A mono clip [T] to codes [1, 7F] with the position offsets.
tensor::Array audioToSNACCodes(const tensor::Array& audio, snac::SNAC& snac);
/// The codes of generated ids only (a prompt's own marker is never looked at): after their last
/// start of speech, else all of them. A code outside its frame position's range fails with
/// generationFailed naming the index and the id; none gives "No audio codes generated".
std::vector<int> generatedCodes(const std::vector<int>& generated);
}  // namespace orpheus

}  // namespace corvane
