#include "CorvaneSTT/MiMoASR/MiMoASRModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCodecs/MiMoAudioTokenizer/MiMoAudioTokenizer.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneSTT/MiMoASR/MiMoASRPrompt.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/Async.h"
#include <fstream>
#include <sstream>
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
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

constexpr int kSampleRate = 24000;
const char* const kMarkers[] = {"<|empty|>", "<|eot|>", "<|eostm|>", "<chinese>", "<english>"};

const kestro::Logger& mimoLog() {
  static const kestro::Logger log{"mimo-asr"};
  return log;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string withoutMarkers(std::string text) {
  for (const char* marker : kMarkers) {
    const std::string m(marker);
    for (std::size_t at = text.find(m); at != std::string::npos; at = text.find(m, at))
      text.erase(at, m.size());
  }
  return text;
}

bool hasReplacementCharacter(const std::string& text) {
  return text.find("\xEF\xBF\xBD") != std::string::npos;
}

/// The number of Unicode scalars of valid UTF-8 text.
std::size_t scalarCount(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

/// `text` without its first `n` scalars.
std::string dropScalars(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  while (at < text.size() && n > 0) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    --n;
  }
  return text.substr(at);
}

KVCacheList freshCaches(int layers) {
  KVCacheList caches;
  for (int i = 0; i < layers; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

/// The cache quantization a request asks for; its settings are checked before any model work.
std::optional<KVCacheConfiguration> cacheQuantization(const STTGenerateParameters& p, int headDim) {
  if (!p.kvBits) return std::nullopt;
  const auto fits = [](int64_t v) { return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max(); };
  if (!fits(*p.kvBits) || !fits(p.kvGroupSize) || !fits(p.quantizedKVStart))
    throw STTError::invalidInput("MiMo ASR cache quantization settings are out of range");
  KVCacheConfiguration c;
  try {
    c.strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(
        static_cast<int>(*p.kvBits), static_cast<int>(p.kvGroupSize), static_cast<int>(p.quantizedKVStart)));
  } catch (const std::exception& e) {
    throw STTError::invalidInput(std::string("MiMo ASR cache quantization refused: ") + e.what());
  }
  // Every backbone layer has the same head width: a group size it cannot hold fails them all.
  if (!supportedKVGroupSize(static_cast<int>(p.kvGroupSize), headDim, headDim))
    throw STTError::invalidInput("MiMo ASR cache quantization needs a head width divisible by 32, 64 or 128");
  c.compatibility = KVCacheConfiguration::CompatibilityPolicy::requireAtLeastOneLayer;
  return c;
}

void checkRequest(const Array& audio, const STTGenerateParameters& p, int prefillStepSize) {
  if (audio.ndim() < 1 || audio.ndim() > 2 || audio.size() == 0)
    throw STTError::invalidInput("MiMo ASR needs non-empty audio of shape (samples) or (samples, channels)");
  if (!tensor::all(tensor::isfinite(audio)).item<bool>())
    throw STTError::invalidInput("MiMo ASR audio holds non-finite samples");
  if (p.maxTokens < 0) throw STTError::invalidInput("maxTokens must not be negative");
  if (!std::isfinite(p.temperature) || p.temperature < 0)
    throw STTError::invalidInput("temperature must be finite and not negative");
  if (!std::isfinite(p.repetitionPenalty) || p.repetitionPenalty <= 0)
    throw STTError::invalidInput("repetitionPenalty must be finite and positive");
  if (!std::isfinite(p.topP)) throw STTError::invalidInput("topP must be finite");
  if (p.topK < 0 || p.topK > std::numeric_limits<int>::max())
    throw STTError::invalidInput("topK must not be negative");
  if (prefillStepSize < 1) throw STTError::invalidInput("prefillStepSize must be at least 1");
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> sortedShards(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.string());
  return out;
}

}  // namespace

std::string cleanMiMoTranscript(const std::string& input, bool dropPartialMarker) {
  std::string text = withoutMarkers(input);
  if (dropPartialMarker) {
    std::size_t longest = 0;
    for (const char* marker : kMarkers) {
      const std::string m(marker);
      for (std::size_t n = m.size() - 1; n > longest; --n)
        if (text.size() >= n && text.compare(text.size() - n, n, m, 0, n) == 0) {
          longest = n;
          break;
        }
    }
    text.erase(text.size() - longest);
  }
  return kestro::trimmingWhitespaceAndNewlines(text);
}

// ---------------------------------------------------------------- model

MiMoASRModel::MiMoASRModel(const MiMoASRConfig& c)
    : config(c),
      languageModel(nn::make<Qwen2ModelInner>(c.languageModel)),
      lmHead(nn::make<nn::Linear>(c.languageModel.hiddenSize, c.languageModel.vocabularySize, nn::Linear::Bias::No)),
      inputLocal(nn::make<Qwen2ModelInner>(c.inputLocalConfiguration(), Qwen2ModelInner::Embedding::omit)),
      speechGroupDowncast(nn::make<nn::Linear>(c.inputLocalDim * c.groupSize, c.languageModel.hiddenSize,
                                               nn::Linear::Bias::No)),
      hiddenStatesDowncast(nn::make<nn::Linear>(c.languageModel.hiddenSize, c.localDim, nn::Linear::Bias::No)),
      localTransformer(nn::make<Qwen2ModelInner>(c.localConfiguration(), Qwen2ModelInner::Embedding::omit)) {
  for (int i = 0; i < c.audioChannels; ++i) {
    const int rows = c.speechVocabSizes[static_cast<std::size_t>(i)];
    speechEmbeddings.emplace_back(rows, c.inputLocalDim);
    localHeads.emplace_back(c.localDim, rows, nn::Linear::Bias::No);
  }
  if (c.localDim != c.inputLocalDim)
    speechEmbeddingsToLocal = nn::make<nn::Linear>(c.inputLocalDim, c.localDim, nn::Linear::Bias::No);
  register_module("model", languageModel);
  register_module("lm_head", lmHead);
  register_module("speech_embeddings", speechEmbeddings);
  register_module("input_local_transformer", inputLocal);
  register_module("speech_group_downcast", speechGroupDowncast);
  register_module("hidden_states_downcast", hiddenStatesDowncast);
  register_module("local_transformer", localTransformer);
  register_module("local_transformer_lm_heads", localHeads);
  register_module("speech_embeddings_to_local", speechEmbeddingsToLocal);
}

Array MiMoASRModel::embedInputs(const Array& ids) {
  const int B = ids.shape(0), T = ids.shape(2);
  const int C = config.audioChannels, g = config.groupSize, Din = config.inputLocalDim;
  if (ids.ndim() != 3 || ids.shape(1) != 1 + C || T % g != 0 || T == 0)
    throw STTError::invalidInput("MiMo ASR id block must be (B, 1 + channels, a multiple of the group size)");
  const int G = T / g;
  const Array block = tensor::astype(ids, Dtype::Int32);
  const auto row = [&](int r) { return tensor::reshape(tensor::slice(block, {0, r, 0}, {B, r + 1, T}), {B, G, g}); };
  const Array textIds = tensor::reshape(tensor::slice(row(0), {0, 0, 0}, {B, G, 1}), {B, G});
  const Array speechMask = tensor::astype(tensor::equal(textIds, Array(config.emptyId)), Dtype::Float32);
  const Array groupMask = tensor::reshape(speechMask, {B, G, 1, 1});

  Array sum = tensor::zeros({B, G, g, Din}, Dtype::Float32);
  for (int i = 0; i < C; ++i) {
    const Array channel = row(1 + i);
    const Array kept = tensor::astype(
        tensor::not_equal(channel, Array(config.speechEmptyIds[static_cast<std::size_t>(i)])), Dtype::Float32);
    const Array e = tensor::astype(speechEmbeddings[static_cast<std::size_t>(i)](channel), Dtype::Float32);
    sum = sum + e * tensor::expand_dims(kept, -1);
  }
  sum = sum * groupMask;
  const AttentionMaskMode mask = config.inputFullAttention ? AttentionMaskMode::none() : AttentionMaskMode::causal();
  Array local = inputLocal->forwardEmbeddings(tensor::reshape(sum, {B * G, g, Din}), nullptr, mask);
  local = tensor::reshape(local, {B, G, g, Din}) * groupMask;
  const Array speech = speechGroupDowncast(tensor::reshape(local, {B, G, g * Din}));
  const Array text = languageModel->embed(textIds) * tensor::expand_dims(1.0f - speechMask, -1);
  return speech + text;
}

std::pair<Array, Array> MiMoASRModel::forward(const Array& ids, KVCacheList& cache) {
  const Array h = languageModel->forwardEmbeddings(embedInputs(ids), &cache);
  const int B = h.shape(0), G = h.shape(1), H = h.shape(2);
  const Array last = tensor::slice(h, {0, G - 1, 0}, {B, G, H});
  return {lmHead(last), hiddenStatesDowncast(last)};
}

Array MiMoASRModel::decodeSpeechGroup(const Array& localHidden) {
  const int B = localHidden.shape(0), D = localHidden.shape(2);
  const int C = config.audioChannels, g = config.groupSize;
  KVCacheList caches = freshCaches(config.localLayers);
  std::vector<int32_t> result(static_cast<std::size_t>(B) * g * C, 0);
  const int steps = config.localStepCount();
  Array input = localHidden;
  for (int s = 0; s < steps; ++s) {
    const Array h = localTransformer->forwardEmbeddings(input, &caches);
    const int L = h.shape(1);
    const Array y = tensor::slice(h, {0, L - 1, 0}, {B, L, D});
    Array next = tensor::zeros({B, 1, D}, localHidden.dtype());
    std::vector<std::pair<int, Array>> written;
    for (int k = 0; k < C; ++k) {
      const int d = s - config.delayPattern[static_cast<std::size_t>(k)];
      if (d < 0 || d >= g) continue;
      const int V = config.speechVocabSizes[static_cast<std::size_t>(k)];
      Array logits = tensor::reshape(localHeads[static_cast<std::size_t>(k)](y), {B, V});
      const Array noToken = tensor::equal(tensor::arange(V), Array(config.speechEmptyIds[static_cast<std::size_t>(k)]));
      logits = tensor::where(noToken, Array(-std::numeric_limits<float>::infinity()), logits);
      const Array token = tensor::astype(tensor::argmax(logits, -1), Dtype::Int32);
      Array e = speechEmbeddings[static_cast<std::size_t>(k)](tensor::reshape(token, {B, 1}));
      if (speechEmbeddingsToLocal) e = speechEmbeddingsToLocal(e);
      next = next + tensor::astype(e, next.dtype());
      written.emplace_back(k * g + d, token);
    }
    tensor::eval(next);
    for (auto& [place, token] : written) {
      const std::vector<int32_t> t = token.to_vector<int32_t>();
      const int k = place / g, d = place % g;
      for (int b = 0; b < B; ++b) result[(static_cast<std::size_t>(b) * g + d) * C + k] = t[static_cast<std::size_t>(b)];
    }
    input = next;
  }
  return Array(result, {B, g, C});
}

// ---------------------------------------------------------------- generation

STTOutput MiMoASRModel::runGeneration(const Array& audio, const STTGenerateParameters& p,
                                      int prefillStepSize, const TokenCallback& onToken) {
  if (!tokenizer || !audioTokenizer) throw STTError::modelNotInitialized("MiMo ASR tokenizers are not loaded");
  checkRequest(audio, p, prefillStepSize);
  const auto& backbone = config.languageModel;
  const auto cacheConfig = cacheQuantization(p, backbone.hiddenSize / backbone.attentionHeads);
  const auto start = Clock::now();
  const auto language = MiMoASRPrompt::normalizedLanguage(p.language);
  const int C = config.audioChannels, g = config.groupSize;

  Array codes;
  try {
    codes = audioTokenizer->encode(audio, kSampleRate, C);
  } catch (const std::exception& e) {
    throw STTError::invalidInput(std::string("The MiMo audio tokenizer refused the audio: ") + e.what());
  }
  if (codes.ndim() != 2 || codes.shape(0) != C || codes.shape(1) < 1)
    throw STTError::invalidInput("The audio is too short for one MiMo audio frame");
  const MiMoASRPrompt prompt{config, tokenizer};
  const Array ids = tensor::expand_dims(prompt.inputIds(codes, language), 0);
  const int T = ids.shape(2);

  KVCacheList caches = freshCaches(config.languageModel.hiddenLayers);
  const auto quantizeCaches = [&] {
    if (cacheConfig) applyKVCacheConfiguration(caches, *cacheConfig);
  };
  const auto evalAll = [&](std::vector<Array> arrays) {
    for (const auto& c : caches)
      for (const auto& s : c->state()) arrays.push_back(s);
    tensor::eval(arrays);
  };

  const int64_t S = static_cast<int64_t>(prefillStepSize) * g;
  int offset = 0;
  while (T - offset > S && !kestro::currentTaskIsCancelled()) {
    const int end = offset + static_cast<int>(S);
    const auto [logits, hidden] = forward(tensor::slice(ids, {0, 0, offset}, {1, 1 + C, end}), caches);
    evalAll({logits});
    quantizeCaches();
    offset = end;
  }
  auto [logits, localHidden] = forward(tensor::slice(ids, {0, 0, offset}, {1, 1 + C, T}), caches);
  evalAll({logits, localHidden});
  quantizeCaches();
  const double prefillTime = seconds(Clock::now() - start);
  const auto generationStart = Clock::now();

  std::unique_ptr<LogitSampler> sampler;
  if (p.temperature == 0)
    sampler = std::make_unique<ArgMaxSampler>();
  else
    sampler = std::make_unique<TopPSampler>(p.temperature, p.topP, static_cast<int>(p.topK), 0.0f);
  std::set<int> stop{config.endOfTurnId};
  if (const auto eos = tokenizer->eosTokenId()) stop.insert(*eos);

  const int V = config.languageModel.vocabularySize;
  std::vector<int> generated;
  std::string streamed;
  const bool streaming = onToken || p.verbose;
  const auto send = [&](const std::string& delta) {
    if (delta.empty()) return;
    if (onToken) onToken(delta);
    if (p.verbose) std::fputs(delta.c_str(), stdout);
  };
  while (p.maxTokens > 0 && !kestro::currentTaskIsCancelled()) {
    std::vector<float> scores =
        tensor::astype(tensor::reshape(logits, {V}), Dtype::Float32).to_vector<float>();
    if (p.repetitionPenalty != 1.0f && !generated.empty()) {
      const std::size_t window = static_cast<std::size_t>(std::max<int64_t>(p.repetitionContextSize, 1));
      const std::size_t from = generated.size() > window ? generated.size() - window : 0;
      const std::set<int> recent(generated.begin() + static_cast<std::ptrdiff_t>(from), generated.end());
      for (int id : recent) {
        if (id < 0 || id >= V) continue;
        float& l = scores[static_cast<std::size_t>(id)];
        l = l > 0 ? l / p.repetitionPenalty : l * p.repetitionPenalty;
      }
    }
    const Array chosen = sampler->sample(Array(scores, {1, V}));
    const int id = tensor::astype(tensor::reshape(chosen, {-1}), Dtype::Int32).to_vector<int32_t>().front();
    if (stop.count(id)) break;
    generated.push_back(id);
    if (streaming) {
      const std::string cleaned = cleanMiMoTranscript(tokenizer->decode(generated, kestro::SpecialTokens::keep), true);
      if (!hasReplacementCharacter(cleaned) && cleaned.rfind(streamed, 0) == 0) {
        send(dropScalars(cleaned, scalarCount(streamed)));
        streamed = cleaned;
      }
    }
    if (static_cast<int64_t>(generated.size()) >= p.maxTokens) break;

    std::vector<int32_t> group(static_cast<std::size_t>(g) * (1 + C));
    std::vector<int32_t> speech;
    if (id == config.emptyId) speech = decodeSpeechGroup(localHidden).to_vector<int32_t>();
    for (int j = 0; j < g; ++j) {
      group[static_cast<std::size_t>(j)] = id;
      for (int i = 0; i < C; ++i)
        group[static_cast<std::size_t>((1 + i) * g + j)] =
            speech.empty() ? config.speechEmptyIds[static_cast<std::size_t>(i)]
                           : speech[static_cast<std::size_t>(j * C + i)];
    }
    auto step = forward(Array(group, {1, 1 + C, g}), caches);
    logits = step.first;
    localHidden = step.second;
    evalAll({logits, localHidden});
    quantizeCaches();
  }

  while (!generated.empty() && generated.back() == config.endOfTextSpeechId) generated.pop_back();
  const std::string text = kestro::trimmingWhitespaceAndNewlines(
      withoutMarkers(tokenizer->decode(generated, kestro::SpecialTokens::keep)));
  if (text.rfind(streamed, 0) == 0) send(dropScalars(text, scalarCount(streamed)));
  if (p.verbose) std::fputs("\n", stdout);
  const double generationTime = seconds(Clock::now() - generationStart);

  STTOutput o;
  o.text = text;
  STTSegment segment;
  segment["text"] = text;
  segment["start"] = 0.0;
  segment["end"] = static_cast<double>(audio.shape(0)) / 24000.0;
  o.segments = std::vector<STTSegment>{segment};
  o.language = language;
  o.promptTokens = T;
  o.generationTokens = static_cast<int64_t>(generated.size());
  o.totalTokens = o.promptTokens + o.generationTokens;
  o.promptTps = T / std::max(prefillTime, 0.001);
  o.generationTps = static_cast<double>(generated.size()) / std::max(generationTime, 0.001);
  o.totalTime = seconds(Clock::now() - start);
  o.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return o;
}

STTGenerateParameters MiMoASRModel::defaultGenerationParameters() const {
  return recogniserDefaults(256, 0.95f, std::nullopt, 1200.0f);
}

STTOutput MiMoASRModel::generate(const Array& audio, const std::optional<STTGenerateParameters>& parameters,
                                 int prefillStepSize) {
  try {
    return runGeneration(audio, parameters.value_or(defaultGenerationParameters()), prefillStepSize, {});
  } catch (const std::exception& e) {
    mimoLog().error("MiMo ASR transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTOutput MiMoASRModel::generate(const Array& audio, const STTGenerateParameters& parameters) {
  return generate(audio, std::optional<STTGenerateParameters>(parameters), kDefaultPrefillStep);
}

STTGenerationStream MiMoASRModel::generateStream(const Array& audio,
                                                 const std::optional<STTGenerateParameters>& parameters,
                                                 int prefillStepSize) {
  std::shared_ptr<MiMoASRModel> owner = weak_from_this().lock();
  MiMoASRModel* self = this;
  const STTGenerateParameters p = parameters.value_or(defaultGenerationParameters());
  return makeGenerationStream([owner, self, audio, p, prefillStepSize](const STTGenerationContinuation& out) {
    kestro::checkCancellation();
    STTOutput o;
    try {
      o = self->runGeneration(audio, p, prefillStepSize,
                              [&](const std::string& delta) { out.yield(STTGeneration::token(delta)); });
    } catch (const STTError& e) {
      // Refused requests end the stream as invalid input, whatever part refused them.
      throw e.kind() == STTError::Kind::invalidInput ? e : STTError::invalidInput(e.what());
    }
    kestro::checkCancellation();
    out.yield(STTGeneration::result(o));
  });
}

STTGenerationStream MiMoASRModel::generateStream(const Array& audio, const STTGenerateParameters& parameters) {
  return generateStream(audio, std::optional<STTGenerateParameters>(parameters), kDefaultPrefillStep);
}

// ---------------------------------------------------------------- loading

MiMoASRModel::Weights MiMoASRModel::sanitize(const Weights& weights) {
  const bool wrapped = weights.count("model.model.embed_tokens.weight") > 0;
  Weights out;
  std::map<std::string, std::string> source;
  for (const auto& [key, value] : weights) {
    if (key.find("rotary_emb.inv_freq") != std::string::npos) continue;
    const std::string name = wrapped && key.rfind("model.", 0) == 0 ? key.substr(6) : key;
    if (const auto seen = source.find(name); seen != source.end())
      throw STTError::modelNotInitialized("MiMo ASR checkpoint names " + seen->second + " and " + key +
                                          " both load as " + name);
    source.emplace(name, key);
    out.emplace(name, value);
  }
  return out;
}

fs::path resolveAudioTokenizerDirectory(const fs::path& modelDirectory,
                                        const std::optional<fs::path>& audioTokenizerDirectory,
                                        const HubCache& cache) {
  if (audioTokenizerDirectory) return *audioTokenizerDirectory;
  const fs::path manifestFile = modelDirectory / "mlx_manifest.json";
  if (!fs::exists(manifestFile))
    throw STTError::modelNotInitialized("MiMo ASR requires mlx_manifest.json or audioTokenizerDirectory");
  const MiMoManifest manifest = MiMoManifest::decode(readText(manifestFile));
  if (manifest.audioTokenizerDir) {
    const fs::path folder = (modelDirectory / fs::path(*manifest.audioTokenizerDir)).lexically_normal();
    std::error_code ec;
    if (fs::is_regular_file(folder / "config.json", ec)) return folder;
  }
  if (manifest.audioTokenizerRepo)
    if (const auto id = RepoID::parse(*manifest.audioTokenizerRepo))
      return ModelUtils::resolveOrDownloadModel(*id, ".safetensors", {}, std::nullopt, cache);
  throw STTError::modelNotInitialized("MiMo manifest does not resolve an audio tokenizer");
}

std::shared_ptr<MiMoASRModel> MiMoASRModel::fromModelDirectory(const fs::path& folder,
                                                               const std::optional<fs::path>& audioTokenizerDirectory,
                                                               const HubCache& cache) {
  MiMoASRConfig config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) { config = MiMoASRConfig::decode(json); });
  config.validate();
  auto model = nn::make<MiMoASRModel>(config);

  const auto shards = sortedShards(folder);
  if (shards.empty()) throw STTError::modelNotInitialized("No MiMo ASR safetensors found");
  Weights merged;
  for (const auto& file : shards)
    for (auto& [name, array] : tensor::load_safetensors(file).arrays) merged.insert_or_assign(name, array);
  const Weights weights = sanitize(merged);

  if (const auto& table = config.perLayerQuantization) {
    nn::quantize(*model, [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
      if (!weights.count(path + ".scales")) return std::nullopt;
      const auto q = table->quantizationFor(path);
      if (!q) return std::nullopt;
      return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
    });
  }
  applyWeightsStrictly(*model, weights);
  model->tokenizer = loadTokenizer(folder);

  const fs::path tokenizerFolder = resolveAudioTokenizerDirectory(folder, audioTokenizerDirectory, cache);
  auto audio = MiMoAudioTokenizer::fromModelDirectory(tokenizerFolder, std::nullopt, false);
  const auto& tc = audio->config();
  bool matches = tc.samplingRate == kSampleRate && tc.numQuantizers >= config.audioChannels &&
                 static_cast<int64_t>(tc.codebookSize.size()) >= config.audioChannels;
  for (int i = 0; matches && i < config.audioChannels; ++i)
    matches = tc.codebookSize[static_cast<std::size_t>(i)] == config.speechEmptyIds[static_cast<std::size_t>(i)];
  if (!matches) throw STTError::modelNotInitialized("MiMo audio tokenizer does not match the ASR codebooks");
  model->audioTokenizer = std::move(audio);
  model->train(false);
  std::vector<Array> parameters;
  for (const auto& [name, array] : model->parameters()) parameters.push_back(array);
  tensor::eval(parameters);
  return model;
}

std::shared_ptr<MiMoASRModel> MiMoASRModel::fromPretrained(const std::string& text, const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  return fromModelDirectory(ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache),
                            std::nullopt, cache);
}

}  // namespace corvane
