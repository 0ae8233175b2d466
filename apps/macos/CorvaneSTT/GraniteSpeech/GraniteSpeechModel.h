#pragma once

// The Granite Speech recogniser: stacked log-mel features through the conformer encoder and the
// Q-Former projector become audio embeddings, which replace the placeholder tokens of a
// chat-templated instruction; the Granite language model then writes the answer greedily with
// one key-value cache per layer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechAudioFeatures.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechEncoder.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechLanguageModel.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechProjector.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechPrompt.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// The family's own failure: an identifier that names neither a folder nor a Hub repository.
class GraniteSpeechModelError : public std::runtime_error {
 public:
  explicit GraniteSpeechModelError(const std::string& description)
      : std::runtime_error(description) {}
  std::string domain() const { return "GraniteSpeechModel"; }
  int code() const { return 1; }
};

/// What one recognition is asked to do; the protocol entries fill only the token limit,
/// temperature and target language.
struct GraniteSpeechRequest {
  int64_t maxTokens = 4096;  // a negative limit counts as 0
  float temperature = 0.0f;  // decoding is greedy whatever its value
  std::optional<std::string> prompt;
  std::optional<std::string> language;
  GraniteSpeechTask task = GraniteSpeechTask::transcription;
  std::optional<std::string> sourceLanguage;
  std::vector<std::string> hotwords;
  bool punctuate = false;
  std::optional<std::string> systemPrompt;
};

/// Segments as the recogniser interface carries them: text stays text, numbers (speaker ids
/// included) become seconds-like doubles, and nested values (the word list of time-stamped
/// output) are kept as their JSON text.
std::vector<STTSegment> graniteSegmentsToSTT(const nlohmann::json& segments);

class GraniteSpeechModel : public tensor::nn::Module,
                           public STTGenerationModel,
                           public std::enable_shared_from_this<GraniteSpeechModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;

  /// Encoder, projector and language model with deferred parameters, no tokenizer. `config` is
  /// expected to have passed validate().
  explicit GraniteSpeechModel(const GraniteSpeechModelConfig& config);

  /// "config.json" (decoded, then validated), the tokenizer, every ".safetensors" file of the
  /// folder but "out_llm.safetensors" in name order (a later file's key wins), the clean-up,
  /// quantized layers where a ".scales" key and the per-layer table name them, and the strict
  /// update. Every failure ends the load with its error.
  static std::shared_ptr<GraniteSpeechModel> fromDirectory(const std::filesystem::path& folder);
  /// Resolves or downloads the Hub repository (weights, JSON and text files, "*.jinja"), then
  /// loads the folder. GraniteSpeechModelError "Invalid repository ID: <text>" for a text that
  /// is not a repository identifier.
  static std::shared_ptr<GraniteSpeechModel> fromPretrained(const std::string& text,
                                                            const HubCache& cache);
  /// sanitizeGraniteSpeechWeights.
  static Weights sanitize(const Weights& weights);

  bool isPlus() const { return config.isPlus(); }
  /// graniteSpeechPreprocessAudio with this model's window and downsampling.
  GraniteSpeechAudioFeatures preprocessAudio(const tensor::Array& audio) const;

  /// Logits [1, L, vocabSize] of the language model over the embeddings when given, else over
  /// the ids [1, L], with the caches and the shared mask rule.
  tensor::Array operator()(const std::optional<tensor::Array>& inputIds,
                           KVCacheList* cache = nullptr,
                           const std::optional<tensor::Array>& inputEmbeddings = std::nullopt);
  /// Features [1, U, 160] -> audio embeddings [1, N, text hiddenSize]; the plus variant casts
  /// the features to the encoder's floating dtype first.
  tensor::Array getAudioFeatures(const tensor::Array& features);
  /// The chat-templated prompt around `audioTokenCount` placeholders as 1-D int32 ids; a template
  /// that cannot be applied gives the ids of "USER: <content>\nASSISTANT:". Empty without a
  /// tokenizer.
  tensor::Array promptInputIds(int64_t audioTokenCount, const std::optional<std::string>& prompt,
                               const std::optional<std::string>& systemPrompt) const;
  /// Prompt ids [L] and audio embeddings [1, N, H] -> [1, L, H]: the first min(placeholders, N)
  /// placeholder positions take the audio embeddings in order; surplus placeholders keep token
  /// 0's embedding and surplus audio embeddings are dropped.
  tensor::Array getInputEmbeddings(const tensor::Array& inputIds,
                                   const tensor::Array& audioFeatures);
  /// One simple cache per language-model layer.
  KVCacheList makeCache() const;

  /// One recognition on the calling thread. Throws STTError::invalidInput when the request
  /// breaks the prompt's preconditions; without a tokenizer, or for fewer than
  /// kGraniteSpeechMinimumSamples samples, the output is empty and no network runs.
  STTOutput generate(const tensor::Array& audio, const GraniteSpeechRequest& request,
                     bool verbose = false);
  /// One `token` per generated token (decoded alone), one `info`, one `result`. Ends with
  /// STTError::modelNotInitialized "Tokenizer not loaded" without a tokenizer, with the prompt's
  /// STTError::invalidInput, or with kestro::CancellationError once the consumer goes away.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const GraniteSpeechRequest& request);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Transcription with the parameters' token limit, temperature, language and verbosity; the
  /// rest is not read. Never throws: a failure gives the empty output.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  GraniteSpeechModelConfig config;
  int64_t audioTokenId;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  tensor::nn::Child<GraniteSpeechCTCEncoder> encoder;
  tensor::nn::Child<GraniteSpeechEncoderProjector> projector;
  tensor::nn::Child<GraniteSpeechLanguageModel> languageModel;

 private:
  struct Prefill;
  /// Steps up to the evaluated embeddings of the prompt; none for audio that is too short.
  std::optional<Prefill> prepare(const tensor::Array& audio, const GraniteSpeechRequest& request,
                                 bool verbose);
  /// Logits of one language-model step, evaluated.
  tensor::Array step(const std::optional<tensor::Array>& ids,
                     const std::optional<tensor::Array>& embeddings, KVCacheList& caches);
};

}  // namespace corvane
