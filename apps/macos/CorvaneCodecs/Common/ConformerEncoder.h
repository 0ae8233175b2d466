#pragma once

// The speech-token encoder shared by S3Gen and Step-Audio-2: conformer layers with ESPnet-style
// relative positional attention, a look-ahead convolution and a 2x upsampling stage. Sequences
// are channels-last [B, T, C]; frame masks are boolean [B, 1, T], true for a valid frame.

#include <optional>
#include <tuple>
#include <utility>

#include "Tensor/NN/NN.h"
#include "Tensor/Tensor.h"

namespace corvane {

/// The sinusoidal table [1, 2 maxLen - 1, dModel]; row maxLen - 1 is relative position 0, rows
/// before it positive distances, rows after it negative ones.
tensor::Array makeEspnetPositionTable(int maxLen, int dModel);

class S3GenEspnetRelPositionalEncoding : public tensor::nn::Module {
 public:
  S3GenEspnetRelPositionalEncoding(int dModel, float dropoutRate, int maxLen = 5000);
  /// Rows for relative positions n - 1 ... -(n - 1): [1, 2n - 1, d]. Refuses n above maxLen.
  tensor::Array positionEncoding(int size) const;

  int64_t dModel;
  float xscale;
  float dropoutRate;
  int64_t maxLen;
  tensor::Array pe;
};

class S3GenLinearNoSubsampling : public tensor::nn::Module {
 public:
  /// Linear inputDim -> outputDim, LayerNorm and the given positional encoding.
  S3GenLinearNoSubsampling(int inputDim, int outputDim, float dropoutRate,
                           std::shared_ptr<tensor::nn::Module> posEnc);
  /// (x, posEmb, mask); the mask passes through.
  std::tuple<tensor::Array, tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                                     const tensor::Array& mask,
                                                                     int offset = 0);

  tensor::nn::Child<tensor::nn::Linear> linear;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Module> pos_enc;
  float dropoutRate;
};

class S3GenPositionwiseFeedForward : public tensor::nn::Module {
 public:
  using Activation = tensor::Array (*)(const tensor::Array&);
  S3GenPositionwiseFeedForward(int dim, int hidden, float dropoutRate,
                               Activation activation = tensor::nn::silu);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> w_1;
  tensor::nn::Child<tensor::nn::Linear> w_2;
  Activation activation;
  float dropoutRate;
};

class S3GenMultiHeadedAttention : public tensor::nn::Module {
 public:
  S3GenMultiHeadedAttention(int nHead, int nFeat, bool keyBias, float dropoutRate);

  /// Each input projected and split into heads: [B, h, T, dK].
  std::tuple<tensor::Array, tensor::Array, tensor::Array> forwardQKV(const tensor::Array& query,
                                                                     const tensor::Array& key,
                                                                     const tensor::Array& value);
  /// Masked softmax of the scores applied to value, heads merged and projected: [B, T1, d]. A
  /// mask longer than the keys is trimmed; a fully masked row attends to nothing.
  tensor::Array forwardAttention(const tensor::Array& value, const tensor::Array& scores,
                                 const std::optional<tensor::Array>& mask);
  /// (output, newCache [B, h, T2, 2 dK]); posEmb is not used here.
  virtual std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& query, const tensor::Array& key, const tensor::Array& value,
      const std::optional<tensor::Array>& mask, const std::optional<tensor::Array>& posEmb,
      const std::optional<tensor::Array>& cache);

  int64_t dK;
  int64_t h;
  float dropoutRate;
  tensor::nn::Child<tensor::nn::Linear> linear_q, linear_k, linear_v, linear_out;

 protected:
  std::pair<tensor::Array, tensor::Array> applyCache(tensor::Array k, tensor::Array v,
                                                     const std::optional<tensor::Array>& cache);
};

namespace s3gen {
/// x [a, b, p, g] -> [a, b, p, g / 2 + 1]: entry (i, j) of the result holds the score that x
/// held for relative position i - j (for g = 2p - 1). Not the NeMo shift of the same name,
/// which keeps every position.
tensor::Array relShift(const tensor::Array& x);
}  // namespace s3gen

class S3GenRelPositionMultiHeadedAttention : public S3GenMultiHeadedAttention {
 public:
  S3GenRelPositionMultiHeadedAttention(int nHead, int nFeat, bool keyBias, float dropoutRate);
  std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& query, const tensor::Array& key, const tensor::Array& value,
      const std::optional<tensor::Array>& mask, const std::optional<tensor::Array>& posEmb,
      const std::optional<tensor::Array>& cache) override;

  tensor::nn::Child<tensor::nn::Linear> linear_pos;
  tensor::Array pos_bias_u;
  tensor::Array pos_bias_v;
};

/// A pre-norm conformer layer without the macaron, convolution and final-norm parts.
class S3GenConformerEncoderLayer : public tensor::nn::Module {
 public:
  S3GenConformerEncoderLayer(int size, std::shared_ptr<S3GenMultiHeadedAttention> selfAttn,
                             std::shared_ptr<S3GenPositionwiseFeedForward> feedForward,
                             float dropoutRate, float ffScale = 1.0f);
  /// (x, mask, newAttCache, newCnnCache [0, 0, 0]).
  std::tuple<tensor::Array, tensor::Array, tensor::Array, tensor::Array> operator()(
      const tensor::Array& x, const tensor::Array& mask, const tensor::Array& posEmb,
      const std::optional<tensor::Array>& attCache = std::nullopt);

  int64_t size;
  bool normalizeBefore = true;
  float dropoutRate;
  float ffScale;
  tensor::nn::Child<S3GenMultiHeadedAttention> self_attn;
  tensor::nn::Child<S3GenPositionwiseFeedForward> feed_forward;
  tensor::nn::Child<tensor::nn::LayerNorm> norm_ff;
  tensor::nn::Child<tensor::nn::LayerNorm> norm_mha;
};

class S3GenPreLookaheadLayer : public tensor::nn::Module {
 public:
  S3GenPreLookaheadLayer(int channels, int preLookaheadLen);
  /// x [B, T, C] with an optional context of exactly preLookaheadLen frames -> [B, T, C].
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& context = std::nullopt);

  int64_t channels;
  int64_t preLookaheadLen;
  tensor::nn::Child<tensor::nn::Conv1d> conv1;
  tensor::nn::Child<tensor::nn::Conv1d> conv2;
};

class S3GenUpsample1D : public tensor::nn::Module {
 public:
  S3GenUpsample1D(int channels, int outChannels, int stride);
  /// x [B, C, T] channels-first -> ([B, outChannels, stride T], lengths * stride).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const tensor::Array& lengths);

  int64_t channels;
  int64_t outChannels;
  int64_t strideVal;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

/// True where the frame index is at or beyond the item's length: [B, maxLen]. maxLen 0 or less
/// takes the largest length.
tensor::Array makePadMask(const tensor::Array& lengths, int maxLen);

class UpsampleConformerEncoder : public tensor::nn::Module {
 public:
  /// The largest token count: the frame-rate stage's table covers 5000 positions.
  static constexpr int kMaxInputFrames = 2500;

  explicit UpsampleConformerEncoder(int width);
  /// xs [B, T, d] (embedded tokens), lengths [B] -> (ys [B, 2T, d], masks [B, 1, 2T]).
  std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& xs, const tensor::Array& lengths,
      const std::optional<tensor::Array>& context = std::nullopt);

  int64_t outputSizeVal;
  bool normalizeBefore = true;
  int64_t staticChunkSize = 0;
  bool useDynamicChunk = false;
  bool useDynamicLeftChunk = false;
  int64_t numEncoders = 6;
  int64_t numUpEncoders = 4;
  int64_t upsampleStride = 2;

  tensor::nn::Child<S3GenLinearNoSubsampling> embed;
  tensor::nn::Child<S3GenPreLookaheadLayer> pre_lookahead_layer;
  tensor::nn::List<S3GenConformerEncoderLayer> encoders;
  tensor::nn::Child<S3GenUpsample1D> up_layer;
  tensor::nn::Child<S3GenLinearNoSubsampling> up_embed;
  tensor::nn::List<S3GenConformerEncoderLayer> up_encoders;
  tensor::nn::Child<tensor::nn::LayerNorm> after_norm;
};

/// The encoder every model builds, for width d (a positive multiple of 8).
std::shared_ptr<UpsampleConformerEncoder> upsampleConformerEncoder(int width);

}  // namespace corvane
