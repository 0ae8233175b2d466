#include "CorvaneTTS/Zonos2/Zonos2Generation.h"

#include <cmath>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/Zonos2/Zonos2Model.h"
#include "CorvaneTTS/Zonos2/Zonos2Text.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

bool zonos2Blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

bool zonos2ValidParameters(const GenerateParameters& p) {
  const auto unit = [](float x) { return std::isfinite(x) && x >= 0 && x <= 1; };
  return std::isfinite(p.temperature) && p.temperature >= 0 && unit(p.topP) && unit(p.minP) &&
         p.topK >= 0 &&
         (!p.repetitionPenalty ||
          (std::isfinite(*p.repetitionPenalty) && *p.repetitionPenalty > 0)) &&
         (!p.maxTokens || *p.maxTokens > 0);
}

}  // namespace

kestro::Async<Array> Zonos2Model::synthesize(
    std::string text, std::optional<Array> refAudio, std::optional<Array> speakerEmbedding,
    std::optional<std::string> language, Zonos2Options options, GenerateParameters parameters,
    std::optional<double> streamingInterval, std::function<void(const Array&)> onChunk,
    std::int64_t seedStride, std::int64_t seedOffset) {
  // Request checks, in order.
  if (zonos2Blank(text) || !zonos2ValidParameters(parameters))
    throw Zonos2Error::invalidInput("Invalid text or sampling parameters");
  if (streamingInterval && !(std::isfinite(*streamingInterval) && *streamingInterval > 0))
    throw Zonos2Error::invalidInput("Streaming interval must be positive and finite");
  if (refAudio && speakerEmbedding)
    throw Zonos2Error::invalidInput("Provide reference audio or a speaker embedding, not both");
  std::optional<Array> speaker = speakerEmbedding;
  if (refAudio)
    speaker = co_await extractSpeakerEmbedding(
        *refAudio, options.referenceSampleRate.value_or(config.sampleRate));
  if (speaker) {
    const auto D = config.speakerEmbeddingDim;
    const bool shaped = (speaker->ndim() == 1 && speaker->shape(0) == D) ||
                        (speaker->ndim() == 2 && speaker->shape(0) == 1 && speaker->shape(1) == D);
    if (!shaped || !tensor::all(tensor::isfinite(*speaker)).item<bool>())
      throw Zonos2Error::invalidInput("Speaker embedding has the wrong shape or nonfinite values");
    speaker = tensor::reshape(*speaker, {1, static_cast<int>(D)});
  }
  const std::string spoken =
      options.textNormalization ? zonos2::normalizeText(text, language.value_or("en_us")) : text;
  const auto prompt = makePromptRows(spoken, config, options, speaker.has_value());
  const std::int64_t frameLimit = parameters.maxTokens.value_or(1024);
  if (config.maxSequenceLength < frameLimit + static_cast<std::int64_t>(prompt.size()))
    throw Zonos2Error::invalidInput("Prompt plus maximum audio frames exceeds max_seqlen");

  const int N = static_cast<int>(config.nCodebooks);
  KVCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  std::vector<int> flat;
  for (const auto& row : prompt) flat.insert(flat.end(), row.begin(), row.end());
  const Array promptRows(flat, {1, static_cast<int>(prompt.size()), N + 1}, tensor::int32);
  Array logits = frameLogits(forward(promptRows, &caches, speaker, speaker ? std::optional<int>(0)
                                                                           : std::nullopt));
  const std::int64_t framesPerChunk =
      zonos2FramesPerChunk(streamingInterval.value_or(2.0), config.sampleRate);
  kestro::checkCancellation();

  Zonos2Frames frames;
  std::optional<std::int64_t> endFrame;
  std::int64_t countdown = 0, emittedSamples = 0;
  const bool streaming = onChunk && streamingInterval;
  const auto handOn = [&](const Array& decoded) {
    if (decoded.size() <= emittedSamples) return;
    Array chunk = tensor::contiguous(
        tensor::slice(decoded, {static_cast<int>(emittedSamples)}, {decoded.shape(0)}));
    tensor::eval(chunk);
    emittedSamples = decoded.size();
    onChunk(chunk);
  };
  for (std::int64_t s = 0;; ++s) {
    const auto row = sampleFrame(logits, frames, parameters, options,
                                 static_cast<int>(config.textVocab), s * seedStride + seedOffset);
    frames.emplace_back(row.begin(), row.begin() + N);
    const auto f = static_cast<std::int64_t>(frames.size()) - 1;
    bool ended = false;
    if (!options.ignoreEOS) {
      if (!endFrame) {
        endFrame = zonos2EndFrame(frames.back(), f, config.eoaID);
        if (endFrame) countdown = N;
      } else {
        ended = --countdown == 0;
      }
    }
    if (streaming) {
      // Once the end is known nothing past it is decoded, so a stream never outruns a one-shot
      // call with the same frames.
      const std::int64_t complete =
          zonos2CompleteSteps(static_cast<std::int64_t>(frames.size()), N, endFrame);
      if (complete - emittedSamples / 512 >= framesPerChunk)
        handOn(co_await decodeAudio(frames, std::nullopt, complete, false));
    }
    if (ended || s + 1 == frameLimit) break;
    const Array next(row, {1, 1, N + 1}, tensor::int32);
    logits = frameLogits(forward(next, &caches));
    kestro::checkCancellation();
  }
  Array audio = co_await decodeAudio(frames, endFrame, static_cast<std::int64_t>(frames.size()), true);
  if (!onChunk) co_return audio;
  handOn(audio);
  co_return tensor::zeros({0}, tensor::float32);
}

kestro::Async<Array> Zonos2Model::generate(std::string text, std::optional<Array> refAudio,
                                           std::optional<Array> speakerEmbedding,
                                           std::optional<std::string> language,
                                           Zonos2Options options,
                                           std::optional<GenerateParameters> parameters) {
  return synthesize(std::move(text), std::move(refAudio), std::move(speakerEmbedding),
                    std::move(language), std::move(options),
                    parameters.value_or(defaultGenerationParameters()), std::nullopt, {}, 1, 0);
}

kestro::Async<std::vector<Array>> Zonos2Model::generateBatch(
    std::vector<std::string> texts, std::optional<Array> refAudio,
    std::optional<std::vector<Array>> refAudios, std::optional<Array> speakerEmbedding,
    std::optional<Array> speakerEmbeddings,
    std::optional<std::vector<std::int64_t>> referenceSampleRates,
    std::optional<std::string> language, Zonos2Options options,
    std::optional<GenerateParameters> parameters) {
  const int given = static_cast<int>(refAudio.has_value()) + static_cast<int>(refAudios.has_value()) +
                    static_cast<int>(speakerEmbedding.has_value()) +
                    static_cast<int>(speakerEmbeddings.has_value());
  if (given > 1) throw Zonos2Error::invalidInput("Provide one shared or per-sequence speaker input");
  if (refAudios && refAudios->size() != texts.size())
    throw Zonos2Error::invalidInput("One reference is required per sequence");
  if (referenceSampleRates && (!refAudios || referenceSampleRates->size() != texts.size()))
    throw Zonos2Error::invalidInput("Reference sample rates require one per-sequence reference each");
  if (speakerEmbeddings &&
      (speakerEmbeddings->ndim() != 2 ||
       speakerEmbeddings->shape(0) != static_cast<std::int64_t>(texts.size()) ||
       speakerEmbeddings->shape(1) != config.speakerEmbeddingDim))
    throw Zonos2Error::invalidInput(
        "Speaker embeddings must have shape [texts.count, speakerEmbeddingDim]");
  std::vector<Array> out;
  if (texts.empty()) co_return out;
  const GenerateParameters p = parameters.value_or(defaultGenerationParameters());
  const std::int64_t fallbackRate = options.referenceSampleRate.value_or(config.sampleRate);
  std::optional<Array> shared = speakerEmbedding;
  if (refAudio) shared = co_await extractSpeakerEmbedding(*refAudio, fallbackRate);
  const auto count = static_cast<std::int64_t>(texts.size());
  for (std::int64_t i = 0; i < count; ++i) {
    std::optional<Array> speaker = shared;
    if (refAudios)
      speaker = co_await extractSpeakerEmbedding(
          (*refAudios)[i], referenceSampleRates ? (*referenceSampleRates)[i] : fallbackRate);
    else if (speakerEmbeddings)
      speaker = tensor::take(*speakerEmbeddings, static_cast<int>(i), 0);
    out.push_back(co_await synthesize(texts[i], std::nullopt, speaker, language, options, p,
                                      std::nullopt, {}, count, i));
  }
  tensor::eval(out);
  co_return out;
}

AudioGenerationStream Zonos2Model::generateStream(
    const std::string& text, const std::optional<Array>& refAudio,
    const std::optional<Array>& speakerEmbedding, const std::optional<std::string>& language,
    const Zonos2Options& options, const std::optional<GenerateParameters>& parameters,
    double streamingInterval) {
  auto self = std::static_pointer_cast<Zonos2Model>(SpeechGenerationModel::shared_from_this());
  const GenerateParameters p = parameters.value_or(defaultGenerationParameters());
  return makeModelStream<Zonos2Model>(
      self,
      [text, refAudio, speakerEmbedding, language, options, p, streamingInterval](
          std::shared_ptr<Zonos2Model> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        co_await model->synthesize(
            text, refAudio, speakerEmbedding, language, options, p, streamingInterval,
            [&out](const Array& chunk) { out.yield(AudioGeneration::audio(chunk)); }, 1, 0);
      },
      AudioGenerationError::modelNotInitialized("Zonos2 model was released"), streamExecutor);
}

kestro::Async<Array> Zonos2Model::generate(const std::string& text, const std::optional<std::string>&,
                                           const std::optional<Array>& refAudio,
                                           const std::optional<std::string>&,
                                           const std::optional<std::string>& language,
                                           const GenerateParameters& parameters) {
  return synthesize(text, refAudio, std::nullopt, language, Zonos2Options(), parameters,
                    std::nullopt, {}, 1, 0);
}

AudioGenerationStream Zonos2Model::generateStream(const std::string& text,
                                                  const std::optional<std::string>& voice,
                                                  const std::optional<Array>& refAudio,
                                                  const std::optional<std::string>& refText,
                                                  const std::optional<std::string>& language,
                                                  const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream Zonos2Model::generateStream(const std::string& text,
                                                  const std::optional<std::string>&,
                                                  const std::optional<Array>& refAudio,
                                                  const std::optional<std::string>&,
                                                  const std::optional<std::string>& language,
                                                  const GenerateParameters& parameters,
                                                  double streamingInterval) {
  return generateStream(text, refAudio, std::nullopt, language, Zonos2Options(), parameters,
                        streamingInterval);
}

}  // namespace corvane
