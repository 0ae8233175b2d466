// libFuzzer main for a Chatterbox voice's "config.json": any bytes either fail with a decoding
// error or give a configuration that, written back, reads again equal but for the quantization,
// which is never written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Chatterbox/ChatterboxConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto config = corvane::ChatterboxConfiguration::decode(
        std::string_view(reinterpret_cast<const char*>(data), size));
    const auto again = corvane::ChatterboxConfiguration::decode(config.encode());
    config.quantization.reset();
    config.perLayerQuantization.reset();
    if (!(again == config)) std::abort();
    if (config.encCondLen <= 0 || config.decCondLen <= 0 || config.s3Sr <= 0) std::abort();
    if (config.gpt2Config && config.gpt2Config->hiddenSize % config.gpt2Config->nHead != 0) std::abort();
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
