#pragma once

// The Higgs Audio 2 voice: a Llama decoder whose layers share one self-attention but have a text
// and an audio path of norms and feed-forward; prompts interleave text tokens with audio frames
// (each the sum of its K codebook embeddings) and generation writes K delayed codebooks a frame
// at a time, decoded by the Higgs audio tokenizer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizer.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/HiggsAudio2/HiggsV2Configuration.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// The Llama 3 periods when the configuration has "rope_scaling", else the plain θ^(i/D).
class HiggsV2RoPE {
 public:
  HiggsV2RoPE(int dims, const LlamaTTSConfiguration& args);
  tensor::Array operator()(const tensor::Array& x, int offset) const;

  int dims;
  bool traditional;
  tensor::Array _freqs;
};

class HiggsV2Attention : public tensor::nn::Module {
 public:
  explicit HiggsV2Attention(const LlamaTTSConfiguration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  LlamaTTSConfiguration args;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> _wq, _wk, _wv, _wo;
  HiggsV2RoPE rope;
};

class HiggsV2MLP : public tensor::nn::Module {
 public:
  explicit HiggsV2MLP(const LlamaTTSConfiguration& args);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> _gate, _down, _up;
};

class HiggsV2DecoderLayer : public tensor::nn::Module {
 public:
  explicit HiggsV2DecoderLayer(const LlamaTTSConfiguration& args);
  /// Mixed mode selects each position's path by `audioOutMask` [B, S]; audio-only mode takes the
  /// audio path everywhere and does not read the mask.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& audioOutMask,
                           const AttentionMaskMode& mask, KVCache* cache, bool audioOnly);

  tensor::nn::Child<HiggsV2Attention> _attention;
  tensor::nn::Child<tensor::nn::RMSNorm> _inputNorm, _audioInputNorm, _postNorm, _audioPostNorm;
  tensor::nn::Child<HiggsV2MLP> _mlp, _audioMLP;
};

class HiggsV2DecoderProjector : public tensor::nn::Module {
 public:
  explicit HiggsV2DecoderProjector(const HiggsV2Configuration& configuration);
  tensor::nn::Child<tensor::nn::Linear> _textHead, _audioHead;
};

/// One step's frame repair: the delay release and the end-of-stream countdown.
struct HiggsV2FrameState {
  int released = 0;
  std::optional<int> remaining;
  /// Forces BOS on the codebooks not yet released and EOS on the ended ones; true when the
  /// step counts as an end step.
  bool repair(std::vector<std::int32_t>& codes, int K, int bos, int eos);
};

/// The streaming call's re-decoding state: every sample position is emitted once, the held-back
/// tail cross-faded with the next decode.
struct HiggsV2PCMStreamer {
  explicit HiggsV2PCMStreamer(std::size_t overlap) : overlap(overlap) {}
  std::vector<float> push(const std::vector<float>& waveform, bool isFinal);

  std::size_t overlap;
  std::size_t emitted = 0;
  std::vector<float> tail;
};

namespace higgsv2 {
/// Row k: k BOS, the row, K - 1 - k EOS ([K, F] -> [K, F + K - 1]).
tensor::Array applyDelayPattern(const tensor::Array& codes, int bos, int eos);
/// [K, F'] -> [K, F' - K + 1], or [K, 0] when that is below 1.
tensor::Array revertDelayPattern(const tensor::Array& codes);
/// One code per row of logits [K, C + 2]: arg-max for t <= 0, else the Gumbel-max draw with
/// `key` after the top-k and top-p filters on the scaled logits.
tensor::Array sampleFrameTokens(const tensor::Array& logits, int topK, const tensor::Array& key,
                                float temperature, float topP);
/// The linear fades of `milliseconds` at 24 kHz, computed in double: none for a non-finite or
/// non-positive length, a count clamped to the waveform, and only when n >= 2 and n < N.
void fadeIn(std::vector<float>& samples, double milliseconds);
void fadeOut(std::vector<float>& samples, double milliseconds);
}  // namespace higgsv2

class HiggsV2Model : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  using FrameCallback = std::function<void(const std::vector<std::vector<std::int32_t>>&, bool)>;

  explicit HiggsV2Model(const HiggsV2Configuration& configuration);

  int sampleRate() const override { return 24000; }
  GenerateParameters defaultGenerationParameters() const override;

  /// (text logits [B, S, V], audio logits [B, S, K, C + 2]) in mixed mode.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& inputsEmbeds,
                                                     const tensor::Array& audioOutMask,
                                                     KVCacheList* cache);
  tensor::Array forwardLayers(const tensor::Array& inputsEmbeds,
                              const std::optional<tensor::Array>& audioOutMask, KVCacheList* cache,
                              bool audioOnly);
  tensor::Array audioLogits(const tensor::Array& hidden);
  /// Codes [K, T] to embeddings [T, H].
  tensor::Array embedAudioCodes(const tensor::Array& codes);

  /// (inputsEmbeds [1, S, H], audioOutMask [1, S]).
  std::pair<tensor::Array, tensor::Array> buildPromptEmbeddings(
      const std::string& text, const std::optional<tensor::Array>& refAudio,
      const std::optional<std::string>& refText, const HiggsV2GenerationOptions& options);
  /// Codes [K, T] of the frames (the start frame first), or generationFailed when fewer than
  /// three columns survive the reversal; clipped to the codec's range.
  tensor::Array codesFromFrames(const std::vector<std::vector<std::int32_t>>& frames) const;
  std::pair<tensor::Array, AudioGenerationInfo> generateCodes(
      const tensor::Array& inputsEmbeds, const tensor::Array& audioOutMask,
      const GenerateParameters& parameters, const HiggsV2GenerationOptions& options,
      const FrameCallback& onFrame);
  /// Codes [K, T] to the faded-or-not waveform through the codec.
  std::vector<float> decodeCodes(const tensor::Array& codes);

  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        std::optional<GenerateParameters> parameters,
                                        HiggsV2GenerationOptions options);
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       std::optional<GenerateParameters> parameters,
                                       HiggsV2GenerationOptions options, double streamingInterval);
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval) override;

  static kestro::Async<std::shared_ptr<HiggsV2Model>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache, const std::string& codecSource);
  static kestro::Async<std::shared_ptr<HiggsV2Model>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache, const std::string& codecSource);
  /// The folder loader; a codec source that is a local folder is read with `widths`.
  static std::shared_ptr<HiggsV2Model> loadModelDirectory(const std::filesystem::path& folder,
                                                          const HubCache& cache,
                                                          const std::string& codecSource,
                                                          const HiggsAcousticWidths& widths);

  HiggsV2Configuration configuration;
  tensor::nn::Child<tensor::nn::Embedding> _embedTokens, _audioEmbeddings;
  tensor::nn::List<HiggsV2DecoderLayer> _layers;
  tensor::nn::Child<tensor::nn::RMSNorm> _norm;
  tensor::nn::Child<HiggsV2DecoderProjector> _projector;
  std::shared_ptr<kestro::PretrainedTokenizer> _tokenizer;
  std::shared_ptr<HiggsAudioTokenizer> _codec;

 private:
  void appendTextSegment(const std::string& text, std::vector<tensor::Array>& embeds,
                         std::vector<tensor::Array>& masks);
  void appendAudioSegment(const tensor::Array& codes, std::vector<tensor::Array>& embeds,
                          std::vector<tensor::Array>& masks);
};

}  // namespace corvane
