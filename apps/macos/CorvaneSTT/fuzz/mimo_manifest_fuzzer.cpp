// libFuzzer main for the MiMo ASR manifest reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/MiMoASRFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::mimoManifestTarget(data, size);
  return 0;
}
