// libFuzzer main for the CMU dictionary parser.
#include "CorvaneG2P/fuzz/CMUDictFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::cmuDictTarget(data, size);
  return 0;
}
