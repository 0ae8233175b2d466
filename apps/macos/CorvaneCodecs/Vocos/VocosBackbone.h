#pragma once

// The Vocos ConvNeXt backbone: feature frames [B, T, inputChannels] to hidden frames [B, T, dim]
// through an input convolution, a normalisation, ConvNeXt blocks and a final layer norm. The
// normalisations are plain or, with a conditioning array, adaptive.

#include <optional>
#include <stdexcept>
#include <string>

#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane::vocos {

/// A refused call of the backbone or of one of its blocks; origin() names this file.
class VocosBackboneError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  std::string origin() const { return "CorvaneCodecs/VocosBackbone"; }
};

class AdaLayerNorm : public tensor::nn::Module {
 public:
  AdaLayerNorm(int numEmbeddings, int embeddingDim, float eps);
  /// x [B, T, dim], c [B, numEmbeddings] -> [B, T, dim].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& condEmbedding);

  float eps;
  int dim;
  tensor::nn::Child<tensor::nn::Linear> scale;
  tensor::nn::Child<tensor::nn::Linear> shift;
};

class ConvNeXtBlock : public tensor::nn::Module {
 public:
  ConvNeXtBlock(int dim, int intermediateDim, float layerScaleInitValue,
                std::optional<int> adanormNumEmbeddings, int dwKernelSize);
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& condEmbeddingId = std::nullopt);

  tensor::nn::Child<tensor::nn::Conv1d> dwconv;
  tensor::nn::Child<tensor::nn::Module> norm;  // AdaLayerNorm or LayerNorm
  tensor::nn::Child<tensor::nn::Linear> pwconv1;
  tensor::nn::Child<tensor::nn::Linear> pwconv2;
  std::optional<tensor::Array> gamma;
  bool useAdaNorm;
};

class VocosBackbone : public tensor::nn::Module {
 public:
  /// `bias` is accepted and unused: every layer has a bias. No layer scale means 1 / numLayers;
  /// 0 or less gives the blocks no `gamma`. Throws std::invalid_argument for sizes that are not
  /// positive or kernels that are even.
  VocosBackbone(int inputChannels, int dim, int intermediateDim, int numLayers,
                std::optional<float> layerScaleInitValue, std::optional<int> adanormNumEmbeddings,
                bool bias, int inputKernelSize, int dwKernelSize);
  /// x [B, T, inputChannels] (or [B, inputChannels, T] when the last axis is not the channel
  /// count) and the conditioning array of the adaptive norms -> [B, T, dim].
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& bandwidthId = std::nullopt);

  int inputChannels;
  bool useAdaNorm;
  tensor::nn::Child<tensor::nn::Conv1d> embed;
  tensor::nn::Child<tensor::nn::Module> norm;
  tensor::nn::List<ConvNeXtBlock> convnext;
  tensor::nn::Child<tensor::nn::LayerNorm> final_layer_norm;
};

}  // namespace corvane::vocos
