#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/KVCache/CacheFactories.h"
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"
#include "CorvaneSTT/Registry/HubAccess.h"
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
using Clock = std::chrono::steady_clock;

namespace {

// Whisper's stem turns 320 samples into one encoder position.
constexpr float kSamplesPerPosition = 320.0f;
constexpr int kProtocolPrefillStep = 2048;

const kestro::Logger& higgsLog() {
  static const kestro::Logger log{"higgs-audio-3"};
  return log;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string removeAll(const std::string& text, const char* pattern, unsigned options) {
  auto regex = kestro::Regex::create(pattern, options);
  return std::move(regex.value().replaceAll(text, "").value());
}

std::vector<int> encodePiece(const kestro::PretrainedTokenizer& t, const std::string& text) {
  return t.encode(text, kestro::AddSpecialTokens::no);
}

std::vector<float> lastRow(const Array& logits) {
  const int L = logits.shape(1), V = logits.shape(2);
  return tensor::astype(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}), Dtype::Float32)
      .to_vector<float>();
}

void penalise(std::vector<float>& scores, const std::vector<int32_t>& tokens, float penalty,
              int64_t contextSize) {
  const std::size_t window = static_cast<std::size_t>(std::max<int64_t>(contextSize, 1));
  const std::size_t from = tokens.size() > window ? tokens.size() - window : 0;
  const std::set<int32_t> recent(tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end());
  for (int32_t t : recent) {
    if (t < 0 || static_cast<std::size_t>(t) >= scores.size()) continue;
    float& s = scores[static_cast<std::size_t>(t)];
    s = s > 0 ? s / penalty : s * penalty;
  }
}

}  // namespace

const std::string HiggsAudio3Model::defaultPrompt =
    "Transcribe the speech. Output only the spoken words in lowercase with no punctuation.";

HiggsAudio3Model::HiggsAudio3Model(const HiggsAudio3Config& c)
    : config(c),
      audioTower(c.audioEncoderConfig),
      projector(c),
      textModel(c.textConfig),
      lmHead(static_cast<int>(c.textConfig.hiddenSize), static_cast<int>(c.textConfig.vocabSize),
             nn::Linear::Bias::No) {
  register_module("audio_tower", audioTower);
  register_module("audio_encoder_proj", projector);
  register_module("model", textModel);
  register_module("lm_head", lmHead);
}

// ---------------------------------------------------------------- weights and loading

HiggsAudio3Model::Weights HiggsAudio3Model::sanitize(const Weights& weights) {
  Weights out;
  for (const auto& [key, value] : weights) {
    if (startsWith(key, "audio_codebook_embeddings") ||
        startsWith(key, "audio_decoder_proj.audio_lm_head"))
      continue;
    std::string name = key;
    if (key == "audio_decoder_proj.text_lm_head.weight")
      name = "lm_head.weight";
    else if (key == "embed_tokens.weight" || key == "norm.weight" || startsWith(key, "layers."))
      name = "model." + key;
    const bool convolution =
        startsWith(name, "audio_tower.conv") || name == "audio_encoder_proj.temporal.weight";
    const bool torchLayout = value.ndim() == 3 && value.shape(1) != 3 && value.shape(2) == 3;
    out.insert_or_assign(name, convolution && endsWith(name, ".weight") && torchLayout
                                   ? tensor::transpose(value, {0, 2, 1})
                                   : value);
  }
  return out;
}

std::shared_ptr<HiggsAudio3Model> HiggsAudio3Model::fromModelDirectory(const fs::path& folder) {
  HiggsAudio3Config config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = HiggsAudio3Config::decode(json); });
  config.validate();
  auto model = nn::make<HiggsAudio3Model>(config);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  if (files.empty()) throw STTError::modelNotInitialized("No safetensors in model directory");
  Weights merged;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, value);
  const Weights weights = sanitize(merged);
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
  return model;
}

std::shared_ptr<HiggsAudio3Model> HiggsAudio3Model::fromPretrained(const std::string& text,
                                                                   const HubCache& cache) {
  if (const auto local = localModelPath(text)) return fromModelDirectory(*local);
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  std::optional<std::string> token;
  if (const char* value = std::getenv("HF_TOKEN")) token = std::string(value);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, token, cache));
}

// ---------------------------------------------------------------- forward and prompt

Array HiggsAudio3Model::operator()(const std::optional<Array>& ids,
                                   const std::optional<Array>& embeddings, KVCacheList* cache) {
  return lmHead((*textModel)(ids, embeddings, cache));
}

Array HiggsAudio3Model::audioFeatures(const Array& features) {
  const Dtype dtype = (*textModel->embedTokens)(Array(std::vector<int32_t>{0}, {1})).dtype();
  return tensor::astype(projector(audioTower(features)), dtype);
}

std::pair<std::vector<int32_t>, Array> HiggsAudio3Model::inputEmbeddings(
    const Array& audio, const std::string& prompt, std::optional<float> chunkDuration) {
  if (!tokenizer) throw STTError::modelNotInitialized("Higgs tokenizer not loaded");
  if (audio.ndim() != 1 || audio.size() == 0)
    throw STTError::invalidInput("Expected nonempty mono audio");
  const float duration = chunkDuration.value_or(config.chunkSizeSeconds);
  if (!std::isfinite(duration) || !(duration > 0))
    throw STTError::invalidInput("chunkDuration must be positive and finite");
  const float rate = static_cast<float>(config.sampleRate);
  if (duration >
      static_cast<float>(config.audioEncoderConfig.maxSourcePositions) * kSamplesPerPosition / rate)
    throw STTError::invalidInput("Audio chunk exceeds the encoder positional context");
  const int64_t chunk = std::max<int64_t>(1, static_cast<int64_t>(duration * rate));
  const int64_t n = audio.shape(0);
  std::vector<std::pair<int64_t, int64_t>> bounds;
  for (int64_t at = 0; at < n; at += chunk) bounds.emplace_back(at, std::min(n, at + chunk));
  int64_t target = 640;
  for (const auto& [from, to] : bounds) target = std::max(target, to - from);

  const Dtype towerType = audioTower->conv1->weight.dtype();
  const int mels = static_cast<int>(config.audioEncoderConfig.numMelBins);
  std::vector<Array> chunks;
  for (const auto& [from, to] : bounds) {
    Array piece = tensor::astype(
        tensor::slice(audio, {static_cast<int>(from)}, {static_cast<int>(to)}), Dtype::Float32);
    if (to - from < target)
      piece = tensor::pad(piece, {{0, static_cast<int>(target - (to - from))}});
    const Array mel =
        HiggsAudio3Frontend::features(piece, mels, static_cast<int>(config.sampleRate));
    chunks.push_back(audioFeatures(tensor::astype(mel, towerType)));
  }

  std::vector<int32_t> ids;
  const auto append = [&](const std::string& text) {
    for (int id : encodePiece(*tokenizer, text)) ids.push_back(id);
  };
  append("<|im_start|>user\n");
  append(prompt);
  append("<|audio_bos|>");
  const int P = static_cast<int>(ids.size());
  for (std::size_t i = 0; i < chunks.size(); ++i)
    ids.push_back(static_cast<int32_t>(config.audioInTokenIndex));
  append("<|audio_eos|>");
  append("<|im_end|>\n");
  append("<|im_start|>assistant\n");

  const int total = static_cast<int>(ids.size());
  const Array embedded = (*textModel->embedTokens)(Array(ids, {1, total}));
  const int H = embedded.shape(2);
  const int K = static_cast<int>(chunks.size());
  std::vector<Array> parts;
  if (P > 0) parts.push_back(tensor::slice(embedded, {0, 0, 0}, {1, P, H}));
  for (const Array& c : chunks) parts.push_back(tensor::astype(c, embedded.dtype()));
  if (P + K < total) parts.push_back(tensor::slice(embedded, {0, P + K, 0}, {1, total, H}));
  Array embeddings = tensor::concatenate(parts, 1);
  tensor::eval(embeddings);
  return {std::move(ids), std::move(embeddings)};
}

std::string HiggsAudio3Model::parseOutput(const std::string& text) {
  std::string s = removeAll(text, "<think>.*?</think>", kestro::Regex::kDotAll);
  if (const auto open = s.find("<think>"); open != std::string::npos)
    s = s.substr(open + std::string("<think>").size());
  s = removeAll(s, "<\\|.*?\\|>", kestro::Regex::kNone);
  return kestro::trimmingWhitespaceAndNewlines(s);
}

// ---------------------------------------------------------------- generation

STTGenerateParameters HiggsAudio3Model::defaultGenerationParameters() const {
  STTGenerateParameters p = recogniserDefaults(1024, 1.0f, std::nullopt, config.chunkSizeSeconds);
  p.repetitionContextSize = 100;
  return p;
}

STTOutput HiggsAudio3Model::run(const Array& audio, const STTGenerateParameters& p,
                                const std::string& prompt, int step, float minP,
                                const TokenCallback& onToken) {
  if (p.maxTokens < 0 || step < 1) throw STTError::invalidInput("Invalid token/prefill limits");
  if (!std::isfinite(p.temperature) || p.temperature < 0 || !(p.repetitionPenalty > 0) ||
      !std::isfinite(p.repetitionPenalty))
    throw STTError::invalidInput("Invalid sampling parameters");
  if (!tokenizer) throw STTError::modelNotInitialized("Higgs tokenizer not loaded");
  const auto start = Clock::now();
  // A NaN request stays NaN through min and is refused by the prompt's own check.
  const float duration = std::isnan(p.chunkDuration)
                             ? p.chunkDuration
                             : std::min(config.chunkSizeSeconds, p.chunkDuration);
  auto [ids, E] = inputEmbeddings(audio, prompt, duration);
  (void)ids;

  std::optional<KVCacheConfiguration> cacheConfiguration;
  if (p.kvBits) {
    KVCacheConfiguration c;
    c.strategy = KVCacheConfiguration::Strategy::affine(
        AffineKVCacheConfiguration(static_cast<int>(*p.kvBits), static_cast<int>(p.kvGroupSize),
                                   static_cast<int>(p.quantizedKVStart)));
    c.compatibility = KVCacheConfiguration::CompatibilityPolicy::requireAtLeastOneLayer;
    cacheConfiguration = c;
  }
  KVCacheList caches;
  for (int64_t i = 0; i < config.textConfig.numHiddenLayers; ++i)
    caches.push_back(makeAttentionKVCache(cacheConfiguration));

  const int L = E.shape(1), H = E.shape(2);
  int e = 0;
  while (L - e > step) {
    const Array h =
        (*textModel)(std::nullopt, tensor::slice(E, {0, e, 0}, {1, e + step, H}), &caches);
    tensor::eval(h);
    e += step;
  }
  const Array rest = (*textModel)(std::nullopt, tensor::slice(E, {0, e, 0}, {1, L, H}), &caches);
  const int R = rest.shape(1);
  Array logits = lmHead(tensor::slice(rest, {0, R - 1, 0}, {1, R, H}));
  tensor::eval(logits);
  const auto decodeStart = Clock::now();
  const double prefillSeconds = seconds(decodeStart - start);

  std::unique_ptr<LogitSampler> sampler;
  if (p.temperature == 0)
    sampler = std::make_unique<ArgMaxSampler>();
  else
    sampler = std::make_unique<TopPSampler>(p.temperature, p.topP, static_cast<int>(p.topK), minP);

  std::vector<int32_t> tokens;
  for (int64_t i = 0; i < p.maxTokens; ++i) {
    if (kestro::currentTaskIsCancelled()) break;
    std::vector<float> scores = lastRow(logits);
    if (p.repetitionPenalty != 1.0f && !tokens.empty())
      penalise(scores, tokens, p.repetitionPenalty, p.repetitionContextSize);
    const int V = static_cast<int>(scores.size());
    const Array row(scores, {1, V});
    const int32_t token =
        tensor::astype(sampler->sample(row), Dtype::Int32).to_vector<int32_t>()[0];
    if (token == kHiggsAudio3EndOfTextId || token == kHiggsAudio3ImEndId) break;
    tokens.push_back(token);
    if (onToken) onToken(tokenizer->decode({token}));
    logits = (*this)(Array(std::vector<int32_t>{token}, {1, 1}), std::nullopt, &caches);
    tensor::eval(logits);
  }
  const auto end = Clock::now();
  const double total = seconds(end - start);
  const double decodeSeconds = seconds(end - decodeStart);

  const std::vector<int> all(tokens.begin(), tokens.end());
  const std::string text = parseOutput(tokenizer->decode(all, kestro::SpecialTokens::keep));
  STTOutput o;
  o.text = text;
  STTSegment segment;
  segment["start"] = 0.0;
  segment["end"] = static_cast<double>(audio.shape(0)) / static_cast<double>(config.sampleRate);
  segment["text"] = text;
  o.segments = std::vector<STTSegment>{segment};
  o.promptTokens = L;
  o.generationTokens = static_cast<int64_t>(tokens.size());
  o.totalTokens = o.promptTokens + o.generationTokens;
  o.promptTps = static_cast<double>(L) / std::max(prefillSeconds, 1e-9);
  o.generationTps = static_cast<double>(tokens.size()) / std::max(decodeSeconds, 1e-9);
  o.totalTime = total;
  o.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return o;
}

STTOutput HiggsAudio3Model::generate(const Array& audio,
                                     const std::optional<STTGenerateParameters>& parameters,
                                     const std::string& prompt, int step, float minP,
                                     const TokenCallback& onToken) {
  try {
    return run(audio, parameters.value_or(defaultGenerationParameters()), prompt, step, minP,
               onToken);
  } catch (const std::exception& e) {
    higgsLog().error("Higgs Audio 3 transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTGenerationStream HiggsAudio3Model::generateStream(
    const Array& audio, const std::optional<STTGenerateParameters>& parameters,
    const std::string& prompt, int step, float minP) {
  std::shared_ptr<HiggsAudio3Model> owner = weak_from_this().lock();
  HiggsAudio3Model* self = this;
  const STTGenerateParameters p = parameters.value_or(defaultGenerationParameters());
  return makeGenerationStream(
      [owner, self, audio, p, prompt, step, minP](const STTGenerationContinuation& out) {
        STTOutput o = self->run(audio, p, prompt, step, minP, [&](const std::string& piece) {
          out.yield(STTGeneration::token(piece));
        });
        kestro::checkCancellation();
        out.yield(STTGeneration::result(std::move(o)));
      });
}

STTOutput HiggsAudio3Model::generate(const Array& audio, const STTGenerateParameters& p) {
  return generate(audio, p, defaultPrompt, kProtocolPrefillStep, 0.0f);
}

STTGenerationStream HiggsAudio3Model::generateStream(const Array& audio,
                                                     const STTGenerateParameters& p) {
  return generateStream(audio, p, defaultPrompt, kProtocolPrefillStep, 0.0f);
}

}  // namespace corvane
