#pragma once

// The cache-aware FastConformer encoder of NemotronASR: causal striding subsampling, conformer
// blocks with a left-padded convolution and attention limited to chunks.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"
#include "CorvaneSTT/Parakeet/NemoAttention.h"
#include "CorvaneSTT/Parakeet/ParakeetConformer.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// linear2(SiLU(linear1(x))), the shared conformer feed-forward.
using NemotronASRFeedForward = ParakeetFeedForward;

class NemotronASRCausalDwStridingSubsampling : public tensor::nn::Module {
 public:
  explicit NemotronASRCausalDwStridingSubsampling(const NemotronASRConformerConfig& args);
  /// Features [B, T, featIn] and lengths [B] -> ([B, T', dModel], int32 lengths), each of the
  /// samplingNum stages mapping T to ⌊T / 2⌋ + 1 with two zero frames before and one after.
  /// Runs over slices of at most sliceFrames output frames, each with the input frames its
  /// first outputs reach back to, so the result equals one pass over the whole input.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const tensor::Array& lengths);
  /// Output frames of T input frames.
  int outputFrames(int T) const;

  int subsamplingFactor;
  int samplingNum;
  int stride = 2;
  int kernelSize = 3;
  int padLeft = 2;
  int padRight = 1;
  int convChannels;
  /// The first convolution's output of a whole 20-minute recording alone is 2 GB in bfloat16;
  /// 512 frames (41 s at factor 8) keep a slice's near 70 MB.
  int sliceFrames = 512;
  tensor::nn::Child<tensor::nn::Conv2d> conv0;
  tensor::nn::List<tensor::nn::Conv2d> depthwiseLayers;
  tensor::nn::List<tensor::nn::Conv2d> pointwiseLayers;
  tensor::nn::Child<tensor::nn::Linear> out;

 private:
  tensor::Array stages(const tensor::Array& x);
};

class NemotronASRConvolution : public tensor::nn::Module {
 public:
  NemotronASRConvolution(int dModel, int kernelSize, const NemotronASRConvContextSize& context,
                         bool bias);
  /// [B, T, dModel] -> [B, T, dModel].
  tensor::Array operator()(const tensor::Array& x);
  /// pointwiseConv1 and the GLU: the signal the depthwise convolution reads.
  tensor::Array gated(const tensor::Array& x);
  /// The depthwise convolution over an already padded signal, then norm, SiLU, pointwiseConv2.
  tensor::Array afterPadding(const tensor::Array& padded);

  tensor::nn::Child<tensor::nn::Conv1d> pointwiseConv1;
  tensor::nn::Child<tensor::nn::Conv1d> depthwiseConv;
  tensor::nn::Child<tensor::nn::LayerNorm> batchNorm;
  tensor::nn::Child<tensor::nn::Conv1d> pointwiseConv2;
  int padLeft;
  int padRight;
};

/// Position embeddings [1, n, dModel] that are rows first ..< first + n of a table of `total`
/// rows (distances (total − 1) / 2 down to −(total − 1) / 2): the rows a chunk mask can reach.
struct NemotronASRPositionRows {
  tensor::Array rows;
  int first = 0;
  int total = 0;
};

class NemotronASRConformerBlock : public tensor::nn::Module {
 public:
  explicit NemotronASRConformerBlock(const NemotronASRConformerConfig& args);
  /// [B, T, dModel] with position embeddings [1, 2T − 1, dModel] and an optional additive mask.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& posEmb,
                           const std::optional<tensor::Array>& mask);
  /// The same attending through a mask kind, projecting only the reachable position rows.
  tensor::Array operator()(const tensor::Array& x, const NemotronASRPositionRows& positions,
                           const tensor::fast::AttentionMask& mask);

  tensor::nn::Child<tensor::nn::LayerNorm> normFeedForward1;
  tensor::nn::Child<NemotronASRFeedForward> feedForward1;
  tensor::nn::Child<tensor::nn::LayerNorm> normSelfAtt;
  tensor::nn::Child<NemoRelPositionMultiHeadAttention> selfAttn;
  tensor::nn::Child<tensor::nn::LayerNorm> normConv;
  tensor::nn::Child<NemotronASRConvolution> conv;
  tensor::nn::Child<tensor::nn::LayerNorm> normFeedForward2;
  tensor::nn::Child<NemotronASRFeedForward> feedForward2;
  tensor::nn::Child<tensor::nn::LayerNorm> normOut;

 private:
  template <class Attend>
  tensor::Array forward(const tensor::Array& x, Attend attend);
};

class NemotronASRConformer : public tensor::nn::Module {
 public:
  explicit NemotronASRConformer(const NemotronASRConformerConfig& args);
  /// Features [B, T, featIn], optional lengths [B] (else T each) and attention context (else
  /// the configuration's first, else (56, 13)) -> (frames [B, T', dModel], int32 lengths).
  std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& x, const std::optional<tensor::Array>& lengths = std::nullopt,
      const std::optional<std::vector<int64_t>>& attContextSize = std::nullopt);
  /// The (left, right) context the forward pass uses for a given list.
  std::pair<int64_t, int64_t> attentionContext(
      const std::optional<std::vector<int64_t>>& attContextSize) const;

  NemotronASRConformerConfig args;
  NemoRelPositionalEncoding posEnc;
  tensor::nn::Child<NemotronASRCausalDwStridingSubsampling> preEncode;
  tensor::nn::List<NemotronASRConformerBlock> layers;
};

/// The chunk mask of (left, right) context as an array: 0 where query i may see key j
/// (0 ≤ c(i) − c(j) ≤ leftChunks, c(x) = x / max(right + 1, 1); every earlier chunk for a
/// negative left), −1e9 elsewhere. float32 [1, 1, length, length].
tensor::Array chunkedLimitedMask(int length, int64_t left, int64_t right);

/// The same as a mask kind for the fused attention over `length` frames.
tensor::fast::AttentionMask chunkedLimitedAttention(int length, int64_t left, int64_t right);

}  // namespace corvane
