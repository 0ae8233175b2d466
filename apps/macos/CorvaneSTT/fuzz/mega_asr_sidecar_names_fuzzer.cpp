// libFuzzer main for the Mega-ASR sidecars' name tables: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/HiggsMegaFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::megaASRSidecarNamesTarget(data, size);
  return 0;
}
