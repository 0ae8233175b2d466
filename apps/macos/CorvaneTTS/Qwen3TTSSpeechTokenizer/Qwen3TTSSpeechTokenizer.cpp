#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"

#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

tensor::Array Qwen3TTSSpeechTokenizerEncoder::encode(const tensor::Array&) {
  throw AudioGenerationError::modelNotInitialized(kQwen3TTSSpeechTokenizerNotBuilt);
}

Qwen3TTSSpeechTokenizer::Qwen3TTSSpeechTokenizer(Qwen3TTSTokenizerConfig c)
    : config(std::move(c)), decodeUpsampleRate(config.decodeUpsampleRate) {
  if (config.encoderConfig) encoderModel = std::make_shared<Qwen3TTSSpeechTokenizerEncoder>();
}

std::map<std::string, tensor::Array> Qwen3TTSSpeechTokenizer::sanitize(
    const std::map<std::string, tensor::Array>&) {
  return {};
}

std::pair<tensor::Array, tensor::Array> Qwen3TTSSpeechTokenizer::decode(const tensor::Array&) {
  throw AudioGenerationError::modelNotInitialized(kQwen3TTSSpeechTokenizerNotBuilt);
}

tensor::Array Qwen3TTSSpeechTokenizer::encode(const tensor::Array& audio) {
  if (!encoderModel)
    throw AudioGenerationError::invalidInput("Encoder not available for this speech tokenizer");
  return encoderModel->encode(audio);
}

}  // namespace corvane
