// libFuzzer main for a MOSS-TTS "config.json" and "generation_config.json": reading any bytes
// fails cleanly or gives a configuration whose checks refuse cleanly, and an accepted one keeps
// every id inside its table.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/MossTTS/MossTTSConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (root.is_discarded()) return 0;
  try {
    const auto config = corvane::MossTTSConfig::decode(root);
    config.validate();
    const int v = config.vocabSize();
    for (const int id : {config.audioStartTokenID, config.audioEndTokenID, config.audioAssistantGenSlotTokenID,
                         config.audioAssistantDelaySlotTokenID, config.audioUserSlotTokenID, config.padTokenID,
                         config.imStartTokenID, config.imEndTokenID})
      if (id < 0 || id >= v) std::abort();
    if (config.audioPadCode < 0 || config.audioPadCode > config.audioVocabSize || config.nVQ < 1) std::abort();
    if (config.isLocalTransformer() && config.localTransformerConfig().hiddenSize != *config.localHiddenSize)
      std::abort();
  } catch (const corvane::DecodingError&) {
  } catch (const corvane::AudioGenerationError&) {
  }
  try {
    corvane::MossTTSGenerationConfig::decode(root);
  } catch (const corvane::DecodingError&) {
  }
  return 0;
}
