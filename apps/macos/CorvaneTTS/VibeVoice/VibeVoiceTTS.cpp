#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

constexpr const char* kBadSettings = "Invalid VibeVoice token budget or diffusion settings";
constexpr const char* kBadReference =
    "Reference audio must be finite, nonempty (samples,) or (samples, channels)";
// An RMS of −25 dBFS: the float nearest 10^(−25/20).
constexpr float kReferenceLevel = 0.056234132f;

KVCacheList freshCaches(int layers) {
  KVCacheList caches;
  for (int i = 0; i < layers; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

// The last position of [1, T, H] as [1, H].
Array lastPosition(const Array& h) {
  const int t = h.shape(1);
  return tensor::reshape(tensor::slice(h, {0, t - 1, 0}, {h.shape(0), t, h.shape(2)}),
                         {h.shape(0), h.shape(2)});
}

Array singleToken(int id) {
  return Array(std::vector<int>{id}, {1, 1}, Dtype::Int32);
}

bool allFinite(const Array& a) {
  for (const float v : a.astype(Dtype::Float32).to_vector<float>())
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

VibeVoiceTTSSemanticTokenizer::VibeVoiceTTSSemanticTokenizer(const VibeVoiceAcousticConfig& c) {
  encoder = nn::make<VibeVoiceSynthesisEncoder>(c);
  register_module("encoder", encoder);
}

VibeVoiceTTSModel::VibeVoiceTTSModel(const VibeVoiceTTSConfiguration& c)
    : configuration(c), speechScalingFactor(Array(1.0f)), speechBiasFactor(Array(0.0f)) {
  const auto& d = c.decoder;
  languageModel = nn::make<Qwen2ModelInner>(d, Qwen2ModelInner::Embedding::include,
                                            Qwen2ModelInner::Norm::include);
  if (!d.tieWordEmbeddings)
    lmHead = nn::make<nn::Linear>(d.hiddenSize, d.vocabularySize, nn::Linear::Bias::No);
  acousticTokenizer = nn::make<VibeVoiceAcousticTokenizer>(
      c.acousticTokenizer, VibeVoiceAcousticTokenizer::Encoder::include);
  semanticTokenizer = nn::make<VibeVoiceTTSSemanticTokenizer>(c.semanticTokenizer);
  acousticConnector = nn::make<VibeVoiceSpeechConnector>(c.acousticVAEDim, d.hiddenSize, 1e-6f);
  semanticConnector = nn::make<VibeVoiceSpeechConnector>(c.semanticVAEDim, d.hiddenSize, 1e-6f);
  predictionHead = nn::make<VibeVoiceDiffusionHead>(c.diffusion);
  register_module("language_model", languageModel);
  register_module("lm_head", lmHead);
  register_module("acoustic_tokenizer", acousticTokenizer);
  register_module("semantic_tokenizer", semanticTokenizer);
  register_module("acoustic_connector", acousticConnector);
  register_module("semantic_connector", semanticConnector);
  register_module("prediction_head", predictionHead);
  register_parameter("speech_scaling_factor", speechScalingFactor);
  register_parameter("speech_bias_factor", speechBiasFactor);
}

GenerateParameters VibeVoiceTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = std::nullopt;
  p.temperature = 0.7f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.maxKVSize = std::nullopt;
  p.kvBits = std::nullopt;
  p.seed = std::nullopt;
  p.repetitionPenalty = std::nullopt;
  p.presencePenalty = std::nullopt;
  p.frequencyPenalty = std::nullopt;
  p.repetitionContextSize = 20;
  p.presenceContextSize = 20;
  p.frequencyContextSize = 20;
  return p;
}

Array VibeVoiceTTSModel::draw(const tensor::Shape& shape, Dtype dtype) {
  if (noiseSource) return noiseSource(shape).astype(dtype);
  return tensor::random::normal(shape, dtype);
}

Array VibeVoiceTTSModel::encodeReferenceAudio(const Array& audio, int sampleRate,
                                              const std::optional<Array>& noise,
                                              const std::optional<Array>& scaleNoise) {
  if (!(audio.ndim() == 1 || audio.ndim() == 2) || audio.size() == 0 || sampleRate < 1 ||
      !allFinite(audio))
    throw AudioGenerationError::invalidInput(kBadReference);
  Array x = audio.ndim() == 2 ? tensor::mean(audio.astype(Dtype::Float32), -1)
                              : audio.astype(Dtype::Float32);
  if (sampleRate != configuration.sampleRate)
    x = resampleAudio(x, sampleRate, configuration.sampleRate);
  const float rms =
      std::max(std::sqrt(tensor::mean(tensor::square(x)).item<float>() + 1e-6f), 1e-6f);
  x = x * Array(kReferenceLevel / rms);
  const float peak = tensor::max(tensor::abs(x)).item<float>() + 1e-6f;
  x = x / Array(std::max(peak, 1.0f));

  auto& encoder = *acousticTokenizer->encoder;
  const Dtype encoderType = encoder.head->conv->weight.dtype();
  const Array m =
      encoder.forward(tensor::reshape(x, {1, static_cast<int>(x.size()), 1}).astype(encoderType));
  const float fixStd = configuration.acousticTokenizer.fixStd;
  Array z = m;
  if (configuration.referenceDistribution == "gaussian") {
    const Array factor = scaleNoise ? scaleNoise->astype(m.dtype()) : draw({1}, m.dtype());
    const Array scale = tensor::reshape(factor * Array(fixStd / 0.8f), {1, 1, 1});
    z = m + scale * (noise ? noise->astype(m.dtype()) : draw(m.shape(), m.dtype()));
  } else if (configuration.referenceDistribution == "fix") {
    z = m + Array(fixStd) * (noise ? noise->astype(m.dtype()) : draw(m.shape(), m.dtype()));
  }
  Array voice = acousticConnector->forward((z + speechBiasFactor) * speechScalingFactor);
  tensor::eval(voice);
  return voice;
}

Array VibeVoiceTTSModel::logits(const Array& hidden) {
  return lmHead ? (*lmHead)(hidden) : languageModel->projectToVocabulary(hidden);
}

int VibeVoiceTTSModel::selectControlToken(const Array& logits, bool sample,
                                          const GenerateParameters& parameters) const {
  const Array ids(controlTokens, {static_cast<int>(controlTokens.size())}, Dtype::Int32);
  const Array gathered = tensor::take(logits, ids, -1).astype(Dtype::Float32);
  std::vector<float> scores = gathered.to_vector<float>();
  const int n = static_cast<int>(scores.size());
  if (!sample) {
    const int best = tensor::argmax(tensor::reshape(gathered, {n}), 0).item<int>();
    return controlTokens.at(best);
  }
  const float temperature = std::max(parameters.temperature, 1e-5f);
  for (auto& s : scores) s /= temperature;
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
  if (parameters.topK > 0 && parameters.topK < n)
    for (int i = parameters.topK; i < n; ++i) scores[order[i]] = minusInfinity;
  if (parameters.topP > 0 && parameters.topP < 1) {
    const float largest = *std::max_element(scores.begin(), scores.end());
    std::vector<float> probabilities(n);
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += probabilities[i] = std::exp(scores[i] - largest);
    float total = 0;
    for (int i = n - 1; i >= 0; --i) {
      total += probabilities[order[i]] / sum;
      if (total > 1 - parameters.topP) break;
      scores[order[i]] = minusInfinity;
    }
  }
  const int chosen =
      tensor::random::categorical(Array(scores, {1, n}), -1).astype(Dtype::Int32).item<int>();
  return controlTokens.at(chosen);
}

Array VibeVoiceTTSModel::sampleSpeechLatent(const Array& condition, const Array& negativeCondition,
                                            VibeVoiceDPMSolver& solver,
                                            const std::optional<Array>& noise,
                                            float guidanceScale) {
  const bool guided = guidanceScale != 1.0f;
  const Array q = guided ? tensor::concatenate({condition, negativeCondition}, 0) : condition;
  const Array projected = (*predictionHead->conditionProjection)(q);
  const int batch = condition.shape(0);
  Array x = noise ? *noise : draw({batch, configuration.acousticVAEDim}, condition.dtype());
  solver.index = 0;
  solver.previous.reset();
  for (const int t : solver.timesteps) {
    kestro::checkCancellation();
    const Array tau =
        Array(std::vector<float>{static_cast<float>(t)}, {1}).astype(condition.dtype());
    const Array input = guided ? tensor::concatenate({x, x}, 0) : x;
    Array v =
        predictionHead->forward(input, projected + predictionHead->timestepEmbedder->forward(tau));
    if (guided) {
      const auto halves = tensor::split(v, 2, 0);
      v = halves[1] + Array(guidanceScale) * (halves[0] - halves[1]);
    }
    x = solver.step(v, x);
    tensor::eval(x);
  }
  return x;
}

void VibeVoiceTTSModel::rewindNegativeCaches(KVCacheList& caches) {
  for (auto& cache : caches) {
    if (cache->offset() < 1) continue;
    std::vector<Array> state = cache->state();
    for (auto& a : state) {
      tensor::Shape end = a.shape();
      end[a.ndim() - 2] = 1;
      a = tensor::slice(a, tensor::Shape(a.ndim(), 0), end);
    }
    cache->setState(state);
  }
}

int VibeVoiceTTSModel::tokenBudget(std::optional<int> maxTokens, int promptLength,
                                   int maxPositions) {
  const std::int64_t remaining = static_cast<std::int64_t>(maxPositions) - promptLength;
  if (remaining < 1)
    throw AudioGenerationError::invalidInput("The speech prompt exceeds the model context length");
  const std::int64_t wanted = maxTokens ? *maxTokens : 2 * static_cast<std::int64_t>(promptLength);
  return static_cast<int>(std::min(wanted, remaining));
}

Array VibeVoiceTTSModel::synthesize(const std::string& text, const std::vector<Array>& references,
                                    int referenceSampleRate,
                                    const VibeVoiceTTSGenerationOptions& options,
                                    const GenerateParameters& parameters) {
  configuration.validate();
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("VibeVoice tokenizer");
  const auto turns = parseScript(text);
  const auto speakers = speakerOrder(turns);
  if (!references.empty() && references.size() != speakers.size())
    throw AudioGenerationError::invalidInput("Provide one reference audio sample per speaker");
  const auto& diffusion = configuration.diffusion;
  const int steps = options.diffusionSteps.value_or(diffusion.ddpmNumInferenceSteps);
  if (!std::isfinite(options.guidanceScale) || options.guidanceScale < 0 || steps < 1 ||
      steps > diffusion.ddpmNumSteps || (parameters.maxTokens && *parameters.maxTokens < 1))
    throw AudioGenerationError::invalidInput(kBadSettings);
  if (parameters.seed) tensor::random::seed(*parameters.seed);

  std::vector<Array> voices;
  std::vector<int> frameCounts;
  for (const auto& reference : references) {
    voices.push_back(encodeReferenceAudio(reference, referenceSampleRate));
    frameCounts.push_back(voices.back().shape(1));
  }
  const auto prompt = buildPrompt(
      turns, references.empty() ? std::nullopt : std::optional<std::vector<int>>(frameCounts),
      *tokenizer);
  const int length = static_cast<int>(prompt.ids.size());
  const int budget = tokenBudget(parameters.maxTokens, length, configuration.maxPositionEmbeddings);

  Array embeddings = languageModel->embed(Array(prompt.ids, {1, length}, Dtype::Int32));
  const int hidden = embeddings.shape(2);
  const Dtype modelType = embeddings.dtype();
  if (!voices.empty()) {
    std::vector<Array> segments;
    int at = 0;
    for (std::size_t i = 0; i < voices.size() && i < prompt.voiceRanges.size(); ++i) {
      const auto [start, end] = prompt.voiceRanges[i];
      segments.push_back(tensor::slice(embeddings, {0, at, 0}, {1, start, hidden}));
      segments.push_back(voices[i].astype(modelType));
      at = end;
    }
    segments.push_back(tensor::slice(embeddings, {0, at, 0}, {1, length, hidden}));
    embeddings = tensor::concatenate(segments, 1);
  }
  const int layers = configuration.decoder.hiddenLayers;
  KVCacheList positive = freshCaches(layers);
  Array h = languageModel->forwardEmbeddings(embeddings, &positive);
  tensor::eval(h);

  VibeVoiceConvolutionCache acousticCache, semanticCache;
  VibeVoiceDPMSolver solver(diffusion.ddpmNumSteps, diffusion.ddpmBetaSchedule,
                            diffusion.predictionType);
  solver.setTimesteps(steps);
  std::optional<Array> previous;
  KVCacheList negative;
  std::vector<Array> chunks;
  const bool guided = options.guidanceScale != 1.0f;
  const int vae = configuration.acousticVAEDim;

  for (int step = 0; step < budget; ++step) {
    kestro::checkCancellation();
    const Array last = lastPosition(h);
    int token = selectControlToken(logits(last), options.sampleControlTokens, parameters);
    if (controlObserver)
      if (const auto replaced = controlObserver(token)) token = *replaced;
    if (token == eosTokenID) break;
    Array next;
    if (token == speechDiffusionTokenID) {
      Array negativeCondition = last;
      if (guided) {
        if (negative.empty()) negative = freshCaches(layers);
        const Array input =
            previous ? *previous : languageModel->embed(singleToken(speechStartTokenID));
        negativeCondition = lastPosition(languageModel->forwardEmbeddings(input, &negative));
        tensor::eval(negativeCondition);
      }
      const Array z =
          sampleSpeechLatent(last, negativeCondition, solver, std::nullopt, options.guidanceScale);
      const Array z3 = tensor::reshape(z, {1, 1, vae});
      const Array audio = acousticTokenizer->decoder->forward(
          z3 / speechScalingFactor - speechBiasFactor, &acousticCache);
      chunks.push_back(tensor::flatten(audio));
      const Array semantic = semanticTokenizer->encoder->forward(audio, &semanticCache);
      next =
          (acousticConnector->forward(z3) + semanticConnector->forward(semantic)).astype(modelType);
      std::vector<Array> held{next, audio};
      for (const auto* cache : {&acousticCache, &semanticCache})
        for (const auto& [layer, array] : cache->state) held.push_back(array);
      tensor::eval(held);
    } else {
      next = languageModel->embed(singleToken(token));
      if (token == speechEndTokenID) {
        acousticCache.state.clear();
        semanticCache.state.clear();
      } else if (token == speechStartTokenID) {
        rewindNegativeCaches(negative);
      }
    }
    h = languageModel->forwardEmbeddings(next, &positive);
    tensor::eval(h);
    previous = next;
  }
  Array out = chunks.empty() ? tensor::zeros({0}, Dtype::Float32)
                             : tensor::concatenate(chunks, 0).astype(Dtype::Float32);
  tensor::eval(out);
  return out;
}

kestro::Async<Array> VibeVoiceTTSModel::generate(const std::string& text,
                                                 std::vector<Array> referenceAudio,
                                                 int referenceSampleRate,
                                                 VibeVoiceTTSGenerationOptions options,
                                                 GenerateParameters parameters) {
  co_return synthesize(text, referenceAudio, referenceSampleRate, options, parameters);
}

kestro::Async<Array> VibeVoiceTTSModel::generate(const std::string& text,
                                                 const std::optional<std::string>&,
                                                 const std::optional<Array>& refAudio,
                                                 const std::optional<std::string>&,
                                                 const std::optional<std::string>&,
                                                 const GenerateParameters& parameters) {
  std::vector<Array> references;
  if (refAudio) references.push_back(*refAudio);
  return generate(text, std::move(references), configuration.sampleRate, generationOptions,
                  parameters);
}

AudioGenerationStream VibeVoiceTTSModel::generateStream(const std::string& text,
                                                        const std::optional<std::string>&,
                                                        const std::optional<Array>& refAudio,
                                                        const std::optional<std::string>&,
                                                        const std::optional<std::string>&,
                                                        const GenerateParameters& parameters) {
  auto self = std::static_pointer_cast<VibeVoiceTTSModel>(shared_from_this());
  const VibeVoiceTTSGenerationOptions options = generationOptions;
  std::vector<Array> references;
  if (refAudio) references.push_back(*refAudio);
  return makeModelStream<VibeVoiceTTSModel>(
      self,
      [text, references, options, parameters](
          std::shared_ptr<VibeVoiceTTSModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const Array wave = model->synthesize(text, references, model->configuration.sampleRate,
                                             options, parameters);
        out.yield(AudioGeneration::audio(wave));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("VibeVoice model was released"), streamExecutor);
}

}  // namespace corvane
