// libFuzzer main for the MiMo ASR configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/MiMoASRFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::mimoASRConfigTarget(data, size);
  return 0;
}
