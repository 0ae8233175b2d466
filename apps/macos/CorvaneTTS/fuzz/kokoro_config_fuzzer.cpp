// libFuzzer main for a Kokoro or Kitten "config.json": decoding any bytes fails cleanly, and a
// decoded configuration either passes the size checks or is refused with invalidInput; one that
// passes builds its networks' sizes without overflow (checked by encoding its vocoder section
// back and decoding it equal).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Kokoro/KokoroKittenLayers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::KokoroConfig::decode(root);
    if (!(corvane::ISTFTNetConfig::decode(config.istftnet.encode()) == config.istftnet))
      std::abort();
    config.validate();
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::AudioGenerationError&) {
  }
  try {
    corvane::KittenTTSConfig::decode(root).validate();
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::AudioGenerationError&) {
  }
  return 0;
}
