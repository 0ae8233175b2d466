#include "CorvaneCodecs/BigVGAN/BigVGANConfig.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

std::string rawValue(BigVGANActivationType type) {
  return type == BigVGANActivationType::snake ? "snake" : "snakebeta";
}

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

void BigVGANConfig::validate() const {
  const BigVGANConfig& c = *this;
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

}  // namespace corvane
