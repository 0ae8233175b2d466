// libFuzzer main for the text IndexTTS speaks: any bytes, read as UTF-8, normalise and tokenize
// without failing, and the tokenized form has no leading, trailing or doubled spaces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CorvaneTTS/IndexTTS/IndexTTSTextNormalizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string spaced =
      corvane::IndexTTSTextNormalizer::tokenizeByCJKChar(corvane::IndexTTSTextNormalizer::normalize(text), true);
  if (!spaced.empty() && (spaced.front() == ' ' || spaced.back() == ' ')) std::abort();
  if (spaced.find("  ") != std::string::npos) std::abort();
  return 0;
}
