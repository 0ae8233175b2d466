// libFuzzer main for a Moonshine folder reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/MoonshineFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::moonshineTokenizerTarget(data, size);
  return 0;
}
