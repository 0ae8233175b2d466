#include "CorvaneSTT/Parakeet/NemoAttention.h"

#include <cmath>
#include <vector>

#include "Tensor/Fast.h"
#include "Tensor/Linalg.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

std::shared_ptr<nn::Linear> linear(int n, bool bias) {
  return nn::make<nn::Linear>(n, n, bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No);
}

}  // namespace

NemoMultiHeadAttention::NemoMultiHeadAttention(int nHead_, int nFeat_, bool bias)
    : nHead(nHead_),
      headDim(nFeat_ / nHead_),
      scale(std::pow(static_cast<float>(nFeat_ / nHead_), -0.5f)),
      nFeat(nFeat_),
      linearQ(linear(nFeat_, bias)),
      linearK(linear(nFeat_, bias)),
      linearV(linear(nFeat_, bias)),
      linearOut(linear(nFeat_, bias)) {
  register_module("linear_q", linearQ);
  register_module("linear_k", linearK);
  register_module("linear_v", linearV);
  register_module("linear_out", linearOut);
}

Array NemoMultiHeadAttention::heads(const Array& x) const {
  return tensor::transpose(tensor::reshape(x, {x.shape(0), x.shape(1), nHead, headDim}), {0, 2, 1, 3});
}

Array NemoMultiHeadAttention::merge(const Array& x) {
  Array y = tensor::transpose(x, {0, 2, 1, 3});
  return linearOut(tensor::reshape(y, {y.shape(0), y.shape(1), -1}));
}

Array NemoMultiHeadAttention::operator()(const Array& query, const Array& key, const Array& value,
                                         const std::optional<Array>& mask) {
  const Array q = heads(linearQ(query));
  const Array k = heads(linearK(key));
  const Array v = heads(linearV(value));
  tensor::fast::AttentionMask m;
  if (mask) m = tensor::fast::AttentionMask(*mask);
  return merge(tensor::fast::scaled_dot_product_attention(q, k, v, scale, m));
}

NemoRelPositionMultiHeadAttention::NemoRelPositionMultiHeadAttention(int nHead_, int nFeat_, bool bias)
    : NemoMultiHeadAttention(nHead_, nFeat_, bias),
      linearPos(linear(nFeat_, false)),
      posBiasU(tensor::zeros({nHead_, nFeat_ / nHead_})),
      posBiasV(tensor::zeros({nHead_, nFeat_ / nHead_})) {
  register_module("linear_pos", linearPos);
  register_parameter("posBiasU", posBiasU);
  register_parameter("posBiasV", posBiasV);
}

Array NemoRelPositionMultiHeadAttention::operator()(const Array& query, const Array& key,
                                                    const Array& value, const Array& posEmb,
                                                    const std::optional<Array>& mask) {
  const Array q = linearQ(query);
  const int B = q.shape(0);
  const int Tq = q.shape(1);
  const Array k = heads(linearK(key));
  const Array v = heads(linearV(value));
  const int Tk = k.shape(2);
  Array p = linearPos(posEmb);
  const int P = p.shape(1);
  if (p.shape(0) == 1 && B > 1) p = tensor::broadcast_to(p, {B, P, nFeat});

  const Array qh = tensor::reshape(q, {B, Tq, nHead, headDim});
  const Array qU = tensor::transpose(qh + tensor::astype(posBiasU, qh.dtype()), {0, 2, 1, 3});
  const Array qV = tensor::transpose(qh + tensor::astype(posBiasV, qh.dtype()), {0, 2, 1, 3});
  const Array ph = tensor::swapaxes(
      tensor::transpose(tensor::reshape(p, {p.shape(0), P, nHead, headDim}), {0, 2, 1, 3}), 2, 3);

  Array bd = relShift(tensor::matmul(qV, ph));
  bd = tensor::slice(bd, {0, 0, 0, 0}, {bd.shape(0), bd.shape(1), Tq, Tk});
  bd = bd * Array(scale, bd.dtype());
  if (mask) bd = bd + *mask;
  return merge(tensor::fast::scaled_dot_product_attention(qU, k, v, scale,
                                                          tensor::fast::AttentionMask(bd)));
}

Array NemoRelPositionMultiHeadAttention::projectPositions(const Array& posEmb) {
  const Array p = linearPos(posEmb);
  return tensor::transpose(tensor::reshape(p, {p.shape(0), p.shape(1), nHead, headDim}), {0, 2, 1, 3});
}

Array NemoRelPositionMultiHeadAttention::operator()(const Array& query, const Array& key, const Array& value,
                                                    const Array& projectedPositions,
                                                    const tensor::fast::AttentionMask& mask) {
  const Array q = linearQ(query);
  const int B = q.shape(0);
  const int Tq = q.shape(1);
  const Array k = heads(linearK(key));
  const Array v = heads(linearV(value));
  const Array qh = tensor::reshape(q, {B, Tq, nHead, headDim});
  const Array qU = tensor::transpose(qh + tensor::astype(posBiasU, qh.dtype()), {0, 2, 1, 3});
  const Array qV = tensor::transpose(qh + tensor::astype(posBiasV, qh.dtype()), {0, 2, 1, 3});
  return merge(tensor::fast::relative_position_attention(qU, qV, k, v, projectedPositions, scale, mask));
}

NemoRelPositionalEncoding::NemoRelPositionalEncoding(int dModel_, int maxLen_, bool xscaling)
    : dModel(dModel_),
      maxLen(maxLen_),
      scaleInput(xscaling ? std::sqrt(static_cast<float>(dModel_)) : 1.0f),
      pe(tensor::zeros({1, std::max(2 * maxLen_ - 1, 1), dModel_})) {
  build();
}

void NemoRelPositionalEncoding::build() {
  const int rows = 2 * maxLen - 1;
  const int d = dModel;
  std::vector<float> buffer(static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(d), 0.0f);
  const float k = 9.2103405f / static_cast<float>(d);
  for (int r = 0; r < rows; ++r) {
    const float position = static_cast<float>(maxLen - 1 - r);
    float* row = buffer.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
    for (int c = 0; c < d; c += 2) {
      const float f = std::exp(-(static_cast<float>(c) * k));
      const float angle = f * position;
      row[c] = std::sin(angle);
      if (c + 1 < d) row[c + 1] = std::cos(angle);
    }
  }
  pe = Array(buffer, {1, rows, d});
}

std::pair<Array, Array> NemoRelPositionalEncoding::operator()(const Array& x, int offset) {
  const int L = offset + x.shape(1);
  if (maxLen < L) {
    maxLen = L + 1;
    build();
  }
  const Array scaled = x * Array(scaleInput, x.dtype());
  const int centre = pe.shape(1) / 2;
  const Array posEmb = tensor::slice(pe, {0, centre - (L - 1), 0}, {1, centre + L, dModel});
  return {scaled, tensor::astype(posEmb, x.dtype())};
}

}  // namespace corvane
