// libFuzzer main for the TADA voice's readers of outside input: "config.json" (decoding fails
// cleanly or gives a configuration whose build check refuses or accepts it) and the prompt text
// (any bytes normalise without a fault).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/TADA/TADAConfiguration.h"
#include "CorvaneTTS/TADA/TADAText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)corvane::normalizePromptText(rest);
    return 0;
  }
  const auto root = nlohmann::json::parse(rest, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::TADAConfiguration::decode(root);
    if (config.numTimeClasses < 2 || !(config.acousticStd > 0)) std::abort();
    try {
      corvane::checkBuildable(config, config.acousticDim, 24000);
      // A buildable configuration has sizes that fit.
      if (config.headFFNWidth() <= 0 || config.flowWidth() <= 0) std::abort();
    } catch (const corvane::DecodingError& e) {
      if (e.kind() != corvane::DecodingError::Kind::dataCorrupted) std::abort();
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
