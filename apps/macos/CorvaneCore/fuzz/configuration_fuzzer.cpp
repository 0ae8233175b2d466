// libFuzzer main for the model configuration decoders: any text must decode or be refused with
// DecodingError, never crash or throw anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/Decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)corvane::BaseConfiguration::decode(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
