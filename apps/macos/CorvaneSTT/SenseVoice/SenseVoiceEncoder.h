#pragma once

// The SenseVoice SANM encoder: self-attention whose values also feed an FSMN memory (a
// depthwise convolution over time), then a ReLU feed-forward block, all pre-normalised. One
// width-changing input layer, the main stack closed by `after_norm`, a second stack closed by
// `tp_norm`. Fun-ASR-Nano builds this encoder and the feed-forward from records of its own.

#include "CorvaneSTT/SenseVoice/SenseVoiceConfig.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Adds sines then cosines (not interleaved) of positions 1 ... T; no parameters.
class SenseVoiceSinusoidalPositionEncoder {
 public:
  /// x [B, T, D] -> x + table, the table in x's element type.
  tensor::Array operator()(const tensor::Array& x) const;
};

class SenseVoicePositionwiseFeedForward : public tensor::nn::Module {
 public:
  SenseVoicePositionwiseFeedForward(int inputWidth, int hiddenWidth);
  /// w2(ReLU(w1(x))).
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> w1, w2;
};

class SenseVoiceMultiHeadedAttentionSANM : public tensor::nn::Module {
 public:
  /// H heads over inputs of width i projected to width n, an FSMN kernel of k taps shifted s
  /// frames toward the past. Throws std::invalid_argument unless H ≥ 1 divides n, k ≥ 1 and
  /// the shift leaves the right padding at 0 or more.
  SenseVoiceMultiHeadedAttentionSANM(int heads, int inputWidth, int width, int kernelSize,
                                     int shift);
  /// x [B, T, i] -> attention output plus memory [B, T, n]; every frame sees every frame.
  tensor::Array operator()(const tensor::Array& x);
  /// Values [B, T, n] -> the depthwise convolution of the zero-padded values plus the values.
  tensor::Array forwardFSMN(const tensor::Array& values);

  int dK, heads, nFeat, leftPadding, rightPadding;
  tensor::nn::Child<tensor::nn::Linear> linearOut, linearQKV;
  tensor::nn::Child<tensor::nn::Conv1d> fsmnBlock;
};

class SenseVoiceEncoderLayerSANM : public tensor::nn::Module {
 public:
  /// Attention (heads, inSize, size, kernelSize, shift) and a feed-forward (size, linearUnits).
  SenseVoiceEncoderLayerSANM(int inSize, int size, int heads, int linearUnits, int kernelSize,
                             int shift, bool normalizeBefore);
  /// Without a residual around attention when the layer changes the width.
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<SenseVoiceMultiHeadedAttentionSANM> selfAttn;
  tensor::nn::Child<SenseVoicePositionwiseFeedForward> feedForward;
  tensor::nn::Child<tensor::nn::LayerNorm> norm1, norm2;
  int inSize, size;
  bool normalizeBefore;
};

class SenseVoiceEncoder : public tensor::nn::Module {
 public:
  /// Reads only `inputSize` and `encoderConf`. Throws std::invalid_argument for a negative
  /// `tpBlocks` and what the attention refuses.
  explicit SenseVoiceEncoder(const SenseVoiceConfig& config);
  /// [B, T, inputSize] -> [B, T, outputSize]; no mask, no cache.
  tensor::Array operator()(const tensor::Array& x);

  int outputSize;
  SenseVoiceSinusoidalPositionEncoder embed;
  tensor::nn::List<SenseVoiceEncoderLayerSANM> encoders0, encoders, tpEncoders;
  tensor::nn::Child<tensor::nn::LayerNorm> afterNorm, tpNorm;
};

}  // namespace corvane
