// libFuzzer main for the GLM-ASR configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/GLMASRFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::glmASRConfigTarget(data, size);
  return 0;
}
