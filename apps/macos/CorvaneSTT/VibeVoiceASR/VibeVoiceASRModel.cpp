#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRModel.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using VibeVoiceClock = std::chrono::steady_clock;

namespace {

// 10^(−25/20): the RMS level prepared audio is brought to.
constexpr float kVibeVoiceTargetRMS = 0.056234132f;
constexpr int64_t kVibeVoiceMaxSeconds = 3540;
constexpr int64_t kVibeVoiceEncoderWindow = 240000;
const std::set<int> kVibeVoiceOfflineStops{151643, 151645};

const kestro::Logger& vibeVoiceLog() {
  static const kestro::Logger log{"vibevoice-asr"};
  return log;
}

double vibeVoiceSeconds(VibeVoiceClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The request checks every entry runs before any model work.
void vibeVoiceCheckParameters(const STTGenerateParameters& p, int prefillStepSize) {
  if (prefillStepSize < 1) throw STTError::invalidInput("prefillStepSize must be at least 1");
  if (p.maxTokens < 0) throw STTError::invalidInput("maxTokens must not be negative");
  if (std::isnan(p.temperature) || p.temperature < 0)
    throw STTError::invalidInput("temperature must not be negative");
  if (!(p.repetitionPenalty > 0))
    throw STTError::invalidInput("repetitionPenalty must be positive");
  if (p.topK < 0 || p.topK > std::numeric_limits<int>::max())
    throw STTError::invalidInput("topK is out of range");
  if (std::isnan(p.topP)) throw STTError::invalidInput("topP must be a number");
}

// The affine cache conversion the parameters ask for; refused settings throw here, up front.
std::optional<KVCacheConfiguration> vibeVoiceCacheConfiguration(const STTGenerateParameters& p,
                                                                int headDim) {
  if (!p.kvBits) return std::nullopt;
  const auto fits = [](int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max(); };
  if (!fits(*p.kvBits) || !fits(p.kvGroupSize) || !fits(p.quantizedKVStart))
    throw STTError::invalidInput("VibeVoice cache quantization settings are out of range");
  KVCacheConfiguration c;
  try {
    c.strategy = KVCacheConfiguration::Strategy::affine(
        AffineKVCacheConfiguration(static_cast<int>(*p.kvBits), static_cast<int>(p.kvGroupSize),
                                   static_cast<int>(p.quantizedKVStart)));
  } catch (const std::exception& e) {
    throw STTError::invalidInput(std::string("VibeVoice cache quantization refused: ") + e.what());
  }
  if (!supportedKVGroupSize(static_cast<int>(p.kvGroupSize), headDim, headDim))
    throw STTError::invalidInput(
        "VibeVoice cache quantization needs a head width divisible by 32, 64 or 128");
  c.compatibility = KVCacheConfiguration::CompatibilityPolicy::requireAtLeastOneLayer;
  return c;
}

void vibeVoiceSettle(const Array& logits, KVCacheList& cache,
                     const std::optional<KVCacheConfiguration>& convert) {
  std::vector<Array> arrays{logits};
  for (const auto& c : cache)
    for (const auto& a : c->state()) arrays.push_back(a);
  tensor::eval(arrays);
  if (convert) applyKVCacheConfiguration(cache, *convert);
}

bool vibeVoiceHasReplacement(const std::string& text) {
  return text.find("\xEF\xBF\xBD") != std::string::npos;
}

STTSegmentValue vibeVoiceSegmentValue(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

void vibeVoiceCheckAudio(const Array& audio) {
  if (audio.ndim() < 1 || audio.ndim() > 2)
    throw STTError::invalidInput("VibeVoice audio must have 1 or 2 axes");
  if (audio.size() == 0) throw STTError::invalidInput("VibeVoice audio is empty");
}

// Past the opening bracket at `start`, the bracket that brings the depth back to zero, JSON
// strings skipped; npos when the text ends first.
std::size_t vibeVoiceClosing(const std::string& text, std::size_t start) {
  int64_t depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        inString = false;
      continue;
    }
    if (ch == '"')
      inString = true;
    else if (ch == '[' || ch == '{')
      ++depth;
    else if ((ch == ']' || ch == '}') && --depth == 0)
      return i;
  }
  return std::string::npos;
}

}  // namespace

VibeVoiceConnector::VibeVoiceConnector(int in, int out)
    : fc1(in, out), norm(out, 1e-6f), fc2(out, out) {
  register_module("fc1", fc1);
  register_module("norm", norm);
  register_module("fc2", fc2);
}

Array VibeVoiceConnector::operator()(const Array& x) {
  return (*fc2)((*norm)((*fc1)(x)));
}

VibeVoiceASRModel::VibeVoiceASRModel(const VibeVoiceConfig& c)
    : config(c),
      acousticTokenizer(c.acousticTokenizerConfig),
      semanticTokenizer(c.semanticTokenizerConfig),
      acousticConnector(static_cast<int>(c.acousticVaeDim), c.decoderConfig.hiddenSize),
      semanticConnector(static_cast<int>(c.semanticVaeDim), c.decoderConfig.hiddenSize),
      languageModel(c.decoderConfig) {
  register_module("acoustic_tokenizer", acousticTokenizer);
  register_module("semantic_tokenizer", semanticTokenizer);
  register_module("acoustic_connector", acousticConnector);
  register_module("semantic_connector", semanticConnector);
  register_module("language_model", languageModel);
}

STTGenerateParameters VibeVoiceASRModel::defaultGenerationParameters() const {
  return recogniserDefaults(8192, 1.0f, std::nullopt, 1200.0f);
}

bool VibeVoiceASRModel::isStreamingModel() const {
  return config.chunkFrames && config.lookaheadFrames && textChunkEndId;
}

int64_t VibeVoiceASRModel::streamingChunkSamples() const {
  return config.chunkFrames.value_or(0) * config.speechTokenCompressRatio;
}

int64_t VibeVoiceASRModel::streamingWindowSamples() const {
  return (config.chunkFrames.value_or(0) + config.lookaheadFrames.value_or(0)) *
         config.speechTokenCompressRatio;
}

Array VibeVoiceASRModel::lastPositionLogits(const Array& hidden) {
  const int L = hidden.shape(1), H = hidden.shape(2);
  const Array last = tensor::slice(hidden, {0, L - 1, 0}, {hidden.shape(0), L, H});
  return languageModel->lm_head ? (*languageModel->lm_head)(last)
                                : languageModel->model->projectToVocabulary(last);
}

KVCacheList VibeVoiceASRModel::makeCaches() const {
  KVCacheList caches;
  for (int i = 0; i < config.decoderConfig.hiddenLayers; ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array VibeVoiceASRModel::prepareAudio(const Array& audio) const {
  vibeVoiceCheckAudio(audio);
  Array x = audio.ndim() == 2 ? tensor::mean(tensor::astype(audio, Dtype::Float32), 1) : audio;
  x = tensor::astype(x, Dtype::Float32);
  if (config.normalizeAudio) {
    const Array r = tensor::sqrt(tensor::mean(x * x));
    x = x * (Array(kVibeVoiceTargetRMS) / (r + Array(1e-6f)));
    const Array peak = tensor::max(tensor::abs(x)) + Array(1e-6f);
    x = x / tensor::maximum(peak, Array(1.0f));
  }
  const int64_t limit = config.sampleRate * kVibeVoiceMaxSeconds;
  if (x.shape(0) > limit) x = tensor::slice(x, {0}, {static_cast<int>(limit)});
  return tensor::expand_dims(x, 0);
}

Array VibeVoiceASRModel::encodeSpeech(const Array& audio) {
  Array x = audio.ndim() == 1 ? tensor::expand_dims(audio, 0) : audio;
  if (x.ndim() != 2 || x.shape(0) != 1 || x.shape(1) < 1)
    throw STTError::invalidInput(
        "VibeVoice speech encoding needs audio [1, T] with at least one sample");
  x = tensor::astype(x, Dtype::Float32);
  const Array a =
      (*acousticConnector)(acousticTokenizer->encoder->encodeChunked(x, kVibeVoiceEncoderWindow));
  tensor::eval(a);
  const Array s =
      (*semanticConnector)(semanticTokenizer->encoder->encodeChunked(x, kVibeVoiceEncoderWindow));
  Array out = a + s;
  tensor::eval(out);
  return out;
}

Array VibeVoiceASRModel::buildInputEmbeddings(const Array& ids, const Array& features) {
  const Array e = languageModel->embedTokens(ids);
  const Array mask = tensor::equal(ids, Array(static_cast<int32_t>(speechPadId)));
  const int F = features.shape(1), H = features.shape(2);
  Array pos = tensor::cumsum(tensor::astype(mask, Dtype::Int32), 1) - Array(int32_t{1});
  pos = tensor::clip(pos, Array(int32_t{0}), Array(static_cast<int32_t>(std::max(F - 1, 0))));
  const Array table = tensor::reshape(tensor::astype(features, e.dtype()), {F, H});
  const Array rows = tensor::take(table, pos, 0);
  return tensor::where(tensor::expand_dims(mask, 2), rows, e);
}

std::vector<int> VibeVoiceASRModel::generateTokens(const Array& embeddings, KVCacheList& cache,
                                                   const STTGenerateParameters& p,
                                                   const std::set<int>& stopIds, int step,
                                                   const std::vector<int>& historyPrefix,
                                                   const TextCallback& onText, float minP) {
  if (!tokenizer) throw STTError::invalidInput("VibeVoice tokenizer is not loaded");
  vibeVoiceCheckParameters(p, step);
  const auto& d = config.decoderConfig;
  const auto convert = vibeVoiceCacheConfiguration(p, d.hiddenSize / d.attentionHeads);
  if (kestro::currentTaskIsCancelled()) return {};
  const int L = embeddings.shape(1), H = embeddings.shape(2);
  int at = 0;
  // Prefill logits are discarded except the last position's, so only that row meets the
  // vocabulary projection (the largest matrix of the model).
  while (L - at > step) {
    const Array hidden = languageModel->model->forwardEmbeddings(
        tensor::slice(embeddings, {0, at, 0}, {1, at + step, H}), &cache);
    vibeVoiceSettle(hidden, cache, convert);
    if (kestro::currentTaskIsCancelled()) return {};
    at += step;
  }
  const Array hidden = languageModel->model->forwardEmbeddings(
      tensor::slice(embeddings, {0, at, 0}, {1, L, H}), &cache);
  Array logits = lastPositionLogits(hidden);
  vibeVoiceSettle(logits, cache, convert);

  std::unique_ptr<LogitSampler> sampler;
  if (p.temperature == 0)
    sampler = std::make_unique<ArgMaxSampler>();
  else
    sampler = std::make_unique<TopPSampler>(p.temperature, p.topP, static_cast<int>(p.topK), minP);
  std::vector<int> generated;
  std::string previous;
  const auto report = [&](const std::string& piece) {
    if (onText) onText(piece);
    if (p.verbose) std::cout << piece << std::flush;
  };
  for (int64_t n = 0; n < p.maxTokens; ++n) {
    if (kestro::currentTaskIsCancelled()) break;
    const int steps = logits.shape(1), V = logits.shape(2);
    Array last = tensor::reshape(tensor::slice(logits, {0, steps - 1, 0}, {1, steps, V}), {V});
    const std::size_t historySize = historyPrefix.size() + generated.size();
    if (p.repetitionPenalty != 1.0f && historySize > 0) {
      if (isStreamingModel()) last = last - tensor::logsumexp(last);
      const std::size_t window =
          static_cast<std::size_t>(std::max<int64_t>(1, p.repetitionContextSize));
      std::set<int32_t> distinct;
      for (std::size_t i = historySize > window ? historySize - window : 0; i < historySize; ++i)
        distinct.insert(i < historyPrefix.size() ? historyPrefix[i]
                                                 : generated[i - historyPrefix.size()]);
      std::vector<int32_t> ids;
      for (int32_t id : distinct)
        if (id >= 0 && id < V) ids.push_back(id);
      if (!ids.empty()) {
        const Array index(ids, {static_cast<int>(ids.size())});
        const Array v = tensor::take(last, index, 0);
        const Array penalty(p.repetitionPenalty);
        const Array scored =
            tensor::where(tensor::greater(v, Array(0.0f)), v / penalty, v * penalty);
        last = tensor::put_along_axis(last, index, tensor::astype(scored, last.dtype()), 0);
      }
    }
    const int t = tensor::astype(sampler->sample(tensor::expand_dims(last, 0)), Dtype::Int32)
                      .to_vector<int32_t>()
                      .at(0);
    if (stopIds.count(t)) break;
    generated.push_back(t);
    if (onText || p.verbose) {
      const std::string text = tokenizer->decode(generated, kestro::SpecialTokens::skip);
      if (!vibeVoiceHasReplacement(text) && text.starts_with(previous)) {
        const std::string piece = text.substr(previous.size());
        if (!piece.empty()) report(piece);
        previous = text;
      }
    }
    logits = (*languageModel)(Array(std::vector<int32_t>{t}, {1, 1}), &cache);
    vibeVoiceSettle(logits, cache, convert);
  }
  if (onText || p.verbose) {
    const std::string text = tokenizer->decode(generated, kestro::SpecialTokens::skip);
    if (text.starts_with(previous) && text.size() > previous.size())
      report(text.substr(previous.size()));
  }
  return generated;
}

std::optional<std::string> VibeVoiceASRModel::mergeContext(
    const std::optional<std::string>& context, const std::vector<std::string>& hotWords) {
  std::string joined;
  for (const std::string& word : hotWords) {
    const std::string w = kestro::trimmingWhitespaceAndNewlines(word);
    if (w.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += w;
  }
  if (joined.empty()) return context;
  if (context && !context->empty()) return *context + "\n" + joined;
  return joined;
}

Array VibeVoiceASRModel::buildPromptTokens(int64_t frames,
                                           const std::optional<std::string>& extraInfo,
                                           double duration) const {
  if (!tokenizer) throw STTError::invalidInput("VibeVoice tokenizer is not loaded");
  // Two decimals with a point whatever the process locale says.
  char seconds[64] = {};
  const auto written =
      std::to_chars(seconds, seconds + sizeof seconds - 1, duration, std::chars_format::fixed, 2);
  if (written.ec != std::errc())
    throw STTError::invalidInput("VibeVoice audio duration cannot be written");
  const std::string extra =
      extraInfo ? kestro::trimmingWhitespaceAndNewlines(*extraInfo) : std::string();
  std::string instruction = std::string("This is ") + seconds;
  if (!extra.empty())
    instruction +=
        " seconds audio, with extra info: " + extra + "\n\nPlease transcribe it with these keys: ";
  else
    instruction += " seconds audio, please transcribe it with these keys: ";
  instruction += "Start time, End time, Speaker ID, Content";
  const std::vector<int> head = tokenizer->encode(
      "<|im_start|>system\nYou are a helpful assistant that transcribes audio input into text "
      "output in JSON "
      "format.<|im_end|>\n<|im_start|>user\n<|object_ref_start|>",
      kestro::AddSpecialTokens::no);
  const std::vector<int> tail = tokenizer->encode(
      "<|object_ref_end|>\n" + instruction + "<|im_end|>\n<|im_start|>assistant\n",
      kestro::AddSpecialTokens::no);
  if (frames < 0 ||
      frames > std::numeric_limits<int>::max() - static_cast<int64_t>(head.size() + tail.size()))
    throw STTError::invalidInput("VibeVoice prompt is too long");
  std::vector<int32_t> ids;
  ids.reserve(head.size() + static_cast<std::size_t>(frames) + tail.size());
  for (int id : head) ids.push_back(id);
  ids.insert(ids.end(), static_cast<std::size_t>(frames), static_cast<int32_t>(speechPadId));
  for (int id : tail) ids.push_back(id);
  return Array(ids, {1, static_cast<int>(ids.size())});
}

nlohmann::json VibeVoiceASRModel::normalizeSegment(const nlohmann::json& object) {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> table{
      {"start", {"Start time", "Start"}},
      {"end", {"End time", "End"}},
      {"speaker_id", {"Speaker ID", "Speaker"}},
      {"text", {"Content"}}};
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, sources] : table)
    for (const char* source : sources)
      if (const auto it = object.find(source); it != object.end()) {
        out[key] = *it;
        break;
      }
  return out;
}

std::vector<nlohmann::json> VibeVoiceASRModel::parseTranscription(const std::string& text) {
  // Only the bracket that closes a start can end a JSON value that begins there, so each start
  // is parsed once, at that bracket.
  std::optional<nlohmann::json> value;
  for (std::size_t s = 0; s < text.size() && !value; ++s) {
    if (text[s] != '[' && text[s] != '{') continue;
    const std::size_t e = vibeVoiceClosing(text, s);
    if (e == std::string::npos) continue;
    try {
      value = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(s),
                                    text.begin() + static_cast<std::ptrdiff_t>(e) + 1);
    } catch (const std::exception&) {
    }
  }
  std::vector<nlohmann::json> objects;
  if (value && value->is_array()) {
    for (const auto& element : *value) {
      if (!element.is_object()) return {};
      objects.push_back(element);
    }
  } else if (value && value->is_object()) {
    objects.push_back(*value);
  }
  std::vector<nlohmann::json> segments;
  for (const auto& o : objects) {
    nlohmann::json segment = normalizeSegment(o);
    if (!segment.empty()) segments.push_back(std::move(segment));
  }
  return segments;
}

STTOutput VibeVoiceASRModel::transcribe(const Array& audio,
                                        const std::optional<STTGenerateParameters>& parameters,
                                        const std::optional<std::string>& context,
                                        const std::vector<std::string>& hotWords,
                                        std::optional<int64_t> maxTokensPerChunk,
                                        int prefillStepSize, float minP,
                                        const TextCallback& onText) {
  const STTGenerateParameters p = parameters.value_or(defaultGenerationParameters());
  if (!tokenizer) throw STTError::invalidInput("VibeVoice tokenizer is not loaded");
  vibeVoiceCheckParameters(p, prefillStepSize);
  if (maxTokensPerChunk && *maxTokensPerChunk < 0)
    throw STTError::invalidInput("maxTokensPerChunk must not be negative");
  const auto& d = config.decoderConfig;
  vibeVoiceCacheConfiguration(p, d.hiddenSize / d.attentionHeads);
  vibeVoiceCheckAudio(audio);
  if (isStreamingModel())
    return transcribeStreaming(audio, p, context, hotWords, maxTokensPerChunk, minP, onText);

  const auto start = VibeVoiceClock::now();
  const Array x = prepareAudio(audio);
  const int64_t T = x.shape(1);
  const int64_t hop = config.speechTokenCompressRatio;
  const int64_t F = (T + hop - 1) / hop;
  const double duration = static_cast<double>(T) / static_cast<double>(config.sampleRate);
  const Array ids = buildPromptTokens(F, mergeContext(context, hotWords), duration);
  // A marker in the context or hot words would add placeholders and shift every later row.
  const std::vector<int32_t> idList = ids.to_vector<int32_t>();
  const auto placeholders =
      std::count(idList.begin(), idList.end(), static_cast<int32_t>(speechPadId));
  if (placeholders != F)
    throw STTError::invalidInput("The VibeVoice prompt holds " + std::to_string(placeholders) +
                                 " speech placeholders for " + std::to_string(F) +
                                 " speech frames");
  const Array features = encodeSpeech(x);
  if (features.shape(1) != F)
    throw STTError::invalidInput("VibeVoice speech features differ from the frame count");
  KVCacheList caches = makeCaches();
  std::set<int> stops = kVibeVoiceOfflineStops;
  if (auto eos = tokenizer->eosTokenId()) stops.insert(*eos);
  const Array embeddings = buildInputEmbeddings(ids, features);
  const std::vector<int> history(idList.begin(), idList.end());
  const std::vector<int> tokens =
      generateTokens(embeddings, caches, p, stops, prefillStepSize, history, onText, minP);
  const std::string raw = tokenizer->decode(tokens, kestro::SpecialTokens::skip);
  if (p.verbose) std::cout << std::endl;
  const double elapsed = vibeVoiceSeconds(VibeVoiceClock::now() - start);
  STTOutput o;
  o.text = kestro::trimmingWhitespaceAndNewlines(raw);
  std::vector<STTSegment> segments;
  for (const auto& s : parseTranscription(raw)) {
    STTSegment segment;
    for (const auto& [k, v] : s.items()) segment[k] = vibeVoiceSegmentValue(v);
    segments.push_back(std::move(segment));
  }
  o.segments = std::move(segments);
  o.promptTokens = static_cast<int64_t>(idList.size());
  o.generationTokens = static_cast<int64_t>(tokens.size());
  o.totalTokens = o.promptTokens + o.generationTokens;
  o.promptTps = static_cast<double>(o.promptTokens) / std::max(elapsed, 0.001);
  o.generationTps = static_cast<double>(o.generationTokens) / std::max(elapsed, 0.001);
  o.totalTime = elapsed;
  o.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return o;
}

VibeVoiceStreamingState VibeVoiceASRModel::makeStreamingState(
    const std::optional<std::string>& context, const std::vector<std::string>& hotWords) {
  if (!isStreamingModel() || !tokenizer)
    throw STTError::invalidInput("VibeVoice model is not a streaming model");
  std::string instruction =
      "You are a helpful assistant that transcribes audio input into text output. Please "
      "transcribe the following "
      "audios streamingly with these keys: speaker, content";
  if (const auto extra = mergeContext(context, hotWords); extra && !extra->empty())
    instruction += " and extra info: " + *extra;
  instruction += "\n";
  const std::vector<int> encoded = tokenizer->encode(instruction, kestro::AddSpecialTokens::no);
  std::vector<int32_t> ids(encoded.begin(), encoded.end());
  VibeVoiceStreamingState state;
  state.cache = makeCaches();
  if (!ids.empty()) {
    const Array hidden =
        (*languageModel->model)(Array(ids, {1, static_cast<int>(ids.size())}), &state.cache);
    vibeVoiceSettle(hidden, state.cache, std::nullopt);
  }
  state.speechStart = languageModel->embedTokens(
      Array(std::vector<int32_t>{static_cast<int32_t>(speechStartId)}, {1, 1}));
  state.speechEnd = languageModel->embedTokens(
      Array(std::vector<int32_t>{static_cast<int32_t>(speechEndId)}, {1, 1}));
  tensor::eval({state.speechStart, state.speechEnd});
  state.promptTokens = static_cast<int64_t>(ids.size());
  return state;
}

std::string VibeVoiceASRModel::streamingGenerateStep(const Array& features,
                                                     VibeVoiceStreamingState& state,
                                                     const STTGenerateParameters& p, float minP) {
  if (!isStreamingModel() || !tokenizer)
    throw STTError::invalidInput("VibeVoice model is not a streaming model");
  const Array f = features.ndim() == 2 ? tensor::expand_dims(features, 0) : features;
  const int H = config.decoderConfig.hiddenSize;
  if (f.ndim() != 3 || f.shape(0) != 1 || f.shape(2) != H)
    throw STTError::invalidInput("VibeVoice streaming features must be [1, F, hiddenSize]");
  const auto& d = config.decoderConfig;
  const auto convert = vibeVoiceCacheConfiguration(p, d.hiddenSize / d.attentionHeads);
  const Array embeddings = tensor::concatenate(
      {state.speechStart, tensor::astype(f, state.speechStart.dtype()), state.speechEnd}, 1);
  std::set<int> stops{static_cast<int>(*textChunkEndId)};
  if (auto eos = tokenizer->eosTokenId()) stops.insert(*eos);
  const std::vector<int> tokens =
      generateTokens(embeddings, state.cache, p, stops, 2048, {}, {}, minP);
  const Array logits = (*languageModel)(
      Array(std::vector<int32_t>{static_cast<int32_t>(*textChunkEndId)}, {1, 1}), &state.cache);
  vibeVoiceSettle(logits, state.cache, convert);
  state.generationTokens += static_cast<int64_t>(tokens.size());
  std::string text = tokenizer->decode(tokens, kestro::SpecialTokens::skip);
  for (const char* marker :
       {"<|text_chunk_end|>", "<|object_ref_start|>", "<|object_ref_end|>", "<|box_start|>",
        "<|speech_start|>", "<|speech_end|>", "<|speech_pad|>"}) {
    const std::string m = marker;
    for (std::size_t at = text.find(m); at != std::string::npos; at = text.find(m, at))
      text.erase(at, m.size());
  }
  return text;
}

STTOutput VibeVoiceASRModel::transcribeStreaming(const Array& audio, const STTGenerateParameters& p,
                                                 const std::optional<std::string>& context,
                                                 const std::vector<std::string>& hotWords,
                                                 std::optional<int64_t> maxTokensPerChunk,
                                                 float minP, const TextCallback& onText) {
  const auto start = VibeVoiceClock::now();
  const Array x = prepareAudio(audio);
  const int64_t T = x.shape(1), C = streamingChunkSamples(), W = streamingWindowSamples();
  VibeVoiceStreamingState state = makeStreamingState(context, hotWords);
  STTGenerateParameters chunk = p;
  chunk.maxTokens = maxTokensPerChunk.value_or(std::min<int64_t>(p.maxTokens, 256));
  chunk.verbose = false;
  chunk.language = std::nullopt;
  chunk.chunkDuration = 1200;
  chunk.minChunkDuration = 1.0f;
  chunk.task = "transcribe";
  std::string running;
  std::vector<STTSegment> segments;
  const double rate = static_cast<double>(config.sampleRate);
  for (int64_t a = 0; a < T; a += C) {
    if (kestro::currentTaskIsCancelled()) break;
    const int64_t end = std::min(T, a + W);
    Array window = tensor::slice(x, {0, static_cast<int>(a)}, {1, static_cast<int>(end)});
    if (end - a < W) window = tensor::pad(window, {{0, 0}, {0, static_cast<int>(W - (end - a))}});
    const std::string t = streamingGenerateStep(encodeSpeech(window), state, chunk, minP);
    running += t;
    if (onText) onText(t);
    if (p.verbose) std::cout << t << std::flush;
    segments.push_back({{"text", t},
                        {"start", static_cast<double>(a) / rate},
                        {"end", static_cast<double>(std::min(T, a + C)) / rate}});
  }
  if (p.verbose) std::cout << std::endl;
  const double elapsed = vibeVoiceSeconds(VibeVoiceClock::now() - start);
  STTOutput o;
  o.text = kestro::trimmingWhitespaceAndNewlines(running);
  o.segments = std::move(segments);
  o.promptTokens = state.promptTokens;
  o.generationTokens = state.generationTokens;
  o.totalTokens = o.promptTokens + o.generationTokens;
  o.promptTps = static_cast<double>(o.promptTokens) / std::max(elapsed, 0.001);
  o.generationTps = static_cast<double>(o.generationTokens) / std::max(elapsed, 0.001);
  o.totalTime = elapsed;
  o.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return o;
}

STTOutput VibeVoiceASRModel::generate(const Array& audio,
                                      const std::optional<STTGenerateParameters>& parameters,
                                      const std::optional<std::string>& context,
                                      const std::vector<std::string>& hotWords,
                                      std::optional<int64_t> maxTokensPerChunk, int prefillStepSize,
                                      float minP) {
  try {
    return transcribe(audio, parameters, context, hotWords, maxTokensPerChunk, prefillStepSize,
                      minP, {});
  } catch (const std::exception& e) {
    vibeVoiceLog().error("VibeVoice transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTOutput VibeVoiceASRModel::generate(const Array& audio, const STTGenerateParameters& parameters) {
  return generate(audio, parameters, std::nullopt, {}, std::nullopt, 2048, 0.0f);
}

STTGenerationStream VibeVoiceASRModel::generateStream(
    const Array& audio, const std::optional<STTGenerateParameters>& parameters,
    const std::optional<std::string>& context, const std::vector<std::string>& hotWords,
    std::optional<int64_t> maxTokensPerChunk, int prefillStepSize, float minP) {
  std::shared_ptr<VibeVoiceASRModel> owner = weak_from_this().lock();
  VibeVoiceASRModel* self = this;
  return makeGenerationStream([owner, self, audio, parameters, context, hotWords, maxTokensPerChunk,
                               prefillStepSize, minP](const STTGenerationContinuation& out) {
    kestro::checkCancellation();
    const STTOutput o = self->transcribe(
        audio, parameters, context, hotWords, maxTokensPerChunk, prefillStepSize, minP,
        [&](const std::string& piece) { out.yield(STTGeneration::token(piece)); });
    kestro::checkCancellation();
    out.yield(STTGeneration::result(o));
  });
}

STTGenerationStream VibeVoiceASRModel::generateStream(const Array& audio,
                                                      const STTGenerateParameters& parameters) {
  return generateStream(audio, parameters, std::nullopt, {}, std::nullopt, 2048, 0.0f);
}

}  // namespace corvane
