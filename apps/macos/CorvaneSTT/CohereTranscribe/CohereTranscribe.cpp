#include "CorvaneSTT/CohereTranscribe/CohereTranscribe.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Attention.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Clock = std::chrono::steady_clock;

namespace {

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const size_t b = text.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(space) - b + 1);
}

// "%.1f" whatever the process locale says.
std::string oneDecimal(double value) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return std::string(buffer, r.ptr);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Array mono(const Array& audio) {
  return audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio;
}

bool hasNoSamples(const Array& audio) {
  return audio.ndim() == 0 || audio.size() == 0;
}

// Cached arrays of every layer, for one evaluation.
void collectCached(const CohereTranscribeDecoderKVCache& cache, std::vector<Array>& into) {
  for (const auto& layer : cache.layers) {
    if (layer.selfKeys && layer.selfValues) {
      into.push_back(*layer.selfKeys);
      into.push_back(*layer.selfValues);
    }
    if (layer.crossKeys && layer.crossValues) {
      into.push_back(*layer.crossKeys);
      into.push_back(*layer.crossValues);
    }
  }
}

STTOutput outputOf(const CohereStreamingDecodeResult& r, const std::string& text,
                   const std::optional<std::string>& language) {
  STTOutput out;
  out.text = text;
  out.language = language;
  out.promptTokens = r.promptLength;
  out.generationTokens = static_cast<int64_t>(r.tokenIds.size());
  out.totalTokens = out.promptTokens + out.generationTokens;
  out.promptTps = r.totalTime > 0 ? static_cast<double>(r.promptLength) / r.totalTime : 0.0;
  out.generationTps =
      r.decodeTime > 0 ? static_cast<double>(r.tokenIds.size()) / r.decodeTime : 0.0;
  out.totalTime = r.totalTime;
  out.peakMemoryUsage = r.peakMemoryUsage;
  return out;
}

// The caller's settings for one of several pieces, with its share of the token budget.
STTGenerateParameters pieceParameters(const STTGenerateParameters& caller, int64_t remaining) {
  STTGenerateParameters p;
  p.maxTokens = remaining;
  p.temperature = caller.temperature;
  p.topP = caller.topP;
  p.topK = caller.topK;
  p.verbose = caller.verbose;
  p.language = caller.language;
  p.chunkDuration = caller.chunkDuration;
  p.minChunkDuration = caller.minChunkDuration;
  p.repetitionPenalty = 1.0f;
  p.repetitionContextSize = 32;
  p.kvBits = std::nullopt;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.task = "transcribe";
  return p;
}

STTOutput joined(const std::vector<STTOutput>& pieces, const std::optional<std::string>& language) {
  STTOutput out;
  out.language = language;
  std::vector<std::string> texts;
  for (const auto& piece : pieces) {
    if (auto text = trimmed(piece.text); !text.empty()) texts.push_back(std::move(text));
    out.promptTokens += piece.promptTokens;
    out.generationTokens += piece.generationTokens;
    out.totalTokens += piece.totalTokens;
    out.totalTime += piece.totalTime;
    out.peakMemoryUsage = std::max(out.peakMemoryUsage, piece.peakMemoryUsage);
  }
  for (size_t i = 0; i < texts.size(); ++i) out.text += (i ? "\n" : "") + texts[i];
  if (out.totalTime > 0) {
    out.promptTps = static_cast<double>(out.promptTokens) / out.totalTime;
    out.generationTps = static_cast<double>(out.generationTokens) / out.totalTime;
  }
  return out;
}

}  // namespace

Array preEmphasize(const Array& audio, float coefficient) {
  const int n = audio.shape(0);
  if (n < 2) return audio;
  const Array head = tensor::slice(audio, {0}, {1});
  const Array rest =
      tensor::slice(audio, {1}, {n}) - Array(coefficient) * tensor::slice(audio, {0}, {n - 1});
  return tensor::concatenate({head, rest}, 0);
}

Array centeredHannWindow(int nFft, int winLength) {
  if (nFft < winLength) return hanningWindow(nFft, false);
  const int d = nFft - winLength, left = d / 2, right = d - left;
  return tensor::concatenate(
      {tensor::zeros({left}), hanningWindow(winLength, false), tensor::zeros({right})}, 0);
}

Array cohereLogMelFeatures(const Array& input, const Array& filters, int nFft, int winLength,
                           int hopLength) {
  if (input.ndim() == 0)
    throw std::invalid_argument("[cohereLogMelFeatures] audio needs at least one dimension");
  const int nMels = filters.shape(1);
  const Array flat =
      input.ndim() >= 2 ? tensor::reshape(input, {static_cast<int>(input.size())}) : input;
  const Array audio = preEmphasize(tensor::astype(flat, Dtype::Float32), 0.97f);
  // The transform's constant padding would make a frame of an empty signal.
  const int64_t padded = audio.shape(0) + 2 * (nFft / 2);
  if (audio.shape(0) == 0 || padded < nFft) return tensor::zeros({1, nMels, 0});
  const Array spectrum =
      stft(audio, centeredHannWindow(nFft, winLength), nFft, hopLength, PadMode::constant);
  const Array power = tensor::square(tensor::abs(spectrum));
  const Array logmel = tensor::log(tensor::matmul(power, filters) + Array(5.9604645e-8f));
  const Array x = tensor::expand_dims(tensor::transpose(logmel, {1, 0}), 0);
  const Array mean = tensor::mean(x, 2, true);
  const Array variance = tensor::mean(tensor::square(x - mean), 2, true);
  return (x - mean) / (tensor::sqrt(variance) + Array(1e-5f));
}

int64_t sampleToken(const Array& logits, float temperature) {
  const Array x = logits.ndim() >= 2 ? tensor::squeeze(logits) : logits;
  if (temperature == 0.0f) return tensor::argmax(x, -1).item<int64_t>();
  return tensor::random::categorical(tensor::expand_dims(x / Array(temperature), 0), -1)
      .item<int64_t>();
}

CohereTranscribeModel::CohereTranscribeModel(CohereTranscribeConfig config_)
    : config(std::move(config_)), encoder(config.encoder), decoder(config) {
  const int width = static_cast<int>(config.encoder.dModel),
            hidden = static_cast<int>(config.decoder().hiddenSize);
  register_module("encoder", encoder);
  register_module("decoder", decoder);
  if (width != hidden) {
    bridgeProj = nn::make<nn::Linear>(width, hidden);
    register_module("bridge_proj", bridgeProj);
  }
  lmHead = nn::make<nn::Linear>(hidden, static_cast<int>(config.vocabSize));
  register_module("lm_head", lmHead);
}

STTGenerateParameters CohereTranscribeModel::defaultGenerationParameters() const {
  return recogniserDefaults(config.decoder().maxSequenceLength, 1.0f, "en", 1200.0f);
}

CoherePrefillContext CohereTranscribeModel::prefill(const Array& audio,
                                                    const STTGenerateParameters& parameters) {
  CoherePrefillContext context;
  context.startTime = Clock::now();
  if (!tokenizer)
    throw STTError::modelNotInitialized(
        "CohereTranscribeTokenizer must be loaded before generation");
  const int rate = static_cast<int>(config.sampleRate);
  const Array filters = melFilters(rate, 512, static_cast<int>(config.encoder.featIn), 0.0f,
                                   static_cast<float>(rate) / 2.0f, "slaney", MelScale::slaney);
  const Array features = cohereLogMelFeatures(audio, filters, 512, 400, 160);
  Array adapterOut = (*encoder)(features).first;
  if (bridgeProj) adapterOut = bridgeProj(adapterOut);

  const auto prompt = tokenizer->buildPromptTokens(parameters.language.value_or("en"), true, false);
  const int n = static_cast<int>(prompt.size());
  std::vector<int32_t> ids(prompt.begin(), prompt.end()), positions(n);
  for (int i = 0; i < n; ++i) positions[i] = i;
  const Array mask =
      tensor::astype(nn::create_additive_causal_mask(n, 0, Dtype::Float32), adapterOut.dtype());
  CohereTranscribeDecoderKVCache empty;
  empty.layers.resize(decoder->core->layers.size());
  auto [hidden, cache] =
      (*decoder)(Array(ids, {1, n}), Array(positions, {1, n}), adapterOut, mask, empty);
  const int width = hidden.shape(2);
  const Array last = tensor::reshape(tensor::slice(hidden, {0, n - 1, 0}, {1, n, width}), {width});
  context.logits = lmHead(last);

  std::vector<Array> pending{context.logits};
  collectCached(cache, pending);
  tensor::eval(pending);
  if (parameters.verbose) {
    const int64_t samples = audio.ndim() >= 1 ? audio.shape(0) : 0;
    say("Audio: " + std::to_string(samples) + " samples (" +
        oneDecimal(static_cast<double>(samples) / static_cast<double>(rate)) + "s)");
    say("Prompt: " + std::to_string(n) + " tokens");
  }
  context.adapterOut = adapterOut;
  context.promptLength = n;
  context.cache = std::move(cache);
  return context;
}

CohereStreamingDecodeResult CohereTranscribeModel::decodeTokens(
    const Array& audio, const STTGenerateParameters& parameters,
    const STTGenerationContinuation* continuation) {
  CoherePrefillContext context = prefill(audio, parameters);
  const auto decodeStart = Clock::now();
  const auto end = tokenizer->encode("<|endoftext|>");
  const int64_t endId = end.empty() ? 0 : end.front();
  const int64_t budget =
      std::min(std::max<int64_t>(0, config.decoder().maxSequenceLength - context.promptLength),
               std::max<int64_t>(0, parameters.maxTokens));
  // A negative temperature would sample the inverted distribution: decode greedily instead.
  const float temperature = parameters.temperature > 0 ? parameters.temperature : 0.0f;
  std::vector<int64_t> ids;
  std::string emitted;
  for (int64_t g = context.promptLength; g < context.promptLength + budget; ++g) {
    if (continuation) kestro::checkCancellation();
    const int64_t t = sampleToken(context.logits, temperature);
    ids.push_back(t);
    if (continuation) {
      const std::string current = tokenizer->decode(ids);
      if (const auto delta = textDelta(emitted, current, false)) {
        if (!delta->empty()) continuation->yield(STTGeneration::token(*delta));
        emitted = current;
      }
    }
    if (t == endId) break;
    const Array token(std::vector<int32_t>{static_cast<int32_t>(t)}, {1, 1});
    const Array position(std::vector<int32_t>{static_cast<int32_t>(g)}, {1, 1});
    if (!context.cache) {
      context.cache.emplace();
      context.cache->layers.resize(decoder->core->layers.size());
    }
    auto [hidden, cache] =
        (*decoder)(token, position, context.adapterOut, std::nullopt, *context.cache);
    if (cache.layers.empty() || !cache.layers[0].selfKeys)
      cache.sequenceLength = context.cache->sequenceLength;
    const int width = hidden.shape(2);
    context.logits = lmHead(tensor::reshape(hidden, {width}));
    context.cache = std::move(cache);
    tensor::eval({context.logits});
    if (ids.size() % 256 == 0) tensor::clear_cache();
  }
  if (continuation)
    if (const auto delta = textDelta(emitted, tokenizer->decode(ids), true);
        delta && !delta->empty())
      continuation->yield(STTGeneration::token(*delta));
  if (!ids.empty() && ids.back() == endId) ids.pop_back();
  const auto now = Clock::now();
  CohereStreamingDecodeResult result;
  result.tokenIds = std::move(ids);
  result.promptLength = context.promptLength;
  result.totalTime = seconds(context.startTime, now);
  result.decodeTime = seconds(decodeStart, now);
  tensor::clear_cache();
  result.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return result;
}

STTOutput CohereTranscribeModel::transcribeSegment(const Array& audio,
                                                   const STTGenerateParameters& parameters) {
  if (!tokenizer)
    throw STTError::modelNotInitialized(
        "CohereTranscribeTokenizer must be loaded before generation");
  // Nothing to hear: no network runs.
  if (hasNoSamples(audio)) {
    STTOutput out;
    out.language = parameters.language;
    return out;
  }
  const auto result = decodeTokens(audio, parameters, nullptr);
  return outputOf(result, trimmed(tokenizer->decode(result.tokenIds)), parameters.language);
}

CohereStreamingDecodeResult CohereTranscribeModel::streamingDecode(
    const Array& audio, const STTGenerateParameters& parameters,
    const STTGenerationContinuation& continuation) {
  if (!tokenizer)
    throw STTError::modelNotInitialized(
        "CohereTranscribeTokenizer must be loaded before generation");
  if (hasNoSamples(audio)) {
    kestro::checkCancellation();
    return {};
  }
  return decodeTokens(audio, parameters, &continuation);
}

STTOutput CohereTranscribeModel::generate(const Array& audio,
                                          const STTGenerateParameters& parameters) {
  return generate(audio, parameters, std::nullopt);
}

STTOutput CohereTranscribeModel::generate(const Array& audio,
                                          const STTGenerateParameters& parameters,
                                          const std::optional<CohereVoiceActivity>& vad) {
  try {
    return generateChecked(audio, parameters, vad);
  } catch (const std::exception&) {
    return STTOutput{};
  }
}

STTOutput CohereTranscribeModel::generateChecked(const Array& input,
                                                 const STTGenerateParameters& parameters,
                                                 const std::optional<CohereVoiceActivity>& vad) {
  if (!tokenizer)
    throw STTError::modelNotInitialized(
        "CohereTranscribeTokenizer must be loaded before generation");
  const Array audio = input.ndim() == 0 ? input : mono(input);
  if (hasNoSamples(audio)) return transcribeSegment(audio, parameters);
  const int rate = static_cast<int>(config.sampleRate);
  std::vector<std::pair<Array, float>> pieces;
  bool segmented = false;
  if (vad) {
    try {
      pieces = segmentSpeech(audio, rate, vad->model, vad->config);
      segmented = true;
    } catch (const std::exception& error) {
      if (parameters.verbose)
        say(std::string("VAD pre-processing failed (") + error.what() +
            "); falling back to fixed chunking");
    }
  }
  if (!segmented)
    pieces = splitAudioIntoChunks(audio, rate, parameters.chunkDuration,
                                  parameters.minChunkDuration, 5.0f, 100.0f);
  if (pieces.size() < 2)
    return transcribeSegment(pieces.empty() ? audio : pieces.front().first, parameters);

  int64_t remaining = parameters.maxTokens;
  std::vector<STTOutput> done;
  for (const auto& [piece, start] : pieces) {
    if (remaining < 1) break;
    if (parameters.verbose) say("Processing chunk at " + oneDecimal(start) + "s");
    done.push_back(transcribeSegment(piece, pieceParameters(parameters, remaining)));
    remaining = std::max<int64_t>(0, remaining - done.back().generationTokens);
  }
  return joined(done, parameters.language);
}

STTGenerationStream CohereTranscribeModel::generateStream(const Array& input,
                                                          const STTGenerateParameters& parameters) {
  std::shared_ptr<CohereTranscribeModel> owner = weak_from_this().lock();
  CohereTranscribeModel* self = this;
  return makeGenerationStream([owner, self, input,
                               parameters](const STTGenerationContinuation& out) {
    if (!self->tokenizer)
      throw STTError::modelNotInitialized(
          "CohereTranscribeTokenizer must be loaded before generation");
    const Array audio = input.ndim() == 0 ? input : mono(input);
    std::vector<std::pair<Array, float>> chunks;
    if (!hasNoSamples(audio))
      chunks =
          splitAudioIntoChunks(audio, static_cast<int>(self->config.sampleRate),
                               parameters.chunkDuration, parameters.minChunkDuration, 5.0f, 100.0f);
    if (chunks.size() < 2) {
      const auto result = self->streamingDecode(audio, parameters, out);
      const std::string text = trimmed(self->tokenizer->decode(result.tokenIds));
      out.yield(STTGeneration::result(outputOf(result, text, parameters.language)));
      return;
    }
    int64_t remaining = parameters.maxTokens;
    std::vector<STTOutput> done;
    bool first = true;
    for (const auto& [chunk, start] : chunks) {
      kestro::checkCancellation();
      if (remaining < 1) break;
      done.push_back(self->transcribeSegment(chunk, pieceParameters(parameters, remaining)));
      remaining = std::max<int64_t>(0, remaining - done.back().generationTokens);
      if (const std::string text = trimmed(done.back().text); !text.empty()) {
        out.yield(STTGeneration::token((first ? "" : "\n") + text));
        first = false;
      }
    }
    out.yield(STTGeneration::result(joined(done, parameters.language)));
  });
}

}  // namespace corvane
