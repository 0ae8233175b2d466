// libFuzzer main for the Qwen2-Audio configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/Qwen2AudioFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::qwen2AudioConfigTarget(data, size);
  return 0;
}
