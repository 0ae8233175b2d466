#pragma once

// Granite Speech's conformer encoder: an input projection, conformer blocks with block-local
// attention over learned relative positions, a mid-stack CTC head whose softmax is fed back
// once (self-conditioning), and an optional concatenation of chosen hidden states.
//
// Every reusable module carries a nonAutoregressive flag. Granite Speech builds them with
// NonAutoregressive::No; the non-autoregressive family builds them with Yes, which computes the
// position scores by einsum, applies no padding mask, takes the softmax in float32 and casts
// each module's output back to its input's dtype.

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

enum class NonAutoregressive { No, Yes };

/// Inference batch normalisation over the last axis with running statistics.
class GraniteSpeechBatchNorm1d : public tensor::nn::UnaryLayer {
 public:
  GraniteSpeechBatchNorm1d(int channels, NonAutoregressive flag, float eps = 1e-5f);
  /// [.., C] -> same shape.
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array weight, bias, runningMean, runningVar;
  float eps;
  NonAutoregressive nonAutoregressive;
};

class GraniteSpeechConformerFeedForward : public tensor::nn::UnaryLayer {
 public:
  GraniteSpeechConformerFeedForward(const GraniteSpeechEncoderConfig& config,
                                    NonAutoregressive flag);
  /// down_proj(SiLU(up_proj(pre_norm(x)))).
  tensor::Array operator()(const tensor::Array& x) override;

  NonAutoregressive nonAutoregressive;
  tensor::nn::Child<tensor::nn::LayerNorm> preNorm;
  tensor::nn::Child<tensor::nn::Linear> upProj, downProj;
};

class GraniteSpeechConformerAttention : public tensor::nn::Module {
 public:
  GraniteSpeechConformerAttention(const GraniteSpeechEncoderConfig& config, NonAutoregressive flag);
  /// x [B, T, hiddenDim] and the [c, c] distance table -> [B, T, hiddenDim]: each frame attends
  /// to the frames of its own block of contextSize frames only.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& attentionDists);
  /// The scaled position scores of queries q [B, n, heads, c, d] against the table rows E
  /// [c, c, d]: [B, n, heads, c, c].
  tensor::Array positionScores(const tensor::Array& q, const tensor::Array& E) const;

  int maxPosEmb, contextSize, numHeads, dimHead;
  float scale;
  NonAutoregressive nonAutoregressive;
  tensor::nn::Child<tensor::nn::LayerNorm> preNorm;
  tensor::nn::Child<tensor::nn::Linear> toQ, toKV, toOut;
  tensor::nn::Child<tensor::nn::Embedding> relPosEmb;

 private:
  /// Attention within each block of normed x [B, blocks · c, hiddenDim] -> [B, blocks · c,
  /// heads · dimHead]; validInLast > 0 masks the last block's rows and columns from there on.
  tensor::Array attendBlocks(const tensor::Array& x, const tensor::Array& E, int validInLast) const;
};

/// A depth-wise convolution that keeps the length: k / 2 zeros before, k / 2 - (k + 1) mod 2
/// after.
class GraniteSpeechDepthWiseConv1d : public tensor::nn::UnaryLayer {
 public:
  GraniteSpeechDepthWiseConv1d(int channels, int kernelSize);
  /// [B, T, C] -> [B, T, C].
  tensor::Array operator()(const tensor::Array& x) override;

  int paddingLeft, paddingRight;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

class GraniteSpeechConformerConvModule : public tensor::nn::UnaryLayer {
 public:
  GraniteSpeechConformerConvModule(const GraniteSpeechEncoderConfig& config,
                                   NonAutoregressive flag);
  /// Norm, pointwise expansion with a gated linear unit, depth-wise convolution, batch norm,
  /// SiLU, pointwise projection.
  tensor::Array operator()(const tensor::Array& x) override;

  NonAutoregressive nonAutoregressive;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Conv1d> upConv, downConv;
  tensor::nn::Child<GraniteSpeechDepthWiseConv1d> depthConv;
  tensor::nn::Child<GraniteSpeechBatchNorm1d> batchNorm;
};

class GraniteSpeechConformerBlock : public tensor::nn::Module {
 public:
  GraniteSpeechConformerBlock(const GraniteSpeechEncoderConfig& config, NonAutoregressive flag);
  /// Half-step feed-forward, attention, convolution, half-step feed-forward, post-norm.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& attentionDists);

  NonAutoregressive nonAutoregressive;
  tensor::nn::Child<GraniteSpeechConformerFeedForward> ff1, ff2;
  tensor::nn::Child<GraniteSpeechConformerAttention> attn;
  tensor::nn::Child<GraniteSpeechConformerConvModule> conv;
  tensor::nn::Child<tensor::nn::LayerNorm> postNorm;
};

/// The int32 [c, c] table clip(i - j, -c, c) + maxPosEmb of query i against key j in a block.
tensor::Array graniteSpeechAttentionDistances(int contextSize, int maxPosEmb);

class GraniteSpeechCTCEncoder : public tensor::nn::Module {
 public:
  /// The blocks with NonAutoregressive::No. The configuration is expected to have passed
  /// GraniteSpeechEncoderConfig::validate.
  explicit GraniteSpeechCTCEncoder(const GraniteSpeechEncoderConfig& config);
  /// Features [B, T, inputDim] -> [B, T, hiddenDim · concatenatedStates()].
  tensor::Array operator()(const tensor::Array& features);

  GraniteSpeechEncoderConfig config;
  int numLayers;
  tensor::Array attentionDists;
  tensor::nn::Child<tensor::nn::Linear> inputLinear, out, outMid;
  tensor::nn::List<GraniteSpeechConformerBlock> layers;
};

}  // namespace corvane
