#pragma once

// The Higgs Audio 3 voice: a Qwen3 backbone reads text tokens and audio frames (each the sum of
// its K codebook embeddings) and predicts the next frame's K codes through the transposed audio
// table. Codebook k runs k frames behind codebook 0; the Higgs audio tokenizer decodes.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizer.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/HiggsAudio3/HiggsAudio3TTSConfig.h"
#include "CorvaneTTS/MossQwen3/MossQwen3Model.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/Random.h"

namespace corvane {

/// One reference utterance: codes [rows, K] in delayed layout, and its transcript.
struct HiggsV3Reference {
  tensor::Array codes;
  std::optional<std::string> text;
};

/// Per-call sampling: each codebook row of logits [K, V] drawn independently.
struct HiggsV3Sampler {
  explicit HiggsV3Sampler(GenerateParameters parameters);
  /// Codes [K] (int32): arg-max for a temperature at or below 1e-5 (or NaN) or top-k 1, else a
  /// categorical draw after the temperature, top-k and top-p filters.
  tensor::Array sample(const tensor::Array& logits);

  GenerateParameters parameters;
  std::shared_ptr<tensor::random::RandomState> random;
};

struct HiggsV3DelayState {
  int framesStarted = 0;
  int remainingSteps = 0;
  bool awaitingEOC = true;
  bool finished = false;
};

namespace higgsv3 {
/// Codes [T, K] to [T + K - 1, K]: column i holds i BOC codes, the stream, then EOC codes.
tensor::Array applyDelayPattern(const tensor::Array& codes, int bos, int eos);
/// Rows [N, K] (N >= K) to [N - K + 1, K].
tensor::Array revertDelayPattern(const tensor::Array& codes);
/// The codes of one step after the delay bookkeeping (forced BOC while codebooks start, the
/// countdown after codebook 0's EOC).
std::vector<int> advanceDelayState(std::vector<int> codes, HiggsV3DelayState& state, int K, int boc,
                                   int eoc);
/// The sample count of a fade of `milliseconds` at `rate`, in double: a non-finite or
/// non-positive length is no fade, and the count is at most `length`.
std::size_t fadeSamples(double milliseconds, int rate, std::size_t length);
/// Ramps the first `in` samples up from 0 and the last `out` down to 0 (each only when 0 < n <
/// the length).
std::vector<float> applyFades(std::vector<float> samples, std::size_t in, std::size_t out);
}  // namespace higgsv3

class HiggsAudio3TTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Validates the configuration (AudioGenerationError.invalidInput or DecodingError naming the
  /// key) and builds the backbone and the audio table with placeholder weights.
  explicit HiggsAudio3TTSModel(const HiggsAudio3TTSConfig& config);

  int sampleRate() const override { return config.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;

  /// A clip (mono, [channels, samples] or [samples, channels]) at the model's rate to delayed
  /// codes [T + K - 1, K]; shorter than a second it is padded with zeros.
  tensor::Array encodeReferenceAudio(const tensor::Array& audio);
  /// Frames [rows, K] (or one frame [K]) to embeddings [rows, H].
  tensor::Array embedAudioCodes(const tensor::Array& codes);
  /// Hidden states [..., H] to logits [..., K, V].
  tensor::Array audioLogits(const tensor::Array& hidden);
  /// The prompt [1, L, H]: "<|tts|>", per reference its transcript and codes, then "<|text|>",
  /// the text and "<|audio|>".
  tensor::Array buildPromptEmbeddings(const std::string& text,
                                      const std::vector<HiggsV3Reference>& references);
  int tokenID(const std::string& token) const;

  /// The delayed code rows a generation samples, before reversal.
  tensor::Array generateCodes(const std::string& text,
                              const std::vector<HiggsV3Reference>& references,
                              const GenerateParameters& parameters);
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        std::vector<HiggsV3Reference> references,
                                        std::optional<GenerateParameters> generationParameters);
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

  /// Checkpoint names to module keys; the codec and the tied head are dropped. A tensor reaching
  /// a key another one already took is refused (invalidInput naming both).
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights) const;
  /// A folder path ("~" expanded) or a Hub repository id.
  static kestro::Async<std::shared_ptr<HiggsAudio3TTSModel>> fromPretrained(
      const std::string& pathOrRepo, const HubCache& cache);
  static kestro::Async<std::shared_ptr<HiggsAudio3TTSModel>> fromModelDirectory(
      const std::filesystem::path& folder);
  /// The folder loader with reduced codec widths (and, for an embedded codec, its
  /// configuration instead of the built-in one).
  static std::shared_ptr<HiggsAudio3TTSModel> loadModelDirectory(
      const std::filesystem::path& folder, const HiggsAcousticWidths& widths,
      const std::optional<HiggsAudioTokenizerConfig>& embeddedCodec = std::nullopt);
  /// The configuration the published checkpoints' embedded codec is built with.
  static HiggsAudioTokenizerConfig builtInCodecConfig(int numCodebooks);

  HiggsAudio3TTSConfig config;
  tensor::nn::Child<MossQwen3Model> backbone;
  tensor::nn::Child<tensor::nn::Embedding> multimodalEmbedding;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::shared_ptr<HiggsAudioTokenizer> codec;
  float fadeInMilliseconds = 30;
  float fadeOutMilliseconds = 15;

 private:
  void appendTextSegment(std::vector<int>& pending, std::vector<tensor::Array>& segments);
};

}  // namespace corvane
