#pragma once

// The Ming recogniser: Whisper log-mel features through the Whisper encoder of the backbone, an
// audio projector to the backbone's width, the projected rows spliced into the prompt at the
// audio placeholders, and the hybrid mixture-of-experts backbone decoding "<language>\t<text>".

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
#include "CorvaneSTT/MingASR/MingASRConfig.h"
#include "CorvaneSTT/MingBackbone/MingBackbone.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

/// The language before the first tab and the text after it, both trimmed; without a tab, a
/// leading "Chinese", "English", "Canton", "Japanese" or "Korean"; else no language.
std::pair<std::optional<std::string>, std::string> splitLanguageAndText(const std::string& answer);

/// The tokens that would repeat an n-gram already generated, distinct and ascending.
std::vector<int> bannedNgramTokens(const std::vector<int>& tokens, int n);

/// Sends the part of `transcript` beyond `emitted` and makes it the emitted text, but only when
/// it extends what was sent and ends on a whole character (no U+FFFD); else sends nothing.
void mingEmitTextDelta(const std::string& transcript, std::string& emitted,
                       const std::function<void(const std::string&)>& onText, bool verbose);

/// "English" for en/english, "Chinese" for zh/chinese (any letter case); absent for no language
/// or an empty one. Throws STTError::invalidInput for any other language.
std::optional<std::string> mingLanguageName(const std::optional<std::string>& language);

class MingAudioProjector : public tensor::nn::Module {
 public:
  explicit MingAudioProjector(const MingASRConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<tensor::nn::Conv1d> convolutions;
  tensor::nn::Child<tensor::nn::Linear> projection;
};

struct MingAudioMarkers {
  std::string start = "<audio>";
  std::string end = "</audio>";
};

class MingASRModel : public tensor::nn::Module,
                     public STTGenerationModel,
                     public std::enable_shared_from_this<MingASRModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;
  using TextCallback = std::function<void(const std::string&)>;
  static const std::string transcriptionInstruction;

  /// Expects a validated configuration; no tokenizer.
  explicit MingASRModel(const MingASRConfig& config);

  static std::shared_ptr<MingASRModel> fromModelDirectory(const std::filesystem::path& folder);
  static std::shared_ptr<MingASRModel> fromPretrained(const std::string& text, const HubCache& cache);
  /// Checkpoint names and layouts to the module tree; routed experts stacked. Throws
  /// STTError::modelNotInitialized for incomplete experts and for two names that land on one.
  Weights sanitize(const Weights& weights) const;
  static std::string sanitizedWeightKey(const std::string& key);

  /// Mono (channels averaged) 16 kHz audio -> bfloat16 features [frames, numMelBins].
  tensor::Array logMelFeatures(const tensor::Array& audio) const;
  /// Features -> audio embeddings [1, N, D], encoded in chunks of `chunkFrames` frames.
  tensor::Array encodeAudio(const tensor::Array& features, std::optional<int64_t> chunkFrames);
  /// The rows `encodeAudio` gives for `frames` feature frames in chunks of `chunkFrames`.
  int64_t audioRowCount(int64_t frames, int64_t chunkFrames) const;
  /// Instruction (or `prompt`), hot words, start marker, N placeholders, end marker, language hint.
  std::vector<int> promptTokens(int64_t audioTokenCount, const std::optional<std::string>& language,
                                const std::optional<std::string>& prompt,
                                const std::vector<std::string>& hotwords) const;
  /// Token embeddings [1, L, D] with the k-th placeholder taking audio row k.
  tensor::Array inputEmbeddings(const std::vector<int>& tokens, const tensor::Array& audioEmbeddings);

  /// Throws STTError::invalidInput for a refused request (before any model work),
  /// STTError::modelNotInitialized without a tokenizer, and what the cache quantization throws.
  STTOutput runGeneration(const tensor::Array& audio, const STTGenerateParameters& parameters,
                          const std::optional<std::string>& prompt, const std::vector<std::string>& hotwords,
                          std::optional<int64_t> audioChunkFrames, int noRepeatNgramSize, const TextCallback& onText);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: a refused or failed request gives the empty output and is logged.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTOutput generate(const tensor::Array& audio, const std::optional<STTGenerateParameters>& parameters,
                     const std::optional<std::string>& prompt, const std::vector<std::string>& hotwords,
                     std::optional<int64_t> audioChunkFrames, int noRepeatNgramSize);
  STTGenerationStream generateStream(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio, const std::optional<STTGenerateParameters>& parameters,
                                     const std::optional<std::string>& prompt, const std::vector<std::string>& hotwords,
                                     std::optional<int64_t> audioChunkFrames, int noRepeatNgramSize);

  /// The vocabulary logits of hidden states [.., D].
  tensor::Array logits(const tensor::Array& hidden);

  MingASRConfig config;
  tensor::nn::Child<MingBackbone> model;
  tensor::nn::Child<MingAudioProjector> audioProjector;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  MingAudioMarkers audioMarkers;
};

}  // namespace corvane
