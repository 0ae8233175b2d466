// libFuzzer main for the MOSS tokenizer's "config.json" reader and the option readers of its
// stages: any JSON text must read or be refused with the family's error, and every stage and
// quantizer option must read to a value or to its default.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/MossAudioTokenizer/MossAudioTokenizer.h"

namespace {

void readOptions(const corvane::MossKwargs& kwargs) {
  for (const auto& [key, value] : kwargs) {
    try {
      (void)corvane::kwargInt(key, 0, kwargs);
    } catch (const corvane::MossAudioTokenizerError&) {
    }
    (void)corvane::kwargFloat(key, 0.0f, kwargs);
    (void)corvane::kwargOptionalFloat(key, kwargs);
    (void)corvane::kwargString(key, "", kwargs);
    // A string reads as true exactly for "true", "1" and "yes" in any case, whatever the default.
    if (value.rawValue.is_string() && corvane::kwargBool(key, true, kwargs) != corvane::kwargBool(key, false, kwargs)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    const auto config = corvane::MossAudioTokenizerConfig::fromDictionary(document);
    for (const auto& stage : config.encoderKwargs) readOptions(stage);
    for (const auto& stage : config.decoderKwargs) readOptions(stage);
    readOptions(config.quantizerKwargs);
  } catch (const corvane::MossAudioTokenizerError&) {
  }
  return 0;
}
