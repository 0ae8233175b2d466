#include "CorvaneSTT/GraniteSpeech/GraniteSpeechModel.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechWeights.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kDefaultInstruction = "can you transcribe the speech into a written format?";

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string trimmed(const std::string& s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

/// The weight files of a folder in name order; the language-model-only export is never read.
std::vector<fs::path> weightFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".safetensors" && p.filename() != "out_llm.safetensors")
      files.push_back(p);
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

std::vector<int> toInts(const Array& ids) {
  const auto v = tensor::astype(tensor::flatten(ids), Dtype::Int32).to_vector<int32_t>();
  return std::vector<int>(v.begin(), v.end());
}

/// The state the decoding loop carries from one token to the next.
struct GenerationContext {
  const kestro::PretrainedTokenizer* tokenizer;
  KVCacheList caches;
  int64_t eosTokenId;
  Array logits;  // [1, L, vocabSize]

  /// Greedy: the scaled logits keep their order, so the temperature changes nothing.
  int64_t nextToken(float temperature) const {
    Array last = tensor::squeeze(
        tensor::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), logits.shape(2)}),
        1);
    if (temperature > 0) last = last / Array(temperature);
    return tensor::astype(tensor::argmax(last, -1), Dtype::Int32).to_vector<int32_t>().at(0);
  }
};

STTOutput outputOf(const std::string& text, GraniteSpeechTask task, int64_t promptTokens,
                   int64_t generationTokens) {
  STTOutput out;
  out.text = trimmed(text);
  if (const auto segments = parseGraniteSegments(text, task))
    out.segments = graniteSegmentsToSTT(*segments);
  out.promptTokens = promptTokens;
  out.generationTokens = generationTokens;
  out.totalTokens = promptTokens + generationTokens;
  out.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return out;
}

GraniteSpeechRequest requestOf(const STTGenerateParameters& p) {
  GraniteSpeechRequest r;
  r.maxTokens = p.maxTokens;
  r.temperature = p.temperature;
  r.language = p.language;
  return r;
}

}  // namespace

std::vector<STTSegment> graniteSegmentsToSTT(const nlohmann::json& segments) {
  std::vector<STTSegment> out;
  if (!segments.is_array()) return out;
  for (const auto& item : segments) {
    STTSegment segment;
    if (item.is_object()) {
      for (const auto& [key, value] : item.items()) {
        if (value.is_string())
          segment[key] = value.get<std::string>();
        else if (value.is_number())
          segment[key] = value.get<double>();
        else
          segment[key] = value.dump();
      }
    }
    out.push_back(std::move(segment));
  }
  return out;
}

struct GraniteSpeechModel::Prefill {
  Clock::time_point start;
  std::vector<int> promptIds;
  Array embeddings;
};

GraniteSpeechModel::GraniteSpeechModel(const GraniteSpeechModelConfig& c)
    : config(c),
      audioTokenId(c.audioTokenIndex),
      encoder(c.encoderConfig),
      projector(c),
      languageModel(c.textConfig, PreserveDType::No) {
  register_module("encoder", encoder);
  register_module("projector", projector);
  register_module("language_model", languageModel);
}

GraniteSpeechModel::Weights GraniteSpeechModel::sanitize(const Weights& weights) {
  return sanitizeGraniteSpeechWeights(weights);
}

std::shared_ptr<GraniteSpeechModel> GraniteSpeechModel::fromDirectory(const fs::path& folder) {
  GraniteSpeechModelConfig config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) {
    config = GraniteSpeechModelConfig::decode(json);
  });
  config.validate();
  auto model = nn::make<GraniteSpeechModel>(config);
  model->tokenizer = loadGraniteSpeechTokenizer(folder);
  Weights raw;
  for (const auto& file : weightFiles(folder))
    for (auto& [name, array] : tensor::load_safetensors(file.string()).arrays)
      raw.insert_or_assign(name, array);
  const Weights weights = sanitize(raw);
  if (const auto& table = config.perLayerQuantization) {
    nn::quantize(
        *model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          const auto q = table->quantizationFor(path);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  // Refuses surplus keys, parameters left without a value (a folder without weight files) and
  // shapes that differ from the module tree's.
  applyWeightsStrictly(*model, weights);
  return model;
}

std::shared_ptr<GraniteSpeechModel> GraniteSpeechModel::fromPretrained(const std::string& text,
                                                                       const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw GraniteSpeechModelError("Invalid repository ID: " + text);
  return fromDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {"*.jinja"}, std::nullopt, cache));
}

GraniteSpeechAudioFeatures GraniteSpeechModel::preprocessAudio(const Array& audio) const {
  return graniteSpeechPreprocessAudio(audio, config);
}

Array GraniteSpeechModel::operator()(const std::optional<Array>& inputIds, KVCacheList* cache,
                                     const std::optional<Array>& inputEmbeddings) {
  return languageModel->logits((*languageModel->model)(inputIds, cache, inputEmbeddings));
}

Array GraniteSpeechModel::getAudioFeatures(const Array& features) {
  const Dtype d = encoder->inputLinear->weight.dtype();
  const Array input = isPlus() && tensor::is_inexact(d) ? tensor::astype(features, d) : features;
  return (*projector)((*encoder)(input));
}

Array GraniteSpeechModel::promptInputIds(int64_t audioTokenCount,
                                         const std::optional<std::string>& prompt,
                                         const std::optional<std::string>& systemPrompt) const {
  if (!tokenizer) return Array(std::vector<int32_t>{}, {0});
  const nlohmann::json messages = granite::chatMessages(
      isPlus(), audioTokenCount, prompt ? *prompt : kDefaultInstruction, systemPrompt);
  std::vector<int> ids;
  try {
    ids = tokenizer->applyChatTemplate(messages, kestro::GenerationPrompt::add);
  } catch (const std::exception&) {
    // A template we cannot render falls back to the plain form the model was tuned on.
    std::string content;
    if (!messages.empty() && messages.back().contains("content") &&
        messages.back()["content"].is_string())
      content = messages.back()["content"].get<std::string>();
    ids = tokenizer->encode("USER: " + content + "\nASSISTANT:");
  }
  std::vector<int32_t> out(ids.begin(), ids.end());
  const int n = static_cast<int>(out.size());
  return Array(out, {n});
}

Array GraniteSpeechModel::getInputEmbeddings(const Array& inputIds, const Array& audioFeatures) {
  const Array& table = languageModel->model->embedTokens->weight;
  const Dtype target = tensor::is_floating(table.dtype()) ? table.dtype() : audioFeatures.dtype();
  const Array audio = tensor::astype(audioFeatures, target);
  const std::vector<int> ids = toInts(inputIds);
  const int L = static_cast<int>(ids.size());
  std::vector<int32_t> textIds(ids.size());
  int64_t placeholders = 0;
  for (size_t j = 0; j < ids.size(); ++j) {
    const bool isAudio = ids[j] == audioTokenId;
    placeholders += isAudio;
    textIds[j] = isAudio ? 0 : ids[j];
  }
  const Array text =
      tensor::astype((*languageModel->model->embedTokens)(Array(textIds, {1, L})), target);
  const int64_t n = std::min<int64_t>(placeholders, audio.ndim() == 3 ? audio.shape(1) : 0);
  if (n < 1) return text;
  const int H = text.shape(2);
  std::vector<Array> pieces;
  int s = 0, i = 0;
  for (int j = 0; j < L; ++j) {
    if (ids[j] != audioTokenId || i >= n) continue;
    if (s < j) pieces.push_back(tensor::slice(text, {0, s, 0}, {1, j, H}));
    pieces.push_back(tensor::slice(audio, {0, i, 0}, {1, i + 1, H}));
    ++i;
    s = j + 1;
  }
  if (s < L) pieces.push_back(tensor::slice(text, {0, s, 0}, {1, L, H}));
  return tensor::concatenate(pieces, 1);
}

KVCacheList GraniteSpeechModel::makeCache() const {
  KVCacheList caches;
  for (int64_t i = 0; i < config.textConfig.numHiddenLayers; ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array GraniteSpeechModel::step(const std::optional<Array>& ids,
                               const std::optional<Array>& embeddings, KVCacheList& caches) {
  Array logits = (*this)(ids, &caches, embeddings);
  tensor::eval(logits);
  return logits;
}

std::optional<GraniteSpeechModel::Prefill> GraniteSpeechModel::prepare(
    const Array& audio, const GraniteSpeechRequest& r, bool verbose) {
  const std::string instruction = granite::buildPrompt(isPlus(), r.prompt, r.language, r.task,
                                                       r.sourceLanguage, r.hotwords, r.punctuate);
  const auto start = Clock::now();
  // Below this the reflect padding cannot be formed and no audio placeholder would exist.
  if (static_cast<int64_t>(audio.size()) < kGraniteSpeechMinimumSamples) return std::nullopt;
  const GraniteSpeechAudioFeatures features = preprocessAudio(audio);
  if (verbose) std::cout << "Encoding audio..." << std::endl;
  const Array audioEmbeddings = getAudioFeatures(features.features);
  tensor::eval(audioEmbeddings);
  const Array ids = promptInputIds(features.audioTokenCount, instruction, r.systemPrompt);
  const Array embeddings = getInputEmbeddings(ids, audioEmbeddings);
  tensor::eval(embeddings);
  return Prefill{start, toInts(ids), embeddings};
}

STTOutput GraniteSpeechModel::generate(const Array& audio, const GraniteSpeechRequest& r,
                                       bool verbose) {
  if (!tokenizer) return {};
  const auto prefill = prepare(audio, r, verbose);
  if (!prefill) return {};
  GenerationContext context{tokenizer.get(), makeCache(), tokenizer->eosTokenId().value_or(0),
                            Array()};
  context.logits = step(std::nullopt, prefill->embeddings, context.caches);
  std::vector<int> tokens;
  for (int64_t n = 0; n < std::max<int64_t>(r.maxTokens, 0); ++n) {
    const int64_t t = context.nextToken(r.temperature);
    if (t == context.eosTokenId) break;
    tokens.push_back(static_cast<int>(t));
    if (verbose) std::cout << tokenizer->decode({static_cast<int>(t)}) << std::flush;
    context.logits = step(Array(std::vector<int32_t>{static_cast<int32_t>(t)}, {1, 1}),
                          std::nullopt, context.caches);
  }
  if (verbose) std::cout << std::endl;
  tensor::clear_cache();
  const std::string text = tokenizer->decode(tokens);
  const double elapsed = seconds(Clock::now() - prefill->start);
  STTOutput out = outputOf(text, r.task, static_cast<int64_t>(prefill->promptIds.size()),
                           static_cast<int64_t>(tokens.size()));
  out.promptTps = elapsed > 0 ? static_cast<double>(out.promptTokens) / elapsed : 0;
  out.generationTps = elapsed > 0 ? static_cast<double>(out.generationTokens) / elapsed : 0;
  out.totalTime = elapsed;
  return out;
}

STTGenerationStream GraniteSpeechModel::generateStream(const Array& audio,
                                                       const GraniteSpeechRequest& r) {
  std::shared_ptr<GraniteSpeechModel> owner = weak_from_this().lock();
  GraniteSpeechModel* self = this;
  return makeGenerationStream([owner, self, audio, r](const STTGenerationContinuation& out) {
    if (!self->tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
    const auto prefill = self->prepare(audio, r, false);
    if (!prefill) {
      out.yield(STTGeneration::info({}));
      out.yield(STTGeneration::result({}));
      return;
    }
    const double prefillTime = seconds(Clock::now() - prefill->start);
    GenerationContext context{self->tokenizer.get(), self->makeCache(),
                              self->tokenizer->eosTokenId().value_or(0), Array()};
    context.logits = self->step(std::nullopt, prefill->embeddings, context.caches);
    const auto generationStart = Clock::now();
    std::vector<int> tokens;
    for (int64_t n = 0; n < std::max<int64_t>(r.maxTokens, 0); ++n) {
      kestro::checkCancellation();
      const int64_t t = context.nextToken(r.temperature);
      if (t == context.eosTokenId) break;
      tokens.push_back(static_cast<int>(t));
      out.yield(STTGeneration::token(self->tokenizer->decode({static_cast<int>(t)})));
      context.logits = self->step(Array(std::vector<int32_t>{static_cast<int32_t>(t)}, {1, 1}),
                                  std::nullopt, context.caches);
    }
    const auto end = Clock::now();
    const double generateTime = seconds(end - generationStart);
    const double totalTime = seconds(end - prefill->start);
    tensor::clear_cache();
    STTGenerationInfo info;
    info.promptTokenCount = static_cast<int64_t>(prefill->promptIds.size());
    info.generationTokenCount = static_cast<int64_t>(tokens.size());
    info.prefillTime = prefillTime;
    info.generateTime = generateTime;
    info.tokensPerSecond = generateTime > 0 ? static_cast<double>(tokens.size()) / generateTime : 0;
    info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
    out.yield(STTGeneration::info(info));
    STTOutput result = outputOf(self->tokenizer->decode(tokens), r.task, info.promptTokenCount,
                                info.generationTokenCount);
    result.promptTps =
        prefillTime > 0 ? static_cast<double>(info.promptTokenCount) / prefillTime : 0;
    result.generationTps = info.tokensPerSecond;
    result.totalTime = totalTime;
    out.yield(STTGeneration::result(result));
  });
}

STTGenerateParameters GraniteSpeechModel::defaultGenerationParameters() const {
  return recogniserDefaults(4096, 1.0f, std::nullopt, 1200.0f);
}

STTOutput GraniteSpeechModel::generate(const Array& audio, const STTGenerateParameters& p) {
  // The protocol's request never breaks a prompt precondition; anything else that fails
  // gives the empty output, as the interface promises.
  try {
    return generate(audio, requestOf(p), p.verbose);
  } catch (const std::exception&) {
    return {};
  }
}

STTGenerationStream GraniteSpeechModel::generateStream(const Array& audio,
                                                       const STTGenerateParameters& p) {
  return generateStream(audio, requestOf(p));
}

}  // namespace corvane
