// libFuzzer main for a Cohere Transcribe folder reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/CohereFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::cohereTokenizerConfigTarget(data, size);
  return 0;
}
