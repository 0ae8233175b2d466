#pragma once

// The MiMo audio tokenizer: 24 kHz speech to parallel code streams (a log-mel front end, a
// windowed-attention transformer encoder and a residual quantizer) and codes back to a waveform
// (a transformer decoder between learned up-sampling steps and a Vocos-style vocoder).
// Activations are (batch, frames, channels) with batch 1; codes are int32 (levels, frames).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCodecs/Common/SpeechCodecHelpers.h"
#include "CorvaneCodecs/MiMoAudioTokenizer/MiMoAudioTokenizerConfig.h"
#include "Tensor/Dtype.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

struct HubCache;

/// Rotary inverse frequencies supplied by a checkpoint, (headDim / 2).
struct MiMoRotaryFrequencies {
  tensor::Array value;
};

class MiMoTokenizerAttention : public tensor::nn::Module {
 public:
  MiMoTokenizerAttention(int dim, int heads, float theta, bool causal, std::vector<std::int64_t> window);
  tensor::Array operator()(const tensor::Array& x);
  /// Rotate-half rotary positions 0 ... T - 1 on (B, heads, T, headDim).
  tensor::Array applyRotary(const tensor::Array& x) const;

  int heads, headDim;
  float theta;
  bool causal;
  std::vector<std::int64_t> window;
  std::optional<MiMoRotaryFrequencies> _inverseFrequencies;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
};

/// Pre-norm transformer layer with an exact-GELU feed-forward.
class MiMoTokenizerTransformerLayer : public tensor::nn::Module {
 public:
  MiMoTokenizerTransformerLayer(const MiMoAudioTokenizerConfig& config, int dim, int heads, int ffn,
                                bool causal, const std::vector<std::int64_t>& window);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<MiMoTokenizerAttention> attention;
  tensor::nn::Child<tensor::nn::UnaryLayer> attentionNorm, finalNorm;
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class MiMoTokenizerRVQ : public tensor::nn::Module {
 public:
  explicit MiMoTokenizerRVQ(const MiMoAudioTokenizerConfig& config);
  /// (frames, dModel) -> int32 (levels, frames) over the first min(q, count) codebooks.
  tensor::Array encode(const tensor::Array& x, int numQuantizers);
  /// (levels, frames) codes, already checked against their codebooks -> float32 (frames, dModel).
  tensor::Array decode(const tensor::Array& codes);

  tensor::nn::List<tensor::nn::Embedding> codebooks;
};

class MiMoTokenizerEncoder : public tensor::nn::Module {
 public:
  explicit MiMoTokenizerEncoder(const MiMoAudioTokenizerConfig& config);
  /// (1, T, nMels) with `validLength` real leading frames (all when absent) -> (1, frames, dModel).
  tensor::Array operator()(const tensor::Array& mels, std::optional<int> validLength = std::nullopt);

  MiMoAudioTokenizerConfig config;
  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2;
  tensor::nn::List<MiMoTokenizerTransformerLayer> layers;
  tensor::nn::Child<tensor::nn::UnaryLayer> layerNorm;
  tensor::nn::Child<tensor::nn::Sequential> downSample;
  tensor::nn::Child<tensor::nn::UnaryLayer> downSampleNorm;
  tensor::nn::Child<MiMoTokenizerRVQ> quantizer;
};

/// A transposed convolution and a one-group norm; the last `trim` frames are dropped.
class MiMoTokenizerCausalUpsample : public tensor::nn::UnaryLayer {
 public:
  MiMoTokenizerCausalUpsample(int in, int out, int kernel, int stride, int trim);
  tensor::Array operator()(const tensor::Array& x) override;

  int trim;
  tensor::nn::Child<tensor::nn::ConvTransposed1d> conv;
  tensor::nn::Child<tensor::nn::GroupNorm> norm;
};

/// Inverse short-time transform with "same" padding: the window is a parameter.
class MiMoTokenizerISTFT : public tensor::nn::Module {
 public:
  MiMoTokenizerISTFT(int nFFT, int hopLength);

  int nFFT, hopLength;
  tensor::Array window;
};

class MiMoTokenizerISTFTHead : public tensor::nn::UnaryLayer {
 public:
  MiMoTokenizerISTFTHead(int dim, int nFFT, int hopLength);
  /// (B, T, dim) -> (B, hop · T) samples.
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> out;
  tensor::nn::Child<MiMoTokenizerISTFT> istft;
};

class MiMoTokenizerVocos : public tensor::nn::UnaryLayer {
 public:
  explicit MiMoTokenizerVocos(const MiMoAudioTokenizerConfig& config);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> embeddings;
  tensor::nn::List<MiMoTokenizerTransformerLayer> layers;
  tensor::nn::Child<tensor::nn::UnaryLayer> layerNorm;
  tensor::nn::Child<MiMoTokenizerISTFTHead> head;
};

class MiMoTokenizerDecoder : public tensor::nn::UnaryLayer {
 public:
  explicit MiMoTokenizerDecoder(const MiMoAudioTokenizerConfig& config);
  /// (1, frames, dModel) -> (1, samples).
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<MiMoTokenizerCausalUpsample> dconv1;
  tensor::nn::List<MiMoTokenizerTransformerLayer> layers;
  tensor::nn::Child<tensor::nn::UnaryLayer> layerNorm;
  tensor::nn::Child<MiMoTokenizerCausalUpsample> dconv2;
  tensor::nn::Child<MiMoTokenizerVocos> vocoder;
};

class MiMoAudioTokenizer : public tensor::nn::Module {
 public:
  static constexpr const char* defaultRepository = "XiaomiMiMo/MiMo-Audio-Tokenizer";

  /// Validates the configuration (invalidConfiguration) and builds the encoder, and the decoder
  /// when asked.
  MiMoAudioTokenizer(const MiMoAudioTokenizerConfig& config, bool loadDecoder);

  const MiMoAudioTokenizerConfig& config() const { return config_; }
  std::int64_t numQuantizers() const { return config_.numQuantizers; }
  std::int64_t sampleRate() const { return config_.samplingRate; }

  /// (samples) or (samples, channels) audio at `sampleRate` -> int32 codes (levels, frames).
  tensor::Array encode(const tensor::Array& waveform, std::optional<std::int64_t> sampleRate,
                       std::optional<std::int64_t> numQuantizers = std::nullopt);
  /// A WAV file, channels averaged.
  tensor::Array encode(const std::filesystem::path& file, std::optional<std::int64_t> numQuantizers = std::nullopt);
  /// Log-mel features (frames, nMels) in segments of `segmentSize` frames.
  tensor::Array encodeMels(const tensor::Array& mels, std::optional<std::int64_t> numQuantizers,
                           std::int64_t segmentSize);
  /// Integer codes (levels, frames) -> float32 samples, in segments of `segmentSize` code frames,
  /// cut to `length` when given. Every code is checked against its codebook first.
  tensor::Array decode(const tensor::Array& codes, std::int64_t segmentSize,
                       std::optional<std::int64_t> length = std::nullopt);

  /// PyTorch names and layouts to this module tree (unchanged for "mlx"). Throws
  /// invalidConfiguration "duplicate checkpoint tensor <name>" when two tensors land on one name.
  std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights) const;

  static std::shared_ptr<MiMoAudioTokenizer> fromModelDirectory(const std::filesystem::path& folder,
                                                                std::optional<tensor::Dtype> dtype = std::nullopt,
                                                                bool loadDecoder = true);
  static std::shared_ptr<MiMoAudioTokenizer> fromPretrained(const std::string& pathOrRepo,
                                                            std::optional<tensor::Dtype> dtype,
                                                            const std::optional<std::string>& hfToken,
                                                            const HubCache& cache);

  tensor::nn::Child<MiMoTokenizerEncoder> encoder;
  tensor::nn::Child<MiMoTokenizerDecoder> decoder;

 private:
  MiMoAudioTokenizerConfig config_;
};

/// Log-mel features (frames, nMels) of a mono waveform: Hann-windowed magnitude spectrum,
/// HTK mel filters, natural log floored at 1e-7.
tensor::Array logMelFeatures(const tensor::Array& waveform, const MiMoAudioTokenizerConfig& config);
/// (nFFT / 2 + 1, nMels) triangular filters on the HTK scale, without area normalisation.
tensor::Array melFilterBank(const MiMoAudioTokenizerConfig& config);
/// Overlap-add inverse transform of (B, T, nFFT / 2 + 1) with the window's squared envelope,
/// trimmed by (nFFT - hop) / 2 on each side: (B, hop · T).
tensor::Array istftSamePadding(const tensor::Array& spectrum, int nFFT, int hopLength, const tensor::Array& window);

}  // namespace corvane
