// libFuzzer main for the Spark voice's readers: a BiCodec configuration document (any bytes fail
// cleanly or give a configuration that, written back, reads again the same), the token ids read
// out of generated text, and a wav2vec2 checkpoint's keys through the sanitiser.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Spark/SparkConfiguration.h"
#include "CorvaneTTS/Spark/SparkPrompts.h"
#include "CorvaneTTS/Spark/SparkWav2Vec2.h"
#include "Tensor/Safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* kind : {"semantic", "global"})
    for (const std::int64_t id : corvane::extractTokenIds(text, kind))
      if (id < 0) std::abort();
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!root.is_discarded()) {
    try {
      const auto config = corvane::BiCodecConfiguration::decode(root);
      const auto encoded = config.encode();
      const auto again =
          corvane::BiCodecConfiguration::decode(nlohmann::json::parse(encoded.dump()));
      if (!(again == config)) std::abort();
    } catch (const corvane::DecodingError&) {
    }
    return 0;
  }
  try {
    const auto contents = tensor::load_safetensors_bytes(data, size);
    const auto sanitized = corvane::SparkWav2Vec2::sanitize(contents.arrays);
    if (sanitized.size() > contents.arrays.size()) std::abort();
  } catch (const tensor::SafetensorsError&) {
  }
  return 0;
}
