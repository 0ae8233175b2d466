// libFuzzer main for the Higgs and MiMo tokenizers' "config.json" readers: any JSON text must
// decode or be refused with DecodingError or the family's error, and a Higgs configuration that
// validates must read back equal from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizerConfig.h"
#include "CorvaneCodecs/MiMoAudioTokenizer/MiMoAudioTokenizerConfig.h"
#include "CorvaneCore/Configuration/Decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    const auto config = corvane::HiggsAudioTokenizerConfig::decode(document);
    if (config.semanticModelConfig) config.semanticModelConfig->validate();
    if (!(corvane::HiggsAudioTokenizerConfig::decode(config.encode()) == config)) std::abort();
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::HiggsAudioTokenizerError&) {
  }
  try {
    const auto config = corvane::MiMoAudioTokenizerConfig::decode(document);
    (void)config.downsampleRate();
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::MiMoAudioTokenizerError&) {
  }
  return 0;
}
