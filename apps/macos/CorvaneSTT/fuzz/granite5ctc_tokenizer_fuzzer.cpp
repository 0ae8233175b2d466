// libFuzzer main for a Granite Speech 5 CTC folder reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/Granite5CTCFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::granite5CTCTokenizerTarget(data, size);
  return 0;
}
