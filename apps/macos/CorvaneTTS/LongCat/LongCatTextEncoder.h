#pragma once

// The UMT5 encoder that turns the token ids of the text into the features the diffusion
// transformer attends to: a shared embedding, pre-norm blocks each with its own relative-position
// bias, and a final RMS norm.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneTTS/LongCat/LongCatConfiguration.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/Tensor.h"

namespace corvane {

/// The [L, L] bucket of key j relative to query i (row i, column j), row by row.
std::vector<std::int32_t> longCatRelativeBuckets(int length, int buckets, int maxDistance);

class LongCatT5Norm : public tensor::nn::Module {
 public:
  LongCatT5Norm(int width, float epsilon);
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight;
  float epsilon;
};

class LongCatT5Dense : public tensor::nn::Module {
 public:
  explicit LongCatT5Dense(const LongCatTextEncoderConfiguration& config);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> wi0, wi1, wi, wo;
};

class LongCatT5Attention : public tensor::nn::Module {
 public:
  explicit LongCatT5Attention(const LongCatTextEncoderConfiguration& config);
  /// `buckets` is the [L, L] int32 table; built here when absent.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask,
                           const std::optional<tensor::Array>& buckets = std::nullopt);
  tensor::nn::Child<tensor::nn::Linear> q, k, v, o;
  tensor::nn::Child<tensor::nn::Embedding> relativeBias;
  int heads, headDim, buckets, maxDistance;
};

class LongCatT5Block : public tensor::nn::Module {
 public:
  explicit LongCatT5Block(const LongCatTextEncoderConfiguration& config);
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask,
                           const std::optional<tensor::Array>& buckets = std::nullopt);
  tensor::nn::Child<LongCatT5Attention> attention;
  tensor::nn::Child<LongCatT5Norm> attentionNorm;
  tensor::nn::Child<LongCatT5Dense> dense;
  tensor::nn::Child<LongCatT5Norm> feedForwardNorm;
};

class LongCatUMT5Encoder : public tensor::nn::Module {
 public:
  explicit LongCatUMT5Encoder(const LongCatTextEncoderConfiguration& config);
  /// (final-normed hidden states [B, L, d], the shared embedding rows of the ids [B, L, d]).
  std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& ids, const std::optional<tensor::Array>& mask = std::nullopt);
  tensor::nn::Child<tensor::nn::Embedding> shared;
  tensor::nn::List<LongCatT5Block> block;
  tensor::nn::Child<LongCatT5Norm> finalNorm;
  LongCatTextEncoderConfiguration config;
};

}  // namespace corvane
