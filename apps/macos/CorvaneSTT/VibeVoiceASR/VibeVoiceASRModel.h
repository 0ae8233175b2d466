#pragma once

// The VibeVoice-ASR recogniser: two speech tokenizer encoders and their connectors turn 24 kHz
// audio into speech features that take the places of speech placeholders in a chat prompt, and a
// Qwen2 decoder answers with timed, speaker-labelled JSON segments. A streaming checkpoint
// instead transcribes fixed chunks one after another on one growing cache.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRConfig.h"
#include "CorvaneSTT/VibeVoiceASR/VibeVoiceSpeechEncoder.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

/// fc2(norm(fc1(x))): latents into the decoder's width.
class VibeVoiceConnector : public tensor::nn::Module {
 public:
  VibeVoiceConnector(int in, int out);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> fc1;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> fc2;
};

/// One live transcription of a streaming checkpoint: the cache holds the instruction and every
/// chunk so far. Used by one caller at a time.
class VibeVoiceStreamingState {
 public:
  KVCacheList cache;
  tensor::Array speechStart;
  tensor::Array speechEnd;
  int64_t promptTokens = 0;
  int64_t generationTokens = 0;
};

class VibeVoiceASRModel : public tensor::nn::Module,
                          public STTGenerationModel,
                          public std::enable_shared_from_this<VibeVoiceASRModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;
  using TextCallback = std::function<void(const std::string&)>;

  /// Every module with deferred parameters, no tokenizer; `config` is expected to have passed
  /// validateConfiguration().
  explicit VibeVoiceASRModel(const VibeVoiceConfig& config);

  /// "config.json" with the preprocessor overrides, validated; every ".safetensors" file in name
  /// order, `sanitize`, the quantized layers, the strict update; the tokenizer of
  /// `tokenizerFolder`, else of the folder, else "Qwen/Qwen2.5-7B" from the Hub.
  static std::shared_ptr<VibeVoiceASRModel> fromModelDirectory(
      const std::filesystem::path& folder,
      const std::optional<std::filesystem::path>& tokenizerFolder);
  /// The same with the Hub cache the fallback tokenizer is downloaded through.
  static std::shared_ptr<VibeVoiceASRModel> fromModelDirectory(
      const std::filesystem::path& folder,
      const std::optional<std::filesystem::path>& tokenizerFolder, const HubCache& cache);
  /// STTModelError::invalidRepositoryID for a text that names no repository.
  static std::shared_ptr<VibeVoiceASRModel> fromPretrained(const std::string& text,
                                                           const HubCache& cache);
  /// Checkpoint keys as module keys, the decoder half and bookkeeping entries dropped, a raw
  /// checkpoint's convolution weights turned to [out, kernel, in]. Throws
  /// STTError::modelNotInitialized when two keys map to one module key.
  static Weights sanitize(const Weights& weights);
  /// The speech marker ids from the tokenizer; STTError::modelNotInitialized when they are
  /// missing, or a streaming configuration's tokenizer has no "<|text_chunk_end|>".
  void resolveSpecialTokenIds();

  bool isStreamingModel() const;
  int64_t streamingChunkSamples() const;
  int64_t streamingWindowSamples() const;

  /// Mono float32 [1, T], normalised when configured, at most 3540 s. STTError::invalidInput
  /// for empty audio or a rank other than 1 or 2.
  tensor::Array prepareAudio(const tensor::Array& audio) const;
  /// Speech features [1, ceil(T / hop), hiddenSize], evaluated; STTError::invalidInput unless the
  /// audio is [T] or [1, T] with T ≥ 1.
  tensor::Array encodeSpeech(const tensor::Array& audio);
  /// Token embeddings with the k-th speech placeholder replaced by feature row k. The caller
  /// makes sure the placeholders and the rows agree in number.
  tensor::Array buildInputEmbeddings(const tensor::Array& ids, const tensor::Array& features);

  /// Prefills `embeddings` in pieces, then samples until a stop id, the budget or cancellation.
  /// Throws STTError::invalidInput for parameters it cannot run with.
  std::vector<int> generateTokens(const tensor::Array& embeddings, KVCacheList& cache,
                                  const STTGenerateParameters& parameters,
                                  const std::set<int>& stopIds, int prefillStepSize,
                                  const std::vector<int>& historyPrefix, const TextCallback& onText,
                                  float minP);

  /// The context and the trimmed, non-empty hot words, one line apart.
  static std::optional<std::string> mergeContext(const std::optional<std::string>& context,
                                                 const std::vector<std::string>& hotWords);
  /// The vocabulary logits of the last position of final hidden states [1, L, hidden].
  tensor::Array lastPositionLogits(const tensor::Array& hidden);

  /// The offline chat prompt with `frames` speech placeholders, [1, length] int32.
  tensor::Array buildPromptTokens(int64_t frames, const std::optional<std::string>& extraInfo,
                                  double durationSeconds) const;
  /// The segment objects of the first JSON list or object in the text.
  static std::vector<nlohmann::json> parseTranscription(const std::string& text);
  /// The table keys of one answer object under the output names.
  static nlohmann::json normalizeSegment(const nlohmann::json& object);

  /// Never throws: a refused request gives the empty output and is logged.
  STTOutput generate(const tensor::Array& audio,
                     const std::optional<STTGenerateParameters>& parameters,
                     const std::optional<std::string>& context,
                     const std::vector<std::string>& hotWords,
                     std::optional<int64_t> maxTokensPerChunk = std::nullopt,
                     int prefillStepSize = 2048, float minP = 0);
  /// Token events (offline: the text increments; streaming: each chunk's text), then the result.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const std::optional<STTGenerateParameters>& parameters,
                                     const std::optional<std::string>& context,
                                     const std::vector<std::string>& hotWords,
                                     std::optional<int64_t> maxTokensPerChunk = std::nullopt,
                                     int prefillStepSize = 2048, float minP = 0);
  /// The transcription itself; throws what refuses the request.
  STTOutput transcribe(const tensor::Array& audio,
                       const std::optional<STTGenerateParameters>& parameters,
                       const std::optional<std::string>& context,
                       const std::vector<std::string>& hotWords,
                       std::optional<int64_t> maxTokensPerChunk, int prefillStepSize, float minP,
                       const TextCallback& onText);

  /// The instruction prefilled on a fresh cache. STTError::invalidInput unless this is a
  /// streaming model with a tokenizer.
  VibeVoiceStreamingState makeStreamingState(const std::optional<std::string>& context,
                                             const std::vector<std::string>& hotWords);
  /// One chunk's text from its features, advancing the state.
  std::string streamingGenerateStep(const tensor::Array& features, VibeVoiceStreamingState& state,
                                    const STTGenerateParameters& parameters, float minP);

  int sampleRate() const override { return static_cast<int>(config.sampleRate); }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  VibeVoiceConfig config;
  tensor::nn::Child<VibeVoiceTokenizerEncoder> acousticTokenizer;
  tensor::nn::Child<VibeVoiceTokenizerEncoder> semanticTokenizer;
  tensor::nn::Child<VibeVoiceConnector> acousticConnector;
  tensor::nn::Child<VibeVoiceConnector> semanticConnector;
  tensor::nn::Child<Qwen2Model> languageModel;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  int64_t speechStartId = 151646;
  int64_t speechEndId = 151647;
  int64_t speechPadId = 151648;
  std::optional<int64_t> textChunkEndId;

 private:
  KVCacheList makeCaches() const;
  STTOutput transcribeStreaming(const tensor::Array& audio, const STTGenerateParameters& p,
                                const std::optional<std::string>& context,
                                const std::vector<std::string>& hotWords,
                                std::optional<int64_t> maxTokensPerChunk, float minP,
                                const TextCallback& onText);
};

}  // namespace corvane
