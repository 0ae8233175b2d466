// libFuzzer main for a FireRedASR2 folder reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/FireRedFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::fireRedCMVNTarget(data, size);
  return 0;
}
