#pragma once

// The FSMN acoustic network: projections around a stack of layers whose memory is a causal
// depthwise convolution over past frames, ending in per-frame class probabilities.

#include "CorvaneVAD/FSMN/FSMNVADConfig.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class FSMNLayer;

class FSMNVADEncoder : public tensor::nn::Module {
 public:
  explicit FSMNVADEncoder(const FSMNVADEncoderConfig& config);
  ~FSMNVADEncoder() override;

  const FSMNVADEncoderConfig& config() const { return config_; }

  /// Features [B, T, inputDim] to probabilities [B, T, outputDim], each row summing to 1.
  tensor::Array operator()(const tensor::Array& x);

 private:
  FSMNVADEncoderConfig config_;
  tensor::nn::Child<tensor::nn::Linear> inLinear1, inLinear2;
  tensor::nn::List<FSMNLayer> fsmn;
  tensor::nn::Child<tensor::nn::Linear> outLinear1, outLinear2;
};

}  // namespace corvane
