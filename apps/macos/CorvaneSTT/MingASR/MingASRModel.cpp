#include "CorvaneSTT/MingASR/MingASRModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneSTT/Whisper/WhisperAudio.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Activations.h"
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

const std::string MingASRModel::transcriptionInstruction =
    "Please recognize the language of this speech and transcribe it, placing a `\t` between the identified "
    "language and the transcribe.";

namespace {

constexpr int kPrefillSlice = 256;
constexpr int64_t kMinimumSamples = 201;

const kestro::Logger& mingLog() {
  static const kestro::Logger log{"ming-asr"};
  return log;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string trimmed(std::string_view s) {
  return kestro::trimmingWhitespaceAndNewlines(s);
}

std::size_t scalarCount(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string dropScalars(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  while (at < text.size() && n > 0) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    --n;
  }
  return text.substr(at);
}

std::vector<std::string> dotted(const std::string& key) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= key.size()) {
    std::size_t end = key.find('.', at);
    if (end == std::string::npos) end = key.size();
    if (end > at) out.push_back(key.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<long long> decimal(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size() || s.size() - i > 18) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  return std::stoll(s);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// ---------------------------------------------------------------- text rules

std::pair<std::optional<std::string>, std::string> splitLanguageAndText(const std::string& answer) {
  const std::string t = trimmed(answer);
  if (const std::size_t tab = t.find('\t'); tab != std::string::npos)
    return {trimmed(t.substr(0, tab)), trimmed(t.substr(tab + 1))};
  for (const char* name : {"Chinese", "English", "Canton", "Japanese", "Korean"})
    if (startsWith(t, name)) return {std::string(name), trimmed(t.substr(std::string(name).size()))};
  return {std::nullopt, t};
}

std::vector<int> bannedNgramTokens(const std::vector<int>& tokens, int n) {
  if (n <= 0 || tokens.size() < static_cast<std::size_t>(n)) return {};
  const std::size_t count = tokens.size(), prefix = static_cast<std::size_t>(n) - 1;
  std::set<int> banned;
  for (std::size_t i = 0; i + static_cast<std::size_t>(n) <= count; ++i)
    if (std::equal(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                   tokens.begin() + static_cast<std::ptrdiff_t>(i + prefix),
                   tokens.end() - static_cast<std::ptrdiff_t>(prefix)))
      banned.insert(tokens[i + prefix]);
  return {banned.begin(), banned.end()};
}

void mingEmitTextDelta(const std::string& transcript, std::string& emitted,
                       const std::function<void(const std::string&)>& onText, bool verbose) {
  if (transcript.find("\xEF\xBF\xBD") != std::string::npos) return;
  if (!startsWith(transcript, emitted)) return;
  const std::string delta = dropScalars(transcript, scalarCount(emitted));
  if (!delta.empty()) {
    if (onText) onText(delta);
    if (verbose) std::fputs(delta.c_str(), stdout);
  }
  emitted = transcript;
}

std::optional<std::string> mingLanguageName(const std::optional<std::string>& language) {
  if (!language || language->empty()) return std::nullopt;
  const std::string l = kestro::lowercased(*language);
  if (l == "en" || l == "english") return std::string("English");
  if (l == "zh" || l == "chinese") return std::string("Chinese");
  throw STTError::invalidInput("Ming ASR knows the languages en, english, zh and chinese, not " + *language);
}

// ---------------------------------------------------------------- modules

MingAudioProjector::MingAudioProjector(const MingASRConfig& c) {
  const auto& a = c.audioConfig;
  const int A = static_cast<int>(a.hiddenSize), D = static_cast<int>(c.textConfig.hiddenSize);
  const auto paddings = a.resolvedDownsamplePaddings();
  for (std::size_t i = 0; i < a.downsampleKernels.size(); ++i)
    convolutions.emplace_back(i == 0 ? A : D, D, static_cast<int>(a.downsampleKernels[i]),
                              static_cast<int>(a.downsampleStrides[i]), static_cast<int>(paddings[i]));
  projection = nn::make<nn::Linear>(D, D, nn::Linear::Bias::Yes);
  register_module("convolutions", convolutions);
  register_module("projection", projection);
}

Array MingAudioProjector::operator()(const Array& input) {
  Array x = input;
  for (auto& conv : convolutions) x = nn::gelu((*conv)(x));
  return projection(x);
}

MingASRModel::MingASRModel(const MingASRConfig& c)
    : config(c), model(nn::make<MingBackbone>(c)), audioProjector(nn::make<MingAudioProjector>(c)) {
  if (!c.textConfig.tieWordEmbeddings)
    lmHead = nn::make<nn::Linear>(static_cast<int>(c.textConfig.hiddenSize), static_cast<int>(c.textConfig.vocabSize),
                                  nn::Linear::Bias::No);
  register_module("model", model);
  register_module("linear_proj_audio", audioProjector);
  register_module("lm_head", lmHead);
}

Array MingASRModel::logits(const Array& hidden) {
  return lmHead ? lmHead(hidden) : model->embeddings->as_linear(hidden);
}

Array MingASRModel::logMelFeatures(const Array& audio) const {
  const Array mono = audio.ndim() == 2 ? tensor::mean(tensor::astype(audio, Dtype::Float32), -1) : audio;
  const Array mel = whisperLogMelSpectrogram(mono, static_cast<int>(config.audioConfig.numMelBins));
  return tensor::astype(tensor::transpose(mel, {1, 0}), Dtype::BFloat16);
}

Array MingASRModel::encodeAudio(const Array& features, std::optional<int64_t> chunkFrames) {
  const int c = static_cast<int>(chunkFrames.value_or(config.audioConfig.chunkFrames));
  const int F = features.shape(0), M = features.shape(1);
  WhisperEncoder& encoder = *model->audio;
  const Dtype dtype = encoder.conv1->weight.dtype();
  std::vector<Array> chunks;
  for (int start = 0; start < F; start += c) {
    const int end = std::min(start + c, F);
    const Array chunk = tensor::astype(tensor::expand_dims(tensor::slice(features, {start, 0}, {end, M}), 0), dtype);
    Array x = encoder(chunk);
    x = (*audioProjector)(x);
    if (config.normalizeAudioEmbeddings) {
      const Array f = tensor::astype(x, Dtype::Float32);
      const Array n = tensor::sqrt(tensor::sum(f * f, -1, true));
      x = tensor::astype(f / tensor::maximum(n, Array(1e-12f)), dtype);
    }
    tensor::eval(x);
    chunks.push_back(x);
  }
  return tensor::concatenate(chunks, 1);
}

int64_t MingASRModel::audioRowCount(int64_t frames, int64_t chunkFrames) const {
  const auto& a = config.audioConfig;
  const auto paddings = a.resolvedDownsamplePaddings();
  int64_t rows = 0;
  for (int64_t start = 0; start < frames; start += chunkFrames) {
    int64_t n = (std::min(start + chunkFrames, frames) - start - 1) / 2 + 1;  // conv2: kernel 3, stride 2, padding 1
    for (std::size_t i = 0; i < a.downsampleKernels.size(); ++i)
      n = std::max<int64_t>((n + 2 * paddings[i] - a.downsampleKernels[i]) / a.downsampleStrides[i] + 1, 0);
    rows += n;
  }
  return rows;
}

std::vector<int> MingASRModel::promptTokens(int64_t audioTokenCount, const std::optional<std::string>& language,
                                            const std::optional<std::string>& prompt,
                                            const std::vector<std::string>& hotwords) const {
  if (!tokenizer) throw STTError::modelNotInitialized("Ming ASR tokenizer is not loaded");
  std::string p = prompt.value_or(transcriptionInstruction);
  if (!startsWith(p, transcriptionInstruction) || p.find('\n') != std::string::npos ||
      p.find('\r') != std::string::npos)
    throw STTError::invalidInput("A Ming ASR prompt begins with the transcription instruction and holds no line break");
  if (!hotwords.empty()) {
    p += " Hotwords: ";
    for (std::size_t i = 0; i < hotwords.size(); ++i) p += (i ? ", " : "") + hotwords[i];
    p += ".";
  }
  p += audioMarkers.start;
  std::vector<int> ids = tokenizer->encode(p);
  ids.insert(ids.end(), static_cast<std::size_t>(audioTokenCount), static_cast<int>(config.audioTokenId));
  const std::vector<int> end = tokenizer->encode(audioMarkers.end);
  ids.insert(ids.end(), end.begin(), end.end());
  if (const auto name = mingLanguageName(language)) {
    const std::vector<int> hint = tokenizer->encode(*name + "\t");
    ids.insert(ids.end(), hint.begin(), hint.end());
  }
  return ids;
}

Array MingASRModel::inputEmbeddings(const std::vector<int>& tokens, const Array& audioEmbeddings) {
  const int L = static_cast<int>(tokens.size()), N = audioEmbeddings.shape(1);
  const Array ids(std::vector<int32_t>(tokens.begin(), tokens.end()), {L});
  const Array mask = tensor::equal(ids, Array(static_cast<int32_t>(config.audioTokenId)));
  const Array e = (*model->embeddings)(tensor::expand_dims(ids, 0));
  if (N == 0) return e;
  const Array index = tensor::clip(tensor::cumsum(tensor::astype(mask, Dtype::Int32), 0) - Array(1), Array(0), Array(N - 1));
  const Array rows = tensor::take(tensor::squeeze(audioEmbeddings, 0), index, 0);
  const Array a = tensor::expand_dims(tensor::astype(rows, e.dtype()), 0);
  return tensor::where(tensor::reshape(mask, {1, L, 1}), a, e);
}

// ---------------------------------------------------------------- generation

STTOutput MingASRModel::runGeneration(const Array& audio, const STTGenerateParameters& p,
                                      const std::optional<std::string>& prompt, const std::vector<std::string>& hotwords,
                                      std::optional<int64_t> audioChunkFrames, int noRepeatNgramSize,
                                      const TextCallback& onText) {
  if (!tokenizer) throw STTError::modelNotInitialized("Ming ASR tokenizer is not loaded");
  // Every refusal of the parameters comes before any model work.
  if (p.maxTokens < 0) throw STTError::invalidInput("maxTokens must not be negative");
  if (!std::isfinite(p.temperature) || p.temperature < 0)
    throw STTError::invalidInput("temperature must be finite and not negative");
  if (!std::isfinite(p.repetitionPenalty) || p.repetitionPenalty <= 0)
    throw STTError::invalidInput("repetitionPenalty must be finite and positive");
  if (!std::isfinite(p.topP) || p.topK < 0 || p.topK > std::numeric_limits<int>::max())
    throw STTError::invalidInput("topP must be finite and topK not negative");
  if (audio.ndim() < 1 || audio.ndim() > 2) throw STTError::invalidInput("Ming ASR audio must have 1 or 2 axes");
  if (audio.shape(0) < kMinimumSamples)
    throw STTError::invalidInput("Ming ASR needs at least 201 samples of audio");
  if (audio.ndim() == 2 && audio.shape(1) < 1) throw STTError::invalidInput("Ming ASR audio has no channel");
  if (!tensor::all(tensor::isfinite(audio)).item<bool>()) throw STTError::invalidInput("Ming ASR audio holds non-finite samples");
  const int64_t chunk = audioChunkFrames.value_or(config.audioConfig.chunkFrames);
  if (chunk < 1 || chunk > 2 * config.audioConfig.maxSourcePositions)
    throw STTError::invalidInput("Ming ASR audio chunks must hold 1 to twice the encoder positions of frames");
  const auto languageName = mingLanguageName(p.language);
  const auto& t = config.textConfig;
  std::optional<KVCacheConfiguration> cacheConfig;
  if (p.kvBits) {
    const auto fits = [](int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max(); };
    if (!fits(*p.kvBits) || !fits(p.kvGroupSize) || !fits(p.quantizedKVStart))
      throw STTError::invalidInput("Ming ASR cache quantization settings are out of range");
    KVCacheConfiguration c;
    try {
      c.strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(
          static_cast<int>(*p.kvBits), static_cast<int>(p.kvGroupSize), static_cast<int>(p.quantizedKVStart)));
    } catch (const std::exception& e) {
      throw STTError::invalidInput(std::string("Ming ASR cache quantization refused: ") + e.what());
    }
    if (!supportedKVGroupSize(static_cast<int>(p.kvGroupSize), static_cast<int>(t.qkNopeHeadDim + t.qkRopeHeadDim),
                              static_cast<int>(t.vHeadDim)))
      throw STTError::invalidInput("Ming ASR cache quantization needs head widths divisible by 32, 64 or 128");
    c.compatibility = KVCacheConfiguration::CompatibilityPolicy::requireAtLeastOneLayer;
    cacheConfig = c;
  }

  const auto start = Clock::now();
  const Array features = logMelFeatures(audio);
  if (features.shape(0) < 1) throw STTError::invalidInput("Ming ASR audio gives no feature frame");
  // The prompt is checked on the row count the encoder will give, before the encoder runs.
  const int64_t N = audioRowCount(features.shape(0), chunk);
  const std::vector<int> tokens = promptTokens(N, p.language, prompt, hotwords);
  // A marker inside a hot word or the prompt would add a placeholder and shift every later row.
  const auto placeholders = std::count(tokens.begin(), tokens.end(), static_cast<int>(config.audioTokenId));
  if (placeholders != N)
    throw STTError::invalidInput("The Ming ASR prompt holds " + std::to_string(placeholders) +
                                 " audio placeholders for " + std::to_string(N) + " audio rows");
  const int64_t L = static_cast<int64_t>(tokens.size());
  if (L >= t.maxPositionEmbeddings) throw STTError::invalidInput("The Ming ASR prompt reaches the position limit");
  const int64_t budget = std::min<int64_t>(p.maxTokens, t.maxPositionEmbeddings - L);
  const Array audioEmbeddings = encodeAudio(features, chunk);
  if (audioEmbeddings.shape(1) != N) throw std::logic_error("Ming ASR audio rows differ from their count");

  const Array embeddings = inputEmbeddings(tokens, audioEmbeddings);
  auto states = model->makeStates();
  std::vector<std::size_t> latent;
  for (std::size_t i = 0; i < states.size(); ++i)
    if (t.isFullAttentionLayer(static_cast<int64_t>(i))) latent.push_back(i);
  const auto settle = [&](const Array& h) {
    std::vector<Array> arrays{h};
    for (const auto& s : states)
      for (const auto& a : s.arrays()) arrays.push_back(a);
    tensor::eval(arrays);
    if (!cacheConfig) return;
    KVCacheList caches;
    for (std::size_t i : latent) caches.push_back(states[i].attention);
    applyKVCacheConfiguration(caches, *cacheConfig);
    for (std::size_t j = 0; j < latent.size(); ++j) states[latent[j]].attention = caches[j];
  };

  const int D = embeddings.shape(2);
  std::optional<Array> h;
  for (int from = 0; from < L && !kestro::currentTaskIsCancelled(); from += kPrefillSlice) {
    const int to = static_cast<int>(std::min<int64_t>(from + kPrefillSlice, L));
    h = (*model)(tensor::slice(embeddings, {0, from, 0}, {1, to, D}), states);
    settle(*h);
  }
  const double prefillTime = seconds(Clock::now() - start);
  const auto decodeStart = Clock::now();

  std::unique_ptr<LogitSampler> sampler;
  if (p.temperature == 0)
    sampler = std::make_unique<ArgMaxSampler>();
  else
    sampler = std::make_unique<TopPSampler>(p.temperature, p.topP, static_cast<int>(p.topK), 0.0f);
  std::set<int> stop;
  for (int64_t id : t.eosTokenIds)
    if (id >= 0 && id <= std::numeric_limits<int>::max()) stop.insert(static_cast<int>(id));
  if (const auto eos = tokenizer->eosTokenId()) stop.insert(*eos);
  if (const auto roleEnd = tokenizer->tokenToId("<|role_end|>")) stop.insert(*roleEnd);

  const bool languageGiven = p.language && !p.language->empty();
  const int V = static_cast<int>(t.vocabSize);
  std::vector<int> generated;
  std::string emitted;
  for (int64_t step = 0; h && step < budget && !kestro::currentTaskIsCancelled(); ++step) {
    const int last = h->shape(1) - 1;
    std::vector<float> scores = tensor::astype(tensor::reshape(logits(tensor::slice(*h, {0, last, 0}, {1, last + 1, D})), {V}),
                                               Dtype::Float32)
                                    .to_vector<float>();
    for (int id : bannedNgramTokens(generated, noRepeatNgramSize))
      if (id >= 0 && id < V) scores[static_cast<std::size_t>(id)] = -std::numeric_limits<float>::infinity();
    if (p.repetitionPenalty != 1.0f && !generated.empty()) {
      const std::size_t window = static_cast<std::size_t>(std::max<int64_t>(p.repetitionContextSize, 1));
      const std::size_t from = generated.size() > window ? generated.size() - window : 0;
      for (int id : std::set<int>(generated.begin() + static_cast<std::ptrdiff_t>(from), generated.end())) {
        if (id < 0 || id >= V) continue;
        float& l = scores[static_cast<std::size_t>(id)];
        l = l > 0 ? l / p.repetitionPenalty : l * p.repetitionPenalty;
      }
    }
    const int token =
        tensor::astype(tensor::reshape(sampler->sample(Array(scores, {1, V})), {-1}), Dtype::Int32).to_vector<int32_t>().front();
    if (stop.count(token)) break;
    generated.push_back(token);
    if (onText || p.verbose) {
      const std::string text = tokenizer->decode(generated, kestro::SpecialTokens::skip);
      if (languageGiven || text.find('\t') != std::string::npos)
        mingEmitTextDelta(splitLanguageAndText(text).second, emitted, onText, p.verbose);
    }
    h = (*model)((*model->embeddings)(Array(std::vector<int32_t>{token}, {1, 1})), states);
    settle(*h);
  }
  const auto [language, text] = splitLanguageAndText(tokenizer->decode(generated, kestro::SpecialTokens::skip));
  mingEmitTextDelta(text, emitted, onText, p.verbose);
  if (p.verbose) std::fputs("\n", stdout);
  const double decodeTime = seconds(Clock::now() - decodeStart);

  STTOutput o;
  o.text = text;
  o.language = language ? language : p.language;
  o.promptTokens = L;
  o.generationTokens = static_cast<int64_t>(generated.size());
  o.totalTokens = L + o.generationTokens;
  o.promptTps = static_cast<double>(L) / std::max(prefillTime, 1e-6);
  o.generationTps = static_cast<double>(generated.size()) / std::max(decodeTime, 1e-6);
  o.totalTime = seconds(Clock::now() - start);
  o.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  (void)languageName;
  return o;
}

STTGenerateParameters MingASRModel::defaultGenerationParameters() const {
  return recogniserDefaults(256, 1.0f, std::nullopt, 1200.0f);
}

STTOutput MingASRModel::generate(const Array& audio, const std::optional<STTGenerateParameters>& parameters,
                                 const std::optional<std::string>& prompt, const std::vector<std::string>& hotwords,
                                 std::optional<int64_t> audioChunkFrames, int noRepeatNgramSize) {
  try {
    return runGeneration(audio, parameters.value_or(defaultGenerationParameters()), prompt, hotwords, audioChunkFrames,
                         noRepeatNgramSize, {});
  } catch (const std::exception& e) {
    mingLog().error("Ming ASR transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTOutput MingASRModel::generate(const Array& audio, const STTGenerateParameters& parameters) {
  return generate(audio, std::optional<STTGenerateParameters>(parameters), std::nullopt, {}, std::nullopt, 10);
}

STTGenerationStream MingASRModel::generateStream(const Array& audio,
                                                 const std::optional<STTGenerateParameters>& parameters,
                                                 const std::optional<std::string>& prompt,
                                                 const std::vector<std::string>& hotwords,
                                                 std::optional<int64_t> audioChunkFrames, int noRepeatNgramSize) {
  std::shared_ptr<MingASRModel> owner = weak_from_this().lock();
  MingASRModel* self = this;
  const STTGenerateParameters p = parameters.value_or(defaultGenerationParameters());
  return makeGenerationStream([owner, self, audio, p, prompt, hotwords, audioChunkFrames,
                               noRepeatNgramSize](const STTGenerationContinuation& out) {
    kestro::checkCancellation();
    STTOutput o;
    try {
      o = self->runGeneration(audio, p, prompt, hotwords, audioChunkFrames, noRepeatNgramSize,
                              [&](const std::string& delta) { out.yield(STTGeneration::token(delta)); });
    } catch (const STTError& e) {
      throw e.kind() == STTError::Kind::invalidInput ? e : STTError::invalidInput(e.what());
    }
    kestro::checkCancellation();
    out.yield(STTGeneration::result(o));
  });
}

STTGenerationStream MingASRModel::generateStream(const Array& audio, const STTGenerateParameters& parameters) {
  return generateStream(audio, std::optional<STTGenerateParameters>(parameters), std::nullopt, {}, std::nullopt, 10);
}

// ---------------------------------------------------------------- loading

std::string MingASRModel::sanitizedWeightKey(const std::string& key) {
  const auto pieces = dotted(key);
  if (pieces.size() >= 2 && pieces[0] == "linear_proj_audio")
    if (const auto n = decimal(pieces[1])) {
      std::string out = "linear_proj_audio." + (*n % 2 != 0 ? std::string("projection")
                                                             : "convolutions." + std::to_string(*n / 2));
      for (std::size_t i = 2; i < pieces.size(); ++i) out += "." + pieces[i];
      return out;
    }
  if (!startsWith(key, "model.audio.")) return key;
  static const std::pair<const char*, const char*> kRenames[] = {
      {"model.audio.positional_embedding", "model.audio.embed_positions.weight"},
      {"model.audio.blocks.", "model.audio.layers."},
      {"model.audio.ln_post.", "model.audio.layer_norm."},
      {".attn.query.", ".self_attn.q_proj."},
      {".attn.key.", ".self_attn.k_proj."},
      {".attn.value.", ".self_attn.v_proj."},
      {".attn.out.", ".self_attn.out_proj."},
      {".attn_ln.", ".self_attn_layer_norm."},
      {".mlp_ln.", ".final_layer_norm."},
      {".mlp.0.", ".fc1."},
      {".mlp.2.", ".fc2."},
  };
  std::string out = key;
  for (const auto& [from, to] : kRenames) {
    const std::string f(from), r(to);
    for (std::size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + r.size())) out.replace(at, f.size(), r);
  }
  return out;
}

MingASRModel::Weights MingASRModel::sanitize(const Weights& weights) const {
  std::map<std::string, tensor::Shape> expected;
  for (const auto& [name, array] : parameters()) expected.emplace(name, array.shape());
  const auto& t = config.textConfig;
  Weights out;
  std::map<std::string, std::string> source;
  for (const auto& [k, value] : weights) {
    if (startsWith(k, "linear_proj.") || startsWith(k, "model.visual.") || endsWith(k, "rotary_emb.inv_freq")) continue;
    const auto pieces = dotted(k);
    if (pieces.size() >= 3 && pieces[0] == "model" && pieces[1] == "layers")
      if (const auto i = decimal(pieces[2]); i && pieces[2][0] != '-' && pieces[2][0] != '+' && *i >= t.numHiddenLayers)
        continue;
    const std::string n = sanitizedWeightKey(k);
    Array v = value;
    if (endsWith(k, "_conv1d.weight") && v.ndim() == 3 && v.shape(2) != 1) {
      v = tensor::transpose(v, {0, 2, 1});
    } else if ((startsWith(k, "model.audio.conv") || startsWith(k, "linear_proj_audio.")) && endsWith(k, ".weight") &&
               v.ndim() == 3) {
      const auto e = expected.find(n);
      if (e == expected.end() || e->second != v.shape()) v = tensor::transpose(v, {0, 2, 1});
    }
    if (const auto seen = source.find(n); seen != source.end())
      throw STTError::modelNotInitialized("Ming checkpoint names " + seen->second + " and " + k + " both load as " + n);
    source.emplace(n, k);
    out.emplace(n, v);
  }
  for (int64_t j = std::max<int64_t>(t.firstKDenseReplace, 0); j < t.numHiddenLayers; ++j) {
    const std::string P = "model.layers." + std::to_string(j) + ".mlp.";
    for (const char* proj : {"gate_proj", "up_proj", "down_proj"})
      for (const char* part : {"weight", "scales", "biases"}) {
        const auto name = [&](int64_t m) { return P + "experts." + std::to_string(m) + "." + proj + "." + part; };
        if (!out.count(name(0))) continue;
        std::vector<Array> stack;
        for (int64_t m = 0; m < t.numExperts; ++m) {
          const auto it = out.find(name(m));
          if (it == out.end()) throw STTError::modelNotInitialized("Incomplete Ming routed experts for " + P + proj);
          stack.push_back(it->second);
        }
        for (int64_t m = 0; m < t.numExperts; ++m) out.erase(name(m));
        out.insert_or_assign(P + "switch_mlp." + proj + "." + part, tensor::stack(stack, 0));
      }
  }
  if (t.tieWordEmbeddings)
    for (auto it = out.begin(); it != out.end();) it = startsWith(it->first, "lm_head.") ? out.erase(it) : std::next(it);
  return out;
}

std::shared_ptr<MingASRModel> MingASRModel::fromModelDirectory(const fs::path& folder) {
  MingASRConfig config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) { config = MingASRConfig::decode(json); });
  config.validate();
  if (config.perLayerQuantization) {
    std::map<std::string, BaseConfiguration::QuantizationOption> renamed;
    std::map<std::string, std::string> from;
    for (const auto& [key, option] : config.perLayerQuantization->perLayerQuantization) {
      // Entries name modules, not tensors: the renames, which match whole dotted pieces, must
      // also reach the last piece ("….mlp.0", "….attn.query").
      std::string n = sanitizedWeightKey(key + ".");
      if (endsWith(n, ".")) n.pop_back();
      if (const auto seen = from.find(n); seen != from.end())
        throw STTError::modelNotInitialized("Ming quantization entries " + seen->second + " and " + key +
                                            " both name " + n);
      from.emplace(n, key);
      renamed.emplace(n, option);
    }
    config.perLayerQuantization->perLayerQuantization = std::move(renamed);
  }
  auto m = nn::make<MingASRModel>(config);

  std::vector<fs::path> shards;
  if (fs::exists(folder / "model.safetensors.index.json")) {
    for (const auto& name : mingIndexShards(readText(folder / "model.safetensors.index.json")))
      shards.push_back(folder / name);
  } else {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".safetensors") shards.push_back(entry.path());
    std::sort(shards.begin(), shards.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  }
  if (shards.empty()) throw STTError::modelNotInitialized("No Ming safetensors found");
  Weights merged;
  for (const auto& file : shards)
    for (auto& [name, array] : tensor::load_safetensors(file.string()).arrays) merged.insert_or_assign(name, array);
  const Weights weights = m->sanitize(merged);

  if (const auto& table = m->config.perLayerQuantization) {
    nn::quantize(*m, [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
      if (!weights.count(path + ".scales")) return std::nullopt;
      const auto q = table->quantizationFor(path);
      if (!q) return std::nullopt;
      return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
    });
  }
  applyWeightsStrictly(*m, weights);
  m->tokenizer = loadTokenizer(folder, std::string("PreTrainedTokenizerFast"));
  static const std::tuple<const char*, const char*, const char*> kMarkers[] = {
      {"<audio>", "<audioPatch>", "</audio>"}, {"<|audio_start|>", "<|audio_pad|>", "<|audio_end|>"}};
  bool found = false;
  for (const auto& [startMarker, placeholder, endMarker] : kMarkers) {
    const auto id = m->tokenizer->tokenToId(placeholder);
    if (id && *id == config.audioTokenId) {
      m->audioMarkers = {startMarker, endMarker};
      found = true;
      break;
    }
  }
  if (!found) throw STTError::modelNotInitialized("Ming tokenizer audio token does not match the checkpoint");
  m->train(false);
  std::vector<Array> params;
  for (const auto& [name, array] : m->parameters()) params.push_back(array);
  tensor::eval(params);
  return m;
}

std::shared_ptr<MingASRModel> MingASRModel::fromPretrained(const std::string& text, const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  return fromModelDirectory(ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache));
}

}  // namespace corvane
