#pragma once

// The Breeze voice: the text encoder reads the prompt, the backbone predicts codebook 0 of each
// frame and the depth decoder the others, steered by a speaking instruction through
// classifier-free guidance and cloning a reference clip with its transcript; the Qwen3-TTS
// speech tokenizer turns the frames into 24 kHz samples, delivered whole.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneTTS/Breeze/BreezeBackbone.h"
#include "CorvaneTTS/Breeze/BreezeConfig.h"
#include "CorvaneTTS/Breeze/BreezeTextEncoder.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {

class BreezeTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Validates the configuration (std::invalid_argument naming the field) and builds the
  /// networks with initial values that are drawn only if read; no tokenizers yet.
  explicit BreezeTTSModel(const BreezeTTSConfig& config);

  struct GenerationResult {
    tensor::Array audio;
    AudioGenerationInfo info;
  };

  int sampleRate() const override { return config.codecConfig.samplingRate; }
  GenerateParameters defaultGenerationParameters() const override;

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  /// F `token` events (each frame's first code), `info`, then the whole waveform as `audio`.
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;

  GenerationResult generateResult(const std::string& text, const std::optional<std::string>& voice,
                                  const std::optional<tensor::Array>& refAudio,
                                  const std::optional<std::string>& refText,
                                  const GenerateParameters& generationParameters,
                                  const std::function<void(int)>& onToken = {});
  /// [1, P, H]: the transcript, the clip's frames and a closing frame when both are given, then
  /// the text with its instruction.
  tensor::Array buildPrompt(const std::string& text, const std::optional<std::string>& instruction,
                            const std::optional<tensor::Array>& refAudio,
                            const std::optional<std::string>& refText);
  static std::string promptText(const std::string& text,
                                const std::optional<std::string>& instruction);
  /// The encoded and projected text [1, T, H].
  tensor::Array embedText(const std::string& text, const kestro::PretrainedTokenizer& tokenizer);
  /// The clip's codes embedded like generated frames, [1, R, H].
  tensor::Array referenceAudioEmbeddings(const tensor::Array& refAudio);
  /// Codes codebookSize .. V-1 at -inf; V + 1 classes with `allowEnd`, else V.
  tensor::Array maskLogits(const tensor::Array& logits, bool allowEnd) const;
  static tensor::Array applyCodeRepetitionPenalty(const tensor::Array& logits,
                                                  const std::vector<int>& tokens, float penalty);
  static int sampleCode(const tensor::Array& logits, const LogitSampler* sampler);

  /// Applies step 1-4 of the checkpoint's key rules: drops the codec, "initialized" and rotary
  /// frequency keys and copies the depth decoder's code table to the backbone's.
  static std::map<std::string, tensor::Array> sanitize(std::map<std::string, tensor::Array> weights);
  /// Every "*.safetensors" file directly in the folder, in name order (a later file wins).
  static std::map<std::string, tensor::Array> loadCheckpointWeights(
      const std::filesystem::path& folder);
  static std::shared_ptr<Qwen3TTSSpeechTokenizer> loadAudioTokenizer(
      const std::filesystem::path& folder);
  /// The settings of a layer the checkpoint stores quantized (its ".scales" is present): the
  /// per-layer entry's, else the configuration's plain quantization.
  static std::optional<tensor::nn::QuantizationSpec> quantizationParameters(
      const std::string& layer, const std::map<std::string, tensor::Array>& weights,
      const BreezeTTSConfig& config);

  static kestro::Async<std::shared_ptr<BreezeTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder);
  static kestro::Async<std::shared_ptr<BreezeTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  /// The load itself, on the calling thread.
  static std::shared_ptr<BreezeTTSModel> load(const std::filesystem::path& folder);

  BreezeTTSConfig config;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
  tensor::nn::Child<tensor::nn::Embedding> embedTextTokens;
  tensor::nn::Child<BreezeBackbone> backboneModel;
  tensor::nn::Child<BreezeDepthDecoder> depthDecoder;
  tensor::nn::Child<BreezeTTSTextEncoder> textEncoder;
  tensor::nn::Child<tensor::nn::Linear> textEncoderProjection;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<Qwen3TTSSpeechTokenizer> audioTokenizer;
  /// Where the stream's task runs (the shared pool when null).
  kestro::Executor* streamExecutor = nullptr;
};

}  // namespace corvane
