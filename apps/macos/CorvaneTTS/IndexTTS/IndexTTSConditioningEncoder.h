#pragma once

// The reference side of IndexTTS: a conformer encoder over the reference's log-mel frames and a
// perceiver resampler that reads any number of its frames into a fixed set of latents of the
// GPT width. Sequences are [batch, time, channels]; convolutions are channels-last.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneTTS/IndexTTS/IndexTTSConfig.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

/// 2-D convolutions over (time, frequency), each followed by ReLU, then one linear layer.
class IndexTTSConv2dSubsampling : public tensor::nn::Module {
 public:
  /// The (kernel, stride) recipe of an input-layer name; unknown names read as "conv2d".
  static std::vector<std::pair<int, int>> recipe(const std::string& inputLayer);
  /// The fewest frames every convolution of the recipe can take.
  static int minimumFrames(const std::vector<std::pair<int, int>>& specs);

  IndexTTSConv2dSubsampling(int inputSize, int outputSize, const std::string& inputLayer);
  /// [B, T, F] -> [B, T', C].
  tensor::Array operator()(const tensor::Array& x);

  std::vector<std::pair<int, int>> convSpecs;
  int outputSize;
  tensor::nn::List<tensor::nn::Conv2d> conv;
  tensor::nn::List<tensor::nn::Linear> out;
};

/// The sinusoidal table of the relative attention. It grows (once, under its lock) when a longer
/// input arrives; readers copy their rows under the same lock, so concurrent generations never
/// see it half rebuilt.
class IndexTTSRelPositionalEncoding {
 public:
  IndexTTSRelPositionalEncoding(int dModel, bool scaleInput, int maxLen);
  /// The (scaled) input and its position rows [1, L, C] in the input's type.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x, int offset = 0);
  int maxLen() const;

  const int dModel;
  const bool scaleInput;

 private:
  static tensor::Array table(int rows, int dModel);
  mutable std::mutex mutex_;
  int maxLen_;
  tensor::Array pe_;
};

class IndexTTSRelPositionMultiHeadAttention : public tensor::nn::Module {
 public:
  IndexTTSRelPositionMultiHeadAttention(int heads, int width, bool bias);
  /// Scores (qU·kᵀ + qV·rᵀ) · scale with r = linear_pos(posEmb), no relative shift.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& posEmb,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  int nHead, headDim;
  float scale;
  tensor::Array posBiasU, posBiasV;
  tensor::nn::Child<tensor::nn::Linear> linearQ, linearK, linearV, linearOut, linearPos;
};

class IndexTTSMultiHeadAttention : public tensor::nn::Module {
 public:
  /// With `deriveHeadWidth` the head width is width / heads.
  IndexTTSMultiHeadAttention(int heads, int width, bool bias, int headWidth, bool deriveHeadWidth);
  tensor::Array operator()(const tensor::Array& query, const tensor::Array& key,
                           const tensor::Array& value,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  int nHead, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> linearQ, linearK, linearV, linearOut;
};

class IndexTTSConformerFeedForward : public tensor::nn::Module {
 public:
  IndexTTSConformerFeedForward(int width, int hidden, bool bias);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> w1, w2;
};

class IndexTTSConvolutionModule : public tensor::nn::Module {
 public:
  IndexTTSConvolutionModule(int channels, int kernel, bool bias);
  tensor::Array operator()(const tensor::Array& x);
  int channels;
  tensor::nn::Child<tensor::nn::Conv1d> pointwiseConv1, depthwiseConv, pointwiseConv2;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
};

class IndexTTSConformerBlock : public tensor::nn::Module {
 public:
  explicit IndexTTSConformerBlock(const IndexTTSConformerConfig& config);
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& posEmb,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  bool macaronStyle;
  float ffScale;
  tensor::nn::Child<tensor::nn::LayerNorm> normFFMacaron;
  tensor::nn::Child<IndexTTSConformerFeedForward> feedForwardMacaron;
  tensor::nn::Child<tensor::nn::LayerNorm> normMHA;
  /// An IndexTTSRelPositionMultiHeadAttention or an IndexTTSMultiHeadAttention.
  tensor::nn::Child<tensor::nn::Module> selfAttn;
  tensor::nn::Child<tensor::nn::LayerNorm> normConv;
  tensor::nn::Child<IndexTTSConvolutionModule> convModule;
  tensor::nn::Child<tensor::nn::LayerNorm> normFF;
  tensor::nn::Child<IndexTTSConformerFeedForward> feedForward;
  tensor::nn::Child<tensor::nn::LayerNorm> normFinal;
};

class IndexTTSConformerEncoder : public tensor::nn::Module {
 public:
  explicit IndexTTSConformerEncoder(const IndexTTSConformerConfig& config);
  /// Reference features [B, T, F] -> [B, T', C].
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  IndexTTSConformerConfig config;
  std::unique_ptr<IndexTTSRelPositionalEncoding> posEnc;
  tensor::nn::Child<IndexTTSConv2dSubsampling> embed;
  tensor::nn::List<IndexTTSConformerBlock> encoders;
  tensor::nn::Child<tensor::nn::LayerNorm> afterNorm;
};

class IndexTTSPerceiverFeedForward : public tensor::nn::Module {
 public:
  IndexTTSPerceiverFeedForward(int width, int mult);
  /// w_2(gelu(g) · a) over the two halves a, g of w_1(x), with the exact GELU.
  tensor::Array operator()(const tensor::Array& x);
  int inner;
  tensor::nn::Child<tensor::nn::Linear> w1, w2;
};

class IndexTTSPerceiverLayer : public tensor::nn::Module {
 public:
  IndexTTSPerceiverLayer(int heads, int width, int mult);
  tensor::nn::Child<IndexTTSMultiHeadAttention> attention;
  tensor::nn::Child<IndexTTSPerceiverFeedForward> feedForward;
};

class IndexTTSPerceiverResampler : public tensor::nn::Module {
 public:
  /// `contextWidth` C, latents of width D; proj_context only when C differs from D.
  IndexTTSPerceiverResampler(int latentCount, int width, int contextWidth, int heads, int mult);
  /// Context [B, T', C] -> latents [B, latentCount, D].
  tensor::Array operator()(const tensor::Array& context,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  int nLatents, nDim;
  tensor::Array latents;
  tensor::nn::Child<tensor::nn::Linear> projContext;
  tensor::nn::List<IndexTTSPerceiverLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

}  // namespace corvane
