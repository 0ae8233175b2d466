// libFuzzer main for Kokoro's pronunciation lexicon files and the texts walked over them: any
// UTF-8 bytes parse into words without line feeds and phonemes without spaces, and walking the
// same bytes as a text over the parsed lexicon, or splitting them for the neural model, ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneTTS/Kokoro/KokoroLexicon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The reader refuses other encodings before parsing.
  if (!corvane::utf8::isValid(bytes)) return 0;
  const corvane::KokoroLexicon lexicon = corvane::parseKokoroLexicon(bytes);
  for (const auto& [word, phonemes] : lexicon) {
    if (word.find('\n') != std::string::npos || phonemes.find(' ') != std::string::npos ||
        phonemes.find('\n') != std::string::npos)
      std::abort();
  }
  (void)corvane::processWithLexicon(bytes, lexicon);
  for (const bool characterLevel : {false, true}) {
    for (const auto& token : corvane::splitForNeuralG2P(bytes, characterLevel)) {
      if (token.empty()) std::abort();
      (void)corvane::hasSpokenCharacter(token);
      (void)corvane::keptPunctuation(token);
    }
  }
  return 0;
}
