// libFuzzer main for what a Zonos2 voice reads from outside: its "config.json" (decoded,
// validated, written back and read again equal; a valid one builds a prompt with options taken
// from the same bytes) and request texts (the normaliser and the byte prompt). The first byte
// picks the reader.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Zonos2/Zonos2Configuration.h"
#include "CorvaneTTS/Zonos2/Zonos2Text.h"

namespace {

bool zonos2Finite(const corvane::Zonos2Configuration& c) {
  for (const float v : {c.ffnDimMultiplier, c.normEps, c.ropeTheta, c.lossSoftcap})
    if (!std::isfinite(v)) return false;
  return true;
}

void zonos2Configuration(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return;
  try {
    const auto config = corvane::Zonos2Configuration::decode(root);
    if (zonos2Finite(config)) {
      const auto again =
          corvane::Zonos2Configuration::decode(nlohmann::json::parse(config.encode().dump()));
      if (again.encode() != config.encode()) std::abort();
    }
    config.validate();
    corvane::Zonos2Options options;
    options.speakingRateBucket = static_cast<std::int64_t>(size % 11) - 1;
    if (!config.qualityFeatures.empty())
      options.qualityBuckets = {{config.qualityFeatures[size % config.qualityFeatures.size()],
                                 static_cast<std::int64_t>(size % 13)}};
    const auto rows = corvane::makePromptRows("x", config, options, size % 2 == 0);
    for (const auto& row : rows) {
      if (static_cast<std::int64_t>(row.size()) != config.nCodebooks + 1) std::abort();
      if (row.back() < 0 || row.back() > config.textVocab) std::abort();
    }
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::Zonos2Error&) {
  }
}

void zonos2Text(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string spoken = corvane::zonos2::normalizeText(text, "en_us");
  const corvane::Zonos2Configuration config;
  const auto rows = corvane::makePromptRows(spoken, config, corvane::Zonos2Options(), true);
  if (rows.size() != spoken.size() + 3 + 1 + 2 + 17) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0)
    zonos2Configuration(data + 1, size - 1);
  else
    zonos2Text(data + 1, size - 1);
  return 0;
}
