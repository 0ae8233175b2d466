// libFuzzer main for the Higgs Audio 3 configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/HiggsMegaFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::higgsAudio3ConfigTarget(data, size);
  return 0;
}
