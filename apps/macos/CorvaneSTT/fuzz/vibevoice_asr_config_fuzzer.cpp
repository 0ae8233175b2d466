// libFuzzer main for the VibeVoice-ASR configuration readers: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/VibeVoiceASRFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::vibeVoiceASRConfigTarget(data, size);
  return 0;
}
