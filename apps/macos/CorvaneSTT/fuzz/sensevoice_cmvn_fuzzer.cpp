// libFuzzer main for a SenseVoice folder reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/SenseVoiceFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::senseVoiceCMVNTarget(data, size);
  return 0;
}
