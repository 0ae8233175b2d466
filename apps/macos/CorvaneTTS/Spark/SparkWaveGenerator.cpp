#include "CorvaneTTS/Spark/SparkWaveGenerator.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "CorvaneCodecs/BigVGAN/BigVGANConv.h"
#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

class SparkTanh : public nn::UnaryLayer {
 public:
  Array operator()(const Array& x) override { return tensor::tanh(x); }
};

}  // namespace

SparkDecoderBlock::SparkDecoderBlock(int inputDim, int outputDim, int rate, int kernelSize) {
  block.push_back(nn::make<DescriptSnake1d>(inputDim));
  block.push_back(nn::make<BigVGANWNConvTranspose1d>(inputDim, outputDim, kernelSize, rate,
                                                     (kernelSize - rate) / 2, 1, 0, 1, true));
  for (const int d : {1, 3, 9}) block.push_back(nn::make<DescriptResidualUnit>(outputDim, d));
  register_module("block", block);
}

Array SparkDecoderBlock::operator()(const Array& x) {
  Array h = x;
  for (const auto& layer : block) h = (*layer)(h);
  return h;
}

SparkWaveGenerator::SparkWaveGenerator(int inputChannel, int channels,
                                       const std::vector<int>& rates,
                                       const std::vector<int>& kernelSizes, int dOut) {
  const std::size_t n = std::min(rates.size(), kernelSizes.size());
  if (n > 63)
    throw std::invalid_argument("The wave generator takes at most 63 upsampling blocks, not " +
                                std::to_string(n));
  if (inputChannel < 1 || dOut < 1)
    throw std::invalid_argument("The wave generator needs input and output channels");
  if ((channels >> n) < 1)
    throw std::invalid_argument("The wave generator's " + std::to_string(channels) +
                                " channels leave none after " + std::to_string(n) + " blocks");
  for (std::size_t i = 0; i < n; ++i)
    if (rates[i] < 1 || kernelSizes[i] < 1)
      throw std::invalid_argument("Wave generator block " + std::to_string(i) + " has rate " +
                                  std::to_string(rates[i]) + " and kernel " +
                                  std::to_string(kernelSizes[i]) + "; both must be positive");
  model.push_back(nn::make<BigVGANWNConv1d>(inputChannel, channels, 7, 1, 3, 1, 1, true));
  for (std::size_t i = 0; i < n; ++i)
    model.push_back(
        nn::make<SparkDecoderBlock>(channels >> i, channels >> (i + 1), rates[i], kernelSizes[i]));
  const int last = channels >> n;
  model.push_back(nn::make<DescriptSnake1d>(last));
  model.push_back(nn::make<BigVGANWNConv1d>(last, dOut, 7, 1, 3, 1, 1, true));
  model.push_back(nn::make<SparkTanh>());
  register_module("model", model);
}

Array SparkWaveGenerator::operator()(const Array& x) {
  Array h = tensor::swapaxes(x, 1, 2);
  for (const auto& layer : model) h = (*layer)(h);
  return tensor::swapaxes(h, 1, 2);
}

}  // namespace corvane
