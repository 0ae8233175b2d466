#include "CorvaneTTS/OuteTTS/OuteTTSModel.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "CorvaneCore/Generation/LogitProcessors.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/KVCache/CacheFactories.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Paths.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

OuteTTSModel::OuteTTSModel(const Qwen3Configuration& c) : backbone(c), configuration(c) {
  register_module("model", backbone);
}

GenerateParameters OuteTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 1200;
  p.temperature = 0.4f;
  p.topP = 0.9f;
  p.topK = 40;
  p.minP = 0.05f;
  p.repetitionPenalty = 1.1f;
  p.repetitionContextSize = 64;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  return p;
}

std::map<std::string, Array> OuteTTSModel::sanitize(
    const std::map<std::string, Array>& weights) const {
  std::map<std::string, Array> out;
  std::map<std::string, std::string> source;
  for (const auto& [key, value] : weights) {
    if (key.find("rotary_emb.inv_freq") != std::string::npos) continue;
    const bool prefixed = key.rfind("model.model.", 0) == 0 || key.rfind("model.lm_head.", 0) == 0;
    const std::string name = prefixed ? key : "model." + key;
    if (configuration.tieWordEmbeddings && name.rfind("model.lm_head.", 0) == 0) continue;
    // Two spellings of one weight would otherwise let whichever sorts later win silently.
    if (const auto seen = source.find(name); seen != source.end())
      throw std::invalid_argument("The checkpoint keys \"" + seen->second + "\" and \"" + key +
                                  "\" both name the weight \"" + name + "\"");
    source.emplace(name, key);
    out.emplace(name, value);
  }
  return out;
}

std::optional<Array> OuteTTSModel::decodeTokens(const std::vector<int>& tokens) const {
  std::vector<std::int32_t> c1, c2;
  for (int t : tokens) {
    if (const auto it = tokenMap->c1.find(t); it != tokenMap->c1.end()) c1.push_back(it->second);
    if (const auto it = tokenMap->c2.find(t); it != tokenMap->c2.end()) c2.push_back(it->second);
  }
  const std::size_t frames = std::min(c1.size(), c2.size());
  if (frames == 0) return std::nullopt;
  std::vector<Array> pieces;
  for (std::size_t s = 0; s < frames; s += 4096) {
    const std::size_t e = std::min(s + 4096, frames);
    std::vector<std::int32_t> codes(c1.begin() + s, c1.begin() + e);
    codes.insert(codes.end(), c2.begin() + s, c2.begin() + e);
    const Array piece = codecBox->model->decodeFromCodes(
        Array(codes, {1, 2, static_cast<int>(e - s)}, Dtype::Int32));
    pieces.push_back(tensor::reshape(piece, {static_cast<int>(piece.size())}));
    tensor::eval(pieces.back());
  }
  const Array joined = pieces.size() == 1 ? pieces.front() : tensor::concatenate(pieces, 0);
  return normalizeLoudness(joined, configuration.sampleRate);
}

OuteTTSSpeaker OuteTTSModel::createSpeaker(const Array& audio, const std::string& text,
                                           const std::vector<OuteTTSAlignedWord>& words) const {
  if (!codecBox || !codecBox->model)
    throw AudioGenerationError::modelNotInitialized("OuteTTS DAC codec");
  if (audio.ndim() != 1 || audio.size() == 0 || words.empty())
    throw AudioGenerationError::invalidInput("Supply mono 24 kHz audio and word timestamps");
  const int sr = configuration.sampleRate;
  const auto count = static_cast<std::int64_t>(audio.size());
  const auto trimmed = [](const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n\r\v\f");
    return b == std::string::npos ? std::string()
                                  : s.substr(b, s.find_last_not_of(" \t\n\r\v\f") - b + 1);
  };
  double previousEnd = 0;
  for (const auto& w : words) {
    const bool ok = std::isfinite(w.start) && std::isfinite(w.end) && previousEnd <= w.start &&
                    w.start < w.end && w.end <= static_cast<double>(count) / sr &&
                    !trimmed(w.word).empty();
    if (!ok)
      throw AudioGenerationError::invalidInput(
          "OuteTTS word timestamps must be ordered and lie within the reference audio");
    previousEnd = w.end;
  }
  const Array normalized = normalizeLoudness(audio, sr);
  auto& codec = *codecBox->model;
  const std::int64_t hop = codec.hopLength;
  const std::int64_t L =
      hop * static_cast<std::int64_t>(std::ceil(5.0 * sr / static_cast<double>(hop)));
  std::vector<Array> pieces;
  for (std::int64_t s = 0; s < count; s += L) {
    const std::int64_t e = std::min(s + L, count);
    const Array part =
        tensor::reshape(tensor::slice(normalized, {static_cast<int>(s)}, {static_cast<int>(e)}),
                        {1, static_cast<int>(e - s), 1});
    Array codes = codec.encode(codec.preprocess(part), 2).codes;
    tensor::eval(codes);
    pieces.push_back(codes);
  }
  const Array codes = pieces.size() == 1 ? pieces.front() : tensor::concatenate(pieces, 2);
  const auto flat = tensor::astype(codes, Dtype::Int64).to_vector<std::int64_t>();
  const std::int64_t F = codes.shape(2);
  const std::vector<std::int64_t> C1(flat.begin(), flat.begin() + F),
      C2(flat.begin() + F, flat.begin() + 2 * F);

  OuteTTSSpeaker speaker;
  std::int64_t cursor = std::max<std::int64_t>(
      static_cast<std::int64_t>(std::trunc(words.front().start * 75)) - 20, 0);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const auto& w = words[k];
    const std::int64_t extra = k + 1 == words.size() ? 20 : 0;
    const std::int64_t endFrame =
        std::min<std::int64_t>(static_cast<std::int64_t>(std::trunc(w.end * 75)) + extra, F);
    if (cursor >= endFrame)
      throw AudioGenerationError::invalidInput("OuteTTS aligned word has no codec frames");
    OuteTTSSpeaker::Word record;
    record.word = trimmed(w.word);
    record.duration = std::nearbyint(static_cast<double>(endFrame - cursor) / 75.0 * 100.0) / 100.0;
    record.c1.assign(C1.begin() + cursor, C1.begin() + endFrame);
    record.c2.assign(C2.begin() + cursor, C2.begin() + endFrame);
    const auto from = static_cast<int>(std::trunc(w.start * sr)),
               to = static_cast<int>(std::trunc(w.end * sr));
    record.features = extractFeatures(tensor::slice(audio, {from}, {to}), sr);
    speaker.words.push_back(std::move(record));
    cursor = endFrame;
  }
  speaker.text = normalizeText(text);
  speaker.globalFeatures = extractFeatures(audio, sr);
  speaker.validate();
  return speaker;
}

// ---------------------------------------------------------------- generation

struct OuteTTSModel::Run {
  using Emit = std::function<void(AudioGeneration)>;

  static void go(const std::shared_ptr<OuteTTSModel>& self, const std::string& text,
                 const std::optional<std::string>& voice, const std::optional<Array>& refAudio,
                 const std::optional<std::string>& refText, const GenerateParameters& parameters,
                 std::optional<double> interval, const Emit& emit) {
    using Clock = std::chrono::steady_clock;
    OuteTTSModel& m = *self;
    if (!m.tokenizer || !m.tokenMap || !m.codecBox || !m.codecBox->model)
      throw AudioGenerationError::modelNotInitialized("OuteTTS tokenizer and DAC codec");
    constexpr double kLongestInterval = 9223372036854775807.0 / 138.0;
    if (m.maxChunkWords < 1 || (parameters.maxTokens && *parameters.maxTokens < 1) ||
        (interval && !(std::isfinite(*interval) && *interval > 0 && *interval <= kLongestInterval)))
      throw AudioGenerationError::invalidInput(
          "OuteTTS token limit, word limit and streaming interval must be positive");
    const auto chunks = chunkText(text, m.maxChunkWords);
    if (chunks.empty()) throw AudioGenerationError::invalidInput("OuteTTS text is empty");
    if (refAudio || refText)
      throw AudioGenerationError::invalidInput(
          "OuteTTS reference audio requires word alignment. Use createSpeaker(audio:text:words:), "
          "assign "
          "model.speaker, or pass a speaker JSON path as voice.");
    std::optional<OuteTTSSpeaker> speaker = m.speaker;
    if (voice) {
      fs::path path = *voice;
      if (!voice->empty() && (*voice)[0] == '~')
        path = kestro::Paths::home() /
               fs::path(voice->substr(voice->size() > 1 && (*voice)[1] == '/' ? 2 : 1));
      speaker = OuteTTSSpeaker::load(path);
    }
    const auto started = Clock::now();
    const std::int64_t tokensPerEmit =
        interval
            ? std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(*interval * 137.5)), 1)
            : 0;
    const int V = m.configuration.vocabularySize;
    std::vector<float> maskValues(static_cast<std::size_t>(V), 0.0f);
    for (int id : m.tokenMap->forbidden)
      if (id >= 0 && id < V) maskValues[id] = -std::numeric_limits<float>::infinity();
    const Array mask(maskValues, {1, V}, Dtype::Float32);
    const int maxTokens = parameters.maxTokens.value_or(1200);
    int promptTokens = 0, generatedTokens = 0;
    double prefill = 0;
    Qwen3Model& lm = *m.backbone;
    for (const auto& chunk : chunks) {
      kestro::checkCancellation();
      const std::vector<int> ids = m.tokenizer->encode(buildPrompt(chunk, speaker));
      if (static_cast<std::int64_t>(ids.size()) + maxTokens > m.configuration.maxPositionEmbeddings)
        throw AudioGenerationError::invalidInput(
            "OuteTTS prompt and token limit exceed the model context");
      promptTokens += static_cast<int>(ids.size());
      const auto cacheConfig = parameters.resolvedCacheConfiguration();
      KVCacheList caches;
      for (int i = 0; i < m.configuration.hiddenLayers; ++i)
        caches.push_back(makeAttentionKVCache(cacheConfig));
      const auto sample = sampler(parameters);
      const auto penalties = processor(parameters);
      const std::vector<std::int32_t> ids32(ids.begin(), ids.end());
      if (penalties)
        penalties->loadPrompt(Array(ids32, {static_cast<int>(ids32.size())}, Dtype::Int32));
      Array input(ids32, {1, static_cast<int>(ids32.size())}, Dtype::Int32);
      std::vector<int> generated;
      std::int64_t emitted = 0;
      const auto sendNew = [&](const Array& audio) {
        if (audio.size() > emitted) {
          emit(AudioGeneration::audio(
              tensor::slice(audio, {static_cast<int>(emitted)}, {static_cast<int>(audio.size())})));
          emitted = audio.size();
        }
      };
      for (int step = 0; step < maxTokens; ++step) {
        kestro::checkCancellation();
        const auto stepStart = Clock::now();
        Array logits = lm(input, &caches);
        const int L = logits.shape(1);
        logits = tensor::squeeze(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}), 1);
        if (penalties) logits = penalties->adjust(logits);
        const Array token = sample->sample(logits + mask);
        tensor::eval(token);
        if (step == 0) prefill += std::chrono::duration<double>(Clock::now() - stepStart).count();
        const int t = tensor::astype(token, Dtype::Int32).item<int>();
        if (m.tokenMap->stop.count(t)) break;
        generated.push_back(t);
        ++generatedTokens;
        if (penalties) penalties->recordSample(token);
        emit(AudioGeneration::token(t));
        input = Array(std::vector<std::int32_t>{t}, {1, 1}, Dtype::Int32);
        if (cacheConfig) applyKVCacheConfiguration(caches, *cacheConfig);
        if (interval && static_cast<std::int64_t>(generated.size()) % tokensPerEmit == 0)
          if (const auto audio = m.decodeTokens(generated)) sendNew(*audio);
      }
      const auto audio = m.decodeTokens(generated);
      if (!audio)
        throw AudioGenerationError::generationFailed(
            "OuteTTS produced no complete DAC frames; increase maxTokens");
      sendNew(*audio);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    AudioGenerationInfo info;
    info.promptTokenCount = promptTokens;
    info.generationTokenCount = generatedTokens;
    info.prefillTime = prefill;
    info.generateTime = std::max(elapsed - prefill, 0.0);
    info.tokensPerSecond = generatedTokens / std::max(elapsed - prefill, 0.001);
    info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
    emit(AudioGeneration::info(info));
  }
};

kestro::Async<Array> OuteTTSModel::generate(const std::string& text,
                                            const std::optional<std::string>& voice,
                                            const std::optional<Array>& refAudio,
                                            const std::optional<std::string>& refText,
                                            const std::optional<std::string>&,
                                            const GenerateParameters& parameters) {
  std::vector<Array> pieces;
  Run::go(std::static_pointer_cast<OuteTTSModel>(shared_from_this()), text, voice, refAudio,
          refText, parameters, std::nullopt, [&](AudioGeneration event) {
            if (const auto* audio = event.audioSamples()) pieces.push_back(*audio);
          });
  Array joined = pieces.size() == 1 ? pieces.front() : tensor::concatenate(pieces, 0);
  tensor::eval(joined);
  co_return joined;
}

AudioGenerationStream OuteTTSModel::generateStream(const std::string& text,
                                                   const std::optional<std::string>& voice,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>& refText,
                                                   const std::optional<std::string>& language,
                                                   const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream OuteTTSModel::generateStream(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const std::optional<std::string>&, const GenerateParameters& parameters, double interval) {
  return makeModelStream<OuteTTSModel>(
      std::static_pointer_cast<OuteTTSModel>(shared_from_this()),
      [text, voice, refAudio, refText, parameters, interval](
          std::shared_ptr<OuteTTSModel> m,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        Run::go(m, text, voice, refAudio, refText, parameters, interval,
                [&](AudioGeneration event) { out.yield(std::move(event)); });
        co_return;
      });
}

}  // namespace corvane
