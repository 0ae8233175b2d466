#pragma once

// Residual vector quantization of Mimi latents: [B, C, T] to integer codes [B, K, T] and back.

#include <optional>

#include "CorvaneCodecs/Mimi/StreamableConv.h"
#include "Tensor/NN/Linear.h"

namespace corvane {

/// Nearest-vector codebook whose vectors are usage-normalised sums, as training leaves them.
class EuclideanCodebook : public tensor::nn::Module {
 public:
  EuclideanCodebook(int dim, int codebookSize);
  /// [..., dim] -> indices [...] (int32) of the nearest vectors; ties go to the first index.
  tensor::Array encode(const tensor::Array& x) const;
  /// Indices [...] -> vectors [..., dim]; the indices must lie in [0, codebookSize).
  tensor::Array decode(const tensor::Array& indices) const;
  /// Recomputes `_embedding` and `_c2` from `embedding_sum` and `cluster_usage`.
  void updateInPlace();
  /// The module update, then `updateInPlace()`.
  void update(const tensor::nn::NestedArrays& parameters,
              tensor::nn::Verify verify = tensor::nn::Verify::None);
  int codebookSize() const { return embedding_sum.shape(0); }

  float epsilon = 1e-5f;
  int dim;
  tensor::Array initialized;
  tensor::Array embedding_sum;
  tensor::Array cluster_usage;
  tensor::Array _embedding;
  tensor::Array _c2;
};

/// Recomputes the derived arrays of every codebook below `root`, as needed after any update.
void updateCodebooks(tensor::nn::Module& root);

class VectorQuantization : public tensor::nn::Module {
 public:
  VectorQuantization(int dim, int codebookSize, std::optional<int> codebookDim = std::nullopt);
  /// [B, dim, T] -> [B, T].
  tensor::Array encode(const tensor::Array& x) const;
  /// [B, T] -> [B, dim, T].
  tensor::Array decode(const tensor::Array& indices) const;

  tensor::nn::Child<tensor::nn::Linear> project_in;
  tensor::nn::Child<tensor::nn::Linear> project_out;
  tensor::nn::Child<EuclideanCodebook> codebook;
};

class ResidualVectorQuantization : public tensor::nn::Module {
 public:
  ResidualVectorQuantization(int nq, int dim, int codebookSize,
                             std::optional<int> codebookDim = std::nullopt);
  /// [B, dim, T] -> [nq, B, T].
  tensor::Array encode(const tensor::Array& x) const;
  /// [n, B, T] with 1 <= n <= stages -> [B, dim, T].
  tensor::Array decode(const tensor::Array& codes) const;

  tensor::nn::List<VectorQuantization> layers;
};

class ResidualVectorQuantizer : public tensor::nn::Module {
 public:
  ResidualVectorQuantizer(int dim, std::optional<int> inputDim, std::optional<int> outputDim,
                          int nq, int bins, bool forceProjection);
  /// [B, inputDim, T] -> [B, nq, T].
  tensor::Array encode(const tensor::Array& x) const;
  /// [B, n, T] -> [B, outputDim, T].
  tensor::Array decode(const tensor::Array& codes) const;

  tensor::nn::Child<MimiConv1d> input_proj;
  tensor::nn::Child<MimiConv1d> output_proj;
  tensor::nn::Child<ResidualVectorQuantization> vq;
};

/// The first codebook quantizes alone, the rest in a second chain, both from the same input.
class SplitResidualVectorQuantizer : public tensor::nn::Module {
 public:
  SplitResidualVectorQuantizer(int dim, std::optional<int> inputDim, std::optional<int> outputDim,
                               int nq, int bins);
  /// [B, inputDim, T] -> [B, nq, T], the first codebook first.
  tensor::Array encode(const tensor::Array& x) const;
  /// [B, K, T] -> [B, outputDim, T]. Throws MimiError (code 3) when K is 0 or above nq, or is 1
  /// while nq is 2 or more, or when an index lies outside [0, bins).
  tensor::Array decode(const tensor::Array& codes) const;

  int nq;
  int bins;
  tensor::nn::Child<ResidualVectorQuantizer> rvq_first;
  tensor::nn::Child<ResidualVectorQuantizer> rvq_rest;
};

}  // namespace corvane
