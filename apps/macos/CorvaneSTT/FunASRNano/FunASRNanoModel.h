#pragma once

// The Fun-ASR-Nano recogniser: a SenseVoice SANM encoder over stacked filterbank frames, an
// adaptor that merges encoder frames and projects them to the decoder's width, and a Qwen3
// decoder that continues a chat prompt with a Chinese transcription instruction. The adaptor
// frames overwrite placeholder positions of the prompt; the logits come from the token table.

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
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneSTT/FunASRNano/FunASRNanoConfig.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTextModel.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceEncoder.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

class FunASRNanoAdaptorAttention : public tensor::nn::Module {
 public:
  FunASRNanoAdaptorAttention(int dimensions, int heads);
  /// [B, T, d] -> [B, T, d]; every frame sees every frame.
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> query, key, value, output;
  int heads, dimensions;
};

class FunASRNanoAdaptorBlock : public tensor::nn::Module {
 public:
  /// The feed-forward is width → width / 4 → width, whatever the adaptor's ffnDim.
  FunASRNanoAdaptorBlock(int width, int heads);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<FunASRNanoAdaptorAttention> attention;
  tensor::nn::Child<SenseVoicePositionwiseFeedForward> feedForward;
  tensor::nn::Child<tensor::nn::LayerNorm> norm1, norm2;
};

class FunASRNanoAudioAdaptor : public tensor::nn::Module {
 public:
  explicit FunASRNanoAudioAdaptor(const FunASRNanoAdaptorConfig& config);
  /// [B, T, encoderDim] -> [B, ceil(T / downsampleRate), llmDim]; the last group zero-padded.
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
  tensor::nn::List<FunASRNanoAdaptorBlock> blocks;
  int downsampleRate;
};

class FunASRNanoLanguageModel : public tensor::nn::Module {
 public:
  explicit FunASRNanoLanguageModel(const Qwen3TextConfig& config);
  tensor::nn::Child<Qwen3ASRTextModel> model;
};

/// Hot words or a context, trimmed, never both: the hot words left after dropping blank ones,
/// else the trimmed context alone, else nothing. Throws STTError::invalidInput for hot words
/// with a non-empty context.
std::vector<std::string> contextItems(const std::vector<std::string>& hotWords,
                                      const std::optional<std::string>& context);
/// "中文", "英文" or "日文" for the codes and names of those languages; no name for none, a
/// blank or "auto"; anything else trimmed as given.
std::optional<std::string> languageName(const std::optional<std::string>& language);
/// The user turn's text before the audio: the context block, the order and the colon.
std::string transcriptionInstruction(const std::optional<std::string>& language,
                                     const std::vector<std::string>& items, bool itn);

/// What a request asks beyond the protocol's parameters.
struct FunASRNanoRequestOptions {
  std::vector<std::string> hotWords;
  std::optional<std::string> context;
  bool itn = true;
  int prefillStepSize = 2048;
};

class FunASRNanoModel : public tensor::nn::Module,
                        public STTGenerationModel,
                        public std::enable_shared_from_this<FunASRNanoModel> {
 public:
  using Weights = std::map<std::string, tensor::Array>;
  using TokenCallback = std::function<void(const std::string&)>;

  /// Modules with deferred parameters and no tokenizer; `config` is expected to have passed
  /// validate().
  explicit FunASRNanoModel(const FunASRNanoConfig& config);

  /// "config.json" decoded and checked, the tokenizer folder kept inside the model folder, every
  /// ".safetensors" file of the folder in name order, the clean-up, the decoder's quantized
  /// layers, the strict update and the tokenizer.
  static std::shared_ptr<FunASRNanoModel> fromModelDirectory(const std::filesystem::path& folder);
  /// A local folder holding "config.json", else a repository resolved with "Qwen3-0.6B/*".
  static std::shared_ptr<FunASRNanoModel> fromPretrained(const std::string& text,
                                                         const HubCache& cache);
  /// "module." dropped, "llm.lm_head.weight" dropped when asked, depthwise FSMN weights
  /// [C, 1, k] turned to [C, k, 1]. Throws STTError::invalidInput naming a key that is present
  /// both with and without the prefix.
  static Weights sanitizeWeights(const Weights& weights, bool dropLmHead);

  /// Audio [n] or [n, channels] -> stacked features [ceil(frames / lfrN), nMels · lfrM].
  /// Throws STTError::invalidInput for empty audio, another rank, or less than one window.
  tensor::Array extractFeatures(const tensor::Array& audio) const;
  /// Prompt ids [1, N] (int32) and input embeddings [1, N, hiddenSize] of one chunk.
  std::pair<tensor::Array, tensor::Array> prepareInputs(const tensor::Array& audio,
                                                        const std::optional<std::string>& language,
                                                        const std::vector<std::string>& items,
                                                        bool itn);
  /// Logits [B, L, vocabSize] of ids [B, L] or embeddings [B, L, hiddenSize].
  tensor::Array operator()(const std::optional<tensor::Array>& ids,
                           const std::optional<tensor::Array>& inputEmbeddings,
                           KVCacheList* cache);

  int sampleRate() const override { return static_cast<int>(config.frontend.fs); }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: a refused request gives the empty output and is logged.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;
  /// Throws what runGeneration refuses.
  STTOutput generate(const tensor::Array& audio, const std::optional<STTGenerateParameters>& parameters,
                     const FunASRNanoRequestOptions& options);
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const std::optional<STTGenerateParameters>& parameters,
                                     const FunASRNanoRequestOptions& options);

  FunASRNanoConfig config;
  tensor::nn::Child<SenseVoiceEncoder> audioEncoder;
  tensor::nn::Child<FunASRNanoAudioAdaptor> audioAdaptor;
  tensor::nn::Child<FunASRNanoLanguageModel> llm;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;

 private:
  STTOutput runGeneration(const tensor::Array& audio, const STTGenerateParameters& parameters,
                          const FunASRNanoRequestOptions& options, const TokenCallback& onText);
};

}  // namespace corvane
