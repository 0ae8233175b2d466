// libFuzzer main for a Nemotron Transcribe reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/NemotronTranscribeFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::nemotronTranscribeSpecialTokensTarget(data, size);
  return 0;
}
