#pragma once

// The BiCodec's speaker encoder: an ECAPA-TDNN trunk over mel frames, a perceiver that
// summarises any number of frames into a fixed number of latents, a finite scalar quantizer
// that packs each latent into one global id, and a projection of the reconstructed latents to
// the speaker vector.

#include <cstdint>
#include <vector>

#include "CorvaneTTS/Spark/SparkConfiguration.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Convolution, ReLU, then batch norm; channels first in and out.
class SparkEcapaConvReluBn : public tensor::nn::Module {
 public:
  SparkEcapaConvReluBn(int in, int out, int kernel, int padding, int dilation);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Conv1d> conv;
  tensor::nn::Child<tensor::nn::BatchNorm> bn;
};

class SparkEcapaRes2 : public tensor::nn::Module {
 public:
  SparkEcapaRes2(int channels, int kernel, int padding, int dilation, int scale);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<tensor::nn::Conv1d> convs;
  tensor::nn::List<tensor::nn::BatchNorm> bns;
  int scale, nums;
};

class SparkEcapaSEConnect : public tensor::nn::Module {
 public:
  SparkEcapaSEConnect(int channels, int bottleneck);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class SparkEcapaSERes2Block : public tensor::nn::Module {
 public:
  SparkEcapaSERes2Block(int channels, int kernel, int padding, int dilation, int scale,
                        int bottleneck);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<tensor::nn::Module> seRes2Block;
};

class SparkEcapaTDNN : public tensor::nn::Module {
 public:
  SparkEcapaTDNN(int featDim, int channels, int scale, int bottleneck = 128);
  /// Mels [B, frames, featDim] -> [B, 3 channels, frames].
  tensor::Array latent(const tensor::Array& x);

  tensor::nn::Child<SparkEcapaConvReluBn> layer1;
  tensor::nn::Child<SparkEcapaSERes2Block> layer2, layer3, layer4;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

class SparkPerceiverRMSNorm : public tensor::nn::Module {
 public:
  explicit SparkPerceiverRMSNorm(int dim);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array gamma;
  float scale;
};

class SparkPerceiverAttention : public tensor::nn::Module {
 public:
  SparkPerceiverAttention(int dim, int dimHead, int heads);
  /// Latents [B, m, d] attend to themselves and the context [B, n, d].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& context);

  int heads, dimHead;
  tensor::nn::Child<tensor::nn::Linear> toQ, toKV, toOut;
};

class SparkPerceiverFeedForward : public tensor::nn::Module {
 public:
  SparkPerceiverFeedForward(int dim, int mult);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> linearIn, linearOut;
};

class SparkPerceiverLayer : public tensor::nn::Module {
 public:
  SparkPerceiverLayer(int dim, int dimHead, int heads, int ffMult);

  tensor::nn::Child<SparkPerceiverAttention> attn;
  tensor::nn::Child<SparkPerceiverFeedForward> ff;
};

class SparkPerceiverResampler : public tensor::nn::Module {
 public:
  SparkPerceiverResampler(int dim, int dimContext, int numLatents, int depth, int dimHead,
                          int heads, int ffMult);
  /// Context [B, n, dimContext] -> [B, numLatents, dim].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> projContext;
  tensor::nn::List<SparkPerceiverLayer> layers;
  tensor::nn::Child<SparkPerceiverRMSNorm> norm;
  tensor::Array latents;
};

class SparkResidualFSQ : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for no levels, a level that is odd or below 2, or a basis that
  /// leaves the 32-bit range.
  SparkResidualFSQ(int dim, const std::vector<int>& levels);
  /// [B, dim, n] -> ids [B, 1, n] (int32).
  tensor::Array tokenize(const tensor::Array& z);
  /// Ids [..., n, q] -> projectOut of quantizer 0's codes [..., n, dim].
  tensor::Array getOutputFromIndices(const tensor::Array& ids);
  /// Ids of any shape -> codes with a trailing axis of one entry per level.
  tensor::Array indicesToCodes(const tensor::Array& ids) const;

  tensor::nn::Child<tensor::nn::Linear> projectIn, projectOut;
  std::vector<std::int32_t> basis;
  int halfWidth, levelSize;
};

class SparkSpeakerEncoder : public tensor::nn::Module {
 public:
  SparkSpeakerEncoder(int inputDim, int latentDim, int outDim, int tokenNum,
                      const std::vector<int>& fsqLevels,
                      const SparkSpeakerEncoderSizes& sizes = {});
  /// Mels [B, frames, inputDim] -> global ids [B, 1, tokenNum] (int32).
  tensor::Array tokenize(const tensor::Array& mels);
  /// Global ids [B, 1, tokenNum] -> speaker vector [B, outDim].
  tensor::Array detokenize(const tensor::Array& ids);

  int tokenNum, latentDim;
  tensor::nn::Child<SparkEcapaTDNN> ecapa;
  tensor::nn::Child<SparkPerceiverResampler> perceiver;
  tensor::nn::Child<SparkResidualFSQ> quantizer;
  tensor::nn::Child<tensor::nn::Linear> project;
};

}  // namespace corvane
