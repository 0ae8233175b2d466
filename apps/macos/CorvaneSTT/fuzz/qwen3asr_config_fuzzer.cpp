// libFuzzer main for the Qwen3-ASR configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/Qwen3ASRFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::qwen3ASRConfigTarget(data, size);
  return 0;
}
