// libFuzzer main for the Marvis checkpoint's "config.json" and a CSM stack's configuration:
// reading any bytes fails cleanly or gives arguments that, written back, read again the same;
// the derived stack configurations refuse what cannot be built, cleanly.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Marvis/CSMModelArgs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto args = corvane::CSMModelArgs::load(std::vector<std::uint8_t>(data, data + size));
    const auto encoded = args.encode();
    if (corvane::CSMModelArgs::decode(nlohmann::json::parse(encoded.dump())).encode() != encoded)
      std::abort();
    try {
      const auto backbone = args.depthDecoderConfig
                                ? corvane::createLlamaConfigurationForBackbone(args)
                                : corvane::createLlamaConfiguration(args.backboneFlavor);
      backbone.validate();
      if (args.depthDecoderConfig)
        corvane::createLlamaConfigurationForDecoder(*args.depthDecoderConfig).validate();
    } catch (const std::invalid_argument&) {
    } catch (const corvane::UnknownFlavor&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto c = corvane::CSMLlamaConfiguration::decode(root);
    try {
      c.validate();
    } catch (const std::invalid_argument&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
