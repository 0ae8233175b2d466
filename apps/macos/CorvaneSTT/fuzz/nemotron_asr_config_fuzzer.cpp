// libFuzzer main for the NemotronASR configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/NemotronASRFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::nemotronASRConfigTarget(data, size);
  return 0;
}
