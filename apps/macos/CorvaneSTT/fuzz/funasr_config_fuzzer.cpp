// libFuzzer main for the Fun-ASR-Nano configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/FunASRNanoFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::funASRNanoConfigTarget(data, size);
  return 0;
}
