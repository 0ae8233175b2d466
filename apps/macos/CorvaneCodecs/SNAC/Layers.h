#pragma once

// SNAC, the multi-scale neural audio codec: mono waveforms [B, 1, samples] to code arrays at
// several time rates and back. Its layers are channels-first, [batch, channels, time], turning
// to channels-last only inside the convolutions.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCodecs/Common/CodecCommon.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {
struct HubCache;
}

namespace corvane::snac {

/// Failures of the SNAC codec, domain "SNAC": code 1 an invalid repository id, 2 a folder
/// without weights, 5 codes the codebooks cannot decode (the message names level, position and
/// value). Kinds 3 and 4 are kept for configuration and weight failures of callers.
class SNACError : public std::runtime_error {
 public:
  enum class Kind { invalidRepository = 1, modelNotFound = 2, configLoadError = 3, weightsLoadError = 4, invalidCodes = 5 };
  SNACError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string domain() const { return "SNAC"; }
  int code() const { return static_cast<int>(kind_); }

 private:
  Kind kind_;
};

class Snake1d : public tensor::nn::UnaryLayer {
 public:
  explicit Snake1d(int channels);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array alpha;
};

/// The weight-norm magnitude of a three-dimensional v over its axes 1 and 2, [v0, 1, 1]. Throws
/// std::invalid_argument "Input tensor must have 3 dimensions" for any other rank.
tensor::Array weightNormMagnitude(const tensor::Array& v);

class WNConv1d : public tensor::nn::UnaryLayer {
 public:
  WNConv1d(int inChannels, int outChannels, int kernelSize, int stride = 1, int padding = 0,
           int dilation = 1, int groups = 1, bool bias = true);
  /// [B, in, T] (or [in, T] as a batch of one) -> [B, out, T'].
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight_g;
  tensor::Array weight_v;  // [out, kernel, in / groups]
  std::optional<tensor::Array> bias;
  int kernelSize, stride, padding, dilation, groups;
};

class WNConvTranspose1d : public tensor::nn::UnaryLayer {
 public:
  /// One group only: the decoder never uses more.
  WNConvTranspose1d(int inChannels, int outChannels, int kernelSize, int stride, int padding,
                    int dilation, int outputPadding, int groups, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;
  std::optional<tensor::Array> bias;
  int kernelSize, padding, dilation, stride, outputPadding, groups;
  tensor::Array weight_g;
  tensor::Array weight_v;  // [in, kernel, out / groups]
};

class Sequential : public tensor::nn::UnaryLayer {
 public:
  Sequential() { register_module("layers", layers); }
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> layers;
};

class ResidualUnit : public tensor::nn::UnaryLayer {
 public:
  ResidualUnit(int dim, int dilation, int kernel = 7, int groups = 1);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<Sequential> block;
};

/// Adds per-step normal noise from the global generator, shaped by a 1x1 convolution.
class NoiseBlock : public tensor::nn::UnaryLayer {
 public:
  explicit NoiseBlock(int dim);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<WNConv1d> linear;
};

class SinusoidalEmbeddings : public tensor::nn::Module {
 public:
  SinusoidalEmbeddings(int dim, std::optional<float> scaleBase, bool useXPos);
  /// (frequencies [n, dim], scale [1] or [n, dim]) for the n steps of axis -2 of x.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x) const;
  tensor::Array inv_freq;
  bool useXPos;
  std::optional<float> scaleBase;
  std::optional<tensor::Array> scale;
};

/// [-x2, x1] of the two halves of the last axis.
tensor::Array rotateHalf(const tensor::Array& x);

/// Pre-normalised self-attention inside non-overlapping windows of `windowSize` steps, with
/// rotary positions counted inside each window; adds its input.
class LocalMHA : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument unless dimHead is positive and divides dim.
  LocalMHA(int dim, int windowSize, int dimHead = 64, bool useRotaryPosEmb = true);
  /// [B, dim, T] with T a multiple of the window -> [B, dim, T].
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  int heads;
  int windowSize;
  tensor::nn::Child<tensor::nn::Linear> to_qkv;
  tensor::nn::Child<SinusoidalEmbeddings> rel_pos;
  tensor::nn::Child<tensor::nn::Linear> to_out;
};

class EncoderBlock : public tensor::nn::UnaryLayer {
 public:
  EncoderBlock(int outputDim, std::optional<int> inputDim, int stride, int groups);
  tensor::Array operator()(const tensor::Array& x) override { return (*block)(x); }
  tensor::nn::Child<Sequential> block;
};

class DecoderBlock : public tensor::nn::UnaryLayer {
 public:
  DecoderBlock(int inputDim, int outputDim, int stride, bool noise, int groups);
  tensor::Array operator()(const tensor::Array& x) override { return (*block)(x); }
  tensor::nn::Child<Sequential> block;
};

class Encoder : public tensor::nn::UnaryLayer {
 public:
  Encoder(int dModel, const std::vector<int>& strides, bool depthwise,
          std::optional<int> attnWindowSize);
  tensor::Array operator()(const tensor::Array& x) override { return (*block)(x); }
  tensor::nn::Child<Sequential> block;
};

class Decoder : public tensor::nn::UnaryLayer {
 public:
  Decoder(int inputChannel, int channels, const std::vector<int>& rates, bool noise,
          bool depthwise, std::optional<int> attnWindowSize, int dOut = 1);
  tensor::Array operator()(const tensor::Array& x) override { return (*model)(x); }
  tensor::nn::Child<Sequential> model;
};

class VectorQuantize : public tensor::nn::Module {
 public:
  VectorQuantize(int inputDim, int codebookSize, int codebookDim, int stride);
  /// z [B, inputDim, T] -> (quantized [B, inputDim, T' x stride], indices [B, T']).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& z);
  tensor::Array embedCode(const tensor::Array& codes) const;
  tensor::Array decodeCode(const tensor::Array& codes) const;
  std::pair<tensor::Array, tensor::Array> decodeLatents(const tensor::Array& latents) const;

  int codebookSize;
  int codebookDim;
  int stride;
  tensor::nn::Child<WNConv1d> in_proj;
  tensor::nn::Child<WNConv1d> out_proj;
  tensor::nn::Child<tensor::nn::Embedding> codebook;
};

class ResidualVectorQuantize : public tensor::nn::Module {
 public:
  ResidualVectorQuantize(int inputDim, int codebookSize, int codebookDim,
                         const std::vector<int>& vqStrides);
  std::pair<tensor::Array, std::vector<tensor::Array>> operator()(const tensor::Array& z);
  /// Code arrays [B, T / stride_i] -> the quantized latent [B, inputDim, T]. Throws SNACError
  /// (invalidCodes) for too few arrays, lengths that disagree and codes outside the codebook.
  tensor::Array fromCodes(const std::vector<tensor::Array>& codes);

  int nCodebooks;
  int codebookDim;
  int codebookSize;
  tensor::nn::List<VectorQuantize> quantizers;
};

struct SNACConfig {
  int samplingRate = 0;
  int encoderDim = 0;
  std::vector<int> encoderRates;
  std::optional<int> latentDim;
  int decoderDim = 0;
  std::vector<int> decoderRates;
  std::optional<int> attnWindowSize;
  int codebookSize = 0;
  int codebookDim = 0;
  std::vector<int> vqStrides;
  bool noise = false;
  bool depthwise = false;

  /// Every key required but "latent_dim" and "attn_window_size". Throws DecodingError for a
  /// missing or mistyped key and, naming the key, for sizes validate() refuses.
  static SNACConfig fromJSON(const nlohmann::json& json);
  std::string toJSON() const;
  /// Refuses (DecodingError, dataCorrupted) sizes, rates, strides and windows that are not
  /// positive or so large that shapes overflow, widths the depthwise split or the 64-wide
  /// attention heads cannot divide, and no codebook stride.
  void validate() const;
};

class SNAC : public tensor::nn::Module, public AudioCodecModel<std::vector<tensor::Array>> {
 public:
  /// Throws DecodingError for a configuration validate() refuses.
  explicit SNAC(const SNACConfig& config);

  /// [B, 1, T] padded on the right to whole latent steps of every stride and the window.
  tensor::Array preprocess(const tensor::Array& x) const;
  /// (waveform cut to the input's length, codes).
  std::pair<tensor::Array, std::vector<tensor::Array>> operator()(const tensor::Array& x);
  std::vector<tensor::Array> encode(const tensor::Array& x);
  /// Code arrays -> [B, 1, T'' x product of decoder rates], untrimmed.
  tensor::Array decode(const std::vector<tensor::Array>& codes);
  /// The padding unit in samples: hopLength x lcm(strides, window).
  int64_t paddingUnit() const;

  std::optional<double> codecSampleRate() const override { return samplingRate; }
  std::vector<tensor::Array> encodeAudio(const tensor::Array& waveform) override { return encode(waveform); }
  tensor::Array decodeAudio(const std::vector<tensor::Array>& codes) override { return decode(codes); }

  static std::shared_ptr<SNAC> fromConfig(const std::filesystem::path& configFile);
  /// SNACError modelNotFound "Could not find model at <weights>" when "model.safetensors" is
  /// missing; the reader's and the verification's errors otherwise.
  static std::shared_ptr<SNAC> fromModelDirectory(const std::filesystem::path& directory);
  /// SNACError code 1 for an id that is not "namespace/name", before any request.
  static std::shared_ptr<SNAC> fromPretrained(const std::string& repoId, const HubCache& cache);

  int samplingRate;
  int encoderDim;
  std::vector<int> encoderRates;
  int decoderDim;
  std::vector<int> decoderRates;
  int latentDim;
  int hopLength;
  int nCodebooks;
  int codebookSize;
  int codebookDim;
  std::vector<int> vqStrides;
  std::optional<int> attnWindowSize;
  tensor::nn::Child<Encoder> encoder;
  tensor::nn::Child<ResidualVectorQuantize> quantizer;
  tensor::nn::Child<Decoder> decoder;
};

static_assert(isAudioCodecModel<SNAC>);

}  // namespace corvane::snac
