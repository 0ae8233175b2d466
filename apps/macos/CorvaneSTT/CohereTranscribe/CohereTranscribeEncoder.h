#pragma once

// Cohere Transcribe's conformer encoder: three stride-2 convolution stages with fractional
// length masks, then macaron conformer layers with relative-position attention.

#include <optional>
#include <utility>

#include "CorvaneSTT/CohereTranscribe/CohereTranscribeConfig.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

// The unprefixed names are also subsystem 16's Sortformer networks: these live apart.
namespace corvane::cohere {

class ConvSubsampling : public tensor::nn::Module {
 public:
  explicit ConvSubsampling(const CohereTranscribeAudioEncoderConfig& config);
  /// Features [B, featIn, T] and int32 lengths [B] -> ([B, T', dModel], int32 lengths).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& features,
                                                     const tensor::Array& lengths);

  int featIn, featOut, subsamplingFactor;
  tensor::nn::Child<tensor::nn::Conv2d> conv0, conv2, conv3, conv5, conv6;
  tensor::nn::Child<tensor::nn::UnaryLayer> out;
};

/// The sinusoidal table of relative distances, grown on demand; holds no parameters.
class RelPositionalEncoding {
 public:
  RelPositionalEncoding(int dModel, int maxLen);
  /// The rows of distances T − 1 down to 1 − T for x's length T: [1, 2T − 1, dModel].
  tensor::Array operator()(const tensor::Array& x);
  void extend(int length, tensor::Dtype dtype);

  int dModel, maxLen;
  std::optional<tensor::Array> pe;
};

class RelPositionMultiHeadAttention : public tensor::nn::Module {
 public:
  RelPositionMultiHeadAttention(int nHead, int nFeat);
  /// x [B, T, d], positions [1 or B, 2T − 1, d]; validFrames [B, T] (1 for real frames) hides
  /// padded keys and zeroes padded queries.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& positions,
                           const std::optional<tensor::Array>& validFrames);

  int nHead, dK, nFeat;
  float scale;
  tensor::nn::Child<tensor::nn::UnaryLayer> qkvProj, posProj, outProj;
  tensor::Array posBiasU, posBiasV;
};

class ConformerFeedForward : public tensor::nn::Module {
 public:
  ConformerFeedForward(int dModel, int inner);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::UnaryLayer> linear1, linear2;
};

class ConformerConvolution : public tensor::nn::Module {
 public:
  ConformerConvolution(int dModel, int kernelSize);
  /// validFrames [B, T] zeroes padded frames before the depthwise convolution.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& validFrames);
  tensor::nn::Child<tensor::nn::Conv1d> pointwiseConv1, depthwiseConv, pointwiseConv2;
  tensor::nn::Child<tensor::nn::BatchNorm> batchNorm;
};

class ConformerLayer : public tensor::nn::Module {
 public:
  explicit ConformerLayer(const CohereTranscribeAudioEncoderConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& positions,
                           const std::optional<tensor::Array>& validFrames);

  tensor::nn::Child<tensor::nn::LayerNorm> normFeedForward1, normSelfAtt, normConv,
      normFeedForward2, normOut;
  tensor::nn::Child<ConformerFeedForward> feedForward1, feedForward2;
  tensor::nn::Child<RelPositionMultiHeadAttention> selfAttn;
  tensor::nn::Child<ConformerConvolution> conv;
};

class ConformerEncoder : public tensor::nn::Module {
 public:
  explicit ConformerEncoder(const CohereTranscribeAudioEncoderConfig& config);
  /// Features [B, featIn, T] with optional lengths -> (states [B, T', dModel], int32 lengths).
  /// Without lengths every frame counts and no mask is built.
  std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& features, const std::optional<tensor::Array>& lengths = std::nullopt);

  int dModel, nLayers;
  tensor::nn::Child<ConvSubsampling> subsampling;
  RelPositionalEncoding positionalEncoding;
  tensor::nn::List<ConformerLayer> layers;
};

/// 1 where frame t < lengths[b] (lengths may be fractional), as [B, T] float32.
tensor::Array frameMask(int frames, const tensor::Array& lengths);

}  // namespace corvane::cohere
