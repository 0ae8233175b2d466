// libFuzzer main for a VoxCPM or VoxCPM2 "config.json": reading any bytes fails cleanly, and a
// configuration the checks accept has sizes every network can be built with.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VoxCPM/VoxCPMConfig.h"

namespace {

void voxcpmFuzzCheckStack(const corvane::VoxCPM2LMConfig& c) {
  const int hd = c.headDim();
  if (c.hiddenSize <= 0 || c.numHiddenLayers <= 0 || c.numKeyValueHeads <= 0 || hd <= 0 ||
      c.numAttentionHeads % c.numKeyValueHeads != 0)
    std::abort();
  if (!c.noRope && (hd % 2 != 0 || c.ropeShortFactor.size() != static_cast<std::size_t>(hd / 2) ||
                    c.ropeLongFactor.size() != static_cast<std::size_t>(hd / 2) ||
                    c.originalMaxPositionEmbeddings <= 1))
    std::abort();
}

void voxcpmFuzzCheckVAE(const corvane::VoxCPM2AudioVAEConfig& v, int featDim) {
  if (v.latentDim != featDim || v.encoderRates.empty() || v.decoderRates.empty()) std::abort();
  if ((static_cast<std::int64_t>(v.decoderDim) >> v.decoderRates.size()) < 1) std::abort();
  if (v.condType == "concat" && v.srBinBoundaries && !v.condOutLayer) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto c = corvane::VoxCPM2Configuration::decode(root);
    (void)c.encode().dump();
    try {
      c.validate();
      for (const auto& s : {c.lmConfig, c.residualConfig(), c.encoderLMConfig(), c.ditLMConfig()})
        voxcpmFuzzCheckStack(s);
      voxcpmFuzzCheckVAE(c.audioVaeConfig, c.featDim);
    } catch (const corvane::AudioGenerationError&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  try {
    const auto c = corvane::VoxCPMConfiguration::decode(root);
    (void)c.encode().dump();
    try {
      c.validate();
      for (const auto& s :
           {c.baseConfig(), c.residualConfig(), c.encoderLMConfig(), c.ditLMConfig()})
        voxcpmFuzzCheckStack(s);
      voxcpmFuzzCheckVAE(c.audioVaeConfig.voxCPM2Config(), c.featDim);
    } catch (const corvane::AudioGenerationError&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
