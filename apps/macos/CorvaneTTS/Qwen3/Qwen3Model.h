#pragma once

// The Qwen3 decoder language model of the synthesis module, and the Qwen3 SNAC voice built on
// it: the model writes seven audio tokens per SNAC frame after a speaker name and the text, and
// the 24 kHz SNAC codec turns the codes into audio. Other voices hold the decoder as a child
// module and use only its network half.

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
#include "CorvaneTTS/Qwen3/Qwen3Layers.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// Failures of the voice's loaders that carry a domain and a code ("Qwen3Model", 1: a
/// repository id that does not parse).
class Qwen3ModelError : public std::runtime_error {
 public:
  Qwen3ModelError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  std::string domain() const { return "Qwen3Model"; }
  int code() const { return code_; }

 private:
  int code_;
};

/// Token ids of the SNAC voice's prompt and output.
namespace qwen3snac {
inline constexpr int kEndOfText = 151645;
inline constexpr int kStartOfSpeech = 151670;
inline constexpr int kEndOfSpeech = 151671;
inline constexpr int kStartOfHuman = 151672;
inline constexpr int kEndOfHuman = 151673;
inline constexpr int kStartOfAI = 151674;
inline constexpr int kEndOfAI = 151675;
inline constexpr int kPad = 151676;
inline constexpr int kAudioOffset = 151679;
inline constexpr int kCodebookSize = 4096;
inline constexpr int kCodesPerFrame = 7;
}  // namespace qwen3snac

class Qwen3Model : public SpeechGenerationModel,
                   public tensor::nn::Module,
                   public KVCacheDimensionProvider {
 public:
  /// Validates the configuration (std::invalid_argument naming the key) and builds the network
  /// with placeholder weights; no tokenizer or codec yet.
  explicit Qwen3Model(const Qwen3Configuration& configuration);

  // ---- the language model

  int numLayers() const { return configuration.hiddenLayers; }
  std::vector<int> kvHeads() const override { return kvHeads_; }
  /// Logits [B, L, V] of token ids [B, L].
  tensor::Array operator()(const tensor::Array& ids, KVCacheList* cache);
  /// Hidden states after the final norm of ready embeddings [B, L, H]; no mask (every position
  /// sees every other) unless the caller gives one.
  tensor::Array forwardWithEmbeddings(const tensor::Array& inputsEmbeds, KVCacheList* cache,
                                      const std::optional<AttentionMaskMode>& mask = std::nullopt);
  tensor::Array getEmbeddings(const tensor::Array& ids);
  /// Hidden states [..., H] to logits through lm_head, else the tied embedding.
  tensor::Array project(const tensor::Array& hidden);
  /// Removes "lm_head.weight" when the embeddings are tied; renames nothing.
  std::map<std::string, tensor::Array> sanitize(std::map<std::string, tensor::Array> weights) const;
  /// One new unbounded cache per layer.
  KVCacheList makeCache() const;

  // ---- the SNAC voice

  int sampleRate() const override { return configuration.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;

  /// The id rows [prompts, length] (int32) and where they are not padding.
  std::pair<tensor::Array, tensor::Array> prepareInputIds(
      const std::vector<std::string>& prompts, const std::optional<std::string>& voice,
      const std::optional<tensor::Array>& refAudio, const std::optional<std::string>& refText);
  /// Codes of one row: after the last start of speech (else from the first audio token after
  /// the last start of the audio turn, else the whole row), end-of-speech removed, whole frames,
  /// offset removed.
  std::vector<int> parseOutputRow(const std::vector<std::int32_t>& row) const;
  std::vector<std::vector<int>> parseOutputBatch(
      const std::vector<std::vector<std::int32_t>>& rows) const;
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

  /// Attaches the folder's tokenizer and the Hub's SNAC codec where the model lacks them.
  static kestro::Async<void> post_load_hook(std::shared_ptr<Qwen3Model> model,
                                            const std::filesystem::path& modelDir,
                                            const HubCache& cache);
  static kestro::Async<std::shared_ptr<Qwen3Model>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
  static kestro::Async<std::shared_ptr<Qwen3Model>> fromPretrained(const std::string& repositoryID,
                                                                   const HubCache& cache);
  /// The network alone from a folder: configuration, weights (quantized where stored so),
  /// strict update. No tokenizer or codec.
  static std::shared_ptr<Qwen3Model> loadNetwork(const std::filesystem::path& folder);

  int vocabularySize;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<snac::SNAC> _snacModel;
  Qwen3Configuration configuration;
  tensor::nn::Child<Qwen3ModelInner> model;
  tensor::nn::Child<tensor::nn::Linear> lmHead;

 private:
  struct Run;
  std::vector<int> kvHeads_;
};

/// Refuses a tokenizer with ids beyond the embedding's rows, naming both (std::invalid_argument).
void checkTokenizerFits(const kestro::PretrainedTokenizer& tokenizer, int vocabularySize);

/// The code list of seven codes per frame for a recording (a leading batch and channel axis are
/// added): frame f holds level0[f], level1[2f], level2[4f], level2[4f+1], level1[2f+1],
/// level2[4f+2], level2[4f+3], each plus 4096 times its position. Returned as [1, 7n] int32.
tensor::Array encodeInterleavedCodes(const tensor::Array& audio, snac::SNAC& snac);
/// The waveform of a code list through the codec in one piece.
tensor::Array decodeInterleavedCodes(const std::vector<int>& codes, snac::SNAC& snac);
/// In pieces of `framesPerChunk` frames when there are more, joined; 1-D float32.
tensor::Array decodeCodes(const std::vector<int>& codes, snac::SNAC& snac, int framesPerChunk);
/// The codes of generated ids: markers are looked for among them only, and every code must
/// belong to its frame position (AudioGenerationError.generationFailed naming the index and the
/// id); none gives "No audio codes generated".
std::vector<int> generatedAudioCodes(const Qwen3Model& model, const std::vector<int>& generated);

}  // namespace corvane
