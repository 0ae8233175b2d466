// libFuzzer main for a Fish Speech voice's "config.json": reading any bytes fails with a decoding
// error or gives a configuration whose two network sections, written back, read again equal, and
// whose validation either refuses it or accepts sizes every network can be built with.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/FishSpeech/FishSpeechConfig.h"

namespace {

bool fishFinite(const corvane::FishTextConfig& c) {
  for (const float v : {c.ropeBase, c.normEps, c.dropout, c.initializerRange})
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto config = corvane::FishSpeechConfig::decode(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (fishFinite(config.textConfig)) {
      const auto again = corvane::FishTextConfig::decode(
          nlohmann::json::parse(config.textConfig.encode().dump()), "text_config");
      if (!(again == config.textConfig)) std::abort();
    }
    if (fishFinite(config.audioDecoderConfig)) {
      const auto again = corvane::FishAudioDecoderConfig::decode(
          nlohmann::json::parse(config.audioDecoderConfig.encode().dump()), "audio_decoder_config");
      if (!(again == config.audioDecoderConfig)) std::abort();
    }
    try {
      config.validate();
      constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
      for (const auto* c : {static_cast<const corvane::FishTextConfig*>(&config.textConfig),
                            static_cast<const corvane::FishTextConfig*>(&config.audioDecoderConfig)})
        if (c->vocabSize * c->dim > limit || c->maxSeqLen * c->headDim > limit || c->nLayer > 4096)
          std::abort();
    } catch (const corvane::AudioGenerationError&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
