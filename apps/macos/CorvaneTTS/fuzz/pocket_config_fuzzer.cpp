// libFuzzer main for a PocketTTS voice's "config.json": reading any bytes fails cleanly or gives
// a configuration that, written back nested, reads again equal.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/PocketTTS/PocketTTSConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::PocketTTSModelConfig::decode(root);
    const auto again = corvane::PocketTTSModelConfig::decode(nlohmann::json::parse(config.encode().dump()));
    if (!(again == config)) std::abort();
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
