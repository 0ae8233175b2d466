#pragma once

// The MiMo ASR recogniser: 24 kHz speech becomes the parallel code streams of the MiMo audio
// tokenizer, and a Qwen2 backbone reads them beside the text stream one group of frames per
// position. An input-local transformer embeds each speech group; when the backbone writes the
// empty token, a local transformer writes the next group's speech tokens under a delay pattern.
// The transcript is the text stream with the family's markers removed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneSTT/MiMoASR/MiMoASRConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/NN/Linear.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

class MiMoAudioTokenizer;

/// The text without the family's five markers; with `dropPartialMarker`, also without a trailing
/// beginning of one; trimmed at both ends.
std::string cleanMiMoTranscript(const std::string& text, bool dropPartialMarker);

/// The audio tokenizer's folder: the explicit one unchanged, else the one "mlx_manifest.json"
/// names ("audio_tokenizer_dir" holding "config.json", then "audio_tokenizer_repo").
std::filesystem::path resolveAudioTokenizerDirectory(
    const std::filesystem::path& modelDirectory,
    const std::optional<std::filesystem::path>& audioTokenizerDirectory, const HubCache& cache);

class MiMoASRModel : public tensor::nn::Module,
                     public STTGenerationModel,
                     public std::enable_shared_from_this<MiMoASRModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;
  using TokenCallback = std::function<void(const std::string&)>;
  static constexpr int kDefaultPrefillStep = 512;

  /// The module tree with deferred parameters; no tokenizers. Expects a validated configuration.
  explicit MiMoASRModel(const MiMoASRConfig& config);

  /// Drops rotary inverse frequencies; removes the first "model." of every key when the weights
  /// carry the extra wrapper. STTError::modelNotInitialized names two keys that land on one name.
  static Weights sanitize(const Weights& weights);
  static std::shared_ptr<MiMoASRModel> fromModelDirectory(
      const std::filesystem::path& folder,
      const std::optional<std::filesystem::path>& audioTokenizerDirectory, const HubCache& cache);
  static std::shared_ptr<MiMoASRModel> fromPretrained(const std::string& text, const HubCache& cache);

  /// Id block (B, 1 + C, T) -> backbone inputs (B, G, H).
  tensor::Array embedInputs(const tensor::Array& ids);
  /// Text logits (B, 1, V) and local hidden state (B, 1, Dloc) of the block's last group.
  std::pair<tensor::Array, tensor::Array> forward(const tensor::Array& ids, KVCacheList& cache);
  /// Local hidden state (B, 1, Dloc) -> the greedy speech tokens (B, g, C) of one group.
  tensor::Array decodeSpeechGroup(const tensor::Array& localHidden);

  /// The generation routine. Throws STTError::invalidInput for refused requests before any model
  /// work, kestro::CancellationError when its task is cancelled, and what the audio tokenizer or
  /// the cache quantization throws.
  STTOutput runGeneration(const tensor::Array& audio, const STTGenerateParameters& parameters,
                          int prefillStepSize, const TokenCallback& onToken);

  int sampleRate() const override { return 24000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: a refused or failed request gives the empty output and is logged.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTOutput generate(const tensor::Array& audio, const std::optional<STTGenerateParameters>& parameters,
                     int prefillStepSize);
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const std::optional<STTGenerateParameters>& parameters,
                                     int prefillStepSize);

  MiMoASRConfig config;
  tensor::nn::Child<Qwen2ModelInner> languageModel;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
  tensor::nn::List<tensor::nn::Embedding> speechEmbeddings;
  tensor::nn::Child<Qwen2ModelInner> inputLocal;
  tensor::nn::Child<tensor::nn::Linear> speechGroupDowncast;
  tensor::nn::Child<tensor::nn::Linear> hiddenStatesDowncast;
  tensor::nn::Child<Qwen2ModelInner> localTransformer;
  tensor::nn::List<tensor::nn::Linear> localHeads;
  tensor::nn::Child<tensor::nn::Linear> speechEmbeddingsToLocal;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<MiMoAudioTokenizer> audioTokenizer;
};

}  // namespace corvane
