#include "CorvaneSTT/Qwen3ASR/Qwen3ASRModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRWeights.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSampleRate = 16000;
constexpr int kPrefillStep = 2048;
// The mel front end reflects nFft / 2 samples at each end.
constexpr int64_t kMinimumSamples = 201;
// The guard against a model stuck on a few tokens, used when no penalty is asked for.
constexpr std::size_t kRepetitionWindow = 24;
constexpr std::size_t kRepetitionDistinct = 4;

const kestro::Logger& qwenLog() {
  static const kestro::Logger log{"qwen3asr"};
  return log;
}

std::string trimmed(std::string_view s) {
  return kestro::trimmingWhitespaceAndNewlines(s);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double peakGigabytes() {
  return static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

bool isEnd(int32_t token) {
  return token == kQwen3ASRImEndId || token == kQwen3ASREndOfTextId;
}

std::vector<int32_t> hostIds(const Array& ids) {
  return tensor::astype(tensor::flatten(ids), Dtype::Int32).to_vector<int32_t>();
}

/// The last position's logits of [1, L, V] on the host.
std::vector<float> lastLogits(const Array& logits) {
  const int L = logits.shape(1), V = logits.shape(2);
  return tensor::astype(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}), Dtype::Float32)
      .to_vector<float>();
}

/// Scaling, penalty over the recent tokens, then the arg-max (the first of equal maxima).
int32_t chooseToken(std::vector<float> scores, float temperature, float penalty,
                    int64_t contextSize, const std::vector<int32_t>& tokens) {
  if (temperature > 0)
    for (float& s : scores) s /= temperature;
  if (penalty != 1.0f && !tokens.empty()) {
    const std::size_t window = static_cast<std::size_t>(std::max<int64_t>(contextSize, 1));
    const std::size_t from = tokens.size() > window ? tokens.size() - window : 0;
    // Each position once, whatever its repeats: the penalty is a gather and a scatter.
    std::set<int32_t> seen(tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end());
    for (int32_t t : seen) {
      if (t < 0 || static_cast<std::size_t>(t) >= scores.size()) continue;
      float& s = scores[static_cast<std::size_t>(t)];
      s = s > 0 ? s / penalty : s * penalty;
    }
  }
  return static_cast<int32_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
}

bool stuck(const std::vector<int32_t>& tokens) {
  if (tokens.size() < kRepetitionWindow) return false;
  const std::set<int32_t> distinct(tokens.end() - kRepetitionWindow, tokens.end());
  return distinct.size() < kRepetitionDistinct;
}

std::vector<int> asInts(const std::vector<int32_t>& v) {
  return std::vector<int>(v.begin(), v.end());
}

Array tokenArray(int32_t token) {
  return Array(std::vector<int32_t>{token}, {1, 1});
}

Qwen3ASRRequest requestOf(const STTGenerateParameters& p) {
  Qwen3ASRRequest r;
  r.maxTokens = p.maxTokens;
  r.temperature = p.temperature;
  r.language = p.language;
  r.chunkDuration = p.chunkDuration;
  r.minChunkDuration = p.minChunkDuration;
  r.repetitionPenalty = p.repetitionPenalty;
  r.repetitionContextSize = p.repetitionContextSize;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- languages and output text

const std::map<std::string, std::string>& qwen3ASRLanguageAliases() {
  static const std::map<std::string, std::string> table = {
      {"zh", "Chinese"},
      {"chinese", "Chinese"},
      {"mandarin", "Chinese"},
      {"yue", "Cantonese"},
      {"cantonese", "Cantonese"},
      {"en", "English"},
      {"english", "English"},
      {"de", "German"},
      {"german", "German"},
      {"es", "Spanish"},
      {"spanish", "Spanish"},
      {"fr", "French"},
      {"french", "French"},
      {"it", "Italian"},
      {"italian", "Italian"},
      {"pt", "Portuguese"},
      {"portuguese", "Portuguese"},
      {"ru", "Russian"},
      {"russian", "Russian"},
      {"ko", "Korean"},
      {"korean", "Korean"},
      {"ja", "Japanese"},
      {"japanese", "Japanese"},
  };
  return table;
}

std::pair<std::optional<std::string>, std::string> splitLanguagePrefix(const std::string& text) {
  static const std::string kPrefix = "language ";
  static const std::string kMarker = "<asr_text>";
  const std::string t = trimmed(text);
  if (t.rfind(kPrefix, 0) == 0) {
    const std::size_t marker = t.find(kMarker, kPrefix.size());
    if (marker != std::string::npos) {
      const std::string name = trimmed(t.substr(kPrefix.size(), marker - kPrefix.size()));
      if (!name.empty()) return {name, trimmed(t.substr(marker + kMarker.size()))};
    }
  }
  return {std::nullopt, t};
}

std::optional<std::string> joinDetectedLanguages(
    const std::vector<std::optional<std::string>>& list) {
  std::vector<std::string> kept;
  for (const auto& entry : list) {
    if (!entry) continue;
    const std::string t = trimmed(*entry);
    if (!t.empty() && std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(t);
  }
  if (kept.empty()) return std::nullopt;
  std::string joined = kept.front();
  for (std::size_t i = 1; i < kept.size(); ++i) joined += "," + kept[i];
  return joined;
}

// ---------------------------------------------------------------- model

Qwen3ASRModel::Qwen3ASRModel(const Qwen3ASRConfig& c)
    : config(c), audioTower(c.audioConfig), model(c.textConfig) {
  if (!c.textConfig.tieWordEmbeddings)
    lmHead = nn::make<nn::Linear>(static_cast<int>(c.textConfig.hiddenSize),
                                  static_cast<int>(c.textConfig.vocabSize), nn::Linear::Bias::No);
  register_module("audio_tower", audioTower);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

Qwen3ASRModel::Weights Qwen3ASRModel::sanitize(const Weights& weights, bool skipLmHead) {
  return sanitizeQwen3ASRWeights(weights, skipLmHead);
}

std::shared_ptr<Qwen3ASRModel> Qwen3ASRModel::fromModelDirectory(const fs::path& folder) {
  Qwen3ASRConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = Qwen3ASRConfig::decode(json); });
  config.validate();
  auto m = nn::make<Qwen3ASRModel>(config);
  ensureTokenizerJSON(folder);
  m->tokenizer = loadTokenizer(folder);
  loadQwen3ASRWeights(*m, folder, config, config.textConfig.tieWordEmbeddings);
  return m;
}

std::shared_ptr<Qwen3ASRModel> Qwen3ASRModel::fromPretrained(const std::string& text,
                                                             const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw Qwen3ASRModelError("Invalid repository ID: " + text);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, hubAccessToken(), cache));
}

Qwen3ASRAudioInput Qwen3ASRModel::preprocessAudio(const Array& audio) const {
  Array samples = tensor::astype(audio, Dtype::Float32);
  const int n = samples.ndim() == 1 ? samples.shape(0) : 0;
  if (n < kMinimumSamples)
    samples = tensor::pad(samples, {{0, static_cast<int>(kMinimumSamples) - n}});
  const Array mel = computeMelSpectrogram(samples, kSampleRate, 400, 160,
                                          static_cast<int>(config.audioConfig.numMelBins),
                                          MelScale::slaney, true);
  const int T = mel.shape(0);
  Qwen3ASRAudioInput input;
  input.features = tensor::expand_dims(tensor::transpose(mel, {1, 0}), 0);
  input.featureAttentionMask = tensor::ones({1, T}, Dtype::Int32);
  input.numAudioTokens = audioTower->featureOutputLength(T);
  return input;
}

Array Qwen3ASRModel::getAudioFeatures(const Array& features, const std::optional<Array>& mask) {
  return (*audioTower)(features, mask);
}

Array mergeQwen3AudioRows(const Array& embeddings, const Array& audio, const Array& ids,
                          int64_t audioTokenId) {
  const std::vector<int32_t> flat = hostIds(ids);
  const int64_t N = audio.ndim() == 2 ? audio.shape(0) : 0;
  std::vector<int64_t> places;
  for (std::size_t i = 0; i < flat.size(); ++i)
    if (flat[i] == audioTokenId) places.push_back(static_cast<int64_t>(i));
  if (places.empty() && N == 0) return embeddings;
  // Any other layout would write audio over prompt text or leave placeholders unfilled.
  bool oneRun = static_cast<int64_t>(places.size()) == N;
  for (std::size_t i = 1; oneRun && i < places.size(); ++i)
    oneRun = places[i] == places[0] + static_cast<int64_t>(i);
  if (!oneRun)
    throw STTError::invalidInput("The prompt holds " + std::to_string(places.size()) +
                                 " audio placeholders where one run of " + std::to_string(N) +
                                 " is needed");
  const int B = embeddings.shape(0), L = embeddings.shape(1), D = embeddings.shape(2);
  const int first = static_cast<int>(places.front()), n = static_cast<int>(N);
  const Array rows = tensor::reshape(embeddings, {B * L, D});
  std::vector<Array> parts;
  if (first > 0) parts.push_back(tensor::slice(rows, {0, 0}, {first, D}));
  parts.push_back(tensor::astype(audio, embeddings.dtype()));
  if (first + n < B * L) parts.push_back(tensor::slice(rows, {first + n, 0}, {B * L, D}));
  return tensor::reshape(tensor::concatenate(parts, 0), {B, L, D});
}

Array Qwen3ASRModel::mergeAudioFeatures(const Array& embeddings, const Array& audio,
                                        const Array& ids) const {
  return mergeQwen3AudioRows(embeddings, audio, ids, config.audioTokenId);
}

Array Qwen3ASRModel::logits(const Array& hidden) {
  return lmHead ? lmHead(hidden) : model->embedTokens->as_linear(hidden);
}

Array Qwen3ASRModel::operator()(const Array& ids, const std::optional<Array>& inputEmbeddings,
                                const std::optional<Array>& features,
                                const std::optional<Array>& mask, KVCacheList* cache) {
  Array h = inputEmbeddings ? *inputEmbeddings : (*model->embedTokens)(ids);
  bool firstPass = !cache || cache->empty();
  if (!firstPass) {
    const auto* simple = dynamic_cast<const KVCacheSimple*>(cache->front().get());
    firstPass = simple && simple->offset() == 0;
  }
  if (features && firstPass)
    h = mergeAudioFeatures(h, tensor::astype(getAudioFeatures(*features, mask), h.dtype()), ids);
  return logits((*model)(std::nullopt, h, cache));
}

KVCacheList Qwen3ASRModel::makeCache() const {
  KVCacheList caches;
  for (int64_t i = 0; i < config.textConfig.numHiddenLayers; ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

std::optional<std::string> Qwen3ASRModel::resolveLanguage(
    const std::optional<std::string>& language) const {
  if (!language) return std::nullopt;
  const std::string t = trimmed(*language);
  if (t.empty()) return std::nullopt;
  const std::string k = kestro::lowercased(t);
  std::map<std::string, std::string> supported;
  for (const auto& name : config.supportLanguages)
    supported.emplace(kestro::lowercased(name), name);
  if (const auto s = supported.find(k); s != supported.end()) return s->second;
  const auto& aliases = qwen3ASRLanguageAliases();
  const auto alias = aliases.find(k);
  if (alias == aliases.end()) return t;
  if (supported.empty()) return alias->second;
  if (const auto s = supported.find(kestro::lowercased(alias->second)); s != supported.end())
    return s->second;
  return t;
}

std::pair<std::optional<std::string>, std::string> Qwen3ASRModel::parseOutput(
    const std::string& text, const std::optional<std::string>& requested) const {
  const std::string t = trimmed(text);
  if (const auto r = resolveLanguage(requested)) return {r, t};
  const auto [name, rest] = splitLanguagePrefix(text);
  if (const auto d = resolveLanguage(name)) return {d, rest};
  if (!t.empty()) return {std::string("English"), t};
  return {std::nullopt, ""};
}

std::string Qwen3ASRModel::buildPromptText(int64_t numAudioTokens, const std::string& context,
                                           const std::optional<std::string>& language) const {
  std::string p =
      "<|im_start|>system\n" + context + "<|im_end|>\n" + "<|im_start|>user\n<|audio_start|>";
  for (int64_t i = 0; i < numAudioTokens; ++i) p += "<|audio_pad|>";
  p += "<|audio_end|><|im_end|>\n<|im_start|>assistant\n";
  if (const auto name = resolveLanguage(language)) p += "language " + *name + "<asr_text>";
  return p;
}

Array Qwen3ASRModel::buildPrompt(int64_t numAudioTokens, const std::string& context,
                                 const std::optional<std::string>& language) const {
  if (!tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  const std::vector<int> ids =
      tokenizer->encode(buildPromptText(numAudioTokens, context, language));
  const std::vector<int32_t> out(ids.begin(), ids.end());
  return Array(out, {1, static_cast<int>(out.size())});
}

// ---------------------------------------------------------------- decoding

void checkQwen3ASRRequest(const Array& audio, const Qwen3ASRRequest& r) {
  if (audio.ndim() < 1 || audio.ndim() > 2)
    throw STTError::invalidInput("Audio must have 1 or 2 dimensions, found " +
                                 std::to_string(audio.ndim()));
  if (audio.size() == 0) throw STTError::invalidInput("Audio is empty");
  if (!std::isfinite(r.repetitionPenalty) || r.repetitionPenalty <= 0)
    throw STTError::invalidInput("repetitionPenalty must be finite and positive, found " +
                                 std::to_string(r.repetitionPenalty));
  if (!std::isfinite(r.temperature)) throw STTError::invalidInput("temperature must be finite");
}

Qwen3ASRChunkResult Qwen3ASRModel::transcribeChunk(const Array& audio, int64_t maxTokens,
                                                   const std::string& context,
                                                   const std::optional<std::string>& language,
                                                   int64_t repetitionContextSize, float temperature,
                                                   float repetitionPenalty) {
  if (!tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  const Qwen3ASRAudioInput input = preprocessAudio(audio);
  const Array ids = buildPrompt(input.numAudioTokens, context, language);
  const int P = ids.shape(1);
  const Array audioEmbeddings = getAudioFeatures(input.features, input.featureAttentionMask);
  tensor::eval(audioEmbeddings);
  const Array tokenEmbeddings = (*model->embedTokens)(ids);
  const Array embeddings = mergeAudioFeatures(
      tokenEmbeddings, tensor::astype(audioEmbeddings, tokenEmbeddings.dtype()), ids);
  KVCacheList caches = makeCache();

  const int D = embeddings.shape(2);
  int pos = 0;
  while (P - pos > 1) {
    const int step = std::min(P - pos - 1, kPrefillStep);
    const Array l = logits((*model)(
        std::nullopt, tensor::slice(embeddings, {0, pos, 0}, {1, pos + step, D}), &caches));
    tensor::eval(l);
    tensor::clear_cache();
    pos += step;
  }
  Array l =
      logits((*model)(std::nullopt, tensor::slice(embeddings, {0, pos, 0}, {1, P, D}), &caches));
  int32_t token = chooseToken(lastLogits(l), temperature, 1.0f, repetitionContextSize, {});

  std::vector<int32_t> out;
  if (maxTokens > 0 && !isEnd(token)) {
    for (int64_t s = 0;; ++s) {
      out.push_back(token);
      if (repetitionPenalty == 1.0f && stuck(out)) break;
      if (s == maxTokens - 1) break;
      l = logits((*model)(std::nullopt, (*model->embedTokens)(tokenArray(token)), &caches));
      token =
          chooseToken(lastLogits(l), temperature, repetitionPenalty, repetitionContextSize, out);
      if (s > 0 && s % 256 == 0) tensor::clear_cache();
      if (isEnd(token)) break;
    }
  }
  const auto [lang, text] = parseOutput(tokenizer->decode(asInts(out)), language);
  return {text, lang, P, static_cast<int64_t>(out.size())};
}

STTOutput Qwen3ASRModel::generate(const Array& audio, const Qwen3ASRRequest& r) {
  if (!tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  checkQwen3ASRRequest(audio, r);
  const auto start = Clock::now();
  const auto requested = resolveLanguage(r.language);
  const auto chunks =
      splitAudioIntoChunks(audio, kSampleRate, r.chunkDuration, r.minChunkDuration, 5.0f, 100.0f);
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> languages;
  std::vector<STTSegment> segments;
  int64_t promptTokens = 0, generationTokens = 0;
  for (const auto& [chunk, chunkStart] : chunks) {
    const Qwen3ASRChunkResult c =
        transcribeChunk(chunk, r.maxTokens, r.context, requested, r.repetitionContextSize,
                        r.temperature, r.repetitionPenalty);
    texts.push_back(c.text);
    languages.push_back(c.language);
    promptTokens += c.promptTokens;
    generationTokens += c.generationTokens;
    STTSegment segment;
    segment["text"] = c.text;
    segment["start"] = static_cast<double>(chunkStart);
    segment["end"] =
        static_cast<double>(chunkStart) + static_cast<double>(chunk.shape(0)) / kSampleRate;
    if (c.language) segment["language"] = *c.language;
    segments.push_back(std::move(segment));
    tensor::clear_cache();
  }
  const double elapsed = seconds(Clock::now() - start);
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? " " : "") + texts[i];
  STTOutput o;
  o.text = trimmed(joined);
  o.segments = std::move(segments);
  o.language = joinDetectedLanguages(languages);
  o.promptTokens = promptTokens;
  o.generationTokens = generationTokens;
  o.totalTokens = promptTokens + generationTokens;
  o.promptTps = elapsed > 0 ? static_cast<double>(promptTokens) / elapsed : 0;
  o.generationTps = elapsed > 0 ? static_cast<double>(generationTokens) / elapsed : 0;
  o.totalTime = elapsed;
  o.peakMemoryUsage = peakGigabytes();
  return o;
}

STTGenerationStream Qwen3ASRModel::generateStream(const Array& audio, const Qwen3ASRRequest& r) {
  std::shared_ptr<Qwen3ASRModel> owner = weak_from_this().lock();
  Qwen3ASRModel* self = this;
  return makeGenerationStream([owner, self, audio, r](const STTGenerationContinuation& out) {
    if (!self->tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
    checkQwen3ASRRequest(audio, r);
    const auto start = Clock::now();
    const auto chunks =
        splitAudioIntoChunks(audio, kSampleRate, r.chunkDuration, r.minChunkDuration, 5.0f, 100.0f);
    std::optional<std::string> known = r.language;
    std::vector<int32_t> all;
    int64_t promptTokens = 0, generationTokens = 0;
    for (const auto& [chunk, chunkStart] : chunks) {
      kestro::checkCancellation();
      const Qwen3ASRAudioInput input = self->preprocessAudio(chunk);
      const Array ids = self->buildPrompt(input.numAudioTokens, r.context, known);
      promptTokens += ids.shape(1);
      const Array audioEmbeddings =
          self->getAudioFeatures(input.features, input.featureAttentionMask);
      tensor::eval(audioEmbeddings);
      const Array tokenEmbeddings = (*self->model->embedTokens)(ids);
      const Array embeddings = self->mergeAudioFeatures(
          tokenEmbeddings, tensor::astype(audioEmbeddings, tokenEmbeddings.dtype()), ids);
      KVCacheList caches = self->makeCache();
      Array l = self->logits((*self->model)(std::nullopt, embeddings, &caches));
      tensor::eval(l);
      std::string pending;
      std::vector<int32_t> tokens;
      for (int64_t i = 0; i < r.maxTokens; ++i) {
        kestro::checkCancellation();
        const int32_t token = chooseToken(lastLogits(l), r.temperature, r.repetitionPenalty,
                                          r.repetitionContextSize, tokens);
        if (isEnd(token)) break;
        tokens.push_back(token);
        all.push_back(token);
        if (r.repetitionPenalty == 1.0f && stuck(tokens)) break;
        const std::string piece = self->tokenizer->decode({token});
        if (known) {
          out.yield(STTGeneration::token(piece));
        } else {
          pending += piece;
          const auto [name, rest] = splitLanguagePrefix(pending);
          if (name) {
            if (!rest.empty()) out.yield(STTGeneration::token(rest));
            known = name;
          }
        }
        l = self->logits(
            (*self->model)(std::nullopt, (*self->model->embedTokens)(tokenArray(token)), &caches));
        tensor::eval(l);
      }
      generationTokens += static_cast<int64_t>(tokens.size());
      if (!known && !pending.empty()) out.yield(STTGeneration::token(pending));
      tensor::clear_cache();
    }
    const double elapsed = seconds(Clock::now() - start);
    STTGenerationInfo info;
    info.promptTokenCount = promptTokens;
    info.generationTokenCount = generationTokens;
    info.prefillTime = 0;
    info.generateTime = elapsed;
    info.tokensPerSecond = elapsed > 0 ? static_cast<double>(generationTokens) / elapsed : 0;
    info.peakMemoryUsage = peakGigabytes();
    out.yield(STTGeneration::info(info));
    const std::string full = self->tokenizer->decode(asInts(all));
    const auto [name, rest] = splitLanguagePrefix(full);
    STTOutput o;
    o.text = r.language ? trimmed(full) : rest;
    o.language = known ? known : name;
    o.promptTokens = promptTokens;
    o.generationTokens = generationTokens;
    o.totalTokens = promptTokens + generationTokens;
    o.promptTps = elapsed > 0 ? static_cast<double>(promptTokens) / elapsed : 0;
    o.generationTps = info.tokensPerSecond;
    o.totalTime = elapsed;
    o.peakMemoryUsage = info.peakMemoryUsage;
    out.yield(STTGeneration::result(o));
  });
}

STTGenerateParameters Qwen3ASRModel::defaultGenerationParameters() const {
  return recogniserDefaults(8192, 0.95f, std::nullopt, 1200.0f);
}

STTOutput Qwen3ASRModel::generate(const Array& audio, const STTGenerateParameters& p) {
  try {
    return generate(audio, requestOf(p));
  } catch (const std::exception& e) {
    qwenLog().error("Qwen3-ASR transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTGenerationStream Qwen3ASRModel::generateStream(const Array& audio,
                                                  const STTGenerateParameters& p) {
  return generateStream(audio, requestOf(p));
}

}  // namespace corvane
