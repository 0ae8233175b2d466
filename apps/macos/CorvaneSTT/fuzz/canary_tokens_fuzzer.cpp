// libFuzzer main for a Canary folder reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/CanaryFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::canaryTokensTarget(data, size);
  return 0;
}
