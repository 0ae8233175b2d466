// libFuzzer main for the Kaldi "am.mvn" reader: any bytes must parse or be refused with
// FSMNVADError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CorvaneVAD/FSMN/FSMNVADConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)corvane::parseKaldiCMVN(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const corvane::FSMNVADError&) {
  }
  return 0;
}
