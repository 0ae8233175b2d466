#pragma once

// Canary's encoder: the FastConformer, with a projection to the decoder's width when the two
// widths differ.

#include <utility>

#include "CorvaneSTT/Canary/CanaryConfig.h"
#include "CorvaneSTT/Parakeet/ParakeetConformer.h"
#include "Tensor/NN/Linear.h"

namespace corvane {

class CanaryEncoder : public tensor::nn::Module {
 public:
  explicit CanaryEncoder(const CanaryConfig& config);
  /// Features [B, T, featIn] and int32 lengths [B] -> ([B, T', encoderOutputDim], lengths).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& features,
                                                     const tensor::Array& lengths);

  tensor::nn::Child<ParakeetConformer> conformer;
  tensor::nn::Child<tensor::nn::UnaryLayer> projection;
};

}  // namespace corvane
