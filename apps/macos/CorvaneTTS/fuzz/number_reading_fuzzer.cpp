// libFuzzer main for number reading; KESTRO_LEXICON_DIR names a folder of dictionaries.
#include <cstdlib>

#include "CorvaneTTS/fuzz/EnglishFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvane::Lexicon lexicon(false, std::getenv("KESTRO_LEXICON_DIR") ? std::getenv("KESTRO_LEXICON_DIR") : ".");
  corvane::fuzz::numberTarget(lexicon, data, size);
  return 0;
}
