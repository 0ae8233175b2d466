#pragma once

// The GLM-ASR recogniser: the audio tower's embeddings overwrite placeholder positions of a
// fixed transcription prompt, and the Llama decoder continues it greedily until a stop id.
// Recordings longer than the encoder's window are cut at quiet points and transcribed in turn.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneSTT/GLMASR/GLMASRAudioEncoder.h"
#include "CorvaneSTT/GLMASR/GLMASRConfig.h"
#include "CorvaneSTT/GLMASR/GLMASRLanguageModel.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

/// The loaders' own failure (domain "GLMASRModel", code 1): a text that names no repository.
class GLMASRModelError : public std::runtime_error {
 public:
  explicit GLMASRModelError(const std::string& description) : std::runtime_error(description) {}
  std::string domain() const { return "GLMASRModel"; }
  int code() const { return 1; }
};

/// One piece of a long recording: samples and its start and end in seconds.
struct GLMASRAudioChunk {
  tensor::Array samples;
  double start = 0;
  double end = 0;
};

class GLMASRModel : public tensor::nn::Module,
                    public STTGenerationModel,
                    public std::enable_shared_from_this<GLMASRModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;

  /// The decoding state between steps: the caches advance in place, the logits are replaced.
  struct GenerationContext {
    std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
    KVCacheList cache;
    std::vector<int> eosTokenIds;
    tensor::Array logits;
  };

  /// Tower and language model with deferred parameters, no tokenizer; `config` is expected to
  /// have passed validate().
  explicit GLMASRModel(const GLMASRModelConfig& config);

  /// "config.json" decoded and checked, the folder's tokenizer, every ".safetensors" file in
  /// name order, `sanitize`, the quantized layers and the strict update.
  static std::shared_ptr<GLMASRModel> fromModelDirectory(const std::filesystem::path& folder);
  /// GLMASRModelError "Invalid repository ID: <text>" for a text that names no repository.
  static std::shared_ptr<GLMASRModel> fromPretrained(const std::string& text, const HubCache& cache);
  /// The adapter's numbered layers renamed, the language model's keys prefixed, convolution
  /// weights [out, in, k] turned to [out, k, in]; nothing dropped.
  static Weights sanitize(const Weights& weights);
  /// The name a layer path is looked up under in the per-layer quantization table.
  static std::string quantizationLookupName(const std::string& path);

  /// Rank 3 as it stands; rank 1 as 16 kHz samples to [1, frames, numMelBins] log-mel
  /// (shorter than 1,120 samples zero-padded to it); rank 2 only gains a batch axis.
  tensor::Array preprocessAudio(const tensor::Array& audio) const;
  tensor::nn::Embedding& getInputEmbeddings() { return languageModel->embedTokens(); }
  /// One fresh simple cache per decoder layer.
  KVCacheList makeCache() const;
  /// Token embeddings of `ids` with the audio rows written from each offset for its length
  /// (never past the prompt); unchanged on a decoding step (a first cache already holding
  /// positions).
  tensor::Array mergeAudioEmbeddings(const tensor::Array& ids,
                                     const std::optional<tensor::Array>& audioEmbeddings,
                                     const std::vector<std::vector<int>>& audioOffsets,
                                     const std::optional<std::vector<std::vector<int>>>& audioLengths,
                                     const KVCacheList* cache) const;
  /// Logits of the prompt with audio features (run through the tower) or ready embeddings.
  tensor::Array operator()(const tensor::Array& ids, const std::optional<tensor::Array>& features,
                           const std::optional<tensor::Array>& audioEmbeddings,
                           const std::vector<std::vector<int>>& audioOffsets,
                           const std::optional<std::vector<std::vector<int>>>& audioLengths,
                           KVCacheList* cache);
  /// The prompt length and the state after prefilling it. Throws
  /// STTError::modelNotInitialized "Tokenizer not loaded" without a tokenizer.
  std::pair<int, GenerationContext> prefillPrompt(const tensor::Array& audio);
  GenerationContext decodeStep(const GenerationContext& context, int token);
  /// The prompt ids of n audio tokens and the placeholders' first position.
  std::pair<std::vector<int32_t>, int> promptIds(int n) const;

  /// Pieces when the protocol entries cut the audio: 1-D audio longer than min(window,
  /// chunkDuration), cut at chunks of min(window − 2 s, chunkDuration).
  std::optional<std::vector<GLMASRAudioChunk>> planAudioChunks(const tensor::Array& audio,
                                                               float chunkDuration) const;
  /// Every chunk in turn; `onChunkText` gets each non-empty text, space-prefixed after the first.
  STTOutput transcribeChunks(const std::vector<GLMASRAudioChunk>& chunks, int64_t maxTokens,
                             float temperature, bool verbose,
                             const std::function<void(const std::string&)>& onChunkText = {});

  /// One pass, never chunked; topP and topK have no effect. Throws STTError for a missing
  /// tokenizer, empty audio and a negative maxTokens.
  STTOutput generate(const tensor::Array& audio, int64_t maxTokens, float temperature, float topP,
                     int64_t topK, bool verbose);
  /// Token events, one `info`, one `result`; one pass, never chunked.
  STTGenerationStream generateStream(const tensor::Array& audio, int64_t maxTokens,
                                     float temperature, float topP);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: a refused request gives the empty output and is logged.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  GLMASRModelConfig config;
  int vocabSize;
  tensor::nn::Child<AudioEncoder> audioEncoder;
  tensor::nn::Child<GLMASRLanguageModel> languageModel;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;

 private:
  STTOutput singlePass(const tensor::Array& audio, int64_t maxTokens, float temperature,
                       bool verbose);
};

}  // namespace corvane
