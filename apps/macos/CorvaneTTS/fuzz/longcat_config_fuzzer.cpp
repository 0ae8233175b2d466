// libFuzzer main for a LongCat voice's "config.json": reading any bytes fails cleanly or gives a
// configuration that, written back, reads again equal. A number beyond float range reads as an
// infinity, which JSON cannot write back (the loader refuses it), so those are not compared.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/LongCat/LongCatConfiguration.h"

namespace {

bool finite(const corvane::LongCatConfiguration& c) {
  for (const float v :
       {c.ditFfMult, c.ditDropout, c.ditEps, c.sigma, c.maxWavDuration, c.vaeConfig.scale,
        c.textEncoderConfig.dropoutRate, c.textEncoderConfig.layerNormEpsilon})
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::LongCatConfiguration::decode(root);
    if (config.modelType != "longcat_audiodit") std::abort();
    if (!finite(config)) return 0;
    const auto again =
        corvane::LongCatConfiguration::decode(nlohmann::json::parse(config.encode().dump()));
    if (!(again == config)) std::abort();
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
