// libFuzzer main for the Breeze voice's "config.json" and its speech tokenizer's: reading any
// bytes fails cleanly or gives a configuration whose size checks refuse cleanly, and whose
// encodable records read back the same.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Breeze/BreezeConfig.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::BreezeTTSConfig::decode(root);
    const auto backbone = config.backboneConfig.encode();
    if (corvane::BreezeBackboneConfig::decode(nlohmann::json::parse(backbone.dump())).encode() !=
        backbone)
      std::abort();
    const auto depth = config.depthDecoderConfig.encode();
    if (corvane::BreezeDepthDecoderConfig::decode(nlohmann::json::parse(depth.dump())).encode() !=
        depth)
      std::abort();
    try {
      config.validate();
    } catch (const std::invalid_argument&) {
    }
  } catch (const corvane::DecodingError&) {
  }
  try {
    corvane::Qwen3TTSTokenizerConfig::decode(root);
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
