// libFuzzer main for an ECAPA-TDNN configuration: reading any JSON fails with DecodingError or
// gives five kernel sizes and dilations that read back the same; small configurations are built
// and run, and refuse only with the backbone's own error.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/SpeakerEncoders/EcapaTdnn.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace {

bool small(const corvane::EcapaTdnnConfig& c) {
  for (int v : {c.inputSize, c.channels, c.embedDim, c.attentionChannels, c.res2netScale, c.seChannels}) {
    if (v > 16) return false;
  }
  for (int v : c.kernelSizes) {
    if (v > 9) return false;
  }
  for (int v : c.dilations) {
    if (v > 8) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  corvane::EcapaTdnnConfig config;
  try {
    config = corvane::EcapaTdnnConfig::fromJSON(root);
  } catch (const corvane::DecodingError&) {
    return 0;
  }
  if (config.kernelSizes.size() != 5 || config.dilations.size() != 5) std::abort();
  if (corvane::EcapaTdnnConfig::fromJSON(config.toJSON()).toJSON() != config.toJSON()) std::abort();
  if (!small(config)) return 0;
  try {
    corvane::EcapaTdnnBackbone net(config);
    net.eval();
    const auto out = net(tensor::zeros({1, 12, config.inputSize}));
    if (out.shape(0) != 1 || out.shape(1) != config.embedDim) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
