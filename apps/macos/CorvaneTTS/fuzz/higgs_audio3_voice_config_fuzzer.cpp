// libFuzzer main for a Higgs Audio 3 "config.json" and its MossQwen3 backbone settings: reading
// any bytes fails cleanly or gives a configuration whose checks refuse cleanly.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/HiggsAudio3/HiggsAudio3TTSConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::HiggsAudio3TTSConfig::decode(root);
    config.validate();
    // Accepted markers and sizes index inside the audio table.
    if (config.audioBOCTokenID >= config.audioCodebookSize || config.audioNumCodebooks < 1)
      std::abort();
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::AudioGenerationError&) {
  }
  try {
    corvane::MossQwen3Config::decode(root).validate();
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
