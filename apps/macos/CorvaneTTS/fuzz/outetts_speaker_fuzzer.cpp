// libFuzzer main for OuteTTS speaker-profile files: decoding any bytes fails cleanly or gives a
// profile whose compact encoding decodes back to it; validation refuses cleanly.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/OuteTTS/OuteTTSSpeaker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto speaker = corvane::OuteTTSSpeaker::decode(root);
    const auto again = corvane::OuteTTSSpeaker::decode(nlohmann::json::parse(speaker.encode()));
    // NaN durations cannot come out of JSON, so equality must hold.
    if (!(again == speaker)) std::abort();
    try {
      speaker.validate();
    } catch (const corvane::AudioGenerationError&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
