// libFuzzer main for the Qwen3-TTS model's "config.json": any bytes fail cleanly with a
// DecodingError or give a configuration whose talker and code-predictor sections, written back,
// read again the same, and whose checks before building refuse with std::invalid_argument or
// pass.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModelConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::Qwen3TTSModelConfig::decode(root);
    const auto talker = config.talkerOrDefault();
    const std::string written = talker.encode().dump();
    if (corvane::Qwen3TTSTalkerConfig::decode(nlohmann::json::parse(written)).encode().dump() != written)
      std::abort();
    const auto predictor = talker.codePredictorOrDefault();
    const std::string p = predictor.encode().dump();
    if (corvane::Qwen3TTSTalkerCodePredictorConfig::decode(nlohmann::json::parse(p)).encode().dump() != p)
      std::abort();
    if (talker.mropeSection().empty()) std::abort();
    if (config.perLayerQuantization && !config.quantization) std::abort();
    try {
      config.validate();
    } catch (const std::invalid_argument&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
