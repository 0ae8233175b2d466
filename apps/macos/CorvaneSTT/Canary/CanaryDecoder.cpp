#include "CorvaneSTT/Canary/CanaryDecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Attention.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

CanaryFixedPositionalEncoding::CanaryFixedPositionalEncoding(int dimensions, int maxLength) {
  std::vector<float> values(static_cast<size_t>(maxLength) * dimensions, 0.0f);
  const float root = std::sqrt(static_cast<float>(dimensions));
  for (int p = 0; p < maxLength; ++p) {
    for (int j = 0; j < dimensions; j += 2) {
      const float f =
          std::exp(static_cast<float>(j) * -9.2103405f / static_cast<float>(dimensions));
      const float angle = static_cast<float>(p) * f;
      values[static_cast<size_t>(p) * dimensions + j] = std::sin(angle) / root;
      if (j + 1 < dimensions)
        values[static_cast<size_t>(p) * dimensions + j + 1] = std::cos(angle) / root;
    }
  }
  table = Array(values, {maxLength, dimensions});
}

Array CanaryFixedPositionalEncoding::operator()(int batchSize, int length, int startPosition,
                                                Dtype dtype) const {
  const int rows = table.shape(0);
  if (startPosition < 0 || startPosition >= rows)
    throw std::invalid_argument("[CanaryFixedPositionalEncoding] start position " +
                                std::to_string(startPosition) + " is outside the table of " +
                                std::to_string(rows) + " rows");
  const int end =
      static_cast<int>(std::min<int64_t>(rows, static_cast<int64_t>(startPosition) + length));
  Array x = tensor::slice(table, {startPosition, 0}, {end, table.shape(1)});
  if (end - startPosition < length) {
    const Array last = tensor::slice(table, {end - 1, 0}, {end, table.shape(1)});
    x = tensor::concatenate({x, tensor::repeat(last, length - (end - startPosition), 0)}, 0);
  }
  x = tensor::expand_dims(x, 0);
  if (batchSize > 1) x = tensor::repeat(x, batchSize, 0);
  return tensor::astype(x, dtype);
}

CanaryAttention::CanaryAttention(int dimensions, int heads)
    : numHeads(heads),
      headDim(dimensions / heads),
      scale(std::pow(static_cast<float>(dimensions / heads), -0.5f)),
      qProj(nn::make<nn::Linear>(dimensions, dimensions)),
      kProj(nn::make<nn::Linear>(dimensions, dimensions)),
      vProj(nn::make<nn::Linear>(dimensions, dimensions)),
      outProj(nn::make<nn::Linear>(dimensions, dimensions)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array CanaryAttention::operator()(const Array& queries, const Array& keyValue,
                                  const std::optional<Array>& mask) {
  const auto [k, v] = keysAndValues(keyValue);
  return attend(queries, k, v, mask);
}

std::pair<Array, Array> CanaryAttention::keysAndValues(const Array& source) {
  const int B = source.shape(0), m = source.shape(1);
  const auto heads = [&](const Array& x) {
    return tensor::transpose(tensor::reshape(x, {B, m, numHeads, headDim}), {0, 2, 1, 3});
  };
  return {heads(kProj(source)), heads(vProj(source))};
}

Array CanaryAttention::attend(const Array& queries, const Array& k, const Array& v,
                              const std::optional<Array>& mask) {
  const int B = queries.shape(0), n = queries.shape(1);
  const Array q =
      tensor::transpose(tensor::reshape(qProj(queries), {B, n, numHeads, headDim}), {0, 2, 1, 3});
  const Array o = mask ? tensor::fast::scaled_dot_product_attention(
                             q, k, v, scale, tensor::fast::AttentionMask(*mask))
                       : tensor::fast::scaled_dot_product_attention(q, k, v, scale);
  return outProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, n, numHeads * headDim}));
}

CanaryDecoderBlock::CanaryDecoderBlock(const CanaryDecoderConfig& c)
    : selfAttentionNorm(static_cast<int>(c.hiddenSize)),
      selfAttention(static_cast<int>(c.hiddenSize), static_cast<int>(c.numAttentionHeads)),
      crossAttentionNorm(static_cast<int>(c.hiddenSize)),
      crossAttention(static_cast<int>(c.hiddenSize), static_cast<int>(c.numAttentionHeads)),
      feedForwardNorm(static_cast<int>(c.hiddenSize)),
      feedForward1(
          nn::make<nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.innerSize))),
      feedForward2(
          nn::make<nn::Linear>(static_cast<int>(c.innerSize), static_cast<int>(c.hiddenSize))) {
  register_module("self_attn_norm", selfAttentionNorm);
  register_module("self_attn", selfAttention);
  register_module("cross_attn_norm", crossAttentionNorm);
  register_module("cross_attn", crossAttention);
  register_module("ff_norm", feedForwardNorm);
  register_module("ff1", feedForward1);
  register_module("ff2", feedForward2);
}

namespace {

std::optional<Array> additiveCrossMask(const std::optional<Array>& encoderMask) {
  if (!encoderMask) return std::nullopt;
  const Array m = tensor::expand_dims(*encoderMask, {1, 2});
  return tensor::where(tensor::equal(m, Array(0.0f)), Array(-1e9f), Array(0.0f));
}

}  // namespace

Array CanaryDecoderBlock::operator()(const Array& input, const Array& encoderOutput,
                                     const std::optional<Array>& encoderMask,
                                     const std::optional<Array>& selfMask) {
  return (*this)(input, crossAttention->keysAndValues(encoderOutput),
                 additiveCrossMask(encoderMask), selfMask);
}

Array CanaryDecoderBlock::operator()(const Array& input, const std::pair<Array, Array>& encoder,
                                     const std::optional<Array>& crossMask,
                                     const std::optional<Array>& selfMask) {
  Array x = input;
  Array y = selfAttentionNorm(x);
  x = x + selfAttention(y, y, selfMask);
  std::optional<Array> mask;
  if (crossMask) mask = tensor::astype(*crossMask, x.dtype());
  y = crossAttentionNorm(x);
  x = x + crossAttention->attend(y, encoder.first, encoder.second, mask);
  y = feedForwardNorm(x);
  return x + feedForward2(nn::relu(feedForward1(y)));
}

CanaryDecoder::CanaryDecoder(const CanaryDecoderConfig& c, int vocabSize, int hiddenSize)
    : embedding(vocabSize, hiddenSize),
      positionEmbedding(hiddenSize, 1024),
      embeddingLayerNorm(hiddenSize),
      finalNorm(hiddenSize),
      outputProjection(nn::make<nn::Linear>(hiddenSize, vocabSize)) {
  for (int64_t i = 0; i < c.numLayers; ++i) blocks.emplace_back(c);
  register_module("embedding", embedding);
  register_module("embedding_layer_norm", embeddingLayerNorm);
  register_module("blocks", blocks);
  register_module("final_norm", finalNorm);
  register_module("output_proj", outputProjection);
}

CanaryEncoderMemory CanaryDecoder::encoderMemory(const Array& encoderOutput,
                                                 const std::optional<Array>& encoderMask) {
  CanaryEncoderMemory memory;
  memory.mask = additiveCrossMask(encoderMask);
  for (const auto& block : blocks)
    memory.keysAndValues.push_back(block->crossAttention->keysAndValues(encoderOutput));
  return memory;
}

Array CanaryDecoder::operator()(const Array& ids, const Array& encoderOutput,
                                const std::optional<Array>& encoderMask, int startPosition) {
  return (*this)(ids, encoderMemory(encoderOutput, encoderMask), startPosition);
}

Array CanaryDecoder::operator()(const Array& ids, const CanaryEncoderMemory& memory,
                                int startPosition) {
  Array x = embedding(ids);
  x = x + positionEmbedding(x.shape(0), x.shape(1), startPosition, x.dtype());
  x = embeddingLayerNorm(x);
  std::optional<Array> selfMask;
  const int n = x.shape(1);
  if (n >= 2)
    selfMask = tensor::astype(
        nn::create_additive_causal_mask(n, 0, Dtype::Float32,
                                        -static_cast<double>(std::numeric_limits<float>::max())),
        x.dtype());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    x = blocks[i](x, memory.keysAndValues.at(i), memory.mask, selfMask);
  return outputProjection(finalNorm(x));
}

}  // namespace corvane
