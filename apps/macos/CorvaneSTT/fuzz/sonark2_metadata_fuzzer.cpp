// libFuzzer main for the checkpoint metadata reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/Sonark2FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::sonark2MetadataTarget(data, size);
  return 0;
}
