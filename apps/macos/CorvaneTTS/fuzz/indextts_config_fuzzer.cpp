// libFuzzer main for an IndexTTS folder's "config.json": reading any bytes fails cleanly or gives
// a configuration that, written back, reads again equal; the size checks and the loader's switch
// check refuse it only with their own errors.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/IndexTTS/IndexTTSConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::IndexTTSConfig::decode(root);
    const auto again = corvane::IndexTTSConfig::decode(nlohmann::json::parse(config.encode().dump()));
    if (!(again == config)) std::abort();
    try {
      corvane::validateIndexTTSConfig(config);
    } catch (const corvane::IndexTTSError& e) {
      if (e.kind() != corvane::IndexTTSError::Kind::unsupportedFullPipeline) std::abort();
    }
    try {
      config.checkSizes();
      config.bigvgan.checkSizes();
    } catch (const corvane::DecodingError& e) {
      if (e.kind() != corvane::DecodingError::Kind::dataCorrupted) std::abort();
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
