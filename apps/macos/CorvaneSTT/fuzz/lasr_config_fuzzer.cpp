// libFuzzer main for the LASR configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/LasrFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::lasrConfigTarget(data, size);
  return 0;
}
