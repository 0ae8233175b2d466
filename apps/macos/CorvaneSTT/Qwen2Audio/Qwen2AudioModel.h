#pragma once

// The Qwen2-Audio recogniser: each recording's first 30 s encoded into placeholder embeddings of
// a chat prompt, and a Qwen2 language model writing the answer (a transcript by default, or what
// the caller's instruction asks for).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneSTT/Qwen2Audio/Qwen2AudioConfig.h"
#include "CorvaneSTT/Qwen2Audio/Qwen2AudioEncoder.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

class Qwen2AudioModel : public tensor::nn::Module,
                        public STTGenerationModel,
                        public std::enable_shared_from_this<Qwen2AudioModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;
  using TextCallback = std::function<void(const std::string&)>;

  static constexpr int kSampleRate = 16000;
  static constexpr int kDefaultPrefillStepSize = 2048;
  static const std::string defaultInstruction;

  /// Encoder, projector and language model with deferred parameters, no tokenizer.
  explicit Qwen2AudioModel(const Qwen2AudioConfig& config);

  /// "config.json" decoded and checked, every ".safetensors" file in name order (a later key
  /// wins), sanitize, the tied head dropped, quantized layers where a ".scales" key and the
  /// table name them, the strict update, then the folder's tokenizer.
  static std::shared_ptr<Qwen2AudioModel> fromModelDirectory(const std::filesystem::path& folder);
  /// A repository id (else STTModelError::invalidRepositoryID) resolved with its weights and
  /// any "*.jinja" template.
  static std::shared_ptr<Qwen2AudioModel> fromPretrained(const std::string& repositoryID,
                                                         const HubCache& cache);
  /// Learned position tables and rotary frequencies dropped; PyTorch-layout stem convolutions
  /// [out, in, 3] turned to [out, 3, in].
  static Weights sanitize(const Weights& weights);
  /// The weights without "language_model.lm_head." keys.
  static Weights dropLMHeadWeights(const Weights& weights);

  /// Logits of the embeddings when given, else of the ids.
  tensor::Array operator()(const tensor::Array& inputIds,
                           const std::optional<tensor::Array>& inputEmbeddings = std::nullopt,
                           KVCacheList* cache = nullptr);

  /// The user turn: one numbered line per recording with its placeholders, then the
  /// instruction.
  static std::string audioPromptContent(const std::vector<int64_t>& counts,
                                        const std::optional<std::string>& prompt);
  /// The chat template's ids of the user turn (the fixed markup when the template fails).
  /// Throws STTError::modelNotInitialized without a tokenizer and STTError::invalidInput when
  /// the placeholders in the ids do not number the audio embeddings.
  std::vector<int32_t> buildPromptIds(const std::vector<int64_t>& counts,
                                      const std::optional<std::string>& prompt) const;
  /// The token embeddings [1, L, H] with the n-th placeholder replaced by the n-th audio row.
  /// Throws STTError::invalidInput when the placeholder count is not the row count.
  tensor::Array mergeAudioEmbeddings(const std::vector<int32_t>& ids, const tensor::Array& audio);
  /// The prompt ids and embeddings of the recordings. Throws STTError for no recordings, a
  /// recording the front end refuses, a missing tokenizer or a placeholder mismatch.
  std::pair<std::vector<int32_t>, tensor::Array> prepareInputs(
      const std::vector<tensor::Array>& recordings, const std::optional<std::string>& prompt);

  /// The whole request; throws STTError for a request it cannot serve, checked before any model
  /// work. A cancelled run stops at its next prefill slice or token and returns what it has.
  STTOutput runGeneration(const std::vector<tensor::Array>& recordings,
                          const STTGenerateParameters& parameters,
                          const std::optional<std::string>& prompt, int prefillStepSize,
                          const TextCallback& onText, float minP);

  /// Never throw: a refused or failed request gives an empty output and is logged.
  STTOutput generate(const tensor::Array& audio,
                     const std::optional<STTGenerateParameters>& parameters,
                     const std::optional<std::string>& prompt,
                     int prefillStepSize = kDefaultPrefillStepSize, float minP = 0.0f);
  STTOutput generate(const std::vector<tensor::Array>& recordings,
                     const std::optional<STTGenerateParameters>& parameters,
                     const std::optional<std::string>& prompt,
                     int prefillStepSize = kDefaultPrefillStepSize, float minP = 0.0f);
  /// Text pieces as they complete, then the result; a refused request ends the stream with
  /// its STTError, a stopped consumer cancels the run and no result follows.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const std::optional<STTGenerateParameters>& parameters,
                                     const std::optional<std::string>& prompt,
                                     int prefillStepSize = kDefaultPrefillStepSize,
                                     float minP = 0.0f);
  STTGenerationStream generateStream(const std::vector<tensor::Array>& recordings,
                                     const std::optional<STTGenerateParameters>& parameters,
                                     const std::optional<std::string>& prompt,
                                     int prefillStepSize = kDefaultPrefillStepSize,
                                     float minP = 0.0f);

  int sampleRate() const override { return kSampleRate; }
  int64_t maximumAudioSamples() const { return _frontend.maxSamples; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  Qwen2AudioConfig config;
  tensor::nn::Child<Qwen2AudioEncoder> audioTower;
  tensor::nn::Child<Qwen2AudioProjector> projector;
  tensor::nn::Child<Qwen2Model> languageModel;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  Qwen2AudioFrontend _frontend;
};

}  // namespace corvane
