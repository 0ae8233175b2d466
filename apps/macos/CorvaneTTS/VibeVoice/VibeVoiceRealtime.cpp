#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

constexpr const char* kDefaultVoice = "en-Carter_man";
constexpr int kTextWindow = 5;
constexpr int kSpeechWindow = 6;
constexpr const char* kBadText = "Text must be nonempty and synthesis settings must be finite";
constexpr const char* kBadLimits = "VibeVoice token and diffusion limits must be positive";
constexpr const char* kGenerateRefused =
    "VibeVoice Realtime uses published voice caches; reference audio is supported by full "
    "VibeVoice";
constexpr const char* kStreamRefused = "VibeVoice Realtime requires a voice cache";

Qwen2Configuration withLayers(Qwen2Configuration c, int layers) {
  c.hiddenLayers = layers;
  return c;
}

// The last position of [1, T, H], kept as [1, 1, H].
Array lastStep(const Array& h) {
  const int t = h.shape(1);
  return tensor::slice(h, {0, t - 1, 0}, {h.shape(0), t, h.shape(2)});
}

Array flat2(const Array& h) {
  return tensor::reshape(h, {h.shape(0), h.shape(2)});
}

Array typeRows(int value, int count) {
  return Array(std::vector<int>(count, value), {1, count}, Dtype::Int32);
}

}  // namespace

VibeVoiceRealtimeModel::VibeVoiceRealtimeModel(const VibeVoiceRealtimeConfig& c)
    : config(c), speechScalingFactor(Array(1.0f)), speechBiasFactor(Array(0.0f)) {
  const auto& d = c.decoderConfig;
  const int upper = c.ttsBackboneNumHiddenLayers;
  languageModel =
      nn::make<Qwen2ModelInner>(withLayers(d, d.hiddenLayers - upper),
                                Qwen2ModelInner::Embedding::include, Qwen2ModelInner::Norm::omit);
  ttsLanguageModel = nn::make<Qwen2ModelInner>(
      withLayers(d, upper), Qwen2ModelInner::Embedding::include, Qwen2ModelInner::Norm::include);
  inputTypes = nn::make<nn::Embedding>(2, d.hiddenSize);
  acousticTokenizer = nn::make<VibeVoiceAcousticTokenizer>(
      c.acousticTokenizerConfig, VibeVoiceAcousticTokenizer::Encoder::omit);
  acousticConnector = nn::make<VibeVoiceSpeechConnector>(c.acousticVaeDim, d.hiddenSize, 1e-6f);
  predictionHead = nn::make<VibeVoiceDiffusionHead>(c.diffusionHeadConfig);
  eosClassifier = nn::make<VibeVoiceBinaryClassifier>(d.hiddenSize);
  register_module("language_model", languageModel);
  register_module("tts_language_model", ttsLanguageModel);
  register_module("tts_input_types", inputTypes);
  register_module("acoustic_tokenizer", acousticTokenizer);
  register_module("acoustic_connector", acousticConnector);
  register_module("prediction_head", predictionHead);
  register_module("tts_eos_classifier", eosClassifier);
  register_parameter("speech_scaling_factor", speechScalingFactor);
  register_parameter("speech_bias_factor", speechBiasFactor);
}

GenerateParameters VibeVoiceRealtimeModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 512;
  p.temperature = 0.6f;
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

std::vector<std::string> VibeVoiceRealtimeModel::availableVoices() const {
  return corvane::availableVoices(modelDirectory);
}

std::shared_ptr<VibeVoiceDiffusionHead> VibeVoiceRealtimeModel::samplingHead() {
  std::lock_guard<std::mutex> lock(samplingHeadMutex_);
  const auto parameters = predictionHead->parameters();
  bool half = false, other = false;
  std::vector<Array> sources;
  for (const auto& [name, array] : parameters) {
    const Dtype t = array.dtype();
    half = half || t == Dtype::BFloat16 || t == Dtype::Float16;
    other = other || (t != Dtype::BFloat16 && t != Dtype::Float16 && t != Dtype::Float32);
    sources.push_back(array);
  }
  // Float32 heads run as they are; quantized heads keep their packed weights.
  if (!half || other) {
    float32Head_.reset();
    float32HeadSources_.clear();
    return predictionHead.shared();
  }
  bool same = float32Head_ && sources.size() == float32HeadSources_.size();
  for (std::size_t i = 0; same && i < sources.size(); ++i)
    same = sources[i].raw_data() == float32HeadSources_[i].raw_data();
  if (!same) {
    auto head = std::make_shared<VibeVoiceDiffusionHead>(config.diffusionHeadConfig);
    head->train(false);
    std::map<std::string, Array> weights;
    for (const auto& [name, array] : parameters)
      weights.emplace(name, array.astype(Dtype::Float32));
    head->update(weights, nn::Verify::None);
    std::vector<Array> drawn;
    for (const auto& [name, array] : head->parameters()) drawn.push_back(array);
    tensor::eval(drawn);
    float32Head_ = head;
    float32HeadSources_ = std::move(sources);
  }
  return float32Head_;
}

Array VibeVoiceRealtimeModel::sampleSpeechLatent(const Array& positive, const Array& negative,
                                                 VibeVoiceDPMSolver& solver) {
  const float g = options.guidanceScale;
  const bool guided = g != 1.0f;
  solver.index = 0;
  solver.previous.reset();
  const tensor::Shape shape{1, config.acousticVaeDim};
  Array x = noiseSource ? noiseSource(shape).astype(Dtype::Float32)
                        : tensor::random::normal(shape, Dtype::Float32);
  const Array pos = positive.astype(Dtype::Float32);
  const Array condition =
      guided ? tensor::concatenate({pos, negative.astype(Dtype::Float32)}, 0) : pos;
  const auto head = samplingHead();
  const Array projected = (*head->conditionProjection)(condition);
  for (const int t : solver.timesteps) {
    kestro::checkCancellation();
    const Array c = projected + head->timestepEmbedder->forward(
                                    Array(std::vector<float>{static_cast<float>(t)}, {1}));
    const Array input = guided ? tensor::concatenate({x, x}, 0) : x;
    Array o = head->forward(input, c);
    if (guided) {
      const auto halves = tensor::split(o, 2, 0);
      o = halves[1] + Array(g) * (halves[0] - halves[1]);
    }
    x = solver.step(o, x);
    tensor::eval(x);
  }
  return x;
}

void VibeVoiceRealtimeModel::emitPendingAudio(std::vector<Array>& pending,
                                              VibeVoiceConvolutionCache& cache, const Emit& emit) {
  if (pending.empty()) return;
  Array z = tensor::concatenate(pending, 1);
  pending.clear();
  const int frames = z.shape(1);
  z = z / speechScalingFactor - speechBiasFactor;
  const Dtype decoderType = acousticTokenizer->decoder->head->conv->weight.dtype();
  Array y = acousticTokenizer->decoder->forward(z.astype(decoderType), &cache);
  y = tensor::reshape(y, {static_cast<int>(y.size())});
  tensor::eval(y);
  std::vector<Array> history;
  for (const auto& [layer, array] : cache.state) history.push_back(array);
  tensor::eval(history);
  // A fresh float32 copy, so the chunk does not pin the decoder's buffers.
  const Array samples(y.astype(Dtype::Float32).to_vector<float>(),
                      {frames * static_cast<int>(y.size() / frames)});
  emit(samples);
}

int VibeVoiceRealtimeModel::chunkFrames(double interval, int sampleRate, std::int64_t hopLength) {
  if (!(interval > 0) || hopLength < 1) return 1;
  const double frames = std::min(interval * sampleRate / static_cast<double>(hopLength), 0x1p62);
  // No generation reaches this many frames; the cap keeps the count an int.
  return static_cast<int>(std::clamp(std::trunc(frames), 1.0, static_cast<double>(INT32_MAX)));
}

VibeVoiceRealtimeModel::GenerationCounts VibeVoiceRealtimeModel::runGeneration(
    const std::string& text, const std::optional<std::string>& voice,
    const GenerateParameters& parameters, double interval, const Emit& emit) {
  config.validate();
  if (!tokenizer)
    throw AudioGenerationError::modelNotInitialized("VibeVoice tokenizer is unavailable");
  const VibeVoiceRealtimeOptions settings = options;
  const std::string trimmed = kestro::trimmingWhitespaceAndNewlines(text);
  if (!std::isfinite(interval) || !std::isfinite(settings.guidanceScale) || trimmed.empty())
    throw AudioGenerationError::invalidInput(kBadText);
  const auto& diffusion = config.diffusionHeadConfig;
  const int steps = settings.diffusionSteps.value_or(diffusion.ddpmNumInferenceSteps);
  if (!(steps > 0 && steps <= diffusion.ddpmNumSteps) ||
      (parameters.maxTokens && *parameters.maxTokens <= 0))
    throw AudioGenerationError::invalidInput(kBadLimits);
  if (parameters.seed) tensor::random::seed(*parameters.seed);

  const auto voiceTensors = loadVoiceCache(modelDirectory, config, voice.value_or(kDefaultVoice));
  const int upper = config.ttsBackboneNumHiddenLayers;
  KVCacheList lmCaches =
      makeVoiceKVCaches("lm", config.decoderConfig.hiddenLayers - upper, voiceTensors);
  KVCacheList ttsCaches = makeVoiceKVCaches("tts_lm", upper, voiceTensors);
  KVCacheList negativeCaches = makeVoiceKVCaches("neg_tts_lm", upper, voiceTensors);
  Array positive = lastStep(voiceTensors.at("tts_lm_hidden"));
  Array negative = lastStep(voiceTensors.at("neg_tts_lm_hidden"));

  const std::vector<int> tokens = tokenizer->encode(trimmed + "\n", kestro::AddSpecialTokens::no);
  VibeVoiceDPMSolver solver(diffusion.ddpmNumSteps, diffusion.ddpmBetaSchedule,
                            diffusion.predictionType);
  solver.setTimesteps(steps);
  VibeVoiceConvolutionCache convolutions;
  std::vector<Array> pending;

  const int chunk =
      chunkFrames(interval, config.sampleRate, config.acousticTokenizerConfig.hopLength());
  const int limit = parameters.maxTokens.value_or(512);
  const Dtype embeddingType = ttsLanguageModel->norm->weight.dtype();
  const Array speechType = (*inputTypes)(typeRows(0, 1));

  int frames = 0;
  std::size_t position = 0;
  bool finished = false;
  while (!finished && frames < limit) {
    kestro::checkCancellation();
    if (position < tokens.size()) {
      const std::size_t end = std::min(position + kTextWindow, tokens.size());
      const int count = static_cast<int>(end - position);
      const Array window(std::vector<int>(tokens.begin() + position, tokens.begin() + end),
                         {1, count}, Dtype::Int32);
      Array x = (*languageModel)(window, &lmCaches);
      x = x + (*inputTypes)(typeRows(1, count));
      positive = lastStep(ttsLanguageModel->forwardEmbeddings(x, &ttsCaches));
      position = end;
    }
    for (int k = 0; k < kSpeechWindow; ++k) {
      kestro::checkCancellation();
      const Array z = sampleSpeechLatent(flat2(positive), flat2(negative), solver);
      const Array z3 = tensor::reshape(z, {1, 1, config.acousticVaeDim});
      pending.push_back(z3);
      const Array e = (acousticConnector->forward(z3) + speechType).astype(embeddingType);
      positive = ttsLanguageModel->forwardEmbeddings(e, &ttsCaches);
      negative = ttsLanguageModel->forwardEmbeddings(e, &negativeCaches);
      const Array s = tensor::sigmoid(eosClassifier->forward(flat2(lastStep(positive))));
      tensor::eval({s, negative});
      const float probability = s.astype(Dtype::Float32).item<float>();
      if (frameObserver) frameObserver(z, probability);
      const bool end = probability > 0.5f || frames + k + 1 >= limit;
      if (static_cast<int>(pending.size()) >= chunk) emitPendingAudio(pending, convolutions, emit);
      if (end) {
        frames += k + 1;
        finished = true;
        break;
      }
    }
    if (!finished) frames += kSpeechWindow;
  }
  emitPendingAudio(pending, convolutions, emit);
  return {frames, static_cast<int>(tokens.size())};
}

kestro::Async<Array> VibeVoiceRealtimeModel::generate(const std::string& text,
                                                      const std::optional<std::string>& voice,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>&,
                                                      const std::optional<std::string>&,
                                                      const GenerateParameters& parameters) {
  if (refAudio) throw AudioGenerationError::invalidInput(kGenerateRefused);
  std::vector<Array> chunks;
  runGeneration(text, voice, parameters, 2.0,
                [&](const Array& samples) { chunks.push_back(samples); });
  co_return chunks.empty() ? tensor::zeros({0}, Dtype::Float32) : tensor::concatenate(chunks, 0);
}

AudioGenerationStream VibeVoiceRealtimeModel::generateStream(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const std::optional<std::string>& language, const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream VibeVoiceRealtimeModel::generateStream(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>&,
    const std::optional<std::string>&, const GenerateParameters& parameters,
    double streamingInterval) {
  auto self = std::static_pointer_cast<VibeVoiceRealtimeModel>(shared_from_this());
  const bool refused = refAudio.has_value();
  return makeModelStream<VibeVoiceRealtimeModel>(
      self,
      [text, voice, parameters, streamingInterval, refused](
          std::shared_ptr<VibeVoiceRealtimeModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        if (refused) throw AudioGenerationError::invalidInput(kStreamRefused);
        const auto start = std::chrono::steady_clock::now();
        const auto counts = model->runGeneration(
            text, voice, parameters, streamingInterval,
            [&](const Array& samples) { out.yield(AudioGeneration::audio(samples)); });
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        AudioGenerationInfo info;
        info.promptTokenCount = counts.textTokens;
        info.generationTokenCount = counts.frames;
        info.prefillTime = 0;
        info.generateTime = elapsed;
        info.tokensPerSecond = counts.frames / std::max(elapsed, 0.001);
        info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
        out.yield(AudioGeneration::info(info));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("VibeVoice Realtime model was released"),
      streamExecutor);
}

}  // namespace corvane
