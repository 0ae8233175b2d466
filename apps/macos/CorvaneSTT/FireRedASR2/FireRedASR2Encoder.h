#pragma once

// FireRedASR2's encoder: a stride-4 convolutional subsampler and conformer blocks with
// relative-position self-attention, over the whole utterance without a mask.

#include "CorvaneSTT/FireRedASR2/FireRedASR2Config.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class FireRedASR2Conv2dSubsampling : public tensor::nn::Module {
 public:
  FireRedASR2Conv2dSubsampling(int idim, int dModel, int channels = 32);
  /// [B, T, idim] -> [B, T', dModel]; T gains context − 1 zero frames first.
  tensor::Array operator()(const tensor::Array& x);

  int subsampling = 4, context = 7;
  tensor::nn::Child<tensor::nn::Conv2d> conv1, conv2;
  tensor::nn::Child<tensor::nn::Linear> out;
};

/// Sinusoids of relative distances M − 1 down to 1 − M; holds no parameters.
class FireRedASR2RelPositionalEncoding {
 public:
  FireRedASR2RelPositionalEncoding(int dModel, int maxLen);
  /// The rows of distances T − 1 down to 1 − T for x's length T: [1, 2T − 1, d]. A length
  /// beyond the table builds one for that length.
  tensor::Array operator()(const tensor::Array& x) const;
  static tensor::Array table(int dModel, int maxLen);

  int dModel, maxLen;
  tensor::Array pe;
};

class FireRedASR2ConformerFeedForward : public tensor::nn::Module {
 public:
  explicit FireRedASR2ConformerFeedForward(int dModel);
  /// x + net_4(swish(net_1(net_0(x)))).
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::LayerNorm> net_0;
  tensor::nn::Child<tensor::nn::Linear> net_1, net_4;
};

class FireRedASR2ConformerConvolution : public tensor::nn::Module {
 public:
  FireRedASR2ConformerConvolution(int dModel, int kernelSize);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::LayerNorm> preLayerNorm, batchNorm;
  tensor::nn::Child<tensor::nn::Conv1d> pointwiseConv1, depthwiseConv, pointwiseConv2;
};

class FireRedASR2RelPosMultiHeadAttention : public tensor::nn::Module {
 public:
  FireRedASR2RelPosMultiHeadAttention(int nHead, int dModel);
  /// Self-attention of x over pos [1, 2T − 1, d], its residual included.
  tensor::Array operator()(const tensor::Array& query, const tensor::Array& key,
                           const tensor::Array& value, const tensor::Array& pos);

  int nHead, dK;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> wQs, wKs, wVs, fc, linearPos;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNormQ, layerNormK, layerNormV;
  tensor::Array posBiasU, posBiasV;
};

class FireRedASR2ConformerBlock : public tensor::nn::Module {
 public:
  FireRedASR2ConformerBlock(int dModel, int nHead, int kernelSize);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& pos);
  tensor::nn::Child<FireRedASR2ConformerFeedForward> ffn1, ffn2;
  tensor::nn::Child<FireRedASR2RelPosMultiHeadAttention> mhsa;
  tensor::nn::Child<FireRedASR2ConformerConvolution> conv;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
};

class FireRedASR2Encoder : public tensor::nn::Module {
 public:
  explicit FireRedASR2Encoder(const FireRedASR2Config& config);
  /// Features [B, T, idim] -> states [B, T', d].
  tensor::Array operator()(const tensor::Array& features);

  tensor::nn::Child<FireRedASR2Conv2dSubsampling> inputPreprocessor;
  tensor::nn::List<FireRedASR2ConformerBlock> layerStack;
  FireRedASR2RelPositionalEncoding positionalEncoding;
};

namespace firered {
/// The relative shift [B, h, T, 2T − 1] -> [B, h, T, T]: entry (i, j) takes column
/// T − 1 − i + j, the distance i − j.
tensor::Array relShift(const tensor::Array& x);
}  // namespace firered

}  // namespace corvane
