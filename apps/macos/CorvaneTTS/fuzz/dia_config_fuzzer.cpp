// libFuzzer main for a Dia checkpoint's "config.json": reading any bytes fails cleanly or gives a
// configuration that reads back equal, and one the load checks accept keeps the invariants the
// network and the generation loop rely on.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Dia/DiaConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::DiaConfig::decode(root);
    if (!(corvane::DiaConfig::decode(nlohmann::json::parse(config.encode().dump())) == config))
      std::abort();
    config.validate();
    const auto& d = config.data;
    const auto& m = config.model;
    if (static_cast<std::int64_t>(d.delayPattern.size()) != d.channels || d.channels < 1)
      std::abort();
    for (auto delay : d.delayPattern)
      if (delay < 0) std::abort();
    if (m.decoder.kvHeads < 1 || m.decoder.gqaQueryHeads % m.decoder.kvHeads != 0) std::abort();
    if (m.encoder.headDim % 2 || m.decoder.gqaHeadDim % 2 || m.decoder.crossHeadDim % 2)
      std::abort();
    if (m.srcVocabSize < 256 || d.textPadValue >= m.srcVocabSize ||
        d.audioBosValue >= m.tgtVocabSize)
      std::abort();
    if (m.encoder.mlpActivations.size() < 2 || m.decoder.mlpActivations.size() < 2) std::abort();
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::AudioGenerationError&) {
  }
  return 0;
}
