#include "CorvaneCodecs/BigVGAN/BigVGAN.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/DACCheckpoint.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

std::string rawValue(BigVGANResBlockType type) { return type == BigVGANResBlockType::one ? "1" : "2"; }

namespace {

template <class E>
E enumValue(const nlohmann::json& json, const char* key, const std::vector<std::pair<std::string, E>>& cases) {
  const auto text = decoding::required<std::string>(json, key, "");
  for (const auto& [raw, value] : cases) {
    if (raw == text) return value;
  }
  throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                      std::string("Cannot initialize ") + key + " from invalid String value " + text);
}

std::vector<int> intList(const nlohmann::json& json, const char* key) {
  return decoding::required<std::vector<int>>(json, key, "");
}

}  // namespace

BigVGANConfig BigVGANConfig::decode(const nlohmann::json& json) {
  decoding::expectObject(json, "");
  BigVGANConfig c;
  c.numMels = decoding::required<int>(json, "num_mels", "");
  c.upsampleRates = intList(json, "upsample_rates");
  c.upsampleKernelSizes = intList(json, "upsample_kernel_sizes");
  c.upsampleInitialChannel = decoding::required<int>(json, "upsample_initial_channel", "");
  c.resblock = enumValue<BigVGANResBlockType>(json, "resblock",
                                              {{"1", BigVGANResBlockType::one}, {"2", BigVGANResBlockType::two}});
  c.resblockKernelSizes = intList(json, "resblock_kernel_sizes");
  const nlohmann::json* dilations = decoding::member(json, "resblock_dilation_sizes", "");
  if (!dilations) {
    throw DecodingError(DecodingError::Kind::keyNotFound, "resblock_dilation_sizes",
                        "Missing key \"resblock_dilation_sizes\"");
  }
  if (!dilations->is_array()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "resblock_dilation_sizes",
                        "Type mismatch at resblock_dilation_sizes: Expected [[Int]]");
  }
  for (size_t i = 0; i < dilations->size(); ++i) {
    std::vector<int> d;
    decoding::decode((*dilations)[i], decoding::childPath("resblock_dilation_sizes", i), d);
    c.resblockDilationSizes.push_back(d);
  }
  c.activation = enumValue<BigVGANActivationType>(
      json, "activation", {{"snake", BigVGANActivationType::snake}, {"snakebeta", BigVGANActivationType::snakebeta}});
  c.snakeLogscale = decoding::required<bool>(json, "snake_logscale", "");
  c.useBiasAtFinal = decoding::required<bool>(json, "use_bias_at_final", "");
  c.useTanhAtFinal = decoding::required<bool>(json, "use_tanh_at_final", "");
  return c;
}

nlohmann::json BigVGANConfig::encode() const {
  nlohmann::ordered_json j;
  j["num_mels"] = numMels;
  j["upsample_rates"] = upsampleRates;
  j["upsample_kernel_sizes"] = upsampleKernelSizes;
  j["upsample_initial_channel"] = upsampleInitialChannel;
  j["resblock"] = rawValue(resblock);
  j["resblock_kernel_sizes"] = resblockKernelSizes;
  j["resblock_dilation_sizes"] = resblockDilationSizes;
  j["activation"] = rawValue(activation);
  j["snake_logscale"] = snakeLogscale;
  j["use_bias_at_final"] = useBiasAtFinal;
  j["use_tanh_at_final"] = useTanhAtFinal;
  return nlohmann::json::parse(j.dump());
}

namespace {

std::shared_ptr<BigVGANActivation1d> ampActivation(int channels, bool snakeLogscale,
                                                   BigVGANActivationType activation) {
  return nn::make<BigVGANActivation1d>(channels, activation, snakeLogscale, 2, 2, 12, 12);
}

std::shared_ptr<BigVGANWNConv1d> ampConv(int channels, int kernelSize, int dilation) {
  return nn::make<BigVGANWNConv1d>(channels, channels, kernelSize, 1, (kernelSize - 1) * dilation / 2, dilation, 1,
                                   true);
}

void validate(const BigVGANConfig& c) {
  dac::requirePositive(c.numMels, "num_mels");
  const size_t stages = c.upsampleRates.size();
  if (stages >= 64) throw std::invalid_argument("upsample_rates must have fewer than 64 stages");
  if (c.upsampleKernelSizes.size() < stages) {
    throw std::invalid_argument("upsample_kernel_sizes has fewer entries than upsample_rates");
  }
  if (c.resblockKernelSizes.empty()) throw std::invalid_argument("resblock_kernel_sizes is empty");
  if (c.resblockDilationSizes.size() < c.resblockKernelSizes.size()) {
    throw std::invalid_argument("resblock_dilation_sizes has fewer entries than resblock_kernel_sizes");
  }
  for (size_t i = 0; i < stages; ++i) {
    dac::requirePositive(c.upsampleRates[i], "upsample_rates");
    dac::requirePositive(c.upsampleKernelSizes[i], "upsample_kernel_sizes");
    if (c.upsampleKernelSizes[i] < c.upsampleRates[i]) {
      throw std::invalid_argument("upsample_kernel_sizes entry " + std::to_string(i) + " is shorter than its rate");
    }
  }
  for (size_t j = 0; j < c.resblockKernelSizes.size(); ++j) {
    dac::requirePositive(c.resblockKernelSizes[j], "resblock_kernel_sizes");
    for (int d : c.resblockDilationSizes[j]) dac::requirePositive(d, "resblock_dilation_sizes");
    // The padded length must stay within int: (k − 1) · d.
    for (int d : c.resblockDilationSizes[j]) {
      dac::dimension(dac::checkedMul(c.resblockKernelSizes[j] - 1, d, "resblock kernel × dilation") + 1,
                     "resblock_dilation_sizes");
    }
  }
  dac::requirePositive(c.upsampleInitialChannel, "upsample_initial_channel");
  const int last = stages >= 31 ? 0 : c.upsampleInitialChannel >> stages;
  dac::requirePositive(last, "upsample_initial_channel halved once per stage");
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
    : config((validate(config_), config_)),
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
