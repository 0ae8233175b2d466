// libFuzzer main for the BigVGAN, DACVAE and Descript configuration decoders and their checks:
// any JSON text must decode or be refused with DecodingError, and a decoded configuration must
// pass its checks or be refused with std::invalid_argument or std::overflow_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/BigVGAN/BigVGANConfig.h"
#include "CorvaneCodecs/DACVAEDecoder/DACVAEConfig.h"
#include "CorvaneCodecs/DescriptDAC/DescriptDACConfig.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace {
template <class Config>
void check(const nlohmann::json& document) {
  try {
    const Config config = Config::decode(document);
    (void)Config::decode(config.encode());
    config.validate();
  } catch (const corvane::DecodingError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::overflow_error&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (document.is_discarded()) return 0;
  check<corvane::BigVGANConfig>(document);
  check<corvane::DACVAEConfig>(document);
  check<corvane::DescriptDACConfig>(document);
  return 0;
}
