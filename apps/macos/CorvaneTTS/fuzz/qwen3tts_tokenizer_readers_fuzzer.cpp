// libFuzzer main for the Qwen3-TTS speech tokenizer's readers: its "config.json" and a model's
// "speaker_encoder_config" (any bytes fail cleanly or give configurations that, written back,
// read again equal, and whose limits refuse with std::invalid_argument or pass), and a
// speech-tokenizer or model checkpoint through the sanitiser and the speaker-encoder extraction.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"
#include "CorvaneTTS/Qwen3TTSSpeakerEncoder/Qwen3TTSSpeakerEncoder.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"
#include "Tensor/Safetensors.h"

namespace {

template <class Config>
void roundTrip(const Config& config) {
  if (!(Config::decode(nlohmann::json::parse(config.encode().dump())) == config)) std::abort();
}

template <class Config>
void checkLimits(const Config& config) {
  try {
    config.validate();
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!root.is_discarded()) {
    try {
      const auto config = corvane::Qwen3TTSTokenizerConfig::decode(root);
      roundTrip(config);
      checkLimits(config.decoderOrDefault());
      if (config.encoderConfig) checkLimits(*config.encoderConfig);
    } catch (const corvane::DecodingError&) {
    }
    try {
      if (root.is_object() && root.contains("speaker_encoder_config")) {
        const auto speaker = corvane::Qwen3TTSSpeakerEncoderConfig::decode(root["speaker_encoder_config"]);
        roundTrip(speaker);
        checkLimits(speaker);
      }
    } catch (const corvane::DecodingError&) {
    }
    return 0;
  }
  try {
    const auto contents = tensor::load_safetensors_bytes(data, size);
    for (const auto& [key, value] : corvane::Qwen3TTSSpeechTokenizer::sanitize(contents.arrays))
      if (key.empty()) std::abort();
    const auto speaker = corvane::extractSpeakerEncoderWeights(contents.arrays);
    if (speaker.size() > contents.arrays.size()) std::abort();
  } catch (const tensor::SafetensorsError&) {
  }
  return 0;
}
