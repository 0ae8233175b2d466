#pragma once

// Nemotron Transcribe: the perception's audio embeddings replace one placeholder token of a
// chat prompt and a Nemotron-H language model writes a verbatim, translated, speaker-tagged or
// rich transcript, or answers a question about the audio; word timestamps come from the CTC head
// and the speaker-aware forced aligner.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/LanguageModel/NemotronH.h"
#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeConfiguration.h"
#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribePerception.h"
#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeTimestamps.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

struct NemotronTranscribeOptions {
  enum class Task { transcribe, translate, speakerAttribution, rich, questionAnswering };
  /// The raw values "transcribe", "translate", "saa", "rich", "qa", matched exactly.
  static std::optional<Task> taskFromRawValue(const std::string& rawValue);
  static std::string rawValue(Task task);

  std::optional<Task> task;
  std::optional<std::string> prompt;
  std::optional<std::string> systemPrompt;
  std::vector<std::string> hotwords;
  bool enableThinking = false;
  int64_t prefillStepSize = 512;
  float minP = 0.0f;
  bool wordTimestamps = false;
};

class NemotronTranscribeModel : public tensor::nn::Module,
                                public STTGenerationModel,
                                public std::enable_shared_from_this<NemotronTranscribeModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;
  enum class DuplicateKeys { keepLater, refuse };

  /// The module tree without weights or tokenizers; `config` has passed validate().
  explicit NemotronTranscribeModel(const NemotronTranscribeConfiguration& config);

  const NemotronTranscribeConfiguration& config() const { return config_; }
  NemotronHLanguageModel& llm() { return *llm_; }
  bool supportsWordTimestamps() const { return ctcTimestamp && alignmentTokenizer.has_value(); }
  int sampleRate() const override { return static_cast<int>(config_.preprocessor.sampleRate); }
  STTGenerateParameters defaultGenerationParameters() const override;

  /// The user turn's instruction, or none for a request that names no usable task.
  std::optional<std::string> buildInstruction(const NemotronTranscribeOptions& options,
                                              const STTGenerateParameters& parameters,
                                              const std::string& audioToken) const;
  /// System, user and assistant turns.
  std::vector<std::string> chatTurns(const std::string& user, const NemotronTranscribeOptions& options) const;
  struct Inputs {
    std::vector<int64_t> ids;
    tensor::Array embeddings;
    std::optional<tensor::Array> speech, speaker;
  };
  std::optional<Inputs> prepareInputs(const tensor::Array& audio, const std::string& instruction,
                                      const NemotronTranscribeOptions& options);

  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTOutput generate(const tensor::Array& audio, const std::optional<STTGenerateParameters>& parameters,
                     const NemotronTranscribeOptions& options);
  STTGenerationStream generateStream(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio, const std::optional<STTGenerateParameters>& parameters,
                                     const NemotronTranscribeOptions& options);
  /// Never throws: a refused request gives the empty output with its time; cancellation gives
  /// the output of the tokens so far.
  STTOutput runGeneration(const tensor::Array& audio, const STTGenerateParameters& parameters,
                          const NemotronTranscribeOptions& options,
                          const std::function<void(const std::string&)>& onDelta);
  /// "speaker" and "text" of each "<spk:N>" (N 0..7) tag; none without a tag.
  static std::optional<std::vector<STTSegment>> speakerSegments(const std::string& text);

  /// renameCheckpointKeys, then stackExpertWeights without evaluation; of two keys that map to
  /// one final key the later in sorted order is kept.
  static Weights sanitize(const Weights& weights, bool includeTimestamps, int64_t timestampUpsamplingFactor,
                          std::optional<int64_t> expertCount);
  /// With DuplicateKeys::refuse two keys mapping to one final key throw
  /// STTError::modelNotInitialized "Duplicate Nemotron checkpoint tensors: <key>".
  static Weights renameCheckpointKeys(const Weights& weights, bool includeTimestamps,
                                      int64_t timestampUpsamplingFactor,
                                      DuplicateKeys duplicates = DuplicateKeys::keepLater);
  static void stackExpertWeights(Weights& weights, std::optional<int64_t> expertCount, bool evaluateEach);

  static std::shared_ptr<NemotronTranscribeModel> fromDirectory(const std::filesystem::path& folder);
  /// STTModelError::invalidRepositoryID for a text that is no repository identifier.
  static std::shared_ptr<NemotronTranscribeModel> fromPretrained(const std::string& text,
                                                                 const std::optional<std::string>& hfToken,
                                                                 const HubCache& cache);

  tensor::nn::Child<NemotronCTCTimestamp> ctcTimestamp;
  std::optional<NemotronAlignmentTokenizer> alignmentTokenizer;
  std::vector<std::string> alignmentSpecialTokens;
  std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer;
  tensor::nn::Child<NemotronPerception> perception;

 private:
  std::vector<int64_t> encodeText(const std::string& text) const;
  std::string decodeText(const std::vector<int64_t>& ids) const;

  NemotronTranscribeConfiguration config_;
  tensor::nn::Child<NemotronHLanguageModel> llm_;
  mutable std::mutex tokenizerMutex_;
};

}  // namespace corvane
