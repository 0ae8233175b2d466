#include "CorvaneCodecs/BigVGAN/BigVGAN.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

std::shared_ptr<BigVGANActivation1d> ampActivation(int channels, bool snakeLogscale,
                                                   BigVGANActivationType activation) {
  return nn::make<BigVGANActivation1d>(channels, activation, snakeLogscale, 2, 2, 12, 12);
}

std::shared_ptr<BigVGANWNConv1d> ampConv(int channels, int kernelSize, int dilation) {
  return nn::make<BigVGANWNConv1d>(channels, channels, kernelSize, 1, (kernelSize - 1) * dilation / 2, dilation, 1,
                                   true);
}

}  // namespace

BigVGANAMPBlock1::BigVGANAMPBlock1(int channels, bool snakeLogscale, BigVGANActivationType activation,
                                   int kernelSize, const std::vector<int>& dilation) {
  for (int d : dilation) {
    convs1.push_back(ampConv(channels, kernelSize, d));
    convs2.push_back(ampConv(channels, kernelSize, 1));
    activations.push_back(ampActivation(channels, snakeLogscale, activation));
    activations.push_back(ampActivation(channels, snakeLogscale, activation));
  }
  register_module("convs1", convs1);
  register_module("convs2", convs2);
  register_module("activations", activations);
}

Array BigVGANAMPBlock1::operator()(const Array& x) {
  Array h = x;
  for (size_t m = 0; m < convs1.size(); ++m) {
    Array t = activations[2 * m](h);
    t = convs1[m](t);
    t = activations[2 * m + 1](t);
    t = convs2[m](t);
    h = h + t;
  }
  return h;
}

BigVGANAMPBlock2::BigVGANAMPBlock2(int channels, bool snakeLogscale, BigVGANActivationType activation,
                                   int kernelSize, const std::vector<int>& dilation) {
  for (int d : dilation) {
    convs.push_back(ampConv(channels, kernelSize, d));
    activations.push_back(ampActivation(channels, snakeLogscale, activation));
  }
  register_module("convs", convs);
  register_module("activations", activations);
}

Array BigVGANAMPBlock2::operator()(const Array& x) {
  Array h = x;
  for (size_t m = 0; m < convs.size(); ++m) h = h + convs[m](activations[m](h));
  return h;
}

BigVGANUpsampleStage::BigVGANUpsampleStage(std::shared_ptr<BigVGANWNConvTranspose1d> conv_) : conv(std::move(conv_)) {
  register_module("0", conv);
}

BigVGAN::BigVGAN(const BigVGANConfig& config_)
    : config((config_.validate(), config_)),
      numKernels(static_cast<int>(config.resblockKernelSizes.size())),
      numUpsamples(static_cast<int>(config.upsampleRates.size())) {
  const int c0 = config.upsampleInitialChannel;
  convPre = nn::make<BigVGANWNConv1d>(config.numMels, c0, 7, 1, 3, 1, 1, true);
  for (int i = 0; i < numUpsamples; ++i) {
    const int u = config.upsampleRates[i], k = config.upsampleKernelSizes[i];
    ups.push_back(nn::make<BigVGANUpsampleStage>(
        nn::make<BigVGANWNConvTranspose1d>(c0 >> i, c0 >> (i + 1), k, u, (k - u) / 2, 1, 0, 1, true)));
  }
  for (int i = 0; i < numUpsamples; ++i) {
    const int channels = c0 >> (i + 1);
    for (int j = 0; j < numKernels; ++j) {
      const int k = config.resblockKernelSizes[j];
      const auto& d = config.resblockDilationSizes[j];
      if (config.resblock == BigVGANResBlockType::two) {
        resblocks.push_back(nn::make<BigVGANAMPBlock2>(channels, config.snakeLogscale, config.activation, k, d));
      } else {
        resblocks.push_back(nn::make<BigVGANAMPBlock1>(channels, config.snakeLogscale, config.activation, k, d));
      }
    }
  }
  const int cn = c0 >> numUpsamples;
  activationPost = ampActivation(cn, config.snakeLogscale, config.activation);
  convPost = nn::make<BigVGANWNConv1d>(cn, 1, 7, 1, 3, 1, 1, config.useBiasAtFinal);
  register_module("conv_pre", convPre);
  register_module("ups", ups);
  register_module("resblocks", resblocks);
  register_module("activation_post", activationPost);
  register_module("conv_post", convPost);
}

Array BigVGAN::operator()(const Array& mel) {
  if (mel.ndim() != 3 || mel.shape()[1] != config.numMels) {
    throw std::invalid_argument("BigVGAN expects a mel spectrogram [batch, " + std::to_string(config.numMels) +
                                ", frames], got " + dac::shapeText(mel.shape()));
  }
  Array x = convPre(tensor::swapaxes(mel, 1, 2));
  for (int i = 0; i < numUpsamples; ++i) {
    x = ups[static_cast<size_t>(i)](x);
    Array s = resblocks[static_cast<size_t>(i * numKernels)](x);
    for (int j = 1; j < numKernels; ++j) s = s + resblocks[static_cast<size_t>(i * numKernels + j)](x);
    x = s / Array(static_cast<float>(numKernels));
  }
  x = convPost(activationPost(x));
  x = config.useTanhAtFinal ? tensor::tanh(x) : tensor::clip(x, Array(-1.0f), Array(1.0f));
  return tensor::swapaxes(x, 1, 2);
}

std::map<std::string, Array> BigVGAN::sanitize(const std::map<std::string, Array>& weights) const {
  std::map<std::string, Array> current;
  for (const auto& [key, value] : parameters()) current.emplace(key, value);
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    if (key.find("num_batches_tracked") != std::string::npos) continue;
    Array v = value;
    auto it = current.find(key);
    if (it != current.end() && v.shape() != it->second.shape()) {
      const bool ups = key.find("ups.") != std::string::npos;
      if ((key.find("conv") != std::string::npos || ups) && v.ndim() == 3) {
        v = tensor::transpose(v, ups ? std::vector<int>{1, 2, 0} : std::vector<int>{0, 2, 1});
      } else if (v.ndim() == 4) {
        v = tensor::transpose(v, {0, 2, 3, 1});
      }
    }
    out.emplace(key, v);
  }
  return out;
}

std::vector<std::string> BigVGAN::filterKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : parameters()) {
    if (key.size() >= 7 && key.compare(key.size() - 7, 7, ".filter") == 0) keys.push_back(key);
  }
  return keys;
}

}  // namespace corvane
