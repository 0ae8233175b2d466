#pragma once

// The TADA acoustic codec: a Snake-activated wave encoder and decoder around a local-attention
// transformer whose attention the token markers confine to neighbouring segments.

#include <vector>

#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// The fixed sizes of the codec and the aligner, defaults as the voice ships; tests build
/// reduced modules through the same constructors. The strides always stay the real ones.
struct TADAComponentSizes {
  int codecWidth = 1024;
  int codecLayers = 6;
  int codecHeads = 8;
  int codecInner = 4096;
  int latentWidth = 512;
  int encoderChannels = 64;
  int decoderChannels = 96;
  int alignerConvChannels = 512;
  int alignerWidth = 1024;
  int alignerLayers = 24;
  int alignerHeads = 16;
  int alignerInner = 4096;
  int alignerPosKernel = 128;
  int alignerPosGroups = 16;
  int alignerVocabulary = 128256;
};

/// The codec's fixed rate: 480 samples per latent frame at 50 frames per second.
inline constexpr int kTADACodecSampleRate = 24000;

class TADASnake : public tensor::nn::Module {
 public:
  explicit TADASnake(int channels);
  /// x + sin(α·x)² / α.
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array alpha;
};

class TADAResidual : public tensor::nn::Module {
 public:
  TADAResidual(int channels, int dilation);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<TADASnake> snake1, snake2;
  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2;
};

class TADAEncoderBlock : public tensor::nn::Module {
 public:
  TADAEncoderBlock(int channels, int stride);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<TADAResidual> res1, res2, res3;
  tensor::nn::Child<TADASnake> snake;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

class TADADecoderBlock : public tensor::nn::Module {
 public:
  TADADecoderBlock(int channels, int stride);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<TADASnake> snake;
  tensor::nn::Child<tensor::nn::ConvTransposed1d> conv;
  tensor::nn::Child<TADAResidual> res1, res2, res3;
};

class TADAWaveEncoder : public tensor::nn::Module {
 public:
  TADAWaveEncoder(int width, int channels, const std::vector<int>& strides);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> initial, final;
  tensor::nn::List<TADAEncoderBlock> blocks;
  tensor::nn::Child<TADASnake> snake;
};

class TADAWaveDecoder : public tensor::nn::Module {
 public:
  TADAWaveDecoder(int width, int channels, const std::vector<int>& strides);
  /// [B, F, width] -> [B, 480·F − 6, 1] in −1 … 1.
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> initial, final;
  tensor::nn::List<TADADecoderBlock> blocks;
  tensor::nn::Child<TADASnake> snake;
};

class TADALocalAttention : public tensor::nn::Module {
 public:
  TADALocalAttention(int width, int heads);
  /// Post-norm attention; `blocked` [B, T, T] is true where attention is forbidden.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& blocked);
  tensor::nn::Child<tensor::nn::Linear> qkv, out;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  int heads, headDim;
};

class TADALocalLayer : public tensor::nn::Module {
 public:
  TADALocalLayer(int width, int heads, int inner);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& blocked);
  tensor::nn::Child<TADALocalAttention> attention;
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
};

class TADALocalTransformer : public tensor::nn::Module {
 public:
  TADALocalTransformer(int width, int layers, int heads, int inner);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& blocked);
  tensor::nn::List<TADALocalLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
};

/// Markers [B, T] -> blocked [B, T, T]: a marker opens its segment; plain frames see the plain
/// frames of their segment, marker frames their whole segment and the previous one's plain frames.
tensor::Array encoderSegmentMask(const tensor::Array& markers);
/// Markers [B, T] -> blocked [B, T, T]: a marker closes its segment; a frame sees its own
/// segment and the previous one.
tensor::Array decoderSegmentMask(const tensor::Array& markers);

class TADACodecEncoder : public tensor::nn::Module {
 public:
  explicit TADACodecEncoder(const TADAComponentSizes& sizes = {});
  /// 24 kHz samples (any shape) and markers [1, M] -> latents [1, F, latentWidth]; the markers
  /// are cut or zero-padded to F.
  tensor::Array operator()(const tensor::Array& waveform, const tensor::Array& markers);
  /// Markers cut or zero-padded to `frames`, Int32 [1, frames].
  static tensor::Array fitMarkers(const tensor::Array& markers, int frames);

  tensor::nn::Child<TADAWaveEncoder> waveform;
  tensor::nn::Child<TADALocalTransformer> transformer;
  tensor::nn::Child<tensor::nn::Linear> projection;
  tensor::nn::Child<tensor::nn::Embedding> position;
  int padding = 960;
};

class TADACodecDecoder : public tensor::nn::Module {
 public:
  explicit TADACodecDecoder(const TADAComponentSizes& sizes = {});
  /// Latents [B, F, latentWidth] and markers [B, F] -> waveform [B, 480·F − 6, 1].
  tensor::Array operator()(const tensor::Array& latents, const tensor::Array& markers);

  tensor::nn::Child<tensor::nn::Linear> projection;
  tensor::nn::Child<TADALocalTransformer> transformer;
  tensor::nn::Child<TADAWaveDecoder> waveform;
};

}  // namespace corvane
