// libFuzzer main for markup preprocessing, tagging and subtokens.
#include "CorvaneTTS/fuzz/EnglishFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static corvane::EnglishTagger tagger;
  corvane::fuzz::tokenisationTarget(tagger, data, size);
  return 0;
}
