#include "CorvaneTTS/TADA/TADAModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/LogitProcessors.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneTTS/TADA/TADAError.h"
#include "CorvaneTTS/TADA/TADALoading.h"
#include "CorvaneTTS/TADA/TADAText.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

constexpr int kTADAPad = 128004;

const TADAConfiguration& tadaBuildable(const TADAConfiguration& c, const TADAComponentSizes& s) {
  checkBuildable(c, s.latentWidth, kTADACodecSampleRate);
  return c;
}

bool tadaStops(int id) { return id == 128001 || id == 128008 || id == 128009; }

Array tadaTime(const Array& x, std::int64_t start, std::int64_t stop) {
  return tensor::slice(x, {0, static_cast<int>(start), 0},
                       {x.shape(0), static_cast<int>(stop), x.shape(2)});
}

std::vector<int> tadaInts(const std::vector<std::int64_t>& v, std::size_t count) {
  return std::vector<int>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

TADAModel::TADAModel(const TADAConfiguration& c, const TADAComponentSizes& sizes)
    : config(tadaBuildable(c, sizes)),
      components(sizes),
      model(c),
      acoustic(c.acousticDim, c.hiddenSize),
      maskEmbedding(2, c.hiddenSize),
      timeStart(c.numTimeClasses, c.hiddenSize),
      timeEnd(c.numTimeClasses, c.hiddenSize),
      head(c) {
  register_module("model", model);
  register_module("acoustic_proj", acoustic);
  register_module("acoustic_mask_emb", maskEmbedding);
  register_module("time_start_embed", timeStart);
  register_module("time_end_embed", timeEnd);
  register_module("prediction_head", head);
  if (c.bottleneckDim) {
    bottleneck = nn::make<nn::Linear>(c.hiddenSize, *c.bottleneckDim);
    register_module("bottleneck_proj", bottleneck);
  }
}

GenerateParameters TADAModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 1024;
  p.temperature = 0.6f;
  p.topP = 0.9f;
  p.topK = 0;
  p.minP = 0.0f;
  p.repetitionPenalty = 1.1f;
  p.repetitionContextSize = 20;
  p.kvGroupSize = 64;
  return p;
}

void TADAModel::validateOptions(const TADAGenerationOptions& options,
                                std::int64_t tokenLimit) const {
  corvane::validateOptions(config, options, tokenLimit);
}

Array TADAModel::sampleFlow(const Array& noise, const Array& condition,
                            const Array& negativeCondition, const TADAGenerationOptions& options) {
  return tadaSampleFlow(*head, bottleneck ? &*bottleneck : nullptr, config, noise, condition,
                        negativeCondition, options);
}

Array TADAModel::decodeFrames(const std::vector<Array>& frames,
                              const std::vector<std::int64_t>& durations, std::int64_t skip) {
  Array audio = tadaDecodeFrames(_decoder.get(), config, frames, durations, skip);
  tensor::eval(audio);
  return audio;
}

void TADAModel::loadReferenceComponents() {
  if (_encoder && _aligner) return;
  if (!_directory) throw TADAError::missingComponent("Reference codec directory is unavailable");
  auto encoder = std::make_shared<TADACodecEncoder>(components);
  auto aligner = std::make_shared<TADAAligner>(components);
  applyWeightsStrictly(
      *encoder,
      tensor::load_safetensors((*_directory / "encoder" / "weights.safetensors").string()).arrays);
  applyWeightsStrictly(
      *aligner,
      tensor::load_safetensors((*_directory / "aligner" / "weights.safetensors").string()).arrays);
  std::vector<Array> all;
  for (const auto& [name, value] : encoder->parameters()) all.push_back(value);
  for (const auto& [name, value] : aligner->parameters()) all.push_back(value);
  tensor::eval(all);
  _encoder = std::move(encoder);
  _aligner = std::move(aligner);
}

TADAReference TADAModel::encodeReference(const Array& audio, const std::string& text,
                                         int sampleRate, bool sample,
                                         std::optional<std::uint64_t> seed) {
  std::unique_lock lock(generationLock, std::try_to_lock);
  if (!lock.owns_lock()) throw TADAError::invalidInput("TADA model is already generating");
  return encodeReferenceHoldingLock(audio, text, sampleRate, sample, seed);
}

TADAReference TADAModel::encodeReferenceHoldingLock(const Array& audio, const std::string& text,
                                                    int sampleRate, bool sample,
                                                    std::optional<std::uint64_t> seed) {
  loadReferenceComponents();
  if (!_encoder || !_aligner || !_tokenizer)
    throw TADAError::missingComponent("TADA reference components are unavailable");
  std::string normalised = normalizePromptText(text);
  const std::vector<int> ids = _tokenizer->encode(normalised, kestro::AddSpecialTokens::no);
  TADAReference reference = tadaEncodeReferenceTokens(
      *_encoder, *_aligner, config, audio, std::move(normalised),
      std::vector<std::int64_t>(ids.begin(), ids.end()), sampleRate, sample, seed);
  tensor::eval(reference.features);
  return reference;
}

TADAPrompt TADAModel::buildPrompt(const std::string& text,
                                  const std::optional<TADAReference>& reference,
                                  const TADAGenerationOptions& options) {
  if (!reference)
    throw TADAError::invalidInput("TADA requires reference audio and its matching transcript");
  if (!_tokenizer) throw TADAError::missingComponent("Tokenizer has not been loaded");
  const std::string t = normalizePromptText(text);
  if (kestro::trimmingWhitespaceAndNewlines(t).empty())
    throw TADAError::invalidInput("Text must not be empty");
  const std::vector<int> ids = _tokenizer->encode(" " + t, kestro::AddSpecialTokens::no);
  return tadaLayOutPrompt(tadaPromptPrefix(*_tokenizer), *reference,
                          std::vector<std::int64_t>(ids.begin(), ids.end()), options, config);
}

Array TADAModel::embedInputs(const Array& ids, const Array& acousticFrames, const Array& masks,
                             const Array& starts, const Array& ends) {
  return (*model->embeddings)(ids) + (*acoustic)(acousticFrames) + (*maskEmbedding)(masks) +
         (*timeStart)(starts) + (*timeEnd)(ends);
}

Array TADAModel::synthesize(const std::string& text, const std::optional<TADAReference>& reference,
                            const GenerateParameters& parameters,
                            const TADAGenerationOptions& options, const EventHandler& onEvent,
                            double streamingInterval) {
  const std::int64_t tokenLimit = parameters.maxTokens.value_or(1024);
  validateOptions(options, tokenLimit);
  // One state drives the flow noise and the token draws of the whole request.
  std::unique_ptr<tensor::random::RandomState> random =
      parameters.seed ? std::make_unique<tensor::random::RandomState>(*parameters.seed)
                      : std::make_unique<tensor::random::RandomState>();
  GenerateParameters drawing = parameters;
  drawing.seed.reset();
  const std::unique_ptr<LogitSampler> draw = sampler(drawing);

  const TADAPrompt prompt = buildPrompt(text, reference, options);
  const auto& ids = prompt.ids;
  const std::int64_t N = std::min<std::int64_t>(tokenLimit, static_cast<std::int64_t>(ids.size()));
  const int passes = options.speed ? 2 : 1;
  const std::int64_t frameInterval = onEvent ? tadaStreamingFrameInterval(streamingInterval) : 0;
  const int B = options.acousticGuidance == 1.0f ? 1 : 2;
  const int H = config.hiddenSize, D = config.acousticDim, bits = config.timeBits();
  const std::int64_t E = config.shiftAcoustic;
  const std::int64_t samplesPerFrame = config.sampleRate / 50;
  const auto column = [&](std::int64_t value) {
    return tensor::full({B, 1}, Array(static_cast<int>(value)), Dtype::Int32);
  };

  std::optional<std::vector<std::int64_t>> override;
  for (int pass = 0; pass < passes; ++pass) {
    const bool lastPass = pass == passes - 1;
    std::vector<std::int64_t> before = prompt.before, after = prompt.after;
    if (override) {
      before = {0};
      after = {1};
      before.insert(before.end(), override->begin(), override->end());
      after.insert(after.end(), override->begin(), override->end());
    }
    TADALayerCache cache = model->makeCache();
    std::vector<Array> frames;
    std::vector<std::int64_t> durations;
    Array frameIn = tensor::zeros({1, 1, D});
    std::int32_t maskIn = 0;
    std::int64_t startIn = 0, endIn = 0, emittedSamples = 0, emittedFrames = 0, position = 0;

    if (prompt.features) {
      const auto count = static_cast<std::int64_t>(before.size());
      const std::int64_t a =
          std::min({std::max<std::int64_t>(count - 2, 0), prompt.featureCount - 1,
                    static_cast<std::int64_t>(ids.size()) - E - 1, count - 1});
      const std::int64_t end = std::min(E + a + 1, N);
      if (a >= 1 && end > E) {
        const std::int64_t k = end - E;
        const auto padded = [&](const std::vector<std::int64_t>& v) {
          std::vector<int> out(static_cast<std::size_t>(E + 1), 0);
          for (std::int64_t m = 0; m < k - 1; ++m) out.push_back(static_cast<int>(v[m]));
          return Array(out, {1, static_cast<int>(end)});
        };
        std::vector<std::int64_t> masks(prompt.masks.begin(), prompt.masks.end());
        const Array embedded = embedInputs(
            Array(tadaInts(ids, static_cast<std::size_t>(end)), {1, static_cast<int>(end)}),
            tensor::concatenate({tensor::zeros({1, static_cast<int>(E + 1), D}),
                                 tadaTime(*prompt.features, 0, k - 1)},
                                1),
            padded(masks), padded(before), padded(after));
        const Array hidden = (*model)(tensor::tile(embedded, {B, 1, 1}), cache);
        tensor::eval(hidden);
        for (std::int64_t m = 0; m < k; ++m) {
          frames.push_back(tadaTime(*prompt.features, m, m + 1));
          durations.push_back(before[m + 1]);
        }
        frameIn = frames.back();
        maskIn = prompt.masks[k - 1];
        startIn = before[k];
        endIn = after[k];
        position = end;
      }
    }

    for (std::int64_t i = position; i < N; ++i) {
      kestro::checkCancellation();
      const auto id = static_cast<int>(ids[i]);
      std::vector<int> tokens{id};
      if (B == 2) tokens.push_back(id == 128006 || id == 128007 || id == 128009 ? id : kTADAPad);
      const Array embedded =
          embedInputs(Array(tokens, {B, 1}), tensor::tile(frameIn, {B, 1, 1}), column(maskIn),
                      column(startIn), column(endIn));
      const Array hidden = (*model)(embedded, cache);
      std::vector<Array> pending = cacheArrays(cache);
      pending.push_back(hidden);
      tensor::eval(pending);

      const Array noise = tensor::random::normal({1, config.flowWidth()}, Dtype::Float32, 0.0f,
                                                 1.0f, random->next()) *
                          Array(options.noiseTemperature);
      const Array condition = tensor::slice(hidden, {0, 0, 0}, {1, 1, H});
      const Array negative = B == 2 ? tensor::slice(hidden, {1, 0, 0}, {2, 1, H})
                                    : tensor::zeros({1, 1, H});
      const Array vector = sampleFlow(noise, condition, negative, options);
      tensor::eval(vector);

      if (i == static_cast<std::int64_t>(ids.size()) - 1) {
        Array logits = (*model->embeddings).as_linear(tensor::reshape(condition, {1, H}));
        const Array index = tensor::arange(0, logits.shape(-1), 1, Dtype::Int32);
        logits = tensor::where(index == Array(kTADAPad),
                               Array(-std::numeric_limits<float>::infinity()), logits);
        if (auto penalties = processor(parameters)) {
          penalties->loadPrompt(Array(tadaInts(ids, ids.size())));
          logits = penalties->adjust(logits);
        }
        const Array next = tensor::random::with_random_state(
            *random, [&] { return draw->sample(logits); });
        if (tadaStops(tensor::astype(next, Dtype::Int32).to_vector<int>().front())) break;
      }
      if (i < E) continue;

      const std::int64_t n = i - E;
      if (prompt.features && n < prompt.featureCount) {
        frameIn = tadaTime(*prompt.features, n, n + 1);
        maskIn = prompt.masks[n];
      } else {
        frameIn = tensor::reshape(tensor::slice(vector, {0, 0}, {1, D}), {1, 1, D});
        maskIn = 1;
      }
      frames.push_back(frameIn);
      if (override && n < static_cast<std::int64_t>(override->size()) - 1) {
        startIn = (*override)[n];
        endIn = (*override)[n + 1];
      } else if (prompt.features && n < static_cast<std::int64_t>(before.size()) - 1) {
        startIn = before[n + 1];
        endIn = after[n + 1];
      } else {
        startIn = decodeGrayBits(tensor::slice(vector, {0, D}, {1, D + bits}));
        endIn = decodeGrayBits(tensor::slice(vector, {0, D + bits}, {1, D + 2 * bits}));
      }
      durations.push_back(startIn);

      if (lastPass && onEvent) {
        std::int64_t spoken = 0;
        for (std::size_t j = std::min(durations.size(), static_cast<std::size_t>(prompt.skip));
             j < durations.size(); ++j)
          spoken += std::max<std::int64_t>(durations[j], 1);
        if (spoken >= 33 && spoken - emittedFrames >= frameInterval) {
          std::vector<std::int64_t> withTail = durations;
          withTail.push_back(startIn);
          const Array audio = decodeFrames(frames, withTail, prompt.skip);
          // The last frames' audio may still change: hold it back.
          const std::int64_t stop = audio.size() - (startIn + 32) * samplesPerFrame;
          if (stop > emittedSamples) {
            onEvent(AudioGeneration::audio(tensor::slice(audio, {static_cast<int>(emittedSamples)},
                                                         {static_cast<int>(stop)})));
            emittedSamples = stop;
          }
          emittedFrames = spoken;
        }
      }
      if (onEvent)
        onEvent(AudioGeneration::progress(static_cast<double>(i + pass * N + 1) /
                                          static_cast<double>(N * passes)));
    }

    if (frames.empty()) throw TADAError::invalidInput("Token limit is too short to synthesize audio");
    durations.push_back(durations.empty() ? 0 : durations.back());
    if (!lastPass) {
      override = tadaSpeedDurations(durations, *options.speed, config.numTimeClasses);
      continue;
    }
    Array audio = decodeFrames(frames, durations, prompt.skip);
    if (!onEvent) return audio;
    if (emittedSamples < audio.size()) {
      const Array rest = tensor::slice(audio, {static_cast<int>(emittedSamples)},
                                       {static_cast<int>(audio.size())});
      tensor::eval(rest);
      onEvent(AudioGeneration::audio(rest));
    }
    return tensor::zeros({0});
  }
  return tensor::zeros({0});
}

}  // namespace corvane
