// libFuzzer main for the Granite Speech NAR configuration reader: clang++ -fsanitize=fuzzer,address
// ...
#include "CorvaneSTT/fuzz/GraniteSpeechNARFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::graniteSpeechNARConfigTarget(data, size);
  return 0;
}
