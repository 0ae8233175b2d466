#pragma once

// The MOSS audio tokenizer: waveforms folded by patch stages and windowed transformers into a
// latent, a residual quantizer turning that latent into codes, and the mirror chain back to
// samples; with its configuration, the loose option readers every stage uses, its error type and
// its loaders.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

struct HubCache;

/// The Hub repository of the default MOSS audio tokenizer.
inline constexpr const char* mossDefaultAudioTokenizerRepo = "mlx-community/MOSS-Audio-Tokenizer-Nano";

class MossAudioTokenizerError : public std::runtime_error {
 public:
  enum class Kind { invalidInput, notImplemented };
  MossAudioTokenizerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  static MossAudioTokenizerError invalidInput(const std::string& m) { return {Kind::invalidInput, m}; }
  static MossAudioTokenizerError notImplemented(const std::string& m) { return {Kind::notImplemented, m}; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// One option value as the JSON reader produced it.
struct SendableValue {
  SendableValue() = default;
  explicit SendableValue(nlohmann::json value) : rawValue(std::move(value)) {}
  nlohmann::json rawValue;
};

using MossKwargs = std::map<std::string, SendableValue>;

/// Integers as given, reals truncated toward zero, or signed decimal strings. Throws
/// invalidInput naming the key for a value beyond 64 bits.
int64_t kwargInt(const std::string& key, int64_t fallback, const MossKwargs& kwargs);
float kwargFloat(const std::string& key, float fallback, const MossKwargs& kwargs);
std::optional<float> kwargOptionalFloat(const std::string& key, const MossKwargs& kwargs);
bool kwargBool(const std::string& key, bool fallback, const MossKwargs& kwargs);
std::string kwargString(const std::string& key, const std::string& fallback, const MossKwargs& kwargs);

struct MossAudioTokenizerConfig {
  int64_t sampleRate = 48000;
  int64_t samplingRate = 48000;
  int64_t downsampleRate = 3840;
  float causalTransformerContextDuration = 10.0f;
  int64_t numberChannels = 1;
  bool enableChannelInterleave = true;
  std::vector<MossKwargs> encoderKwargs;
  std::vector<MossKwargs> decoderKwargs;
  std::string quantizerType = "rlfq";
  MossKwargs quantizerKwargs;

  /// From a parsed object; only an integer option beyond 64 bits is refused.
  static MossAudioTokenizerConfig fromDictionary(const nlohmann::json& object);
  /// Reads one JSON file: file and parser errors pass on; a top level other than an object is
  /// invalidInput "Invalid MOSS audio tokenizer config.".
  static MossAudioTokenizerConfig fromFile(const std::filesystem::path& file);
};

/// The [out, in, kernel] magnitude and direction of a weight-normalised kernel.
class MossWeightParam : public tensor::nn::Module {
 public:
  MossWeightParam(int out, int in, int kernel);
  tensor::Array original0, original1;
};

class MossWeightParametrizations : public tensor::nn::Module {
 public:
  MossWeightParametrizations(int out, int in, int kernel);
  tensor::nn::Child<MossWeightParam> weight;
};

/// A weight-normalised point-wise convolution over channel-first [B, in, T].
class MossWNConv1d : public tensor::nn::Module {
 public:
  MossWNConv1d(int in, int out, int kernel = 1);
  tensor::Array operator()(const tensor::Array& x) const;

  int stride = 1, padding = 0, dilation = 1;
  tensor::nn::Child<MossWeightParametrizations> parametrizations;
  tensor::Array bias;
};

/// One stage: a cosine-nearest entry of a small codebook in a projected space.
class MossLFQ : public tensor::nn::Module {
 public:
  MossLFQ(int inputDim, int codebookSize, int codebookDim);
  /// z [B, D, T] -> (chosen raw entries [B, D, T], indices [B, T]).
  std::pair<tensor::Array, tensor::Array> quantize(const tensor::Array& z) const;
  /// x [B, inputDim, T] -> (reconstruction [B, inputDim, T], indices [B, T]).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x) const;

  int inputDim, codebookSize, codebookDim;
  tensor::nn::Child<MossWNConv1d> in_proj, out_proj;
  tensor::nn::Child<tensor::nn::Embedding> codebook;
};

class MossResidualLFQ : public tensor::nn::Module {
 public:
  /// Throws invalidInput naming the option for a width, count or size that is not positive or
  /// too large to build.
  explicit MossResidualLFQ(const MossKwargs& kwargs);

  /// Latent [B, inputDim, T] and lengths [B] -> codes [n, B, T] (int32) and the lengths; n is
  /// all quantizers, or the requested count when smaller. A negative count is invalidInput.
  std::pair<tensor::Array, tensor::Array> encode(const tensor::Array& latent, const tensor::Array& lengths,
                                                 std::optional<int> numQuantizers = std::nullopt) const;
  /// Codes [nq, B, T] -> latent [B, outputDim, T]; rows past the quantizers are ignored. A code
  /// outside [0, codebook size) is invalidInput naming its row, item, step and value.
  tensor::Array decodeCodes(const tensor::Array& codes) const;

  int inputDim, rvqDim, outputDim, numQuantizers, codebookSize, codebookDim;
  tensor::nn::Child<MossWNConv1d> input_proj, output_proj;
  tensor::nn::List<MossLFQ> quantizers;
};

/// Stands for a projection of equal widths and for the feed-forward activation; no parameters.
class MossAudioIdentity : public tensor::nn::UnaryLayer {
 public:
  tensor::Array operator()(const tensor::Array& x) override { return x; }
};

class MossLayerScale : public tensor::nn::Module {
 public:
  MossLayerScale(int dims, float value);
  tensor::Array scale;
};

/// Causal self-attention over a window of past steps; [B, T, E] and valid lengths [B].
class MossAudioMultiheadAttention : public tensor::nn::Module {
 public:
  MossAudioMultiheadAttention(int embedDim, int numHeads, bool causal, std::optional<int> context,
                              float maxPeriod, bool useRoPE);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& lengths) const;

  int embedDim, numHeads, headDim;
  bool causal;
  std::optional<int> context;
  float maxPeriod;
  bool useRoPE;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> in_proj, out_proj;
};

class MossAudioTransformerLayer : public tensor::nn::Module {
 public:
  MossAudioTransformerLayer(int dModel, int numHeads, int dimFeedforward, bool causal, std::optional<int> context,
                            float maxPeriod, bool useRoPE, std::optional<float> layerScale);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& lengths) const;

  tensor::nn::Child<MossAudioMultiheadAttention> self_attn;
  tensor::nn::Child<tensor::nn::LayerNorm> norm1, norm2;
  tensor::nn::List<tensor::nn::UnaryLayer> ffn;
  tensor::nn::Child<tensor::nn::Module> layer_scale_1, layer_scale_2;
};

class MossAudioTransformer : public tensor::nn::Module {
 public:
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& lengths) const;

  std::string positionalEmbedding;
  float maxPeriod = 10000.0f;
  float positionalScale = 1.0f;
  tensor::nn::List<MossAudioTransformerLayer> layers;

  MossAudioTransformer();
};

/// One link of the encoder or decoder chain: channel-first [B, C, T] with valid lengths [B].
class MossAudioTokenizerStage {
 public:
  virtual ~MossAudioTokenizerStage() = default;
  virtual std::pair<tensor::Array, tensor::Array> forward(const tensor::Array& x,
                                                          const tensor::Array& lengths) const = 0;
};

/// Folds p steps into channels (encoder) or unfolds channels into steps (decoder).
class MossPatchedPretransform : public tensor::nn::Module, public MossAudioTokenizerStage {
 public:
  MossPatchedPretransform(int patchSize, bool isDownsample) : patchSize(patchSize), isDownsample(isDownsample) {}
  /// Lengths are divided with truncation (encoder) or multiplied (decoder); only their
  /// truncated values are ever used.
  std::pair<tensor::Array, tensor::Array> forward(const tensor::Array& x, const tensor::Array& lengths) const override;

  int patchSize;
  bool isDownsample;
};

/// A transformer stage: projection into the model width, the layers, projection out.
class MossProjectedTransformer : public tensor::nn::Module, public MossAudioTokenizerStage {
 public:
  /// Throws invalidInput for an unsupported gating or norm and, naming the key, for widths,
  /// heads, layers or a context that cannot build a stage.
  MossProjectedTransformer(const MossKwargs& kwargs, int64_t context);
  /// x [B, input_dimension, T] -> [B, output_dimension, T]; lengths pass through.
  std::pair<tensor::Array, tensor::Array> forward(const tensor::Array& x, const tensor::Array& lengths) const override;

  int downsampleRatio = 1;
  tensor::nn::Child<tensor::nn::UnaryLayer> input_proj;
  tensor::nn::Child<MossAudioTransformer> transformer;
  tensor::nn::Child<tensor::nn::UnaryLayer> output_proj;
};

/// What the MOSS-TTS voices need of their audio tokenizer.
class MossAudioTokenizing {
 public:
  virtual ~MossAudioTokenizing() = default;
  /// One waveform ([samples], [samples, channels] or [channels, samples]) -> codes [frames, q]
  /// (int32), q = min(numQuantizers, the quantizer count); only frames wholly covered by
  /// samples are returned.
  virtual tensor::Array encodeAudio(const tensor::Array& audio, int numQuantizers) const = 0;
  /// Codes [frames, nq] or [1, frames, nq] -> float32 waveform [samples, channels]; columns
  /// past numQuantizers are ignored.
  virtual tensor::Array decodeAudioCodes(const tensor::Array& codes, int numQuantizers) const = 0;
};

class MLXMossAudioTokenizer : public tensor::nn::Module, public MossAudioTokenizing {
 public:
  /// Builds the stages and the quantizer with placeholder weights. Throws invalidInput for an
  /// unsupported stage or quantizer type and, naming the key, for sizes that cannot be built.
  explicit MLXMossAudioTokenizer(const MossAudioTokenizerConfig& config);

  tensor::Array encodeAudio(const tensor::Array& audio, int numQuantizers) const override;
  tensor::Array decodeAudioCodes(const tensor::Array& codes, int numQuantizers) const override;

  // The steps of the two operations, in the order they use them.
  /// One waveform to float32 [channels, samples], channels copied or averaged as needed.
  tensor::Array prepareWaveform(const tensor::Array& audio) const;
  /// Waveforms [channels, T_i] (or [T_i]) -> zero-padded [B, channels, max T] and int32 lengths.
  std::pair<tensor::Array, tensor::Array> batchWaveforms(const std::vector<tensor::Array>& waveforms) const;
  /// Pads the steps to a multiple of the down-sampling rate and interleaves the channels into
  /// one stream when configured.
  std::pair<tensor::Array, tensor::Array> padAndInterleave(const tensor::Array& x, const tensor::Array& lengths) const;
  /// [T], [B, T] (mono), [C, T] or [B, C, T] -> codes [q, B, frames] and the frame lengths.
  std::pair<tensor::Array, tensor::Array> batchEncode(const tensor::Array& x,
                                                      const std::optional<tensor::Array>& lengths,
                                                      std::optional<int> numQuantizers) const;
  /// Codes [nq_i, T_i] -> zero-filled [n, B, max T] (int32) and their lengths.
  std::pair<tensor::Array, tensor::Array> batchCodes(const std::vector<tensor::Array>& codesList,
                                                     std::optional<int> numQuantizers) const;
  /// Codes [nq, B, T] -> float32 audio [B, channels, samples] and the sample lengths.
  std::pair<tensor::Array, tensor::Array> batchDecode(const tensor::Array& codes,
                                                      const std::optional<tensor::Array>& lengths) const;

  /// "config.json" and the safetensors files of a folder, applied with every check.
  static std::shared_ptr<MLXMossAudioTokenizer> fromModelDirectory(const std::filesystem::path& folder);
  /// A local folder holding "config.json" (a leading "~" expanded), else a Hub repository
  /// resolved into the cache.
  static std::shared_ptr<MLXMossAudioTokenizer> fromPretrained(const std::string& pathOrRepo,
                                                               const std::optional<std::string>& hfToken,
                                                               const HubCache& cache);
  /// The folder's safetensors files in name order, merged; a later file's key replaces an
  /// earlier one's.
  static std::map<std::string, tensor::Array> loadWeights(const std::filesystem::path& folder);
  /// Published attention and feed-forward names to the module keys.
  static std::map<std::string, tensor::Array> sanitizeWeightKeys(const std::map<std::string, tensor::Array>& weights);

  MossAudioTokenizerConfig config;
  int64_t sampleRate, samplingRate, downsampleRate;
  int channels;
  bool enableChannelInterleave;
  int numQuantizers;
  tensor::nn::List<tensor::nn::Module> encoder;
  tensor::nn::Child<MossResidualLFQ> quantizer;
  tensor::nn::List<tensor::nn::Module> decoder;

 private:
  bool interleaves() const { return channels >= 2 && enableChannelInterleave; }
};

}  // namespace corvane
