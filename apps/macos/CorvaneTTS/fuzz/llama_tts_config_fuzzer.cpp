// libFuzzer main for the Llama voice's "config.json": reading any bytes fails cleanly or gives a
// configuration that, written back, reads again the same, and whose rotary periods build.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/LlamaTTS/LlamaTTSConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::LlamaTTSConfiguration::decode(root);
    const auto encoded = config.encode();
    const auto again =
        corvane::LlamaTTSConfiguration::decode(nlohmann::json::parse(encoded.dump()));
    if (again.encode() != encoded) std::abort();
    // A decoded configuration has an even, positive head dimension and checked scaling values.
    const auto periods = corvane::llama3ScaledPeriods(config.resolvedHeadDimensions(),
                                                      config.ropeTheta, config.ropeScaling);
    if (periods.size() != static_cast<std::size_t>(config.resolvedHeadDimensions() / 2))
      std::abort();
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
