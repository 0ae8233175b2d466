// libFuzzer main for the Qwen3-ASR tokenizer-file writer's readers: clang++ -fsanitize=fuzzer ...
#include "CorvaneSTT/fuzz/Qwen3ASRFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::qwen3ASRTokenizerFilesTarget(data, size);
  return 0;
}
