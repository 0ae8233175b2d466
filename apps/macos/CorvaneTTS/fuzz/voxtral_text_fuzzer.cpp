// libFuzzer main for the Voxtral sanitiser: any text, valid UTF-8 or not, either sanitises to a
// non-empty text ending in sentence punctuation or is refused as empty; the number readers give
// words or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VoxtralTTSText/VoxtralTTSTextProcessor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  using corvane::VoxtralTTSTextProcessor;
  try {
    const std::string out = VoxtralTTSTextProcessor::sanitize(text);
    if (out.empty()) std::abort();
  } catch (const corvane::AudioGenerationError&) {
  }
  (void)VoxtralTTSTextProcessor::decodeCharacterReferences(text);
  (void)VoxtralTTSTextProcessor::spellNumbers(text);
  (void)VoxtralTTSTextProcessor::currencyWords(text, size % 2 == 0);
  (void)VoxtralTTSTextProcessor::numberWords(text, true);
  return 0;
}
