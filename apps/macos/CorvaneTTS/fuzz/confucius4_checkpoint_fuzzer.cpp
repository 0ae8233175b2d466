// libFuzzer main for the Confucius4 store checkpoints and "config.json": the first byte picks the
// quantization, the rest is read as a safetensors image and checked as all three stores of the
// reduced networks. Any bytes either fail cleanly with invalidInput or pass; a store that passes
// has every tensor the networks read, at the widths they read it.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Confucius4/Confucius4Validation.h"
#include "Tensor/Safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto root = nlohmann::json::parse(data + 1, data + size, nullptr, false);
  if (!root.is_discarded()) {
    try {
      corvane::Confucius4Config::decode(root);
    } catch (const corvane::DecodingError&) {
    }
  }
  corvane::Confucius4Tensors weights;
  try {
    weights = tensor::load_safetensors_bytes(data + 1, size - 1, "fuzz").arrays;
  } catch (const std::exception&) {
    return 0;
  }
  corvane::Confucius4Dimensions d;
  d.semanticWidth = 64, d.semanticHeads = 4, d.semanticLayers = 1, d.gptWidth = 64;
  d.gptHeads = 4, d.gptLayers = 1, d.codeCount = 34, d.textVocabulary = 300, d.textWidth = 48;
  d.estimatorWidth = 32, d.estimatorHeads = 2, d.estimatorDepth = 3, d.waveLayers = 2;
  d.rotaryRows = 64;
  const int bits = (data[0] & 1) ? 4 : 8;
  const int group = 32 << ((data[0] >> 1) % 3);
  try {
    corvane::validateCheckpoint(weights, weights, weights, bits, group, d);
  } catch (const corvane::AudioGenerationError& e) {
    if (e.kind() != corvane::AudioGenerationError::Kind::invalidInput) std::abort();
  }
  return 0;
}
