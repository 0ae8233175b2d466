// libFuzzer main for the codec's configuration readers: any JSON text must give a valid
// configuration or be refused with the codec's error or a decoding error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"
#include "Platform/Foundation/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    const auto config = corvane::codecConfig(document);
    config.validate();
    if (corvane::NemotronVoiceChatCodecConfig::decode(config.encode()) != config) __builtin_trap();
  } catch (const corvane::NemotronVoiceChatCodecError&) {
  } catch (const kestro::json::DecodeError&) {
  }
  try {
    const auto weightMap = document.find("weight_map");
    if (weightMap != document.end() && weightMap->is_object()) {
      for (const auto& [k, v] : weightMap->items()) {
        if (v.is_string()) corvane::validateWeightPath(v.get<std::string>());
      }
    }
  } catch (const corvane::NemotronVoiceChatCodecError&) {
  }
  return 0;
}
