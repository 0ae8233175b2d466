#include "CorvaneSTT/FunASRNano/FunASRNanoModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/FunASRNano/FunASRNanoFeatures.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceFeatures.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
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

constexpr int32_t kEndOfText = 151643;
constexpr int32_t kImEnd = 151645;

const char* const kPromptHead =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const char* const kPromptTail = "<|im_end|>\n<|im_start|>assistant\n";
const char* const kContextHeader =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n";

const kestro::Logger& funLog() {
  static const kestro::Logger log{"funasrnano"};
  return log;
}

std::string trimmed(std::string_view s) {
  return kestro::trimmingWhitespaceAndNewlines(s);
}

double peakGigabytes() {
  return static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "/sil" as a space, runs of white space as one, trimmed.
std::string cleanChunkText(const std::string& decoded) {
  static const kestro::Regex spaces = std::move(kestro::Regex::create("\\s+").value());
  const std::string spaced = replaceAll(decoded, "/sil", " ");
  auto collapsed = spaces.replaceAll(spaced, " ");
  return trimmed(collapsed ? *collapsed : spaced);
}

bool endsWithReplacement(const std::string& s) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  return s.size() >= kReplacement.size() &&
         s.compare(s.size() - kReplacement.size(), kReplacement.size(), kReplacement) == 0;
}

std::vector<float> lastRow(const Array& logits) {
  const int L = logits.shape(1), V = logits.shape(2);
  return tensor::astype(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}), Dtype::Float32)
      .to_vector<float>();
}

void checkRequest(const Array& audio, const STTGenerateParameters& p,
                  const FunASRNanoRequestOptions& o, bool hasTokenizer) {
  if (!hasTokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  if (o.prefillStepSize < 1) throw STTError::invalidInput("prefillStepSize must be at least 1");
  if (p.kvBits) throw STTError::invalidInput("Fun-ASR-Nano does not support a quantized KV cache");
  if (audio.ndim() < 1 || audio.ndim() > 2)
    throw STTError::invalidInput("Audio must have 1 or 2 dimensions");
  if (audio.size() == 0) throw STTError::invalidInput("Audio is empty");
  // A NaN temperature feeds NaN to the sampler and a penalty of 0 divides by zero.
  if (!std::isfinite(p.temperature) || p.temperature < 0 || !std::isfinite(p.repetitionPenalty) ||
      !(p.repetitionPenalty > 0))
    throw STTError::invalidInput("Invalid sampling parameters");
}

}  // namespace

// ---------------------------------------------------------------- modules

FunASRNanoAdaptorAttention::FunASRNanoAdaptorAttention(int d, int h)
    : query(d, d, nn::Linear::Bias::Yes),
      key(d, d, nn::Linear::Bias::Yes),
      value(d, d, nn::Linear::Bias::Yes),
      output(d, d, nn::Linear::Bias::Yes),
      heads(h),
      dimensions(d) {
  register_module("linear_q", query);
  register_module("linear_k", key);
  register_module("linear_v", value);
  register_module("linear_out", output);
}

Array FunASRNanoAdaptorAttention::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1), hd = dimensions / heads;
  const auto split = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, T, heads, hd}), {0, 2, 1, 3});
  };
  const Array o = tensor::fast::scaled_dot_product_attention(
      split(query(x)), split(key(x)), split(value(x)), 1.0f / std::sqrt(static_cast<float>(hd)));
  return output(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, dimensions}));
}

FunASRNanoAdaptorBlock::FunASRNanoAdaptorBlock(int width, int heads)
    : attention(width, heads), feedForward(width, width / 4), norm1(width, 1e-5f), norm2(width, 1e-5f) {
  register_module("self_attn", attention);
  register_module("feed_forward", feedForward);
  register_module("norm1", norm1);
  register_module("norm2", norm2);
}

Array FunASRNanoAdaptorBlock::operator()(const Array& x) {
  const Array y = x + (*attention)((*norm1)(x));
  return y + feedForward->w2(nn::relu(feedForward->w1((*norm2)(y))));
}

FunASRNanoAudioAdaptor::FunASRNanoAudioAdaptor(const FunASRNanoAdaptorConfig& c)
    : linear1(static_cast<int>(c.encoderDim * c.downsampleRate), static_cast<int>(c.ffnDim),
              nn::Linear::Bias::Yes),
      linear2(static_cast<int>(c.ffnDim), static_cast<int>(c.llmDim), nn::Linear::Bias::Yes),
      downsampleRate(static_cast<int>(c.downsampleRate)) {
  for (int64_t i = 0; i < c.numLayers; ++i)
    blocks.emplace_back(static_cast<int>(c.llmDim), static_cast<int>(c.attentionHeads));
  register_module("linear1", linear1);
  register_module("linear2", linear2);
  register_module("blocks", blocks);
}

Array FunASRNanoAudioAdaptor::operator()(const Array& input) {
  const int B = input.shape(0), T = input.shape(1), D = input.shape(2), k = downsampleRate;
  const int padded = (T + k - 1) / k * k;
  Array x = padded == T ? input : tensor::pad(input, {{0, 0}, {0, padded - T}, {0, 0}});
  x = tensor::reshape(x, {B, padded / k, D * k});
  x = linear2(nn::relu(linear1(x)));
  for (auto& block : blocks) x = (*block)(x);
  return x;
}

FunASRNanoLanguageModel::FunASRNanoLanguageModel(const Qwen3TextConfig& c) : model(c) {
  register_module("model", model);
}

namespace {

SenseVoiceConfig encoderRecord(const FunASRNanoConfig& c) {
  SenseVoiceConfig s;
  s.modelType = "sensevoice";
  s.vocabSize = 25055;
  s.inputSize = c.inputSize;
  s.encoderConf = c.audioEncoder;
  s.frontendConf = c.frontend;
  return s;
}

}  // namespace

FunASRNanoModel::FunASRNanoModel(const FunASRNanoConfig& c)
    : config(c), audioEncoder(encoderRecord(c)), audioAdaptor(c.audioAdaptor), llm(c.textConfig) {
  register_module("audio_encoder", audioEncoder);
  register_module("audio_adaptor", audioAdaptor);
  register_module("llm", llm);
}

Array FunASRNanoModel::operator()(const std::optional<Array>& ids,
                                  const std::optional<Array>& inputEmbeddings, KVCacheList* cache) {
  const Array hidden = (*llm->model)(ids, inputEmbeddings, cache);
  return llm->model->embedTokens->as_linear(hidden);
}

// ---------------------------------------------------------------- prompt

std::vector<std::string> contextItems(const std::vector<std::string>& hotWords,
                                      const std::optional<std::string>& context) {
  std::vector<std::string> words;
  for (const auto& w : hotWords)
    if (auto t = trimmed(w); !t.empty()) words.push_back(std::move(t));
  const std::string c = context ? trimmed(*context) : std::string();
  if (!words.empty()) {
    if (!c.empty()) throw STTError::invalidInput("Hot words and a context cannot be combined");
    return words;
  }
  if (!c.empty()) return {c};
  return {};
}

std::optional<std::string> languageName(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  const std::string given = trimmed(*language);
  const std::string key = replaceAll(kestro::lowercased(given), "_", "-");
  if (key.empty() || key == "auto") return std::nullopt;
  static const std::set<std::string> chinese = {"zh",  "zh-cn", "zh-hans", "zh-tw", "zh-hant",
                                                "cmn", "cjy",   "gan",     "hak",   "hsn",
                                                "nan", "wuu",   "yue",     "chinese"};
  static const std::set<std::string> english = {"en", "eng", "english"};
  static const std::set<std::string> japanese = {"ja", "jpn", "jp", "japanese"};
  if (chinese.count(key)) return std::string("中文");
  if (english.count(key)) return std::string("英文");
  if (japanese.count(key)) return std::string("日文");
  return given;
}

std::string transcriptionInstruction(const std::optional<std::string>& language,
                                     const std::vector<std::string>& items, bool itn) {
  std::string text;
  if (!items.empty()) {
    text += kContextHeader;
    text += "热词列表：[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
    text += "]\n";
  }
  if (const auto name = languageName(language))
    text += "语音转写成" + *name;
  else
    text += "语音转写";
  if (!itn) text += "，不进行文本规整";
  return text + "：";
}

Array FunASRNanoModel::extractFeatures(const Array& audio) const {
  if (audio.ndim() < 1 || audio.ndim() > 2 || audio.size() == 0)
    throw STTError::invalidInput("Audio must be a non-empty 1-D or 2-D array");
  Array mono = tensor::astype(audio, Dtype::Float32);
  if (mono.ndim() == 2) mono = tensor::mean(mono, 1);
  if (mono.size() < config.frontend.fs * config.frontend.frameLength / 1000)
    throw STTError::invalidInput("Audio is shorter than one analysis window");
  const Array bank = computeFbankFeatures(mono, config.frontend);
  return applySenseVoiceLFR(bank, static_cast<int>(config.frontend.lfrM),
                            static_cast<int>(config.frontend.lfrN));
}

std::pair<Array, Array> FunASRNanoModel::prepareInputs(const Array& audio,
                                                       const std::optional<std::string>& language,
                                                       const std::vector<std::string>& items,
                                                       bool itn) {
  if (!tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  const Array features = extractFeatures(audio);
  const int T = features.shape(0);
  const Array encoded = (*audioEncoder)(tensor::expand_dims(features, 0));
  const Array adapted = (*audioAdaptor)(encoded);
  const int J = adapted.shape(1);
  const int n = (T - 1) / 8 + 1;
  const std::vector<int> prefix = tokenizer->encode(
      kPromptHead + transcriptionInstruction(language, items, itn), kestro::AddSpecialTokens::yes);
  const std::vector<int> suffix = tokenizer->encode(kPromptTail, kestro::AddSpecialTokens::yes);
  std::vector<int32_t> ids;
  for (int id : prefix) ids.push_back(id);
  ids.insert(ids.end(), static_cast<std::size_t>(n), 0);
  for (int id : suffix) ids.push_back(id);
  const int N = static_cast<int>(ids.size()), L = static_cast<int>(prefix.size());
  const Array idArray(ids, {1, N});
  const Array tokens = (*llm->model->embedTokens)(idArray);
  const int H = tokens.shape(2), m = std::min(J, n);
  std::vector<Array> parts;
  if (L > 0) parts.push_back(tensor::slice(tokens, {0, 0, 0}, {1, L, H}));
  parts.push_back(tensor::astype(tensor::slice(adapted, {0, 0, 0}, {1, m, H}), tokens.dtype()));
  if (L + m < N) parts.push_back(tensor::slice(tokens, {0, L + m, 0}, {1, N, H}));
  return {idArray, tensor::concatenate(parts, 1)};
}

// ---------------------------------------------------------------- generation

STTGenerateParameters FunASRNanoModel::defaultGenerationParameters() const {
  STTGenerateParameters p = recogniserDefaults(config.defaultMaxTokens, 1.0f, std::nullopt, 1200.0f);
  return p;
}

STTOutput FunASRNanoModel::runGeneration(const Array& audio, const STTGenerateParameters& p,
                                         const FunASRNanoRequestOptions& o,
                                         const TokenCallback& onText) {
  checkRequest(audio, p, o, tokenizer != nullptr);
  const std::vector<std::string> items = contextItems(o.hotWords, o.context);
  const int rate = sampleRate();
  const auto chunks =
      splitAudioIntoChunks(audio, rate, p.chunkDuration, p.minChunkDuration, 5.0f, 100.0f);
  const auto start = Clock::now();
  std::unique_ptr<LogitSampler> sampler;
  if (p.temperature != 0.0f)
    sampler = std::make_unique<TopPSampler>(p.temperature, p.topP, static_cast<int>(p.topK), 0.0f);
  int64_t promptTokens = 0, generatedTokens = 0;
  std::vector<std::string> texts;
  std::vector<STTSegment> segments;
  for (const auto& [chunk, chunkStart] : chunks) {
    if (generatedTokens >= p.maxTokens) continue;
    if (kestro::currentTaskIsCancelled()) break;
    const auto [ids, embeddings] = prepareInputs(chunk, p.language, items, o.itn);
    const int N = ids.shape(1), H = embeddings.shape(2);
    KVCacheList caches;
    for (int64_t i = 0; i < config.textConfig.numHiddenLayers; ++i)
      caches.push_back(std::make_shared<KVCacheSimple>());
    promptTokens += N;
    bool abandoned = false;
    int offset = 0;
    while (N - offset >= 2) {
      if (kestro::currentTaskIsCancelled()) {
        abandoned = true;
        break;
      }
      const int step = std::min(N - offset - 1, o.prefillStepSize);
      tensor::eval((*this)(std::nullopt,
                           tensor::slice(embeddings, {0, offset, 0}, {1, offset + step, H}), &caches));
      offset += step;
    }
    if (abandoned) break;
    std::vector<float> logits = lastRow(
        (*this)(std::nullopt, tensor::slice(embeddings, {0, offset, 0}, {1, N, H}), &caches));
    const int64_t budget = p.maxTokens - generatedTokens;
    std::vector<int32_t> tokens;
    std::string streamed;
    for (int64_t s = 0; s < budget; ++s) {
      if (kestro::currentTaskIsCancelled()) {
        abandoned = true;
        break;
      }
      if (p.repetitionPenalty != 1.0f && p.repetitionContextSize > 0 && !tokens.empty()) {
        const std::size_t window = static_cast<std::size_t>(p.repetitionContextSize);
        const std::size_t from = tokens.size() > window ? tokens.size() - window : 0;
        const std::set<int32_t> seen(tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end());
        for (int32_t t : seen) {
          if (t < 0 || static_cast<std::size_t>(t) >= logits.size()) continue;
          float& v = logits[static_cast<std::size_t>(t)];
          v = v > 0 ? v / p.repetitionPenalty : v * p.repetitionPenalty;
        }
      }
      int32_t token;
      if (sampler) {
        const Array row(logits, {1, static_cast<int>(logits.size())});
        token = tensor::astype(sampler->sample(row), Dtype::Int32).to_vector<int32_t>().at(0);
      } else {
        token = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      }
      if (token == kEndOfText || token == kImEnd) break;
      tokens.push_back(token);
      if (onText) {
        const std::string decoded = tokenizer->decode(std::vector<int>(tokens.begin(), tokens.end()),
                                                      kestro::SpecialTokens::keep);
        if (decoded.rfind(streamed, 0) == 0 && !endsWithReplacement(decoded)) {
          if (decoded.size() > streamed.size()) onText(decoded.substr(streamed.size()));
          streamed = decoded;
        }
      }
      if (static_cast<int64_t>(tokens.size()) >= budget) break;
      logits = lastRow((*this)(Array(std::vector<int32_t>{token}, {1, 1}), std::nullopt, &caches));
    }
    if (abandoned) break;
    const std::string text = cleanChunkText(
        tokenizer->decode(std::vector<int>(tokens.begin(), tokens.end()), kestro::SpecialTokens::keep));
    texts.push_back(text);
    generatedTokens += static_cast<int64_t>(tokens.size());
    STTSegment segment;
    segment["text"] = text;
    segment["start"] = static_cast<double>(chunkStart);
    segment["end"] = static_cast<double>(static_cast<float>(chunkStart) +
                                         static_cast<float>(chunk.shape(0)) / static_cast<float>(rate));
    segments.push_back(std::move(segment));
    if (onText && chunks.size() >= 2) onText(" ");
    tensor::clear_cache();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::string joined;
  for (const auto& t : texts)
    if (!t.empty()) joined += (joined.empty() ? "" : " ") + t;
  STTOutput out;
  out.text = joined;
  out.segments = std::move(segments);
  out.language = p.language;
  out.promptTokens = promptTokens;
  out.generationTokens = generatedTokens;
  out.totalTokens = promptTokens + generatedTokens;
  out.promptTps = static_cast<double>(promptTokens) / std::max(elapsed, 1e-9);
  out.generationTps = static_cast<double>(generatedTokens) / std::max(elapsed, 1e-9);
  out.totalTime = elapsed;
  out.peakMemoryUsage = peakGigabytes();
  return out;
}

STTOutput FunASRNanoModel::generate(const Array& audio,
                                    const std::optional<STTGenerateParameters>& parameters,
                                    const FunASRNanoRequestOptions& options) {
  return runGeneration(audio, parameters ? *parameters : defaultGenerationParameters(), options, {});
}

STTGenerationStream FunASRNanoModel::generateStream(
    const Array& audio, const std::optional<STTGenerateParameters>& parameters,
    const FunASRNanoRequestOptions& options) {
  std::shared_ptr<FunASRNanoModel> owner = weak_from_this().lock();
  FunASRNanoModel* self = this;
  const STTGenerateParameters p = parameters ? *parameters : defaultGenerationParameters();
  return makeGenerationStream([owner, self, audio, p, options](const STTGenerationContinuation& out) {
    kestro::checkCancellation();
    STTOutput result = self->runGeneration(
        audio, p, options, [&](const std::string& piece) { out.yield(STTGeneration::token(piece)); });
    kestro::checkCancellation();
    out.yield(STTGeneration::result(std::move(result)));
  });
}

STTOutput FunASRNanoModel::generate(const Array& audio, const STTGenerateParameters& p) {
  try {
    return runGeneration(audio, p, {}, {});
  } catch (const std::exception& e) {
    funLog().error("Fun-ASR-Nano transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTGenerationStream FunASRNanoModel::generateStream(const Array& audio,
                                                    const STTGenerateParameters& p) {
  return generateStream(audio, std::optional<STTGenerateParameters>(p), FunASRNanoRequestOptions{});
}

// ---------------------------------------------------------------- loading

FunASRNanoModel::Weights FunASRNanoModel::sanitizeWeights(const Weights& weights, bool dropLmHead) {
  static const std::string kPrefix = "module.";
  Weights out;
  std::set<std::string> seen;
  for (const auto& [key, value] : weights) {
    const std::string name = key.rfind(kPrefix, 0) == 0 ? key.substr(kPrefix.size()) : key;
    // Either copy could be the stale one; loading neither silently is the safe answer.
    if (!seen.insert(name).second)
      throw STTError::invalidInput("Checkpoint holds " + name + " with and without \"module.\"");
    if (dropLmHead && name == "llm.lm_head.weight") continue;
    const bool fsmn = name.size() >= 17 && name.compare(name.size() - 17, 17, "fsmn_block.weight") == 0;
    out.insert_or_assign(name, fsmn && value.ndim() == 3 && value.shape(1) == 1
                                   ? tensor::transpose(value, {0, 2, 1})
                                   : value);
  }
  return out;
}

std::shared_ptr<FunASRNanoModel> FunASRNanoModel::fromModelDirectory(const fs::path& folder) {
  FunASRNanoConfig config;
  nlohmann::json root;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) {
    config = FunASRNanoConfig::decode(json);
    root = json;
  });
  config.validate();
  const fs::path base = fs::absolute(folder).lexically_normal();
  fs::path modelPath = base;
  std::string baseText = modelPath.string();
  while (baseText.size() > 1 && baseText.back() == '/') baseText.pop_back();
  fs::path tokenizerFolder = (base / config.tokenizerPath).lexically_normal();
  std::string tokenizerText = tokenizerFolder.string();
  while (tokenizerText.size() > 1 && tokenizerText.back() == '/') tokenizerText.pop_back();
  if (tokenizerText != baseText && tokenizerText.rfind(baseText + "/", 0) != 0)
    throw STTError::invalidInput("Tokenizer directory must be inside the model directory.");

  auto model = nn::make<FunASRNanoModel>(config);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  if (files.empty()) throw STTError::modelNotInitialized("No Fun-ASR-Nano safetensors found.");
  const Weights weights = sanitizeWeights(loadAllSafetensors(folder), true);

  std::optional<BaseConfiguration::PerLayerQuantization> table;
  try {
    table = BaseConfiguration::decode(root).perLayerQuantization();
  } catch (const std::exception&) {
    table.reset();
  }
  if (table) {
    nn::quantize(*model,
                 [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
                   if (path.rfind("llm.model.", 0) != 0 || !weights.count(path + ".scales"))
                     return std::nullopt;
                   const auto q = table->quantizationFor(path);
                   if (!q) return std::nullopt;
                   return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
                 });
  }
  applyWeightsStrictly(*model, weights);
  model->tokenizer = loadTokenizer(tokenizerFolder);
  return model;
}

std::shared_ptr<FunASRNanoModel> FunASRNanoModel::fromPretrained(const std::string& text,
                                                                 const HubCache& cache) {
  if (const auto local = localModelPath(text); local && fs::exists(*local / "config.json"))
    return fromModelDirectory(*local);
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {"Qwen3-0.6B/*"}, std::nullopt, cache));
}

}  // namespace corvane
