// libFuzzer main for an Encodec "config.json": reading any bytes fails cleanly or gives a
// configuration that passes its own checks and, written back, reads again the same.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Encodec/EncodecLayers.h"
#include "CorvaneCore/Configuration/Decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::EncodecConfig::fromJSON(root);
    const auto again = corvane::EncodecConfig::fromJSON(nlohmann::json::parse(config.toJSON()));
    if (again.toJSON() != config.toJSON()) std::abort();
    if (config.hopLength() < 1) std::abort();
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
