#include "CorvaneSTT/Qwen2Audio/Qwen2AudioModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/KVCache/CacheFactories.h"
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Qwen2AudioClock = std::chrono::steady_clock;

namespace {

const kestro::Logger& qwen2AudioLog() {
  static const kestro::Logger log{"qwen2-audio"};
  return log;
}

double qwen2AudioSeconds(Qwen2AudioClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

const std::string kQwen2AudioChatHead =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const std::string kQwen2AudioChatTail = "<|im_end|>\n<|im_start|>assistant\n";

// The text after as many characters as `previous` holds, or nothing when there are no more.
std::string qwen2AudioPiece(const std::string& text, const std::string& previous) {
  const std::size_t had = kestro::graphemeClusterRanges(previous).size();
  const auto ranges = kestro::graphemeClusterRanges(text);
  if (ranges.size() <= had) return "";
  return text.substr(ranges[had].begin);
}

std::vector<float> qwen2AudioLastRow(const Array& logits) {
  const int L = logits.shape(1), V = logits.shape(2);
  return tensor::astype(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}), Dtype::Float32)
      .to_vector<float>();
}

std::optional<KVCacheConfiguration> qwen2AudioCacheConfiguration(const STTGenerateParameters& p) {
  if (!p.kvBits) return std::nullopt;
  KVCacheConfiguration c;
  // Builds (and so checks) the affine settings before any model work.
  c.strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(
      static_cast<int>(std::clamp<int64_t>(*p.kvBits, -1, 64)),
      static_cast<int>(std::clamp<int64_t>(p.kvGroupSize, -1, 1 << 20)),
      static_cast<int>(std::clamp<int64_t>(p.quantizedKVStart, -1, int64_t{1} << 30))));
  c.compatibility = KVCacheConfiguration::CompatibilityPolicy::requireAtLeastOneLayer;
  return c;
}

}  // namespace

const std::string Qwen2AudioModel::defaultInstruction = "Please transcribe the speech.";

Qwen2AudioModel::Qwen2AudioModel(const Qwen2AudioConfig& c)
    : config(c),
      audioTower(c.audioConfig),
      projector(c.audioConfig.dModel, c.textConfig.hiddenSize),
      languageModel(c.textConfig),
      _frontend(c.audioConfig.numMelBins, c.audioConfig.maxSourcePositions) {
  register_module("audio_tower", audioTower);
  register_module("multi_modal_projector", projector);
  register_module("language_model", languageModel);
}

// ---------------------------------------------------------------- weights and loading

Qwen2AudioModel::Weights Qwen2AudioModel::sanitize(const Weights& weights) {
  Weights out;
  for (const auto& [key, value] : weights) {
    if (key.find("embed_positions") != std::string::npos ||
        key.find("rotary_emb.inv_freq") != std::string::npos)
      continue;
    const bool stem = key == "audio_tower.conv1.weight" || key == "audio_tower.conv2.weight";
    const bool torchLayout = value.ndim() == 3 && value.shape(1) != 3 && value.shape(2) == 3;
    out.insert_or_assign(key, stem && torchLayout ? tensor::transpose(value, {0, 2, 1}) : value);
  }
  return out;
}

Qwen2AudioModel::Weights Qwen2AudioModel::dropLMHeadWeights(const Weights& weights) {
  Weights out;
  for (const auto& [key, value] : weights)
    if (!key.starts_with("language_model.lm_head.")) out.insert_or_assign(key, value);
  return out;
}

std::shared_ptr<Qwen2AudioModel> Qwen2AudioModel::fromModelDirectory(const fs::path& folder) {
  Qwen2AudioConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = Qwen2AudioConfig::decode(json); });
  config.checkConsistency();
  auto model = nn::make<Qwen2AudioModel>(config);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  if (files.empty()) throw STTError::modelNotInitialized("No Qwen2-Audio safetensors found");
  Weights merged;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, value);
  Weights weights = sanitize(merged);
  if (config.textConfig.tieWordEmbeddings) weights = dropLMHeadWeights(weights);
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
  applyWeightsStrictly(*model, weights);
  model->tokenizer = loadTokenizer(folder);
  model->audioTower->matchPositionsDType();
  return model;
}

std::shared_ptr<Qwen2AudioModel> Qwen2AudioModel::fromPretrained(const std::string& text,
                                                                 const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {"*.jinja"}, std::nullopt, cache));
}

// ---------------------------------------------------------------- forward and prompt

Array Qwen2AudioModel::operator()(const Array& ids, const std::optional<Array>& embeddings,
                                  KVCacheList* cache) {
  if (embeddings) return languageModel->forwardEmbeddings(*embeddings, cache);
  return (*languageModel)(ids, cache);
}

std::string Qwen2AudioModel::audioPromptContent(const std::vector<int64_t>& counts,
                                                const std::optional<std::string>& prompt) {
  std::string text;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) text += "\n";
    text += "Audio " + std::to_string(i + 1) + ": <|audio_bos|>";
    for (int64_t k = 0; k < counts[i]; ++k) text += "<|AUDIO|>";
    text += "<|audio_eos|>";
  }
  text += "\n";
  text += prompt.value_or(defaultInstruction);
  return text;
}

std::vector<int32_t> Qwen2AudioModel::buildPromptIds(
    const std::vector<int64_t>& counts, const std::optional<std::string>& prompt) const {
  if (!tokenizer) throw STTError::modelNotInitialized("Qwen2-Audio tokenizer not loaded");
  const std::string content = audioPromptContent(counts, prompt);
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", content}}});
  std::vector<int> ids;
  try {
    ids = tokenizer->applyChatTemplate(messages, kestro::GenerationPrompt::add);
  } catch (const std::exception& e) {
    qwen2AudioLog().debug("chat template not applied, using the fixed markup: {}",
                          std::string(e.what()));
    ids = tokenizer->encode(kQwen2AudioChatHead + content + kQwen2AudioChatTail);
  }
  int64_t expected = 0;
  for (int64_t c : counts) expected += c;
  const auto found = std::count(ids.begin(), ids.end(), static_cast<int>(config.audioTokenId));
  if (found != expected)
    throw STTError::invalidInput("Qwen2-Audio prompt has " + std::to_string(found) +
                                 " audio placeholders for " + std::to_string(expected) +
                                 " audio embeddings");
  return std::vector<int32_t>(ids.begin(), ids.end());
}

Array Qwen2AudioModel::mergeAudioEmbeddings(const std::vector<int32_t>& ids, const Array& audio) {
  const int L = static_cast<int>(ids.size());
  const int A = audio.shape(1);
  const auto placeholders =
      std::count(ids.begin(), ids.end(), static_cast<int32_t>(config.audioTokenId));
  // A mismatch would give some rows twice and lose others: refuse it instead.
  if (placeholders != A || A < 1)
    throw STTError::invalidInput("Qwen2-Audio prompt has " + std::to_string(placeholders) +
                                 " audio placeholders for " + std::to_string(A) +
                                 " audio embeddings");
  const Array idArray(ids, {L});
  const Array mask = tensor::equal(idArray, Array(static_cast<int32_t>(config.audioTokenId)));
  const Array textIds = tensor::where(mask, Array(int32_t{0}), idArray);
  const Array text = languageModel->embedTokens(tensor::reshape(textIds, {1, L}));
  const Array running = tensor::cumsum(tensor::astype(mask, Dtype::Int32), 0) - Array(int32_t{1});
  const Array rows = tensor::clip(running, Array(int32_t{0}), Array(static_cast<int32_t>(A - 1)));
  const Array gathered = tensor::take(tensor::astype(audio, text.dtype()), rows, 1);
  return tensor::where(tensor::reshape(mask, {1, L, 1}), gathered, text);
}

std::pair<std::vector<int32_t>, Array> Qwen2AudioModel::prepareInputs(
    const std::vector<Array>& recordings, const std::optional<std::string>& prompt) {
  if (recordings.empty()) throw STTError::invalidInput("Qwen2-Audio needs at least one recording");
  if (!tokenizer) throw STTError::modelNotInitialized("Qwen2-Audio tokenizer not loaded");
  // Every recording is checked before any is encoded.
  for (const Array& r : recordings)
    if ((r.ndim() != 1 && r.ndim() != 2) || r.size() == 0)
      throw STTError::invalidInput("Qwen2-Audio expects non-empty audio of one or two dimensions");
  const Dtype towerType = audioTower->conv1->weight.dtype();
  std::vector<Array> encoded;
  std::vector<int64_t> counts;
  for (const Array& r : recordings) {
    const Array features = _frontend.logMelFeatures(r, towerType);
    Array projected = projector->linear((*audioTower)(features));
    tensor::eval(projected);
    counts.push_back(projected.shape(1));
    encoded.push_back(std::move(projected));
  }
  std::vector<int32_t> ids = buildPromptIds(counts, prompt);
  Array embeddings = mergeAudioEmbeddings(ids, tensor::concatenate(encoded, 1));
  tensor::eval(embeddings);
  return {std::move(ids), std::move(embeddings)};
}

// ---------------------------------------------------------------- generation

STTGenerateParameters Qwen2AudioModel::defaultGenerationParameters() const {
  return recogniserDefaults(4096, 1.0f, std::nullopt, 1200.0f);
}

STTOutput Qwen2AudioModel::runGeneration(const std::vector<Array>& recordings,
                                         const STTGenerateParameters& p,
                                         const std::optional<std::string>& prompt, int step,
                                         const TextCallback& onText, float minP) {
  if (!tokenizer) throw STTError::modelNotInitialized("Qwen2-Audio tokenizer not loaded");
  if (step < 1) throw STTError::invalidInput("prefillStepSize must be at least 1");
  if (p.maxTokens < 0) throw STTError::invalidInput("maxTokens must not be negative");
  if (!(p.temperature >= 0) || !std::isfinite(p.temperature))
    throw STTError::invalidInput("temperature must be finite and not negative");
  if (!(p.repetitionPenalty > 0) || !std::isfinite(p.repetitionPenalty))
    throw STTError::invalidInput("repetitionPenalty must be positive and finite");
  std::optional<KVCacheConfiguration> cacheConfiguration;
  try {
    cacheConfiguration = qwen2AudioCacheConfiguration(p);
  } catch (const std::exception& e) {
    throw STTError::invalidInput(std::string("Unsupported key-value quantization: ") + e.what());
  }
  // The caches quantize in groups of 32, 64 or 128 along the head: a head no group divides
  // could never convert, so refuse it now rather than after the prefill.
  const int headDim = config.textConfig.hiddenSize / config.textConfig.attentionHeads;
  if (cacheConfiguration &&
      !supportedKVGroupSize(static_cast<int>(std::clamp<int64_t>(p.kvGroupSize, 1, 1 << 20)),
                            headDim, headDim))
    throw STTError::invalidInput(
        "Unsupported key-value quantization: no group size divides the head size " +
        std::to_string(headDim));
  if (recordings.empty()) throw STTError::invalidInput("Qwen2-Audio needs at least one recording");

  const auto start = Qwen2AudioClock::now();
  auto [ids, E] = prepareInputs(recordings, prompt);
  KVCacheList caches;
  for (int i = 0; i < config.textConfig.hiddenLayers; ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  const auto applyCacheConfiguration = [&] {
    if (!cacheConfiguration) return;
    try {
      applyKVCacheConfiguration(caches, *cacheConfiguration);
    } catch (const std::exception& e) {
      throw STTError::invalidInput(std::string("Key-value cache conversion failed: ") + e.what());
    }
  };

  const int L = E.shape(1), H = E.shape(2);
  const Array none(int32_t{0});
  int m = 0;
  while (L - m > step && !kestro::currentTaskIsCancelled()) {
    const Array logits = (*this)(none, tensor::slice(E, {0, m, 0}, {1, m + step, H}), &caches);
    tensor::eval(logits);
    applyCacheConfiguration();
    m += step;
  }
  Array logits = (*this)(none, tensor::slice(E, {0, m, 0}, {1, L, H}), &caches);
  tensor::eval(logits);
  applyCacheConfiguration();
  const auto decodeStart = Qwen2AudioClock::now();

  std::unique_ptr<LogitSampler> sampler;
  if (p.temperature == 0)
    sampler = std::make_unique<ArgMaxSampler>();
  else
    sampler = std::make_unique<TopPSampler>(p.temperature, p.topP, static_cast<int>(p.topK), minP);
  const int32_t stopId =
      static_cast<int32_t>(tokenizer->eosTokenId().value_or(static_cast<int>(config.eosTokenId)));

  std::vector<int> tokens;
  std::string reported;
  const bool consumed = static_cast<bool>(onText) || p.verbose;
  const auto report = [&](const std::string& piece) {
    if (onText) onText(piece);
    if (p.verbose) {
      std::fputs(piece.c_str(), stdout);
      std::fflush(stdout);
    }
  };
  for (int64_t i = 0; i < p.maxTokens; ++i) {
    if (kestro::currentTaskIsCancelled()) break;
    std::vector<float> scores = qwen2AudioLastRow(logits);
    if (p.repetitionPenalty != 1.0f && !tokens.empty()) {
      const std::size_t window =
          static_cast<std::size_t>(std::max<int64_t>(p.repetitionContextSize, 1));
      const std::size_t from = tokens.size() > window ? tokens.size() - window : 0;
      const std::set<int> recent(tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end());
      for (int t : recent) {
        if (t < 0 || static_cast<std::size_t>(t) >= scores.size()) continue;
        float& v = scores[static_cast<std::size_t>(t)];
        v = v > 0 ? v / p.repetitionPenalty : v * p.repetitionPenalty;
      }
    }
    const int V = static_cast<int>(scores.size());
    const int32_t token = tensor::astype(sampler->sample(Array(scores, {1, V})), Dtype::Int32)
                              .to_vector<int32_t>()[0];
    if (token == stopId) break;
    tokens.push_back(token);
    if (consumed) {
      const std::string text = tokenizer->decode(tokens, kestro::SpecialTokens::skip);
      // A character still missing bytes shows as U+FFFD: wait for the step that completes it.
      if (text.find("\xEF\xBF\xBD") == std::string::npos && text.starts_with(reported)) {
        const std::string piece = qwen2AudioPiece(text, reported);
        if (!piece.empty()) report(piece);
        reported = text;
      }
    }
    logits = (*this)(Array(std::vector<int32_t>{token}, {1, 1}), std::nullopt, &caches);
    tensor::eval(logits);
    applyCacheConfiguration();
  }
  const std::string text = tokenizer->decode(tokens, kestro::SpecialTokens::skip);
  if (consumed && text.starts_with(reported)) {
    const std::string piece = qwen2AudioPiece(text, reported);
    if (!piece.empty()) report(piece);
  }
  if (p.verbose) std::fputs("\n", stdout);
  const auto end = Qwen2AudioClock::now();

  double duration = 0;
  for (const Array& r : recordings)
    duration +=
        static_cast<double>(std::min<int64_t>(r.shape(0), maximumAudioSamples())) / kSampleRate;
  STTOutput o;
  o.text = text;
  STTSegment segment;
  segment["start"] = 0.0;
  segment["end"] = duration;
  segment["text"] = text;
  o.segments = std::vector<STTSegment>{segment};
  o.promptTokens = L;
  o.generationTokens = static_cast<int64_t>(tokens.size());
  o.totalTokens = o.promptTokens + o.generationTokens;
  o.promptTps = static_cast<double>(L) / std::max(qwen2AudioSeconds(decodeStart - start), 0.001);
  o.generationTps =
      static_cast<double>(tokens.size()) / std::max(qwen2AudioSeconds(end - decodeStart), 0.001);
  o.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  o.totalTime = qwen2AudioSeconds(Qwen2AudioClock::now() - start);
  return o;
}

STTOutput Qwen2AudioModel::generate(const std::vector<Array>& recordings,
                                    const std::optional<STTGenerateParameters>& parameters,
                                    const std::optional<std::string>& prompt, int step,
                                    float minP) {
  try {
    return runGeneration(recordings, parameters.value_or(defaultGenerationParameters()), prompt,
                         step, {}, minP);
  } catch (const std::exception& e) {
    qwen2AudioLog().error("Qwen2-Audio transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTOutput Qwen2AudioModel::generate(const Array& audio,
                                    const std::optional<STTGenerateParameters>& parameters,
                                    const std::optional<std::string>& prompt, int step,
                                    float minP) {
  return generate(std::vector<Array>{audio}, parameters, prompt, step, minP);
}

STTGenerationStream Qwen2AudioModel::generateStream(
    const std::vector<Array>& recordings, const std::optional<STTGenerateParameters>& parameters,
    const std::optional<std::string>& prompt, int step, float minP) {
  std::shared_ptr<Qwen2AudioModel> owner = weak_from_this().lock();
  Qwen2AudioModel* self = this;
  const STTGenerateParameters p = parameters.value_or(defaultGenerationParameters());
  return makeGenerationStream(
      [owner, self, recordings, p, prompt, step, minP](const STTGenerationContinuation& out) {
        STTOutput o = self->runGeneration(
            recordings, p, prompt, step,
            [&](const std::string& piece) { out.yield(STTGeneration::token(piece)); }, minP);
        kestro::checkCancellation();
        out.yield(STTGeneration::result(std::move(o)));
      });
}

STTGenerationStream Qwen2AudioModel::generateStream(
    const Array& audio, const std::optional<STTGenerateParameters>& parameters,
    const std::optional<std::string>& prompt, int step, float minP) {
  return generateStream(std::vector<Array>{audio}, parameters, prompt, step, minP);
}

STTOutput Qwen2AudioModel::generate(const Array& audio, const STTGenerateParameters& p) {
  return generate(audio, p, std::nullopt, kDefaultPrefillStepSize, 0.0f);
}

STTGenerationStream Qwen2AudioModel::generateStream(const Array& audio,
                                                    const STTGenerateParameters& p) {
  return generateStream(audio, p, std::nullopt, kDefaultPrefillStepSize, 0.0f);
}

}  // namespace corvane
