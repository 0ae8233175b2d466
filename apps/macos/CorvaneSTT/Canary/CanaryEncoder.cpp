#include "CorvaneSTT/Canary/CanaryEncoder.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

CanaryEncoder::CanaryEncoder(const CanaryConfig& config)
    : conformer(config.encoder.conformerConfig()) {
  if (config.encoder.dModel != config.encoderOutputDim)
    projection = nn::make<nn::Linear>(static_cast<int>(config.encoder.dModel),
                                      static_cast<int>(config.encoderOutputDim));
  register_module("conformer", conformer);
  register_module("projection", projection);
}

std::pair<Array, Array> CanaryEncoder::operator()(const Array& features, const Array& lengths) {
  auto [x, outLengths] = conformer(features, lengths);
  if (projection) x = projection(x);
  return {x, outLengths};
}

}  // namespace corvane
