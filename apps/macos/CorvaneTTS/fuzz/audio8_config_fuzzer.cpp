// libFuzzer main for an Audio8 voice's "config.json": reading any bytes fails cleanly or gives a
// configuration that, written back, reads again equal, and whose validation either refuses it
// with a generation error or accepts sizes every network can be built with.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Audio8/Audio8Config.h"

namespace {

bool audio8Finite(const corvane::Audio8Config& c) {
  for (const float v : {c.ropeBase, c.normEps, c.rasTemperature, c.rasTopP,
                        c.attentionInMultiplier, c.attentionOutMultiplier, c.keyMultiplier,
                        c.embeddingMultiplier, c.lmHeadMultiplier, c.ssmInMultiplier,
                        c.ssmOutMultiplier})
    if (!std::isfinite(v)) return false;
  for (const auto* list : {&c.mlpMultipliers, &c.ssmMultipliers})
    for (const float v : *list)
      if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::Audio8Config::decode(root);
    if (audio8Finite(config)) {
      const auto again =
          corvane::Audio8Config::decode(nlohmann::json::parse(config.encode().dump()));
      if (!(again == config)) std::abort();
    }
    try {
      config.validate();
      constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
      if (config.vocabSize * config.dim > limit || config.maxSeqLen * config.headDim > limit ||
          config.nLayer > 4096 || config.nFastLayer > 4096)
        std::abort();
    } catch (const corvane::AudioGenerationError&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
