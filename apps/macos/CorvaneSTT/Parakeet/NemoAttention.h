#pragma once

// Self-attention of NeMo conformer encoders: plain multi-head attention, relative-position
// attention in the Transformer-XL manner, and the sinusoid table of relative positions.

#include <optional>
#include <utility>

#include "CorvaneCore/Attention/RelativeShift.h"
#include "Tensor/Array.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class NemoMultiHeadAttention : public tensor::nn::Module {
 public:
  NemoMultiHeadAttention(int nHead, int nFeat, bool bias);

  /// Query [B, Tq, nFeat], key and value [B, Tk, nFeat], an additive mask broadcastable to
  /// [B, H, Tq, Tk]; returns [B, Tq, nFeat].
  tensor::Array operator()(const tensor::Array& query, const tensor::Array& key,
                           const tensor::Array& value,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  int nHead;
  int headDim;
  float scale;
  int nFeat;
  // Any one-input layer, so loading may put quantized or packed layers in their place.
  tensor::nn::Child<tensor::nn::UnaryLayer> linearQ, linearK, linearV, linearOut;

 protected:
  /// [B, T, nFeat] -> [B, H, T, D].
  tensor::Array heads(const tensor::Array& x) const;
  /// [B, H, T, D] -> linearOut of [B, T, nFeat].
  tensor::Array merge(const tensor::Array& x);
};

class NemoRelPositionMultiHeadAttention : public NemoMultiHeadAttention {
 public:
  NemoRelPositionMultiHeadAttention(int nHead, int nFeat, bool bias);

  /// As the plain attention, with position embeddings [1 or B, P, nFeat] (P >= Tk; the
  /// positional encoding gives 2·Tk − 1 rows).
  tensor::Array operator()(const tensor::Array& query, const tensor::Array& key,
                           const tensor::Array& value, const tensor::Array& posEmb,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  /// The same with position rows already projected through linear_pos and split into heads,
  /// [1 or B, H, P, D] with P >= Tq + Tk − 1 (rows no unmasked score reaches may hold anything),
  /// and a mask kind the fused attention skips tiles by, so no [Tq, Tk] array is formed.
  tensor::Array operator()(const tensor::Array& query, const tensor::Array& key, const tensor::Array& value,
                           const tensor::Array& projectedPositions, const tensor::fast::AttentionMask& mask);
  /// Position embeddings [1, P, nFeat] through linear_pos, as [1, H, P, D].
  tensor::Array projectPositions(const tensor::Array& posEmb);

  tensor::nn::Child<tensor::nn::UnaryLayer> linearPos;
  tensor::Array posBiasU;
  tensor::Array posBiasV;
};

class NemoRelPositionalEncoding {
 public:
  NemoRelPositionalEncoding(int dModel, int maxLen, bool xscaling);

  /// (x scaled by scaleInput, position embeddings [1, 2·(offset + T) − 1, dModel]) in x's dtype.
  /// Grows the table to offset + T + 1 positions when it is too short.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x, int offset = 0);

  int dModel;
  int maxLen;
  float scaleInput;
  tensor::Array pe;

 private:
  void build();
};

}  // namespace corvane
