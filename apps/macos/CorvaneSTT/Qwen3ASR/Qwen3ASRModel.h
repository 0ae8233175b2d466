#pragma once

// The Qwen3-ASR recogniser: the windowed audio encoder's embeddings replace a run of
// "<|audio_pad|>" placeholders in a chat prompt, and the Qwen3 decoder continues it with
// "language <name><asr_text>" and the transcript. Long recordings are cut at quiet points and
// every piece is decoded greedily with fresh caches.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRAudioEncoder.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTextModel.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTokenizerFile.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// The loaders' own failure (domain "Qwen3ASRModel", code 1): a text that names no repository.
class Qwen3ASRModelError : public std::runtime_error {
 public:
  explicit Qwen3ASRModelError(const std::string& description, std::string domain = "Qwen3ASRModel")
      : std::runtime_error(description), domain_(std::move(domain)) {}
  const std::string& domain() const { return domain_; }
  int code() const { return 1; }

 private:
  std::string domain_;
};

/// Log-mel features [1, M, T], their mask [1, T] (int32 ones) and the placeholders they need.
struct Qwen3ASRAudioInput {
  tensor::Array features;
  tensor::Array featureAttentionMask;
  int64_t numAudioTokens = 0;
};

/// One chunk's decoding.
struct Qwen3ASRChunkResult {
  std::string text;
  std::optional<std::string> language;
  int64_t promptTokens = 0;
  int64_t generationTokens = 0;
};

/// What a recognition is asked to do; the protocol entries fill it from STTGenerateParameters
/// with an empty context.
struct Qwen3ASRRequest {
  int64_t maxTokens = 8192;
  float temperature = 0.0f;  // only scales the logits: decoding is greedy
  std::string context;
  std::optional<std::string> language;
  float chunkDuration = 1200.0f;
  float minChunkDuration = 1.0f;
  float repetitionPenalty = 1.0f;
  int64_t repetitionContextSize = 32;
};

/// Decoding stops at either id; neither is ever part of the output.
inline constexpr int32_t kQwen3ASRImEndId = 151645;
inline constexpr int32_t kQwen3ASREndOfTextId = 151643;

/// The 23-entry table of language codes and names (lower-case) to canonical names.
const std::map<std::string, std::string>& qwen3ASRLanguageAliases();
/// `text` trimmed; when it starts with "language " and holds "<asr_text>", the name before the
/// marker (when not empty) and the trimmed rest after it.
std::pair<std::optional<std::string>, std::string> splitLanguagePrefix(const std::string& text);
/// Distinct trimmed non-empty languages in first-seen order, joined with ","; absent when none.
std::optional<std::string> joinDetectedLanguages(
    const std::vector<std::optional<std::string>>& list);

class Qwen3ASRModel : public tensor::nn::Module,
                      public STTGenerationModel,
                      public std::enable_shared_from_this<Qwen3ASRModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;

  /// Tower, decoder and (when untied) output head with deferred parameters, no tokenizer.
  /// `config` is expected to have passed validate().
  explicit Qwen3ASRModel(const Qwen3ASRConfig& config);

  /// "config.json" (decoded, then validated), "tokenizer.json" (written first when missing),
  /// every ".safetensors" file in name order (a later file's key wins), the clean-up, quantized
  /// text layers where a ".scales" key and the per-layer table name them, and the strict update.
  static std::shared_ptr<Qwen3ASRModel> fromModelDirectory(const std::filesystem::path& folder);
  /// Resolves or downloads the repository, then loads the folder. Qwen3ASRModelError
  /// "Invalid repository ID: <text>" for a text that is not a repository identifier.
  static std::shared_ptr<Qwen3ASRModel> fromPretrained(const std::string& text,
                                                       const HubCache& cache);
  /// sanitizeQwen3ASRWeights.
  static Weights sanitize(const Weights& weights, bool skipLmHead);

  /// 1-D 16 kHz samples -> features; a piece shorter than the mel window's reflection needs is
  /// zero-padded to 201 samples.
  Qwen3ASRAudioInput preprocessAudio(const tensor::Array& audio) const;
  tensor::Array getAudioFeatures(const tensor::Array& features,
                                 const std::optional<tensor::Array>& featureAttentionMask);
  /// Embeddings [B, L, D] with the audio rows [N, D] written over the placeholders of `ids`.
  /// Throws STTError::invalidInput unless the placeholders form exactly one run of N.
  tensor::Array mergeAudioFeatures(const tensor::Array& embeddings, const tensor::Array& audio,
                                   const tensor::Array& ids) const;
  /// Logits [B, L, vocabSize]; the features are merged only on the first pass (no cache, or a
  /// first simple cache still empty).
  tensor::Array operator()(const tensor::Array& ids,
                           const std::optional<tensor::Array>& inputEmbeddings = std::nullopt,
                           const std::optional<tensor::Array>& features = std::nullopt,
                           const std::optional<tensor::Array>& featureAttentionMask = std::nullopt,
                           KVCacheList* cache = nullptr);
  /// The output head, or the tied embedding.
  tensor::Array logits(const tensor::Array& hidden);
  KVCacheList makeCache() const;

  std::string buildPromptText(int64_t numAudioTokens, const std::string& context,
                              const std::optional<std::string>& language) const;
  /// Prompt ids [1, N] (int32). Throws STTError::modelNotInitialized "Tokenizer not loaded"
  /// without a tokenizer.
  tensor::Array buildPrompt(int64_t numAudioTokens, const std::string& context,
                            const std::optional<std::string>& language) const;
  std::optional<std::string> resolveLanguage(const std::optional<std::string>& language) const;
  std::pair<std::optional<std::string>, std::string> parseOutput(
      const std::string& text, const std::optional<std::string>& requested) const;

  Qwen3ASRChunkResult transcribeChunk(const tensor::Array& audio, int64_t maxTokens,
                                      const std::string& context,
                                      const std::optional<std::string>& language,
                                      int64_t repetitionContextSize, float temperature,
                                      float repetitionPenalty);
  /// Throws STTError::modelNotInitialized without a tokenizer and STTError::invalidInput for
  /// empty audio, a rank above 2, a penalty that is not finite and positive, a temperature that
  /// is not finite and the chunker's refused durations.
  STTOutput generate(const tensor::Array& audio, const Qwen3ASRRequest& request);
  /// Pieces of text as they are decoded (the model's own language line hidden), one `info`, one
  /// `result`; ends with the errors `generate` throws.
  STTGenerationStream generateStream(const tensor::Array& audio, const Qwen3ASRRequest& request);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: a refused or failed request gives the empty output and is logged.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  Qwen3ASRConfig config;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  tensor::nn::Child<Qwen3ASRAudioEncoder> audioTower;
  tensor::nn::Child<Qwen3ASRTextModel> model;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
};

/// Embeddings [B, L, D] with the audio rows [N, D] written over the `audioTokenId` positions of
/// `ids`. Throws STTError::invalidInput unless those positions form exactly one run of N.
tensor::Array mergeQwen3AudioRows(const tensor::Array& embeddings, const tensor::Array& audio,
                                  const tensor::Array& ids, int64_t audioTokenId);

/// Checks a request's sampling values and audio before any model work (STTError::invalidInput).
void checkQwen3ASRRequest(const tensor::Array& audio, const Qwen3ASRRequest& request);

}  // namespace corvane
