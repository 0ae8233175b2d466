// libFuzzer main for a Voxtral voice's "config.json": reading any bytes fails cleanly, and a
// configuration the loader accepts has sizes every network can be built with.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VoxtralTTS/VoxtralTTSConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::VoxtralTTSConfiguration::decode(root);
    try {
      config.validateBuildable();
      constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
      if (config.samplesPerFrame() > limit || config.audioEmbeddingRows() > limit ||
          config.semanticLogitCount() > limit || config.decoderLengths.empty() ||
          config.acousticSize < 2 || config.heads % config.kvHeads != 0)
        std::abort();
    } catch (const corvane::AudioGenerationError&) {
    }
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::AudioGenerationError&) {
  }
  return 0;
}
