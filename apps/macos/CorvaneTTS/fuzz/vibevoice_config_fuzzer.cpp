// libFuzzer main for the "config.json" of both VibeVoice voices: reading any bytes fails cleanly
// (a decoding error, or a refusal of per-layer entries that meet after renaming), and a decoded
// configuration is checked without crashing; one that passes its check has networks whose
// sizes can be built.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"

namespace {

void checkRealtime(const nlohmann::json& root) {
  const auto config = corvane::VibeVoiceRealtimeConfig::decode(root);
  try {
    config.validate();
  } catch (const corvane::AudioGenerationError&) {
    return;
  }
  if (config.acousticTokenizerConfig.decoderWidths().empty() ||
      !config.diffusionHeadConfig.ffnWidth() ||
      config.ttsBackboneNumHiddenLayers >= config.decoderConfig.hiddenLayers)
    std::abort();
}

void checkFull(const nlohmann::json& root) {
  const auto config = corvane::VibeVoiceTTSConfiguration::decode(root);
  try {
    config.validate();
  } catch (const corvane::AudioGenerationError&) {
    return;
  }
  if (config.acousticTokenizer.decoderWidths().empty() ||
      config.acousticTokenizer.encoderWidths().empty() ||
      config.semanticTokenizer.encoderWidths().empty() || !config.diffusion.ffnWidth() ||
      config.acousticTokenizer.hopLength() < 1)
    std::abort();
}

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const corvane::DecodingError&) {
  } catch (const std::invalid_argument&) {
    // A rope-scaling factor of the wrong kind.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  guarded([&] { checkRealtime(root); });
  guarded([&] { checkFull(root); });
  return 0;
}
