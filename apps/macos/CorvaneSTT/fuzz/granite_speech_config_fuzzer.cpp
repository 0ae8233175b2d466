// libFuzzer main for the Granite Speech configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/GraniteSpeechFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::graniteSpeechConfigTarget(data, size);
  return 0;
}
