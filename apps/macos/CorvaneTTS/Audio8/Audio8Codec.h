#pragma once

// The Audio8 voice's own 44.1 kHz codec: a causal convolutional encoder (512 samples per
// latent), a quantizer that halves the rate twice more and writes one semantic code and nine
// residual codes per frame (2048 samples), and a causal transposed-convolution decoder.

#include <memory>
#include <utility>
#include <vector>

#include "CorvaneTTS/Audio8/Audio8Backbone.h"
#include "CorvaneTTS/Audio8/Audio8Config.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// The codec's fixed widths. The defaults are the published codec's; tests build reduced
/// codecs through the overloads that take this record.
struct Audio8CodecSizes {
  int encoderChannels = 64;  // after the first convolution; doubled by every encoder block
  std::vector<int> encoderStrides{2, 4, 8, 8};
  int encoderTransformerLayers = 4;
  int encoderWindow = 512;
  int headDim = 64;
  int decoderChannels = 1536;  // halved by every decoder block
  std::vector<int> decoderRates{8, 8, 4, 2};
  int codebookDim = 8;
  int semanticCodebookSize = 4096;
  int residualCodebooks = 9;
  int residualCodebookSize = 1024;
  int preLayers = 8;
  int preHeads = 16;
  int preKVHeads = 16;
  int preHidden = 3072;
  int quantizerWindow = 128;

  /// The latent width: the first width doubled once per encoder block.
  int latentDim() const { return encoderChannels << encoderStrides.size(); }
};

/// Left-padded convolution: `left` = kernel − stride zeros before, just enough after to
/// complete the last output, so a stride-s layer gives ⌈T / s⌉ steps.
class Audio8CausalConv : public tensor::nn::UnaryLayer {
 public:
  Audio8CausalConv(int in, int out, int kernel, int stride = 1, int dilation = 1, int groups = 1);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Conv1d> conv;
  int stride, kernel, left;
};

/// Transposed convolution with its last `crop` steps dropped.
class Audio8CausalTranspose : public tensor::nn::UnaryLayer {
 public:
  Audio8CausalTranspose(int in, int out, int kernel, int stride, int crop);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::ConvTransposed1d> conv;
  int crop;
};

/// x + sin²(alpha · x) / (alpha + 1e-9).
class Audio8Snake : public tensor::nn::UnaryLayer {
 public:
  explicit Audio8Snake(int channels);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array alpha;
};

/// x + (Snake, dilated causal conv 7, Snake, causal conv 1)(x).
class Audio8Residual : public tensor::nn::UnaryLayer {
 public:
  Audio8Residual(int channels, int dilation);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<tensor::nn::UnaryLayer> block;
};

/// Causal transformer over a window of past positions, rotary tables built per call.
class Audio8CodecTransformer : public tensor::nn::UnaryLayer {
 public:
  Audio8CodecTransformer(int layers, int width, int heads, int kvHeads, int hidden, int window,
                         int headDim);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<Audio8Block> layers;
  tensor::nn::Child<Audio8Norm> norm;
  int window, headDim;
};

class Audio8CodecEncoderBlock : public tensor::nn::UnaryLayer {
 public:
  /// Width D (input D/2), stride s, and n transformer layers after the downsampling (none for 0).
  Audio8CodecEncoderBlock(int width, int stride, int transformerLayers,
                          const Audio8CodecSizes& sizes);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<tensor::nn::UnaryLayer> block;
};

class Audio8CodecEncoder : public tensor::nn::UnaryLayer {
 public:
  explicit Audio8CodecEncoder(const Audio8CodecSizes& sizes = {});
  /// [B, N, 1] samples -> [B, N / 512, latentDim].
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<tensor::nn::UnaryLayer> block;
};

class Audio8CodecDecoderBlock : public tensor::nn::UnaryLayer {
 public:
  Audio8CodecDecoderBlock(int in, int out, int rate);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<tensor::nn::UnaryLayer> block;
};

class Audio8CodecDecoder : public tensor::nn::UnaryLayer {
 public:
  explicit Audio8CodecDecoder(const Audio8CodecSizes& sizes = {});
  /// [B, T, latentDim] -> tanh of [B, 512·T, 1].
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<tensor::nn::UnaryLayer> model;
};

class Audio8VectorQuantizer : public tensor::nn::Module {
 public:
  Audio8VectorQuantizer(int size, int width, int codebookDim);
  /// (outProj(codebook[code]), code [B, T]) with code the nearest entry by cosine distance.
  std::pair<tensor::Array, tensor::Array> quantize(const tensor::Array& x);
  /// codes [B, T], clipped to the codebook -> [B, T, width].
  tensor::Array decode(const tensor::Array& codes);

  tensor::nn::Child<tensor::nn::Conv1d> inProj, outProj;
  tensor::nn::Child<tensor::nn::Embedding> codebook;
  int size;
};

class Audio8ResidualQuantizer : public tensor::nn::Module {
 public:
  Audio8ResidualQuantizer(int count, int size, int width, int codebookDim);
  /// (sum of the quantized residuals, codes [B, count, T]).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x);
  /// codes [B, count, T] -> [B, T, width].
  tensor::Array decode(const tensor::Array& codes);

  tensor::nn::List<Audio8VectorQuantizer> quantizers;
};

/// x + gamma · pwconv2(gelu(pwconv1(norm(dwconv(x))))).
class Audio8ConvNeXt : public tensor::nn::UnaryLayer {
 public:
  explicit Audio8ConvNeXt(int channels);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<Audio8CausalConv> dwconv;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> pwconv1, pwconv2;
  tensor::Array gamma;
};

class Audio8CodecResample : public tensor::nn::UnaryLayer {
 public:
  explicit Audio8CodecResample(std::vector<std::shared_ptr<tensor::nn::UnaryLayer>> stages);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::List<tensor::nn::UnaryLayer> layers;
};

class Audio8DownsampleQuantizer : public tensor::nn::Module {
 public:
  explicit Audio8DownsampleQuantizer(const Audio8Config& config, const Audio8CodecSizes& sizes = {});
  /// latents [B, T, latentDim] -> codes [B, 1 + residualCodebooks, ⌈⌈T/2⌉/2⌉].
  tensor::Array encode(const tensor::Array& latents);
  /// codes [B, 10, F] -> latents [B, 4F, latentDim].
  tensor::Array decode(const tensor::Array& codes);

  tensor::nn::Child<Audio8ResidualQuantizer> semantic, quantizer;
  tensor::nn::List<Audio8CodecResample> downsample, upsample;
  tensor::nn::Child<Audio8CodecTransformer> pre, post;
};

class Audio8Codec : public tensor::nn::Module {
 public:
  explicit Audio8Codec(const Audio8Config& config, const Audio8CodecSizes& sizes = {});
  /// Any waveform of N samples -> int32 codes [1, 10, ⌈N / 2048⌉].
  tensor::Array encode(const tensor::Array& waveform);
  /// Codes [B, 10, F] -> the first item's samples [F · 2048] in [−1, 1].
  tensor::Array decode(const tensor::Array& codes);

  tensor::nn::Child<Audio8CodecEncoder> encoder;
  tensor::nn::Child<Audio8DownsampleQuantizer> quantizer;
  tensor::nn::Child<Audio8CodecDecoder> decoder;
  int frameSize;
};

}  // namespace corvane
