#include "CorvaneTTS/Irodori/IrodoriTTSModel.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Irodori/IrodoriLoading.h"
#include "CorvaneTTS/Irodori/IrodoriTTSText.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int narrow(std::int64_t v) {
  return static_cast<int>(v);
}

// The reference encoder reads whole latent patches of whole speaker patches.
int referencePatch(const IrodoriDiTConfig& d) {
  return narrow(d.latentPatchSize * d.speakerPatchSize);
}

}  // namespace

IrodoriTTSModel::IrodoriTTSModel(const IrodoriTTSConfig& c)
    : config((c.validate(), c)), model(c.dit), sampleRate_(narrow(c.sampleRate)) {
  register_module("model", model);
}

GenerateParameters IrodoriTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = narrow(config.sampler.sequenceLength);
  p.temperature = 0;
  p.topP = 1;
  p.topK = 0;
  p.minP = 0;
  return p;
}

std::map<std::string, Array> IrodoriTTSModel::sanitize(const std::map<std::string, Array>& w) {
  return irodoriSanitizeWeights(w);
}

std::optional<IrodoriTTSTimings> IrodoriTTSModel::lastTimings() const {
  std::lock_guard lock(timingsLock_);
  return lastTimings_;
}

std::string IrodoriTTSModel::normalizedText(const std::string& text) const {
  if (config.dit.usePretrainedTextEncoder())
    return irodoriStripWhitespace(irodoriNormalizePretrainedText(text));
  return irodoriNormalizeText(text);
}

std::pair<Array, Array> IrodoriTTSModel::trimToValidTokens(const Array& ids,
                                                           const Array& mask) const {
  if (!config.dit.usePretrainedTextEncoder()) return {ids, mask};
  const int used = std::max(1, tensor::sum(mask.astype(Dtype::Int32)).item<int>());
  const int n = std::min(used, ids.shape(1));
  return {tensor::slice(ids, {0, 0}, {ids.shape(0), n}),
          tensor::slice(mask, {0, 0}, {mask.shape(0), n})};
}

std::pair<Array, Array> IrodoriTTSModel::tokenizeText(const std::string& text) const {
  if (!tokenizer) throw IrodoriTTSError::tokenizer("Text tokenizer not loaded");
  const auto [ids, mask] = irodoriTokenize(normalizedText(text), *tokenizer,
                                           narrow(config.maxTextLength), config.dit.textAddBos);
  return trimToValidTokens(ids, mask);
}

std::optional<std::pair<Array, Array>> IrodoriTTSModel::tokenizeCaption(
    const std::optional<std::string>& voice) const {
  if (!config.dit.useCaptionCondition) return std::nullopt;
  const std::string caption =
      kestro::trimmingWhitespaceAndNewlines(voice ? *voice : std::string(kIrodoriDefaultCaption));
  const auto& tok = captionTokenizer ? captionTokenizer : tokenizer;
  if (!tok) throw IrodoriTTSError::tokenizer("Caption tokenizer not loaded");
  auto [ids, mask] = irodoriTokenize(caption, *tok, narrow(config.maxCaptionLength),
                                     config.dit.captionAddBosResolved());
  // An empty caption is no caption: its mask hides every position.
  if (caption.empty()) mask = tensor::zeros_like(mask);
  return trimToValidTokens(ids, mask);
}

std::pair<Array, Array> IrodoriTTSModel::emptyReferenceLatent() const {
  const int p = referencePatch(config.dit);
  return {tensor::zeros({1, p, narrow(config.dit.latentDim)}), tensor::zeros({1, p}, Dtype::Bool)};
}

std::pair<Array, Array> IrodoriTTSModel::encodeReference(const Array& audio) {
  if (!dacvae) throw IrodoriTTSError::generation("DACVAE not loaded");
  Array mono = audio.astype(Dtype::Float32);
  // [C, T] only for a few channels laid out as rows; a [T, C] recording would otherwise
  // average into C samples and silently lose the voice.
  if (mono.ndim() == 1) {
    mono = tensor::expand_dims(mono, 0);
  } else if (mono.ndim() == 2 && mono.shape(0) >= 1 && mono.shape(0) <= 8 &&
             mono.shape(0) < mono.shape(1)) {
    mono = tensor::mean(mono, 0, true);
  } else {
    throw IrodoriTTSError::generation(
        "Reference audio must be [samples] or [channels, samples] with 1 to 8 channels, got " +
        irodoriShapeString(audio.shape()));
  }
  const std::int64_t hop = config.audioDownsampleFactor;
  std::int64_t maxLatent = config.maxSpeakerLatentLength;
  if (config.refMaxSeconds && *config.refMaxSeconds > 0) {
    const float frames = std::trunc(*config.refMaxSeconds * static_cast<float>(config.sampleRate) /
                                    static_cast<float>(hop));
    maxLatent = std::min<std::int64_t>(
        maxLatent, std::max<std::int64_t>(
                       1, frames >= 9.0e18f ? maxLatent : static_cast<std::int64_t>(frames)));
  }
  const std::int64_t maxSamples = maxLatent * hop;
  int T = mono.shape(1);
  if (T > maxSamples) {
    T = narrow(maxSamples);
    mono = tensor::slice(mono, {0, 0}, {1, T});
  }
  const Array latent = tensor::transpose(dacvae->encode(tensor::expand_dims(mono, -1)), {0, 2, 1});
  int F = std::min<int>(latent.shape(1), narrow(T / hop));
  const int p = referencePatch(config.dit);
  if (p > 1) F -= F % p;
  return {tensor::slice(latent, {0, 0, 0}, {1, F, latent.shape(2)}),
          tensor::ones({1, F}, Dtype::Bool)};
}

int IrodoriTTSModel::durationFrames(double predicted) const {
  const float fps =
      static_cast<float>(config.sampleRate) / static_cast<float>(config.audioDownsampleFactor);
  const double wanted = predicted * static_cast<double>(config.sampler.durationScale);
  if (std::isnan(wanted)) throw IrodoriTTSError::generation("Duration prediction is not finite");
  const double limit = static_cast<double>(std::numeric_limits<int>::max() /
                                           std::max<std::int64_t>(config.audioDownsampleFactor, 1));
  const double minFrames = std::clamp<double>(std::ceil(fps * config.sampler.minSeconds), 1, limit);
  const double maxFrames =
      std::clamp<double>(std::floor(fps * config.sampler.maxSeconds), 1, limit);
  const double frames = std::max(minFrames, std::min(maxFrames, std::round(wanted)));
  return static_cast<int>(std::clamp<double>(frames, 1, limit));
}

int IrodoriTTSModel::trailingSilenceCut(const Array& rows) {
  const int F = rows.shape(0), D = rows.shape(1);
  if (F == 0) return 0;
  const auto v = tensor::contiguous(rows.astype(Dtype::Float32)).to_vector<float>();
  const double n = 20.0 * D;
  for (int j = 0; j < F; ++j) {
    double sum = 0, squares = 0;
    for (int r = j; r < std::min(F, j + 20); ++r)
      for (int c = 0; c < D; ++c) {
        const double x = v[static_cast<std::size_t>(r) * D + c];
        sum += x;
        squares += x * x;
      }
    const double mean = sum / n;
    const double variance = std::max(0.0, squares / n - mean * mean);
    if (std::fabs(mean) < 0.1 && std::sqrt(variance) < 0.05) return j;
  }
  return F;
}

Array IrodoriTTSModel::synthesize(const std::string& text,
                                  const std::optional<std::string>& caption,
                                  const std::optional<Array>& refAudio, std::int64_t seed) {
  if (!dacvae)
    throw AudioGenerationError::modelNotInitialized("Irodori-TTS requires DACVAE to be loaded");
  const auto t0 = Clock::now();
  const auto& d = config.dit;
  auto& net = *model;
  const auto [textIds, textMask] = tokenizeText(text);
  const auto captionTokens = tokenizeCaption(caption);
  std::optional<std::pair<Array, Array>> reference;
  if (refAudio) reference = encodeReference(*refAudio);
  if (!reference && (d.useSpeakerConditionResolved() || !d.useCaptionCondition))
    reference = emptyReferenceLatent();

  IrodoriEncodedConditions c{
      net.textNorm(net.encodeConditionTokens(*net.textEncoder, textIds, textMask)), textMask};
  if (d.useSpeakerConditionResolved() && net.speakerEncoder && net.speakerNorm && reference) {
    const auto [patches, mask] =
        patchLatentSequence(reference->first, reference->second, referencePatch(d));
    c.speakerState = net.speakerNorm(net.speakerEncoder(patches, mask));
    c.speakerMask = mask;
  }
  if (d.useCaptionCondition && net.captionEncoder && net.captionNorm && captionTokens) {
    c.captionMask = captionTokens->second;
    c.captionState = net.captionNorm(
        net.encodeConditionTokens(*net.captionEncoder, captionTokens->first, c.captionMask));
  }
  const auto t1 = Clock::now();

  int frames = narrow(config.sampler.sequenceLength);
  if (d.useDurationPredictor) {
    const int count = tensor::sum(textMask.astype(Dtype::Int32)).item<int>();
    const bool hasSpeaker =
        reference && tensor::any(reference->second.astype(Dtype::Bool)).item<bool>();
    const Array features = irodoriDurationFeatures({normalizedText(text)}, {count},
                                                   narrow(config.maxTextLength), {hasSpeaker});
    if (!net.durationPredictor)
      throw IrodoriTTSError::generation("Duration predictor is disabled for this model.");
    if (features.ndim() != 2)
      throw IrodoriTTSError::generation("durationFeatures must have shape (B, D), got " +
                                        irodoriShapeString(features.shape()));
    if (features.shape(1) != d.durationAuxDim)
      throw IrodoriTTSError::generation("durationFeatures dim mismatch: expected " +
                                        std::to_string(d.durationAuxDim) + ", got " +
                                        std::to_string(features.shape(1)));
    const bool hasCaption =
        c.captionMask && tensor::any(c.captionMask->astype(Dtype::Bool)).item<bool>();
    const Array out =
        (*net.durationPredictor)(c.textState, c.textMask, features, c.speakerState,
                                 Array(std::vector<bool>{hasSpeaker}, {1}), c.captionState,
                                 c.captionMask, Array(std::vector<bool>{hasCaption}, {1}));
    const float predicted =
        std::expm1(tensor::slice(out, {0}, {1}).astype(Dtype::Float32).item<float>());
    frames = durationFrames(predicted);
  }
  const auto t2 = Clock::now();

  const int p = narrow(d.latentPatchSize);
  const int numPatches = (frames + p - 1) / p;
  const int D = narrow(*d.patchedLatentDim());
  Array x = tensor::zeros({0});
  if (d.useMeanflow()) {
    x = irodoriSampleEulerMeanFlow(net, c.textState, c.textMask, c.speakerState, c.speakerMask,
                                   c.captionState, c.captionMask, D, numPatches, seed,
                                   config.sampler.numSteps, initialNoise);
  } else {
    x = irodoriSampleEulerRF(
        net, textIds, textMask, reference ? std::optional<Array>(reference->first) : std::nullopt,
        reference ? std::optional<Array>(reference->second) : std::nullopt,
        captionTokens ? std::optional<Array>(captionTokens->first) : std::nullopt,
        captionTokens ? std::optional<Array>(captionTokens->second) : std::nullopt, D, numPatches,
        seed, IrodoriSamplerParams::from(config.sampler), c, initialNoise);
  }
  const auto t3 = Clock::now();

  // Patches back to frames: the inverse of the transformer's patch layout.
  const int C = narrow(d.latentDim);
  const Array latents = x.reshape({1, numPatches * p, C});
  Array audio = dacvae->decode(tensor::transpose(latents, {0, 2, 1}), 50);
  audio = tensor::slice(audio, {0, 0, 0}, {1, audio.shape(1), 1}).reshape({1, audio.shape(1)});
  const std::int64_t hop = config.audioDownsampleFactor;
  const int cut = trailingSilenceCut(latents.reshape({numPatches * p, C}));
  const std::int64_t keep =
      std::min<std::int64_t>({audio.shape(1), frames * hop, static_cast<std::int64_t>(cut) * hop});
  if (keep >= 1) audio = tensor::slice(audio, {0, 0}, {1, narrow(keep)});
  const Array wav = tensor::contiguous(audio.reshape({audio.shape(1)}));
  const auto t4 = Clock::now();
  {
    std::lock_guard lock(timingsLock_);
    lastTimings_ = IrodoriTTSTimings{seconds(t0, t1), seconds(t1, t2), seconds(t2, t3),
                                     seconds(t3, t4), frames};
  }
  return wav;
}

kestro::Async<Array> IrodoriTTSModel::generate(const std::string& text,
                                               const std::optional<std::string>& voice,
                                               const std::optional<Array>& refAudio,
                                               const std::optional<std::string>&,
                                               const std::optional<std::string>&,
                                               const GenerateParameters&) {
  co_return synthesize(text, voice, refAudio, 0);
}

AudioGenerationStream IrodoriTTSModel::generateStream(const std::string& text,
                                                      const std::optional<std::string>& voice,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>&,
                                                      const std::optional<std::string>&,
                                                      const GenerateParameters&) {
  auto self = std::static_pointer_cast<IrodoriTTSModel>(shared_from_this());
  return makeModelStream<IrodoriTTSModel>(
      self,
      [text, voice, refAudio](
          std::shared_ptr<IrodoriTTSModel> irodori,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const auto start = Clock::now();
        const Array wav = irodori->synthesize(text, voice, refAudio, 0);
        AudioGenerationInfo info;
        info.promptTokenCount = 0;
        info.generationTokenCount = wav.ndim() == 0 ? 0 : wav.shape(wav.ndim() - 1);
        info.prefillTime = 0;
        info.generateTime = std::max(seconds(start, Clock::now()), 1e-6);
        info.tokensPerSecond = 0;
        info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
        out.yield(AudioGeneration::info(info));
        out.yield(AudioGeneration::audio(wav));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("Model deallocated"), streamExecutor);
}

}  // namespace corvane
