// libFuzzer main for a Wav2Vec2/MMS folder reader: clang++ -fsanitize=fuzzer,address ...
#include "CorvaneSTT/fuzz/Wav2Vec2FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::wav2vec2VocabularyTarget(data, size);
  return 0;
}
