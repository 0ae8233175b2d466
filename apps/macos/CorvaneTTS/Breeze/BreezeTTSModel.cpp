#include "CorvaneTTS/Breeze/BreezeTTSModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;
using Clock = std::chrono::steady_clock;

namespace {

const BreezeTTSConfig& validated(const BreezeTTSConfig& c) {
  c.validate();
  return c;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void requireFinite(float value, const char* field) {
  if (!std::isfinite(value))
    throw AudioGenerationError::invalidInput(std::string(field) + " must be finite");
}

// The sampling values a request may carry; the head's numbers are meaningless otherwise.
float checkedPenalty(const GenerateParameters& p) {
  requireFinite(p.temperature, "temperature");
  requireFinite(p.topP, "topP");
  requireFinite(p.minP, "minP");
  const float penalty = p.repetitionPenalty.value_or(1.0f);
  if (!std::isfinite(penalty) || penalty <= 0)
    throw AudioGenerationError::invalidInput("repetitionPenalty must be finite and positive");
  return penalty;
}

// Guided logits: unconditional + 4 · (conditional − unconditional).
Array guided(const Array& conditional, const Array& unconditional) {
  return unconditional + (conditional - unconditional) * Array(4).astype(conditional.dtype());
}

Array lastPosition(const Array& h) {
  const int B = h.shape(0), T = h.shape(1), H = h.shape(2);
  return tensor::reshape(tensor::slice(h, {0, T - 1, 0}, {B, T, H}), {B, H});
}

}  // namespace

BreezeTTSModel::BreezeTTSModel(const BreezeTTSConfig& c)
    : config(validated(c)),
      lmHead(c.backboneConfig.hiddenSize, c.audioVocabSize + 1, nn::Linear::Bias::No),
      embedTextTokens(c.textVocabSize, c.backboneConfig.hiddenSize),
      backboneModel(c),
      depthDecoder(c.depthDecoderConfig),
      textEncoder(c.textEncoderConfig),
      textEncoderProjection(c.textEncoderConfig.hiddenSize, c.backboneConfig.hiddenSize,
                            nn::Linear::Bias::No) {
  register_module("lm_head", lmHead);
  register_module("embed_text_tokens", embedTextTokens);
  register_module("backbone_model", backboneModel);
  register_module("depth_decoder", depthDecoder);
  register_module("text_encoder", textEncoder);
  register_module("text_encoder_proj", textEncoderProjection);
}

GenerateParameters BreezeTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 750;
  p.temperature = 0.9f;
  p.topP = 1.0f;
  p.topK = 50;
  p.minP = 0.0f;
  p.repetitionPenalty = 1.0f;
  return p;
}

std::string BreezeTTSModel::promptText(const std::string& text,
                                       const std::optional<std::string>& instruction) {
  if (instruction && !kestro::trimmingWhitespaceAndNewlines(*instruction).empty())
    return "[S0]<ins_bos>" + *instruction + "<ins_eos>" + text;
  return "[S0]" + text;
}

Array BreezeTTSModel::embedText(const std::string& text,
                                const kestro::PretrainedTokenizer& textTokenizer) {
  const std::vector<int> ids = textTokenizer.encode(text, kestro::AddSpecialTokens::yes);
  const int vocabulary = config.textEncoderConfig.vocabSize;
  for (const int id : ids)
    if (id < 0 || id >= vocabulary)
      throw AudioGenerationError::invalidInput("Text token " + std::to_string(id) +
                                               " is outside the text encoder's " +
                                               std::to_string(vocabulary) + " rows");
  const Array tokens(ids, {1, static_cast<int>(ids.size())}, tensor::Dtype::Int32);
  return textEncoderProjection(textEncoder(tokens));
}

Array BreezeTTSModel::referenceAudioEmbeddings(const Array& refAudio) {
  if (!audioTokenizer)
    throw AudioGenerationError::modelNotInitialized("Breeze audio tokenizer is not loaded");
  Array clip = refAudio;
  if (clip.ndim() == 2)
    clip = tensor::expand_dims(clip, 1);
  else if (clip.ndim() == 1)
    clip = tensor::reshape(clip, {1, 1, clip.shape(0)});
  else if (clip.ndim() != 3)
    throw AudioGenerationError::invalidInput("Reference audio must have one to three dimensions");
  if (clip.shape(0) != 1)
    throw AudioGenerationError::invalidInput("Breeze accepts one reference clip per request");
  if (clip.shape(2) == 0) throw AudioGenerationError::invalidInput("Reference audio is empty");
  if (!audioTokenizer->encoderModel)
    throw AudioGenerationError::invalidInput("Encoder not available for this speech tokenizer");
  const Array codes = audioTokenizer->encode(clip);
  const int K = config.audioNumCodebooks;
  if (codes.ndim() != 3 || codes.shape(0) != 1 || codes.shape(1) != K)
    throw AudioGenerationError::invalidInput(
        "The speech tokenizer gave reference codes of another shape than [1, " +
        std::to_string(K) + ", frames]");
  // Codes from the codebook's end on would read the next codebook's rows.
  return (*backboneModel->embedTokens)(tensor::transpose(codes, {0, 2, 1}), true);
}

Array BreezeTTSModel::buildPrompt(const std::string& text,
                                  const std::optional<std::string>& instruction,
                                  const std::optional<Array>& refAudio,
                                  const std::optional<std::string>& refText) {
  if (!tokenizer)
    throw AudioGenerationError::modelNotInitialized("Breeze text tokenizer is not loaded");
  std::vector<Array> rows;
  if (refAudio && refText) {
    rows.push_back(embedText("[S0]" + *refText, *tokenizer));
    rows.push_back(referenceAudioEmbeddings(*refAudio));
    const int K = config.audioNumCodebooks;
    const Array closing = tensor::full({1, 1, K}, Array(config.codebookEOSTokenID),
                                       tensor::Dtype::Int32);
    rows.push_back((*backboneModel->embedTokens)(closing));
  }
  rows.push_back(embedText(promptText(text, instruction), *tokenizer));
  for (auto& p : rows) p = p.astype(rows.back().dtype());
  return rows.size() == 1 ? rows.front() : tensor::concatenate(rows, 1);
}

Array BreezeTTSModel::maskLogits(const Array& logits, bool allowEnd) const {
  const int V = config.audioVocabSize, codebook = config.codecConfig.codebookSize;
  Array out = logits;
  const int rows = logits.shape(0);
  if (codebook < V) {
    const Array positions =
        tensor::broadcast_to(tensor::reshape(tensor::arange(codebook, V), {1, V - codebook}),
                             {rows, V - codebook});
    const Array fill = tensor::full({rows, V - codebook},
                                    Array(-std::numeric_limits<float>::infinity()),
                                    logits.dtype());
    out = tensor::put_along_axis(out, positions, fill, -1);
  }
  const int keep = allowEnd ? V + 1 : V;
  return tensor::slice(out, {0, 0}, {rows, std::min(keep, logits.shape(-1))});
}

Array BreezeTTSModel::applyCodeRepetitionPenalty(const Array& logits,
                                                 const std::vector<int>& tokens, float penalty) {
  const int V = logits.shape(-1);
  std::set<int> distinct;
  for (const int t : tokens)
    if (t >= 0 && t < V) distinct.insert(t);
  if (penalty == 1.0f || distinct.empty()) return logits;
  const std::vector<int> kept(distinct.begin(), distinct.end());
  const int n = static_cast<int>(kept.size()), rows = logits.shape(0);
  const Array indices = tensor::broadcast_to(
      Array(kept, {1, n}, tensor::Dtype::Int32), {rows, n});
  const Array picked = tensor::take_along_axis(logits, indices, -1);
  const Array p = Array(penalty).astype(logits.dtype());
  const Array changed = tensor::where(picked < Array(0), picked * p, picked / p);
  return tensor::put_along_axis(logits, indices, changed, -1);
}

int BreezeTTSModel::sampleCode(const Array& logits, const LogitSampler* sampler) {
  const Array drawn = sampler ? sampler->sample(logits) : tensor::argmax(logits, -1);
  tensor::eval(drawn);
  return tensor::reshape(drawn, {-1}).astype(tensor::Dtype::Int32).item<int>();
}

BreezeTTSModel::GenerationResult BreezeTTSModel::generateResult(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const GenerateParameters& parameters, const std::function<void(int)>& onToken) {
  if (!tokenizer)
    throw AudioGenerationError::modelNotInitialized("Breeze text tokenizer is not loaded");
  if (!audioTokenizer)
    throw AudioGenerationError::modelNotInitialized("Breeze audio tokenizer is not loaded");
  if (refAudio && (!refText || refText->empty()))
    throw AudioGenerationError::invalidInput("Breeze voice cloning needs a reference transcript");
  const int limit = parameters.maxTokens.value_or(750);
  if (limit < 1) throw AudioGenerationError::invalidInput("maxTokens must be positive");
  const float penalty = checkedPenalty(parameters);

  const auto start = Clock::now();
  const Array conditionalPrompt = buildPrompt(text, voice, refAudio, refText);
  const bool guidance = voice && !voice->empty();
  std::optional<Array> unconditionalPrompt;
  if (guidance) unconditionalPrompt = buildPrompt(text, std::nullopt, refAudio, refText);

  KVCacheList conditionalCache = backboneModel->makeCache();
  Array hc = lastPosition(backboneModel(std::nullopt, conditionalPrompt, &conditionalCache));
  KVCacheList unconditionalCache;
  std::optional<Array> hu;
  if (guidance) {
    unconditionalCache = backboneModel->makeCache();
    hu = lastPosition(backboneModel(std::nullopt, *unconditionalPrompt, &unconditionalCache));
  }
  tensor::eval(hc);
  const double prefillTime = seconds(start, Clock::now());

  std::optional<TopPSampler> sampler;
  if (parameters.temperature > 0)
    sampler.emplace(parameters.temperature, parameters.topP,
                    std::min(parameters.topK, config.codecConfig.codebookSize), parameters.minP);
  const LogitSampler* draw = sampler ? &*sampler : nullptr;

  const int K = config.audioNumCodebooks, V = config.audioVocabSize;
  std::vector<std::int32_t> frames;
  std::vector<int> firstCodes;
  for (int step = 0; step < limit; ++step) {
    kestro::checkCancellation();
    Array head = lmHead(hc);
    if (guidance) head = guided(head, lmHead(*hu));
    head = applyCodeRepetitionPenalty(head, firstCodes, penalty);
    const int c0 = sampleCode(maskLogits(head, true), draw);
    if (c0 == V) break;
    if (onToken) onToken(c0);
    std::vector<std::int32_t> frame{c0};
    std::vector<std::int32_t> depthIds{0, c0};
    while (static_cast<int>(frame.size()) < K) {
      const Array ids(depthIds, {1, static_cast<int>(depthIds.size())});
      Array logits = depthDecoder(ids, hc);
      if (guidance) logits = guided(logits, depthDecoder(ids, *hu));
      const int code = sampleCode(maskLogits(logits, false), draw);
      frame.push_back(code);
      depthIds.push_back(code);
    }
    firstCodes.push_back(c0);
    frames.insert(frames.end(), frame.begin(), frame.end());
    const Array codes(frame, {1, 1, K});
    hc = lastPosition(backboneModel(codes, std::nullopt, &conditionalCache));
    if (guidance) hu = lastPosition(backboneModel(codes, std::nullopt, &unconditionalCache));
    tensor::eval(hc);
  }

  const int F = static_cast<int>(firstCodes.size());
  Array audio = tensor::zeros({0});
  if (F > 0) {
    const Array codes(frames, {1, F, K});
    auto [waveform, lengths] = audioTokenizer->decode(codes);
    Array samples = tensor::reshape(waveform.astype(tensor::Dtype::Float32), {-1});
    const int S = samples.shape(0);
    if (lengths.size() > 0) {
      const int n = tensor::reshape(lengths, {-1}).astype(tensor::Dtype::Int32)[0].item<int>();
      if (n >= 0 && n < S) samples = tensor::slice(samples, {0}, {n});
    }
    audio = tensor::contiguous(samples);
  }
  tensor::eval(audio);

  AudioGenerationInfo info;
  info.promptTokenCount = conditionalPrompt.shape(1);
  info.generationTokenCount = F;
  info.prefillTime = prefillTime;
  const double total = seconds(start, Clock::now());
  info.generateTime = std::max(total - prefillTime, 0.0);
  info.tokensPerSecond = F / std::max(info.generateTime, 0.001);
  info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return {audio, info};
}

kestro::Async<Array> BreezeTTSModel::generate(const std::string& text,
                                              const std::optional<std::string>& voice,
                                              const std::optional<Array>& refAudio,
                                              const std::optional<std::string>& refText,
                                              const std::optional<std::string>&,
                                              const GenerateParameters& parameters) {
  co_return generateResult(text, voice, refAudio, refText, parameters).audio;
}

AudioGenerationStream BreezeTTSModel::generateStream(const std::string& text,
                                                     const std::optional<std::string>& voice,
                                                     const std::optional<Array>& refAudio,
                                                     const std::optional<std::string>& refText,
                                                     const std::optional<std::string>&,
                                                     const GenerateParameters& parameters) {
  auto self = std::dynamic_pointer_cast<BreezeTTSModel>(shared_from_this());
  return makeModelStream<BreezeTTSModel>(
      self,
      [text, voice, refAudio, refText, parameters](
          std::shared_ptr<BreezeTTSModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        auto result = model->generateResult(text, voice, refAudio, refText, parameters,
                                            [&](int code) { out.yield(AudioGeneration::token(code)); });
        out.yield(AudioGeneration::info(result.info));
        out.yield(AudioGeneration::audio(result.audio));
        co_return;
      },
      std::nullopt, streamExecutor);
}

}  // namespace corvane
