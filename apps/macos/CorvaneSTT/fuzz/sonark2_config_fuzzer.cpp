// libFuzzer main for the converted configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/Sonark2FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::sonark2ConfigTarget(data, size);
  return 0;
}
