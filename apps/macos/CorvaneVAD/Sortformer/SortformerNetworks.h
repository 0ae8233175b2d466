#pragma once

// The Sortformer networks (internal to the diarizer): the FastConformer encoder with its
// convolutional pre-encoder and relative-position attention, the post-norm Transformer encoder
// and the speaker head.

#include <optional>
#include <utility>

#include "CorvaneCore/Attention/RelativeShift.h"
#include "CorvaneVAD/Sortformer/SortformerConfig.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

using tensor::nn::Child;

/// Three stride-2 stages over (time, frequency), then a linear map of each frame's channels.
class ConvSubsampling : public tensor::nn::Module {
 public:
  explicit ConvSubsampling(const FCEncoderConfig& config);
  /// Features [B, F, T] and lengths [B] to frames [B, T', D] and int32 lengths.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& features, const tensor::Array& lengths);

  Child<tensor::nn::Conv2d> layers0, layers2, layers3, layers5, layers6;
  Child<tensor::nn::Linear> linear;
};

/// Sinusoidal embeddings of the relative positions T'-1 ... -(T'-1), sine and cosine
/// interleaved: [1, 2T' - 1, dModel].
class RelPositionalEncoding {
 public:
  explicit RelPositionalEncoding(int dModel) : dModel(dModel) {}
  tensor::Array operator()(const tensor::Array& x) const;
  int dModel;
};

class RelPositionMultiHeadAttention : public tensor::nn::Module {
 public:
  explicit RelPositionMultiHeadAttention(const FCEncoderConfig& config);
  /// `mask` true marks a key to ignore.
  tensor::Array operator()(const tensor::Array& query, const tensor::Array& key, const tensor::Array& value,
                           const std::optional<tensor::Array>& mask, const tensor::Array& posEmb);

  int h, dK;
  float sDK;
  Child<tensor::nn::Linear> qProj, kProj, vProj, oProj, relativeKProj;
  tensor::Array biasU, biasV;
};

class ConformerFeedForward : public tensor::nn::Module {
 public:
  ConformerFeedForward(int dModel, int dFF);
  tensor::Array operator()(const tensor::Array& x);
  Child<tensor::nn::Linear> linear1, linear2;
};

/// Inference batch normalisation over the last axis with loaded running statistics.
class BatchNorm1d : public tensor::nn::Module {
 public:
  BatchNorm1d(int numFeatures, float eps);
  tensor::Array operator()(const tensor::Array& x);
  float eps;
  tensor::Array weight, bias, runningMean, runningVar;
};

class ConformerConvolution : public tensor::nn::Module {
 public:
  explicit ConformerConvolution(const FCEncoderConfig& config);
  tensor::Array operator()(const tensor::Array& x);
  Child<tensor::nn::Conv1d> pointwiseConv1, depthwiseConv;
  Child<BatchNorm1d> norm;
  Child<tensor::nn::Conv1d> pointwiseConv2;
};

class ConformerLayer : public tensor::nn::Module {
 public:
  explicit ConformerLayer(const FCEncoderConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& posEmb,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  float fcFactor = 0.5f;
  Child<tensor::nn::LayerNorm> normFeedForward1;
  Child<ConformerFeedForward> feedForward1;
  Child<tensor::nn::LayerNorm> normSelfAtt;
  Child<RelPositionMultiHeadAttention> selfAttn;
  Child<tensor::nn::LayerNorm> normConv;
  Child<ConformerConvolution> conv;
  Child<tensor::nn::LayerNorm> normFeedForward2;
  Child<ConformerFeedForward> feedForward2;
  Child<tensor::nn::LayerNorm> normOut;
};

class FastConformerEncoder : public tensor::nn::Module {
 public:
  explicit FastConformerEncoder(const FCEncoderConfig& config);
  /// Subsampled frames [B, T', D] to [B, D, T']; the lengths pass through.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x, const tensor::Array& lengths);

  bool scaleInput;
  int hiddenSize;
  Child<ConvSubsampling> subsampling;
  tensor::nn::List<ConformerLayer> layers;
  RelPositionalEncoding posEnc;
};

class TransformerAttention : public tensor::nn::Module {
 public:
  explicit TransformerAttention(const TFEncoderConfig& config);
  /// `mask` is added to the scores.
  tensor::Array operator()(const tensor::Array& hidden, const tensor::Array& key, const tensor::Array& value,
                           const std::optional<tensor::Array>& mask);
  int embedDim, numHeads, headDim;
  float scale;
  Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
};

class TransformerEncoderLayer : public tensor::nn::Module {
 public:
  explicit TransformerEncoderLayer(const TFEncoderConfig& config);
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask);
  Child<TransformerAttention> selfAttn;
  Child<tensor::nn::LayerNorm> selfAttnLayerNorm;
  Child<tensor::nn::Linear> fc1, fc2;
  Child<tensor::nn::LayerNorm> finalLayerNorm;
};

class TransformerEncoder : public tensor::nn::Module {
 public:
  explicit TransformerEncoder(const TFEncoderConfig& config);
  /// x [B, T, d] with an optional validity mask [B, T]. A sequence longer than the position
  /// table throws std::invalid_argument naming its length and the limit.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask = std::nullopt);
  Child<tensor::nn::Embedding> embedPositions;
  tensor::nn::List<TransformerEncoderLayer> layers;
};

class SortformerModules : public tensor::nn::Module {
 public:
  explicit SortformerModules(const ModulesConfig& config);
  /// Transformer frames [B, T', Dtf] to speaker probabilities [B, T', S].
  tensor::Array operator()(const tensor::Array& x);
  int nSpk;
  Child<tensor::nn::Linear> encoderProj, firstHiddenToHidden, singleHiddenToSpks, hiddenToSpks;
};

}  // namespace corvane
