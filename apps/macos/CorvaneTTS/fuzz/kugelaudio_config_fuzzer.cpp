// libFuzzer main for a KugelAudio voice's "config.json": reading any bytes fails cleanly (a
// decoding error, or a refusal of per-layer entries that meet after renaming), and a decoded
// configuration is checked without crashing; one that passes the check builds its networks'
// sizes without overflow.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/KugelAudio/KugelAudioConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::KugelAudioConfiguration::decode(root);
    try {
      config.validateSynthesisConfiguration();
    } catch (const corvane::AudioGenerationError&) {
      return 0;
    }
    const auto widths = config.acousticTokenizer.decoderWidths();
    if (widths.empty() || !config.diffusion.ffnWidth()) std::abort();
    for (const int w : widths)
      if (w < 1) std::abort();
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::AudioGenerationError&) {
  } catch (const std::invalid_argument&) {
    // A rope-scaling factor of the wrong kind.
  }
  return 0;
}
