// libFuzzer main for a Higgs Audio 2 "config.json": reading any bytes fails cleanly or gives a
// configuration of the one supported architecture whose tables fit.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/HiggsAudio2/HiggsV2Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto c = corvane::HiggsV2Configuration::decode(root);
    const std::int64_t rows =
        static_cast<std::int64_t>(c.audioNumCodebooks) * (c.audioCodebookSize + std::int64_t{2});
    if (c.audioStreamBOS != c.audioCodebookSize || c.audioStreamEOS != c.audioCodebookSize + 1 ||
        rows * c.textConfig.hiddenSize > std::numeric_limits<int>::max())
      std::abort();
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
