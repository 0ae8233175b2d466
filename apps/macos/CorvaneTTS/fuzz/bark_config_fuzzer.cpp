// libFuzzer main for a Bark model folder's "config.json": reading any bytes fails cleanly, and a
// configuration the loader's checks accept has tables whose element counts fit the array
// dimensions and stage blocks that read back equal.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Bark/BarkConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::BarkConfig::decode(root);
    for (const auto* s : {&config.semantic, &config.coarse, &config.fine}) {
      const auto again =
          corvane::BarkStageConfig::decode(nlohmann::json::parse(s->encode().dump()), "");
      if (!(again == *s)) std::abort();
    }
    config.validate();
    for (const auto* s : {&config.semantic, &config.coarse, &config.fine}) {
      const long long limit = std::numeric_limits<int>::max();
      const long long w = s->width;
      if (w < 1 || s->heads < 1 || w % s->heads != 0 || 4 * w * w > limit ||
          static_cast<long long>(s->inputVocabSize) * w > limit ||
          static_cast<long long>(s->outputVocabSize) * w > limit || s->layers < 0)
        std::abort();
    }
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::AudioGenerationError&) {
  }
  return 0;
}
