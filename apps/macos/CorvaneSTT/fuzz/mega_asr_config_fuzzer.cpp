// libFuzzer main for the Mega-ASR configuration reader and its sidecar paths: clang++
// -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/HiggsMegaFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::megaASRConfigTarget(data, size);
  return 0;
}
