// libFuzzer main for the Qwen3 decoder's "config.json": reading any bytes fails cleanly or gives a
// configuration that, written back, reads again the same, and whose checks refuse cleanly.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Qwen3/Qwen3Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::Qwen3Configuration::decode(root);
    const auto encoded = config.encode();
    const auto again = corvane::Qwen3Configuration::decode(nlohmann::json::parse(encoded.dump()));
    if (again.encode() != encoded) std::abort();
    try {
      config.validate();
    } catch (const std::invalid_argument&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
