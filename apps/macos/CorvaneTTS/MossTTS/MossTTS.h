#pragma once

// The MOSS-TTS voice. Each step writes one row: a text-channel id and n_vq audio codes of the
// MOSS audio tokenizer. The delay variant sums per-channel embeddings into a Qwen3 backbone with
// one head per channel, audio channel k running k rows behind the first; the local variant runs
// the backbone once per row and a small local transformer over the row's channels in turn.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/MossQwen3/MossQwen3Model.h"
#include "CorvaneTTS/MossTTS/MossTTSConfig.h"
#include "CorvaneTTS/MossTTS/MossTTSProcessor.h"

namespace corvane {

class MossAudioTokenizing;

inline constexpr const char* mossTTSDefaultAudioTokenizerRepo = "OpenMOSS-Team/MOSS-Audio-Tokenizer";

/// downProj(silu(gateProj(x)) * upProj(x)); input and output widths may differ.
class MossTTSMLP : public tensor::nn::Module {
 public:
  MossTTSMLP(int inputSize, int innerSize, int outputSize);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gateProj, upProj, downProj;
};

/// The backbone's attention without positions and without a cache.
class MossTTSLocalAttention : public tensor::nn::Module {
 public:
  explicit MossTTSLocalAttention(const MossQwen3Config& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask);

  int numHeads, numKVHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  tensor::nn::Child<tensor::nn::RMSNorm> qNorm, kNorm;
};

class MossTTSLocalTransformerBlock : public tensor::nn::Module {
 public:
  explicit MossTTSLocalTransformerBlock(const MossQwen3Config& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask);

  tensor::nn::Child<MossTTSLocalAttention> selfAttention;
  tensor::nn::Child<MossTTSMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

/// Runs along the channels of one row [B, K, hidden]; causal, no positional encoding.
class MossTTSLocalTransformer : public tensor::nn::Module {
 public:
  /// Validates the configuration first (DecodingError naming the key).
  explicit MossTTSLocalTransformer(const MossQwen3Config& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<MossTTSLocalTransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

/// The local variant's embeddings and backbone (weight key "model").
class MosiTTSModel : public tensor::nn::Module {
 public:
  explicit MosiTTSModel(const MossTTSConfig& config);
  /// Ids [B, T, C] to the sum of the first min(channelCount (n_vq when absent) + 1, C) channel
  /// embeddings [B, T, hidden].
  tensor::Array embed(const tensor::Array& ids, std::optional<int> channelCount = std::nullopt);

  MossTTSConfig config;
  tensor::nn::List<tensor::nn::Embedding> embeddingList;
  tensor::nn::Child<MossQwen3Model> languageModel;
};

/// The rows of one generation: the assistant turn's prompt rows, then the generated ones.
struct MossTTSGeneration {
  int startLength = 0;
  tensor::Array generationIDs;  // [rows, n_vq + 1]
};

class MossTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Validates the configuration (DecodingError dataCorrupted naming the key) and builds the
  /// variant's modules with placeholder weights.
  explicit MossTTSModel(const MossTTSConfig& config);

  int sampleRate() const override { return config.samplingRate; }
  GenerateParameters defaultGenerationParameters() const override;

  tensor::Array buildInputsEmbeds(const tensor::Array& inputIDs);
  /// Head `head` of the hidden states; audio heads never propose the pad column.
  tensor::Array headLogits(const tensor::Array& hidden, int head);
  std::vector<tensor::Array> forwardLocal(const std::optional<tensor::Array>& inputIDs,
                                          const std::optional<tensor::Array>& inputEmbeddings,
                                          KVCacheList* cache,
                                          const std::optional<tensor::Array>& labels = std::nullopt,
                                          const std::optional<std::vector<int>>& outputChannels = std::nullopt,
                                          std::optional<int> embeddingChannelCount = std::nullopt);
  KVCacheList makeCache() const;

  tensor::Array encodeReferenceAudio(const tensor::Array& audio, std::optional<int> numQuantizers = std::nullopt);
  tensor::Array decodeAudioTokenIDs(const tensor::Array& codes, std::optional<int> numQuantizers = std::nullopt);
  /// Attaches the audio tokenizer once: the model folder's "audio_tokenizer", else the configured
  /// repository (trimmed), else the default one. Checks it fits the voice's channels.
  kestro::Async<void> loadAudioTokenizerIfNeeded();
  /// Attaches `tokenizer` after checking it has at least n_vq quantizers of audio_vocab_size
  /// entries (invalidInput naming both).
  void setAudioTokenizer(std::shared_ptr<MossAudioTokenizing> tokenizer, int numQuantizers, int codebookSize);
  std::shared_ptr<MossAudioTokenizing> audioTokenizer() const;

  /// The delay-pattern loop; checks cancellation before every row.
  std::vector<MossTTSGeneration> generateDelayPatternIDs(const tensor::Array& inputIDs, int maxNewTokens,
                                                         float textTemperature, float textTopP, int textTopK,
                                                         float audioTemperature, float audioTopP,
                                                         int audioTopK, float audioRepetitionPenalty);
  /// The local loop; checks cancellation before every row.
  std::vector<MossTTSGeneration> generateLocalIDs(const tensor::Array& inputIDs, int maxNewTokens,
                                                  float textTemperature, float textTopP, int textTopK,
                                                  float textRepetitionPenalty, float audioTemperature,
                                                  float audioTopP, int audioTopK, float audioRepetitionPenalty,
                                                  std::optional<int> nVQForInference = std::nullopt);
  /// The waveform [samples, channels] of the generations' valid rows and the rows decoded.
  std::pair<tensor::Array, int> decodeGenerations(const std::vector<MossTTSGeneration>& generations);

  /// The prompt id grid [1, T, n_vq + 1] of a request (steps before the loops).
  tensor::Array buildPrompt(const std::string& text, const std::optional<tensor::Array>& refAudio,
                            const std::optional<std::string>& refText,
                            const std::optional<std::string>& language);
  /// The loop arguments of a request (the table of both variants); invalidInput for a penalty of
  /// 0 or below or a non-finite temperature, top-p or penalty.
  struct LoopArguments {
    int maxNewTokens;
    float textTemperature, textTopP;
    int textTopK;
    std::optional<float> textRepetitionPenalty;
    float audioTemperature, audioTopP;
    int audioTopK;
    float audioRepetitionPenalty;
  };
  LoopArguments loopArguments(const GenerateParameters& parameters) const;

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text, const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  AudioGenerationStream generateStream(const std::string& text, const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;

  /// Delay variant: "model." stripped; a stripped key meeting a key of that name is refused
  /// (invalidInput naming both). Local variant: unchanged.
  std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights) const;

  static kestro::Async<std::shared_ptr<MossTTSModel>> fromPretrained(const std::string& repositoryID,
                                                                     const std::optional<std::string>& hfToken,
                                                                     const HubCache& cache);
  static kestro::Async<std::shared_ptr<MossTTSModel>> fromModelDirectory(const std::filesystem::path& folder,
                                                                         const std::optional<std::string>& hfToken,
                                                                         const HubCache& cache);

  MossTTSConfig config;
  MossTTSGenerationConfig generationConfig;
  tensor::nn::Child<MossQwen3Model> languageModel;
  tensor::nn::List<tensor::nn::Embedding> embExt;
  tensor::nn::Child<MosiTTSModel> localModel;
  tensor::nn::Child<MossTTSLocalTransformer> localTransformer;
  tensor::nn::Child<MossTTSMLP> speechEmbeddingToLocalMLP;
  tensor::nn::List<MossTTSMLP> localToSpeechEmbeddingMLPs;
  tensor::nn::List<tensor::nn::RMSNorm> layerNormBeforeLMHeads;
  tensor::nn::List<tensor::nn::Linear> lmHeads;
  std::shared_ptr<const MossTTSTextTokenizing> tokenizer;
  std::optional<std::string> hfToken;
  HubCache cache;
  /// Sees the filtered logits [1, V] of every drawn channel (0 text, k audio channel k) just
  /// before the draw; greedy choices are not reported.
  std::function<void(int channel, const tensor::Array& logits)> sampledLogitsObserver;
  /// Where stream tasks run; the shared pool when null.
  kestro::Executor* streamExecutor = nullptr;

 private:
  mutable std::mutex audioTokenizerMutex_;
  std::mutex audioTokenizerLoadMutex_;  // held while a first generation loads the tokenizer
  std::shared_ptr<MossAudioTokenizing> audioTokenizer_;  // guarded by audioTokenizerMutex_
};

}  // namespace corvane
