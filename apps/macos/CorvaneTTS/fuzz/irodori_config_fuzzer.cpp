// libFuzzer main for an Irodori voice's "config.json": reading any bytes fails cleanly or gives a
// configuration that, written back, reads again equal; the range check refuses or accepts it.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Irodori/IrodoriTTSConfig.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::IrodoriTTSConfig::decode(root);
    const auto again =
        corvane::IrodoriTTSConfig::decode(nlohmann::json::parse(config.encode().dump()));
    if (!(again == config)) std::abort();
    try {
      config.validate();
    } catch (const corvane::IrodoriTTSError& e) {
      if (e.kind() != corvane::IrodoriTTSError::Kind::generation) std::abort();
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
