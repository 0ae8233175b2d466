// libFuzzer main for the Whisper configuration reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/MingASRFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::whisperConfigTarget(data, size);
  return 0;
}
