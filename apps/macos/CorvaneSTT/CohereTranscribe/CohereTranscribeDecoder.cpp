#include "CorvaneSTT/CohereTranscribe/CohereTranscribeDecoder.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane::cohere {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Cache = CohereTranscribeDecoderLayerKVCache;

FixedPositionalEncoding::FixedPositionalEncoding(int hidden, int maxLength)
    : hiddenSize(hidden), maxSequenceLength(maxLength) {
  std::vector<float> table(static_cast<size_t>(maxLength) * hidden, 0.0f);
  const float root = std::sqrt(static_cast<float>(hidden));
  for (int p = 0; p < maxLength; ++p)
    for (int k = 0; k + 1 < hidden; k += 2) {
      const float angle =
          static_cast<float>(p) * std::exp(static_cast<float>(k) * (-9.2103405f / hidden));
      table[static_cast<size_t>(p) * hidden + k] = std::sin(angle) / root;
      table[static_cast<size_t>(p) * hidden + k + 1] = std::cos(angle) / root;
    }
  posEnc = Array(table, {maxLength, hidden});
}

Array FixedPositionalEncoding::operator()(const Array& positions) const {
  const Array flat = tensor::astype(
      tensor::reshape(positions, {static_cast<int>(positions.size())}), Dtype::Int32);
  return tensor::reshape(tensor::take(posEnc, flat, 0),
                         {positions.shape(0), positions.shape(1), hiddenSize});
}

DecoderAttention::DecoderAttention(int hidden, int heads, int layer)
    : hiddenSize(hidden),
      numHeads(heads),
      headDim(hidden / heads),
      layerIdx(layer),
      scale(std::pow(static_cast<float>(hidden / heads), -0.5f)),
      qkvProj(nn::make<nn::Linear>(hidden, 3 * hidden)),
      outProj(nn::make<nn::Linear>(hidden, hidden)) {
  register_module("qkv_proj", qkvProj);
  register_module("out_proj", outProj);
}

std::pair<Array, Cache> DecoderAttention::operator()(const Array& x,
                                                     const std::optional<Array>& context,
                                                     const std::optional<Array>& mask,
                                                     const std::optional<Cache>& cache,
                                                     bool isCrossAttention) {
  Cache entry = cache.value_or(Cache{});
  const auto part = [&](const Array& projected, int index) {
    const int B = projected.shape(0), n = projected.shape(1);
    const Array p =
        tensor::slice(projected, {0, 0, index * hiddenSize}, {B, n, (index + 1) * hiddenSize});
    return tensor::transpose(tensor::reshape(p, {B, n, numHeads, headDim}), {0, 2, 1, 3});
  };
  const Array q = part(qkvProj(x), 0);
  Array k, v;
  if (isCrossAttention) {
    if (entry.isCrossUpdated && entry.crossKeys && entry.crossValues) {
      k = *entry.crossKeys;
      v = *entry.crossValues;
    } else {
      const Array projected = qkvProj(context.value_or(x));
      k = part(projected, 1);
      v = part(projected, 2);
      entry.crossKeys = k;
      entry.crossValues = v;
      entry.isCrossUpdated = true;
    }
  } else {
    const Array projected = qkvProj(context.value_or(x));
    k = part(projected, 1);
    v = part(projected, 2);
    if (entry.selfKeys && entry.selfValues) {
      k = tensor::concatenate({*entry.selfKeys, k}, 2);
      v = tensor::concatenate({*entry.selfValues, v}, 2);
    }
    entry.selfKeys = k;
    entry.selfValues = v;
  }
  const Array o = mask ? tensor::fast::scaled_dot_product_attention(
                             q, k, v, scale, tensor::fast::AttentionMask(*mask))
                       : tensor::fast::scaled_dot_product_attention(q, k, v, scale);
  const int B = x.shape(0), n = x.shape(1);
  return {outProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, n, hiddenSize})), entry};
}

DecoderFeedForward::DecoderFeedForward(int hidden, int inner, const std::string& act)
    : denseIn(nn::make<nn::Linear>(hidden, inner)), denseOut(nn::make<nn::Linear>(inner, hidden)) {
  hiddenAct = act;
  std::transform(hiddenAct.begin(), hiddenAct.end(), hiddenAct.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (size_t at; (at = hiddenAct.find("swish")) != std::string::npos;)
    hiddenAct.replace(at, 5, "silu");
  register_module("dense_in", denseIn);
  register_module("dense_out", denseOut);
}

Array DecoderFeedForward::operator()(const Array& x) {
  const Array h = denseIn(x);
  if (hiddenAct == "gelu") return denseOut(nn::gelu(h));
  if (hiddenAct == "silu") return denseOut(nn::silu(h));
  return denseOut(nn::relu(h));
}

TransformerDecoderLayer::TransformerDecoderLayer(const CohereTranscribeTextDecoderConfig& c,
                                                 int layerIdx)
    : layerNorm1(static_cast<int>(c.hiddenSize)),
      layerNorm2(static_cast<int>(c.hiddenSize)),
      layerNorm3(static_cast<int>(c.hiddenSize)),
      firstSubLayer(static_cast<int>(c.hiddenSize), static_cast<int>(c.numAttentionHeads),
                    layerIdx),
      secondSubLayer(static_cast<int>(c.hiddenSize), static_cast<int>(c.numAttentionHeads),
                     layerIdx),
      thirdSubLayer(static_cast<int>(c.hiddenSize), static_cast<int>(c.innerSize),
                    std::string("relu")) {
  register_module("layer_norm_1", layerNorm1);
  register_module("first_sub_layer", firstSubLayer);
  register_module("layer_norm_2", layerNorm2);
  register_module("second_sub_layer", secondSubLayer);
  register_module("layer_norm_3", layerNorm3);
  register_module("third_sub_layer", thirdSubLayer);
}

std::pair<Array, Cache> TransformerDecoderLayer::operator()(
    const Array& x, const std::optional<Array>& encoderStates, const std::optional<Array>& selfMask,
    const std::optional<Array>& crossMask, const std::optional<Cache>& cache) {
  auto [a, entry] = firstSubLayer(layerNorm1(x), std::nullopt, selfMask, cache, false);
  const Array x1 = x + a;
  const Array h = layerNorm2(x1);
  auto [c, crossed] =
      secondSubLayer(h, encoderStates.has_value() ? encoderStates : std::optional<Array>(h),
                     crossMask, entry, true);
  const Array x2 = x1 + c;
  return {x2 + thirdSubLayer(layerNorm3(x2)), crossed};
}

TransformerDecoderEmbedding::TransformerDecoderEmbedding(int vocabSize,
                                                         const CohereTranscribeTextDecoderConfig& c)
    : tokenEmbedding(vocabSize, static_cast<int>(c.hiddenSize)),
      layerNorm(static_cast<int>(c.hiddenSize)),
      positionEmbedding(static_cast<int>(c.hiddenSize), static_cast<int>(c.maxSequenceLength)) {
  register_module("token_embedding", tokenEmbedding);
  register_module("layer_norm", layerNorm);
}

Array TransformerDecoderEmbedding::operator()(const Array& tokens, const Array& positions) {
  const Array e = tokenEmbedding(tokens);
  return layerNorm(e + tensor::astype(positionEmbedding(positions), e.dtype()));
}

TransformerDecoderCore::TransformerDecoderCore(const CohereTranscribeTextDecoderConfig& c)
    : finalLayerNorm(static_cast<int>(c.hiddenSize)) {
  for (int i = 0; i < c.numLayers; ++i) layers.emplace_back(c, i);
  register_module("layers", layers);
  register_module("final_layer_norm", finalLayerNorm);
}

TransformerDecoderWrapper::TransformerDecoderWrapper(const CohereTranscribeConfig& c)
    : embedding(static_cast<int>(c.vocabSize), c.decoder()), core(c.decoder()) {
  register_module("embedding", embedding);
  register_module("core", core);
}

std::pair<Array, CohereTranscribeDecoderKVCache> TransformerDecoderWrapper::operator()(
    const Array& tokens, const Array& positions, const Array& encoderStates,
    const std::optional<Array>& selfMask, const CohereTranscribeDecoderKVCache& cache) {
  Array x = embedding(tokens, positions);
  CohereTranscribeDecoderKVCache next;
  for (size_t i = 0; i < core->layers.size(); ++i) {
    const std::optional<Cache> entry =
        i < cache.layers.size() ? std::optional<Cache>(cache.layers[i]) : std::nullopt;
    auto [y, updated] = core->layers[i](x, encoderStates, selfMask, std::nullopt, entry);
    x = y;
    next.layers.push_back(updated);
  }
  next.sequenceLength =
      next.layers.empty() || !next.layers[0].selfKeys ? 0 : next.layers[0].selfKeys->shape(2);
  return {core->finalLayerNorm(x), next};
}

}  // namespace corvane::cohere
