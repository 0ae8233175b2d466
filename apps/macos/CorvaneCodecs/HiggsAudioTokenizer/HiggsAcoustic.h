#pragma once

// The acoustic half of the Higgs audio tokenizer: a DAC-style convolutional encoder (one
// 256-wide latent frame per 960 samples) and decoder with Snake activations. Activations are
// [batch, time, channels]; convolution weights [out, kernel, in].

#include "Tensor/NN/Module.h"

namespace corvane {

/// The fixed widths of the acoustic networks and the quantizer. The default is the published
/// network; tests build narrower copies with the same strides and kernels.
struct HiggsAcousticWidths {
  int encoderHidden = 64;   // the encoder's first width, doubled by each block
  int latent = 256;         // the acoustic latent
  int decoderHidden = 1024; // the decoder's first width, halved by each block
  int quantizer = 1024;     // the fused vector the residual quantizer works on
};

/// y = x + sin(αx)² / (α + 1e-9), α [1, 1, channels].
class HiggsSnake1d : public tensor::nn::Module {
 public:
  explicit HiggsSnake1d(int channels);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array alpha;
};

class HiggsConv1d : public tensor::nn::Module {
 public:
  HiggsConv1d(int in, int out, int kernel, int stride, int padding, int dilation);
  tensor::Array operator()(const tensor::Array& x);

  int stride, padding, dilation;
  tensor::Array weight, bias;
};

/// A transposed convolution cut to T · expectedStride frames.
class HiggsConvTranspose1d : public tensor::nn::Module {
 public:
  HiggsConvTranspose1d(int in, int out, int kernel, int stride, int padding);
  tensor::Array operator()(const tensor::Array& x);

  int stride, padding, expectedStride;
  tensor::Array weight, bias;
};

class HiggsResidualUnit : public tensor::nn::Module {
 public:
  HiggsResidualUnit(int dim, int dilation);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsSnake1d> snake1;
  tensor::nn::Child<HiggsConv1d> conv1;
  tensor::nn::Child<HiggsSnake1d> snake2;
  tensor::nn::Child<HiggsConv1d> conv2;
};

class HiggsAcousticEncoderBlock : public tensor::nn::Module {
 public:
  HiggsAcousticEncoderBlock(int in, int out, int stride);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsResidualUnit> resUnit1, resUnit2, resUnit3;
  tensor::nn::Child<HiggsSnake1d> snake1;
  tensor::nn::Child<HiggsConv1d> conv1;
};

class HiggsAcousticDecoderBlock : public tensor::nn::Module {
 public:
  HiggsAcousticDecoderBlock(int in, int out, int stride);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsSnake1d> snake1;
  tensor::nn::Child<HiggsConvTranspose1d> convT1;
  tensor::nn::Child<HiggsResidualUnit> resUnit1, resUnit2, resUnit3;
};

/// [B, samples, 1] -> [B, frames, latent].
class HiggsAcousticEncoder : public tensor::nn::Module {
 public:
  HiggsAcousticEncoder() : HiggsAcousticEncoder(HiggsAcousticWidths{}) {}
  explicit HiggsAcousticEncoder(const HiggsAcousticWidths& widths);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsConv1d> conv1;
  tensor::nn::List<HiggsAcousticEncoderBlock> block;
  tensor::nn::Child<HiggsSnake1d> snake1;
  tensor::nn::Child<HiggsConv1d> conv2;
};

/// [B, T, latent] -> [B, 960 · T, 1].
class HiggsAcousticDecoder : public tensor::nn::Module {
 public:
  HiggsAcousticDecoder() : HiggsAcousticDecoder(HiggsAcousticWidths{}) {}
  explicit HiggsAcousticDecoder(const HiggsAcousticWidths& widths);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsConv1d> conv1;
  tensor::nn::List<HiggsAcousticDecoderBlock> block;
  tensor::nn::Child<HiggsSnake1d> snake1;
  tensor::nn::Child<HiggsConv1d> conv2;
};

}  // namespace corvane
