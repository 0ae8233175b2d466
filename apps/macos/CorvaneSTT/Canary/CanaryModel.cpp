#include "CorvaneSTT/Canary/CanaryModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvaneSTT/Parakeet/NemoFrontEnd.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const size_t b = text.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(space) - b + 1);
}

STTSegment segment(const std::string& text, double start, double end) {
  return {{"text", text}, {"start", start}, {"end", end}};
}

}  // namespace

CanaryModel::CanaryModel(CanaryConfig config_, std::shared_ptr<CanaryTokenizer> tokenizer_)
    : config(std::move(config_)),
      tokenizer(std::move(tokenizer_)),
      encoder(config),
      decoder(config.decoder, static_cast<int>(config.vocabSize),
              static_cast<int>(config.encoderOutputDim)) {
  register_module("encoder", encoder);
  register_module("decoder", decoder);
}

STTGenerateParameters CanaryModel::defaultGenerationParameters() const {
  return recogniserDefaults(200, 1.0f, "en", 30.0f);
}

Array CanaryModel::preprocessAudio(const Array& audio) const {
  if (audio.ndim() == 3) return audio;
  if (audio.ndim() == 2 && audio.shape(1) == config.preprocessor.features)
    return tensor::expand_dims(audio, 0);
  const Array waveform = audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio;
  return nemoLogMelFeatures(waveform, config.preprocessor.parakeetConfig());
}

std::tuple<Array, Array, Array> CanaryModel::encode(const Array& mel) {
  const int n = mel.shape(0), t = mel.shape(1);
  const Array lengths = tensor::full({n}, Array(t, Dtype::Int32));
  auto [hidden, outLengths] = (*encoder)(mel, lengths);
  const int s = hidden.shape(1);
  const Array positions = tensor::expand_dims(tensor::arange(s), 0);
  const Array mask = tensor::astype(
      tensor::less(positions, tensor::expand_dims(tensor::astype(outLengths, Dtype::Int32), 1)),
      Dtype::Float32);
  return {hidden, outLengths, mask};
}

std::string CanaryModel::decode(const std::vector<int64_t>& tokens) const {
  if (tokenizer) return tokenizer->decode(tokens);
  std::string text;
  for (int64_t id : tokens) text += "<" + std::to_string(id) + ">";
  return text;
}

std::pair<std::vector<int64_t>, int64_t> CanaryModel::promptAndEnd(
    const std::string& language) const {
  if (tokenizer)
    return {tokenizer->buildPromptTokens(config, language, language, true),
            tokenizer->eosTokenId(config)};
  return {CanaryTokenizer::defaultPromptTokens(config), config.endOfTextId};
}

std::pair<std::vector<int64_t>, int64_t> CanaryModel::transcribeChunk(
    const Array& chunk, const std::string& language, const STTGenerateParameters& parameters) {
  const Array features = tensor::astype(preprocessAudio(chunk), Dtype::Float32);
  if (features.shape(2) != config.encoder.featIn)
    throw STTError::invalidInput("features must have " + std::to_string(config.encoder.featIn) +
                                 " bands");
  auto [prompt, eos] = promptAndEnd(language);
  // A language text outside the supported list can name any piece of the model's vocabulary.
  for (int64_t id : prompt)
    if (id < 0 || id >= config.vocabSize)
      throw STTError::invalidInput("Prompt id " + std::to_string(id) +
                                   " is outside the vocabulary");
  const auto [hidden, lengths, mask] = encode(features);
  const CanaryEncoderMemory memory = decoder->encoderMemory(hidden, mask);
  std::vector<int64_t> sequence = prompt;
  std::vector<int64_t> emitted;
  const int64_t steps = std::max<int64_t>(parameters.maxTokens, 0);
  for (int64_t step = 0; step < steps; ++step) {
    std::vector<int32_t> ids(sequence.begin(), sequence.end());
    const Array tokens(ids, {1, static_cast<int>(ids.size())});
    const Array logits = (*decoder)(tokens, memory, 0);
    const int n = logits.shape(1), v = logits.shape(2);
    const Array last = tensor::reshape(tensor::slice(logits, {0, n - 1, 0}, {1, n, v}), {1, v});
    const int64_t next =
        parameters.temperature > 0
            ? tensor::random::categorical(last / Array(parameters.temperature), -1).item<int64_t>()
            : tensor::argmax(last, -1).item<int64_t>();
    if (next == eos) break;
    sequence.push_back(next);
    emitted.push_back(next);
  }
  return {emitted, static_cast<int64_t>(prompt.size())};
}

STTOutput CanaryModel::transcribe(const Array& audio, const STTGenerateParameters& parameters) {
  const auto started = std::chrono::steady_clock::now();
  const std::string language = config.languageCode(parameters.language.value_or("en"));
  const double r = static_cast<double>(config.preprocessor.sampleRate);
  STTOutput out;
  out.language = language;
  std::vector<std::pair<Array, float>> chunks;
  // Nothing to hear: no network runs on an empty or zero-dimensional input.
  const bool empty = audio.ndim() == 0 || audio.size() == 0;
  if (!empty) {
    if (audio.ndim() == 1 &&
        parameters.chunkDuration * static_cast<float>(r) < static_cast<float>(audio.shape(0)))
      chunks =
          splitAudioIntoChunks(audio, static_cast<int>(config.preprocessor.sampleRate),
                               parameters.chunkDuration, parameters.minChunkDuration, 5.0f, 100.0f);
    else
      chunks.emplace_back(audio, 0.0f);
  }
  const double total = audio.ndim() >= 1 ? static_cast<double>(audio.shape(0)) / r : 0.0;
  std::vector<std::string> texts;
  std::vector<STTSegment> segments;
  for (const auto& [chunk, start] : chunks) {
    auto [ids, promptLength] = transcribeChunk(chunk, language, parameters);
    out.promptTokens += promptLength;
    out.generationTokens += static_cast<int64_t>(ids.size());
    const std::string text = trimmed(decode(ids));
    if (text.empty()) continue;
    texts.push_back(text);
    const double end =
        chunks.size() >= 2 ? std::min(total, start + static_cast<double>(chunk.shape(0)) / r) : 0.0;
    segments.push_back(segment(text, start, end));
  }
  for (size_t i = 0; i < texts.size(); ++i) out.text += (i ? " " : "") + texts[i];
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (segments.empty()) segments.push_back(segment(out.text, 0.0, 0.0));
  out.segments = segments;
  out.totalTokens = out.promptTokens + out.generationTokens;
  out.promptTps = static_cast<double>(out.promptTokens) / std::max(elapsed, 0.001);
  out.generationTps = static_cast<double>(out.generationTokens) / std::max(elapsed, 0.001);
  out.totalTime = elapsed;
  out.peakMemoryUsage = 0;
  return out;
}

STTOutput CanaryModel::generate(const Array& audio, const STTGenerateParameters& parameters) {
  try {
    return transcribe(audio, parameters);
  } catch (const std::exception&) {
    return STTOutput{};
  }
}

STTGenerationStream CanaryModel::generateStream(const Array& audio,
                                                const STTGenerateParameters& parameters) {
  return makeGenerationStream(wholeResultWork(
      weak_from_this().lock(), [this, audio, parameters] { return transcribe(audio, parameters); }));
}

}  // namespace corvane
