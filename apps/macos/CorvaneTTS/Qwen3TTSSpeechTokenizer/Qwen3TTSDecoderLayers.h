#pragma once

// The speech-tokenizer decoder's quantizer (codes to latents) and its causal convolution layers.
// Every layer takes and returns channels-first arrays [B, C, T]. The stateful layers also run
// chunk by chunk through `step`, carrying their left context in stream buffers (channels first),
// and give the frames of the whole-sequence forward; `resetState()` empties the buffers. The
// `...Last` forms do the same on channels-last arrays [B, T, C]: the decoder chains them so that
// its convolutions, activations and residual sums run on contiguous rows.

#include <optional>

#include "CorvaneCodecs/Mimi/ResidualVectorQuantizer.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane::qwen3tts {

// ---- quantizers (decoding only) -------------------------------------------------------------

class VectorQuantization : public tensor::nn::Module {
 public:
  VectorQuantization(int dim, int codebookSize, std::optional<int> codebookDim = std::nullopt);
  /// Codes [B, T] -> [B, T, dim].
  tensor::Array decode(const tensor::Array& codes) const;

  tensor::nn::Child<tensor::nn::Linear> projectOut;
  tensor::nn::Child<EuclideanCodebook> codebook;
  int codebookDim;
};

class ResidualVectorQuantization : public tensor::nn::Module {
 public:
  ResidualVectorQuantization(int layerCount, int dim, int codebookSize);
  /// Codes [n, B, T] with one row per layer -> [B, dim, T] in float32.
  tensor::Array decode(const tensor::Array& codes) const;

  tensor::nn::List<VectorQuantization> layers;
  int dim;
};

class ResidualVectorQuantizer : public tensor::nn::Module {
 public:
  ResidualVectorQuantizer(int dimension, std::optional<int> inputDim, std::optional<int> outputDim,
                          int codebookCount, int codebookSize);
  /// Codes [B, n, T] -> [B, output width, T].
  tensor::Array decode(const tensor::Array& codes) const;

  int dimension;
  tensor::nn::Child<tensor::nn::Conv1d> inputProj;
  tensor::nn::Child<tensor::nn::Conv1d> outputProj;
  tensor::nn::Child<ResidualVectorQuantization> vq;
};

class SplitResidualVectorQuantizer : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument when `total` is below `nQSemantic`.
  SplitResidualVectorQuantizer(int total, int nQSemantic, int dimension, std::optional<int> inputDim,
                               std::optional<int> outputDim, int codebookSize);
  /// Codes [B, N, T] with N = nQSemantic or total (checked by the decoder) -> [B, output, T].
  tensor::Array decode(const tensor::Array& codes) const;

  int nQSemantic;
  int total;
  tensor::nn::Child<ResidualVectorQuantizer> rvqFirst;
  tensor::nn::Child<ResidualVectorQuantizer> rvqRest;
};

// ---- convolution layers ---------------------------------------------------------------------

/// One K-tap filter per channel: `weight` [C, K, 1], `bias` [C].
class DepthwiseConvWeight : public tensor::nn::Module {
 public:
  DepthwiseConvWeight(int channels, int kernelSize);
  tensor::Array weight;
  tensor::Array bias;
};

class CausalConv1d : public tensor::nn::Module {
 public:
  enum class Kind { Ordinary, Depthwise };
  CausalConv1d(int inChannels, int outChannels, int kernelSize, int dilation = 1,
               Kind kind = Kind::Ordinary);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);
  tensor::Array stepLast(const tensor::Array& x);
  void resetState() { streamBuffer.reset(); }

  int groups;
  int inChannels, outChannels;
  int stride = 1;
  int kernelSizeVal;
  int effectiveKernelSize;
  int dilation;
  int paddingAmount;
  std::optional<tensor::Array> streamBuffer;
  tensor::nn::Child<tensor::nn::Module> conv;

 private:
  tensor::Array convolveLast(const tensor::Array& padded);
};

/// y = x + sin(exp(alpha)·x)² / (exp(beta) + 1e-9), per channel.
class SnakeBeta : public tensor::nn::Module {
 public:
  explicit SnakeBeta(int channels);
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array forwardLast(const tensor::Array& x) const;

  tensor::Array alpha;
  tensor::Array beta;
  float eps = 1e-9f;
};

class DecoderOutputSnake : public SnakeBeta {
 public:
  using SnakeBeta::SnakeBeta;
};

class ConvNeXtBlock : public tensor::nn::Module {
 public:
  explicit ConvNeXtBlock(int dim);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);
  tensor::Array stepLast(const tensor::Array& x);
  void resetState() { dwconv->resetState(); }

  tensor::nn::Child<CausalConv1d> dwconv;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> pwconv1;
  tensor::nn::Child<tensor::nn::Linear> pwconv2;
  tensor::Array gamma;

 private:
  tensor::Array finishLast(const tensor::Array& x, const tensor::Array& h);
};

class DecoderResidualUnit : public tensor::nn::Module {
 public:
  DecoderResidualUnit(int dim, int dilation);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);
  tensor::Array stepLast(const tensor::Array& x);
  void resetState();

  tensor::nn::Child<SnakeBeta> act1;
  tensor::nn::Child<CausalConv1d> conv1;
  tensor::nn::Child<SnakeBeta> act2;
  tensor::nn::Child<CausalConv1d> conv2;
};

/// Transposed convolution of kernel 2s and stride s trimmed to T·s frames; streaming carries the
/// trimmed overlap (without the bias) into the next chunk.
class DecoderBlockUpsample : public tensor::nn::Module {
 public:
  DecoderBlockUpsample(int inChannels, int outChannels, int rate);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);
  tensor::Array stepLast(const tensor::Array& x);
  void resetState() { overflow.reset(); }

  tensor::nn::Child<tensor::nn::ConvTransposed1d> conv;
  int trimRight;
  std::optional<tensor::Array> overflow;
};

class DecoderBlock : public tensor::nn::Module {
 public:
  /// Block `index` of the chain: decoderDim / 2^index channels in, half of them out.
  DecoderBlock(const Qwen3TTSTokenizerDecoderConfig& config, int index);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);
  tensor::Array stepLast(const tensor::Array& x);
  void resetState();

  tensor::nn::List<tensor::nn::Module> block;
};

/// Convolution of kernel K after K - 1 zero (or carried) frames on the left.
class CausalKernelConv : public tensor::nn::Module {
 public:
  CausalKernelConv(int inChannels, int outChannels, int kernelSize);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);
  tensor::Array stepLast(const tensor::Array& x);
  void resetState() { streamBuffer.reset(); }

  tensor::nn::Child<tensor::nn::Conv1d> conv;
  int kernelSize;
  std::optional<tensor::Array> streamBuffer;
};

class DecoderInitialConv : public CausalKernelConv {
 public:
  using CausalKernelConv::CausalKernelConv;
};

class DecoderOutputConv : public CausalKernelConv {
 public:
  DecoderOutputConv(int inChannels, int kernelSize) : CausalKernelConv(inChannels, 1, kernelSize) {}
};

class CausalTransposeConv1d : public tensor::nn::Module {
 public:
  CausalTransposeConv1d(int inChannels, int outChannels, int kernelSize, int stride);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::ConvTransposed1d> conv;
  int trimRight;
};

class UpsampleLayer : public tensor::nn::Module {
 public:
  UpsampleLayer(int latentDim, int ratio);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array step(const tensor::Array& x);
  tensor::Array forwardLast(const tensor::Array& x);
  tensor::Array stepLast(const tensor::Array& x);
  void resetState();

  CausalTransposeConv1d& transposeConv() const;
  ConvNeXtBlock& convNeXt() const;

  tensor::nn::List<tensor::nn::Module> layers;
};

}  // namespace corvane::qwen3tts
