// libFuzzer main for the detectors' configuration decoders: any JSON text must decode or be
// refused with DecodingError, never crash or throw anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneVAD/FSMN/FSMNVADConfig.h"
#include "CorvaneVAD/Silero/SileroVADConfig.h"
#include "CorvaneVAD/SmartTurn/SmartTurnConfig.h"
#include "CorvaneVAD/Sortformer/SortformerConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    (void)corvane::SileroVADConfig::decode(document);
  } catch (const corvane::DecodingError&) {
  }
  try {
    (void)corvane::FSMNVADConfig::decode(document);
  } catch (const corvane::DecodingError&) {
  }
  try {
    (void)corvane::SmartTurnConfig::decode(document);
  } catch (const corvane::DecodingError&) {
  }
  try {
    (void)corvane::SortformerConfig::decode(document);
  } catch (const corvane::DecodingError&) {
  }
  try {
    (void)corvane::CMVNJSON::decode(document);
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
