#include "CorvaneSTT/GLMASR/GLMASRModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Quantized.h"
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
// Seven mel frames, four encoder frames: one audio token at the default merge of four.
constexpr int kMinimumSamples = 1120;
const char* const kPrefix = "<|user|>\n<|begin_of_audio|>";
const char* const kSuffix = "<|end_of_audio|>\nPlease transcribe this audio into text<|assistant|>\n";

const kestro::Logger& glmLog() {
  static const kestro::Logger log{"glmasr"};
  return log;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double peakGigabytes() {
  return static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// The arg-max of the last position of the first row; a positive temperature only scales.
int nextToken(const GLMASRModel::GenerationContext& context, float temperature) {
  const Array& logits = context.logits;
  const int L = logits.shape(1), V = logits.shape(2);
  Array last = tensor::reshape(tensor::slice(logits, {0, L - 1, 0}, {logits.shape(0), L, V}),
                               {logits.shape(0), V});
  if (temperature > 0) last = last / Array(temperature);
  return tensor::astype(tensor::argmax(last, 1), Dtype::Int32).to_vector<int32_t>().at(0);
}

bool isStop(const GLMASRModel::GenerationContext& c, int token) {
  return std::find(c.eosTokenIds.begin(), c.eosTokenIds.end(), token) != c.eosTokenIds.end();
}

void checkAudio(const Array& audio) {
  if (audio.ndim() < 1 || audio.ndim() > 3)
    throw STTError::invalidInput("Audio must have 1 to 3 dimensions");
  if (audio.size() == 0) throw STTError::invalidInput("Audio is empty");
}

}  // namespace

GLMASRModel::GLMASRModel(const GLMASRModelConfig& c)
    : config(c),
      vocabSize(static_cast<int>(c.lmConfig.vocabSize)),
      audioEncoder(c),
      languageModel(c.lmConfig) {
  register_module("audio_encoder", audioEncoder);
  register_module("language_model", languageModel);
}

STTGenerateParameters GLMASRModel::defaultGenerationParameters() const {
  return recogniserDefaults(128, 0.95f, std::string("English"), 1200.0f);
}

Array GLMASRModel::preprocessAudio(const Array& audio) const {
  if (audio.ndim() == 3) return audio;
  if (audio.ndim() != 1) return tensor::expand_dims(audio, 0);
  Array samples = tensor::astype(audio, Dtype::Float32);
  // Shorter audio reaches neither one encoder group nor the centred spectrogram's reflection.
  if (samples.shape(0) < kMinimumSamples)
    samples = tensor::pad(samples, {{0, kMinimumSamples - samples.shape(0)}});
  const Array mel = computeMelSpectrogram(samples, kSampleRate, 400, 160,
                                          static_cast<int>(config.whisperConfig.numMelBins),
                                          MelScale::htk, false);
  return tensor::expand_dims(mel, 0);
}

KVCacheList GLMASRModel::makeCache() const {
  KVCacheList caches;
  for (int64_t i = 0; i < config.lmConfig.numHiddenLayers; ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array GLMASRModel::mergeAudioEmbeddings(const Array& ids, const std::optional<Array>& audio,
                                        const std::vector<std::vector<int>>& offsets,
                                        const std::optional<std::vector<std::vector<int>>>& lengths,
                                        const KVCacheList* cache) const {
  Array e = (*languageModel->model->embedTokens)(ids);
  if (!audio) return e;
  if (cache && !cache->empty()) {
    const auto* simple = dynamic_cast<const KVCacheSimple*>(cache->front().get());
    if (simple && simple->offset() > 0) return e;
  }
  const int B = e.shape(0), L = e.shape(1), H = e.shape(2);
  const int count = audio->shape(0), rows = audio->shape(1);
  for (int i = 0; i < B && i < static_cast<int>(offsets.size()); ++i) {
    const std::vector<int> rowLengths =
        lengths && i < static_cast<int>(lengths->size()) ? (*lengths)[static_cast<std::size_t>(i)]
                                                         : std::vector<int>{rows};
    int counter = 0;
    const auto& rowOffsets = offsets[static_cast<std::size_t>(i)];
    for (std::size_t j = 0; j < rowOffsets.size() && j < rowLengths.size(); ++j) {
      if (counter >= count) continue;
      const int from = std::clamp(rowOffsets[j], 0, L);
      const int to = std::min({L, from + std::max(rowLengths[j], 0), from + rows});
      if (to > from) {
        const Array piece = tensor::slice(*audio, {counter, 0, 0}, {counter + 1, to - from, H});
        e = tensor::slice_update(e, tensor::astype(piece, e.dtype()), {i, from, 0}, {i + 1, to, H});
      }
      ++counter;
    }
  }
  return e;
}

Array GLMASRModel::operator()(const Array& ids, const std::optional<Array>& features,
                              const std::optional<Array>& audioEmbeddings,
                              const std::vector<std::vector<int>>& audioOffsets,
                              const std::optional<std::vector<std::vector<int>>>& audioLengths,
                              KVCacheList* cache) {
  std::optional<Array> audio = audioEmbeddings;
  if (!audio && features) audio = (*audioEncoder)(*features).first;
  const Array embeddings = mergeAudioEmbeddings(ids, audio, audioOffsets, audioLengths, cache);
  return (*languageModel)(std::nullopt, cache, embeddings);
}

std::pair<std::vector<int32_t>, int> GLMASRModel::promptIds(int n) const {
  if (!tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  const std::vector<int> prefix = tokenizer->encode(kPrefix, kestro::AddSpecialTokens::yes);
  const std::vector<int> suffix = tokenizer->encode(kSuffix, kestro::AddSpecialTokens::yes);
  std::vector<int32_t> ids;
  for (int id : prefix) ids.push_back(id);
  ids.insert(ids.end(), static_cast<std::size_t>(n), 0);
  for (int id : suffix) ids.push_back(id);
  return {ids, static_cast<int>(prefix.size())};
}

std::pair<int, GLMASRModel::GenerationContext> GLMASRModel::prefillPrompt(const Array& audio) {
  if (!tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  const Array features = preprocessAudio(audio);
  const auto [embeddings, n] = (*audioEncoder)(features);
  tensor::eval(embeddings);
  const auto [ids, p] = promptIds(n);
  const Array idArray(ids, {1, static_cast<int>(ids.size())});
  KVCacheList caches = makeCache();
  const Array merged = mergeAudioEmbeddings(idArray, embeddings, {{p}}, std::vector<std::vector<int>>{{n}},
                                            &caches);
  Array logits = (*languageModel)(std::nullopt, &caches, merged);
  tensor::eval(logits);
  return {idArray.shape(1), GenerationContext{tokenizer, std::move(caches), config.lmConfig.eosTokenId,
                                              std::move(logits)}};
}

GLMASRModel::GenerationContext GLMASRModel::decodeStep(const GenerationContext& context, int token) {
  GenerationContext next{context.tokenizer, context.cache, context.eosTokenIds, context.logits};
  next.logits = (*languageModel)(Array(std::vector<int32_t>{token}, {1, 1}), &next.cache);
  tensor::eval(next.logits);
  return next;
}

STTOutput GLMASRModel::singlePass(const Array& audio, int64_t maxTokens, float temperature,
                                  bool verbose) {
  if (!tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  checkAudio(audio);
  if (maxTokens < 0) throw STTError::invalidInput("maxTokens must not be negative");
  const auto start = Clock::now();
  auto [promptLength, context] = prefillPrompt(audio);
  std::vector<int> kept;
  for (int64_t i = 0; i < maxTokens; ++i) {
    const int token = nextToken(context, temperature);
    if (isStop(context, token)) break;
    kept.push_back(token);
    if (verbose) std::cout << tokenizer->decode({token}) << std::flush;
    context = decodeStep(context, token);
  }
  const double elapsed = seconds(Clock::now() - start);
  if (verbose) std::cout << std::endl;
  tensor::clear_cache();
  STTOutput o;
  o.text = kestro::trimmingWhitespaceAndNewlines(tokenizer->decode(kept));
  o.promptTokens = promptLength;
  o.generationTokens = static_cast<int64_t>(kept.size());
  o.totalTokens = o.promptTokens + o.generationTokens;
  o.promptTps = elapsed > 0 ? static_cast<double>(o.promptTokens) / elapsed : 0;
  o.generationTps = elapsed > 0 ? static_cast<double>(o.generationTokens) / elapsed : 0;
  o.totalTime = elapsed;
  o.peakMemoryUsage = peakGigabytes();
  return o;
}

STTOutput GLMASRModel::generate(const Array& audio, int64_t maxTokens, float temperature, float,
                                int64_t, bool verbose) {
  return singlePass(audio, maxTokens, temperature, verbose);
}

std::optional<std::vector<GLMASRAudioChunk>> GLMASRModel::planAudioChunks(const Array& audio,
                                                                         float chunkDuration) const {
  if (audio.ndim() != 1) return std::nullopt;
  const double window = static_cast<double>(config.maxWhisperLength) * 320.0 / kSampleRate;
  const double total = static_cast<double>(audio.shape(0)) / kSampleRate;
  if (!(std::min(window, static_cast<double>(chunkDuration)) < total)) return std::nullopt;
  const float piece = static_cast<float>(std::min(window - 2.0, static_cast<double>(chunkDuration)));
  std::vector<GLMASRAudioChunk> chunks;
  for (const auto& [samples, start] : splitAudioIntoChunks(audio, kSampleRate, piece, 1.0f, 2.0f, 100.0f)) {
    const double s = static_cast<double>(start);
    chunks.push_back({samples, s, std::min(s + static_cast<double>(samples.shape(0)) / kSampleRate, total)});
  }
  return chunks;
}

STTOutput GLMASRModel::transcribeChunks(const std::vector<GLMASRAudioChunk>& chunks,
                                        int64_t maxTokens, float temperature, bool verbose,
                                        const std::function<void(const std::string&)>& onChunkText) {
  const auto start = Clock::now();
  std::vector<std::string> texts;
  std::vector<STTSegment> segments;
  int64_t promptTokens = 0, generationTokens = 0;
  for (const auto& chunk : chunks) {
    const STTOutput o = singlePass(chunk.samples, maxTokens, temperature, verbose);
    promptTokens += o.promptTokens;
    generationTokens += o.generationTokens;
    if (o.text.empty()) continue;
    if (onChunkText) onChunkText(texts.empty() ? o.text : " " + o.text);
    texts.push_back(o.text);
    segments.push_back({{"text", o.text}, {"start", chunk.start}, {"end", chunk.end}});
  }
  const double elapsed = seconds(Clock::now() - start);
  STTOutput out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.text += (i ? " " : "") + texts[i];
  out.segments = std::move(segments);
  out.promptTokens = promptTokens;
  out.generationTokens = generationTokens;
  out.totalTokens = promptTokens + generationTokens;
  out.promptTps = elapsed > 0 ? static_cast<double>(promptTokens) / elapsed : 0;
  out.generationTps = elapsed > 0 ? static_cast<double>(generationTokens) / elapsed : 0;
  out.totalTime = elapsed;
  out.peakMemoryUsage = peakGigabytes();
  return out;
}

STTOutput GLMASRModel::generate(const Array& audio, const STTGenerateParameters& p) {
  try {
    if (auto chunks = planAudioChunks(audio, p.chunkDuration))
      return transcribeChunks(*chunks, p.maxTokens, p.temperature, p.verbose);
    return singlePass(audio, p.maxTokens, p.temperature, p.verbose);
  } catch (const std::exception& e) {
    glmLog().error("GLM-ASR transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTGenerationStream GLMASRModel::generateStream(const Array& audio, int64_t maxTokens,
                                                float temperature, float) {
  std::shared_ptr<GLMASRModel> owner = weak_from_this().lock();
  GLMASRModel* self = this;
  return makeGenerationStream([owner, self, audio, maxTokens, temperature](
                                  const STTGenerationContinuation& out) {
    if (!self->tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
    checkAudio(audio);
    if (maxTokens < 0) throw STTError::invalidInput("maxTokens must not be negative");
    const auto start = Clock::now();
    auto [promptLength, context] = self->prefillPrompt(audio);
    const auto prefillEnd = Clock::now();
    std::vector<int> kept;
    for (int64_t i = 0; i < maxTokens; ++i) {
      kestro::checkCancellation();
      const int token = nextToken(context, temperature);
      if (isStop(context, token)) break;
      kept.push_back(token);
      out.yield(STTGeneration::token(self->tokenizer->decode({token})));
      context = self->decodeStep(context, token);
    }
    const auto end = Clock::now();
    tensor::clear_cache();
    const double decoding = seconds(end - prefillEnd), prefill = seconds(prefillEnd - start);
    STTGenerationInfo info;
    info.promptTokenCount = promptLength;
    info.generationTokenCount = static_cast<int64_t>(kept.size());
    info.prefillTime = prefill;
    info.generateTime = decoding;
    info.tokensPerSecond = decoding > 0 ? static_cast<double>(kept.size()) / decoding : 0;
    info.peakMemoryUsage = peakGigabytes();
    out.yield(STTGeneration::info(info));
    STTOutput o;
    o.text = kestro::trimmingWhitespaceAndNewlines(self->tokenizer->decode(kept));
    o.promptTokens = promptLength;
    o.generationTokens = info.generationTokenCount;
    o.totalTokens = o.promptTokens + o.generationTokens;
    o.promptTps = prefill > 0 ? static_cast<double>(promptLength) / prefill : 0;
    o.generationTps = info.tokensPerSecond;
    o.totalTime = seconds(end - start);
    o.peakMemoryUsage = info.peakMemoryUsage;
    out.yield(STTGeneration::result(o));
  });
}

STTGenerationStream GLMASRModel::generateStream(const Array& audio, const STTGenerateParameters& p) {
  std::optional<std::vector<GLMASRAudioChunk>> chunks;
  try {
    chunks = planAudioChunks(audio, p.chunkDuration);
  } catch (const std::exception& e) {
    const std::exception_ptr error = std::current_exception();
    return makeGenerationStream([error](const STTGenerationContinuation&) { std::rethrow_exception(error); });
  }
  if (!chunks) return generateStream(audio, p.maxTokens, p.temperature, p.topP);
  std::shared_ptr<GLMASRModel> owner = weak_from_this().lock();
  GLMASRModel* self = this;
  return makeGenerationStream([owner, self, pieces = std::move(*chunks), p](
                                  const STTGenerationContinuation& out) {
    const STTOutput o = self->transcribeChunks(pieces, p.maxTokens, p.temperature, p.verbose,
                                               [&](const std::string& text) {
                                                 kestro::checkCancellation();
                                                 out.yield(STTGeneration::token(text));
                                               });
    kestro::checkCancellation();
    out.yield(STTGeneration::result(o));
  });
}

// ---------------------------------------------------------------- loading

GLMASRModel::Weights GLMASRModel::sanitize(const Weights& weights) {
  Weights out;
  const auto replaced = [](std::string key, const std::string& from, const std::string& to) {
    for (std::size_t at = key.find(from); at != std::string::npos; at = key.find(from, at + to.size()))
      key.replace(at, from.size(), to);
    return key;
  };
  for (const auto& [original, value] : weights) {
    std::string key = original;
    if (key.find("audio_encoder.adapting.0.") != std::string::npos)
      key = replaced(key, "audio_encoder.adapting.0.", "audio_encoder.adapting.fc1.");
    else if (key.find("audio_encoder.adapting.2.") != std::string::npos)
      key = replaced(key, "audio_encoder.adapting.2.", "audio_encoder.adapting.fc2.");
    if (key.rfind("model.", 0) == 0) key = "language_model." + key;
    if (key.rfind("lm_head.", 0) == 0) key = "language_model." + key;
    const bool conv = key.find("conv") != std::string::npos && key.find("weight") != std::string::npos;
    out.insert_or_assign(key, conv && value.ndim() == 3 && value.shape(2) < value.shape(1)
                                  ? tensor::transpose(value, {0, 2, 1})
                                  : value);
  }
  return out;
}

std::string GLMASRModel::quantizationLookupName(const std::string& path) {
  if (path.rfind("language_model.model.", 0) == 0 || path.rfind("language_model.lm_head", 0) == 0)
    return path.substr(15);
  return path;
}

namespace {

std::string describe(const BaseConfiguration::PerLayerQuantization& table) {
  std::string text = "{default: ";
  text += table.quantization ? std::to_string(table.quantization->groupSize) + "/" +
                                   std::to_string(table.quantization->bits)
                             : std::string("none");
  text += ", layers: " + std::to_string(table.perLayerQuantization.size()) + "}";
  return text;
}

}  // namespace

std::shared_ptr<GLMASRModel> GLMASRModel::fromModelDirectory(const fs::path& folder) {
  GLMASRModelConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = GLMASRModelConfig::decode(json); });
  config.validate();
  auto model = nn::make<GLMASRModel>(config);
  model->tokenizer = loadTokenizer(folder);
  const Weights weights = sanitize(loadAllSafetensors(folder));
  if (const auto& table = config.perLayerQuantization) {
    std::cout << "Applying quantization from config..." << std::endl;
    std::cout << " Per-layer: " << describe(*table) << std::endl;
    nn::quantize(*model,
                 [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
                   if (!weights.count(path + ".scales")) return std::nullopt;
                   const auto q = table->quantizationFor(quantizationLookupName(path));
                   if (!q) return std::nullopt;
                   return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
                 });
  }
  applyWeightsStrictly(*model, weights);
  return model;
}

std::shared_ptr<GLMASRModel> GLMASRModel::fromPretrained(const std::string& text,
                                                         const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw GLMASRModelError("Invalid repository ID: " + text);
  return fromModelDirectory(ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache));
}

}  // namespace corvane
