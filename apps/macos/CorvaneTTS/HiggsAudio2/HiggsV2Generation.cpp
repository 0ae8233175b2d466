// The Higgs Audio 2 voice's prompt, frame generation, decoding, fades and stream.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/HiggsAudio2/HiggsV2Model.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

bool blankText(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

Array negInf() {
  return Array(-std::numeric_limits<float>::infinity(), Dtype::Float32);
}

std::size_t fadeCount(double milliseconds, std::size_t length) {
  const double n = milliseconds * 24000.0 / 1000.0;
  if (!std::isfinite(n) || n <= 0) return 0;
  return static_cast<std::size_t>(std::min(std::floor(n), static_cast<double>(length)));
}

}  // namespace

namespace higgsv2 {

Array applyDelayPattern(const Array& codes, int bos, int eos) {
  const int K = codes.shape(0), F = codes.shape(1);
  const auto in = tensor::astype(codes, Dtype::Int32).to_vector<int>();
  const int W = F + K - 1;
  std::vector<std::int32_t> out(static_cast<std::size_t>(K) * W, eos);
  for (int k = 0; k < K; ++k) {
    for (int c = 0; c < k; ++c) out[static_cast<std::size_t>(k) * W + c] = bos;
    for (int c = 0; c < F; ++c) out[static_cast<std::size_t>(k) * W + k + c] = in[k * F + c];
  }
  return Array(out, {K, W}, Dtype::Int32);
}

Array revertDelayPattern(const Array& codes) {
  const int K = codes.shape(0), W = codes.shape(1), T = W - K + 1;
  if (T < 1) return tensor::zeros({K, 0}, Dtype::Int32);
  const auto in = tensor::astype(codes, Dtype::Int32).to_vector<int>();
  std::vector<std::int32_t> out(static_cast<std::size_t>(K) * T);
  for (int k = 0; k < K; ++k)
    for (int c = 0; c < T; ++c) out[static_cast<std::size_t>(k) * T + c] = in[k * W + k + c];
  return Array(out, {K, T}, Dtype::Int32);
}

Array sampleFrameTokens(const Array& input, int topK, const Array& key, float t, float topP) {
  Array logits = tensor::astype(input, Dtype::Float32);
  if (!(t > 0)) return tensor::astype(tensor::argmax(logits, -1), Dtype::Int32);
  const int width = logits.shape(-1), rows = logits.shape(0);
  Array x = logits / Array(t, Dtype::Float32);
  if (topK > 0 && topK < width) {
    const Array sorted = tensor::sort(x, -1);
    const Array kth = tensor::slice(sorted, {0, width - topK}, {rows, width - topK + 1});
    x = tensor::where(tensor::less(x, kth), negInf(), x);
  }
  if (topP > 0 && topP < 1) {
    const Array order = tensor::argsort(tensor::negative(x), -1);
    const Array ordered = tensor::take_along_axis(x, order, -1);
    const Array before = tensor::cumsum(tensor::softmax(ordered, -1), -1, false, false);
    const Array kept =
        tensor::where(tensor::less(before, Array(topP, Dtype::Float32)), ordered, negInf());
    x = tensor::put_along_axis(x, order, kept, -1);
  }
  const Array u = tensor::random::uniform(x.shape(), Dtype::Float32, key);
  const Array tiny(1e-20f, Dtype::Float32);
  const Array g = tensor::negative(tensor::log(tensor::negative(tensor::log(u + tiny)) + tiny));
  return tensor::astype(tensor::argmax(x + g, -1), Dtype::Int32);
}

void fadeIn(std::vector<float>& x, double milliseconds) {
  const std::size_t n = fadeCount(milliseconds, x.size());
  if (n < 2 || x.size() <= n) return;
  for (std::size_t i = 0; i < n; ++i)
    x[i] *= static_cast<float>(static_cast<double>(i) / static_cast<double>(n - 1));
}

void fadeOut(std::vector<float>& x, double milliseconds) {
  const std::size_t n = fadeCount(milliseconds, x.size());
  const std::size_t N = x.size();
  if (n < 2 || N <= n) return;
  for (std::size_t i = 0; i < n; ++i)
    x[N - n + i] *= static_cast<float>(1.0 - static_cast<double>(i) / static_cast<double>(n - 1));
}

}  // namespace higgsv2

bool HiggsV2FrameState::repair(std::vector<std::int32_t>& codes, int K, int bos, int eos) {
  if (released + 1 < K) {
    for (int k = released + 1; k < K; ++k) codes[static_cast<std::size_t>(k)] = bos;
    released += 1;
  }
  if (!remaining) {
    int highest = -1;
    for (int k = 0; k < K; ++k)
      if (codes[static_cast<std::size_t>(k)] == eos) highest = k;
    if (highest < 0) return false;
    for (int k = 0; k < highest; ++k) codes[static_cast<std::size_t>(k)] = eos;
    remaining = K - highest - 1;
    return true;
  }
  for (int k = 0; k < K - *remaining; ++k) codes[static_cast<std::size_t>(k)] = eos;
  *remaining -= 1;
  return true;
}

std::vector<float> HiggsV2PCMStreamer::push(const std::vector<float>& w, bool isFinal) {
  const std::size_t N = w.size();
  if (N < emitted) return {};
  const std::size_t end = isFinal ? N : std::max(emitted, N > overlap ? N - overlap : 0);
  if (end <= emitted) return {};
  std::vector<float> out(w.begin() + static_cast<std::ptrdiff_t>(emitted),
                         w.begin() + static_cast<std::ptrdiff_t>(end));
  const std::size_t c = std::min(out.size(), tail.size());
  if (c > 1)
    for (std::size_t i = 0; i < c; ++i) {
      const double a = static_cast<double>(i) / static_cast<double>(c - 1);
      out[i] = static_cast<float>(out[i] * a + tail[i] * (1 - a));
    }
  emitted = end;
  if (isFinal)
    tail.clear();
  else
    tail.assign(w.begin() + static_cast<std::ptrdiff_t>(end), w.end());
  return out;
}

void HiggsV2Model::appendTextSegment(const std::string& text, std::vector<Array>& embeds,
                                     std::vector<Array>& masks) {
  const auto ids = _tokenizer->encode(text, kestro::AddSpecialTokens::no);
  if (ids.empty()) return;
  const int n = static_cast<int>(ids.size());
  embeds.push_back(
      _embedTokens(Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {n}, Dtype::Int32)));
  masks.push_back(tensor::zeros({n}, Dtype::Bool));
}

void HiggsV2Model::appendAudioSegment(const Array& codes, std::vector<Array>& embeds,
                                      std::vector<Array>& masks) {
  const int K = configuration.audioNumCodebooks;
  const Array bos = tensor::full({K, 1}, Array(configuration.audioStreamBOS, Dtype::Int32));
  const Array eos = tensor::full({K, 1}, Array(configuration.audioStreamEOS, Dtype::Int32));
  const Array framed = tensor::concatenate({bos, tensor::astype(codes, Dtype::Int32), eos}, 1);
  const Array delayed = higgsv2::applyDelayPattern(framed, configuration.audioStreamBOS,
                                                   configuration.audioStreamEOS);
  embeds.push_back(embedAudioCodes(delayed));
  masks.push_back(tensor::ones({delayed.shape(1)}, Dtype::Bool));
}

std::pair<Array, Array> HiggsV2Model::buildPromptEmbeddings(
    const std::string& text, const std::optional<Array>& refAudio,
    const std::optional<std::string>& refText, const HiggsV2GenerationOptions& options) {
  if (!_tokenizer)
    throw AudioGenerationError::modelNotInitialized("Higgs text tokenizer is unavailable");
  if (blankText(text))
    throw AudioGenerationError::invalidInput("Higgs synthesis requires nonempty text");
  const int K = configuration.audioNumCodebooks, C = configuration.audioCodebookSize;
  std::vector<Array> embeds, masks;
  appendTextSegment("<|begin_of_text|>", embeds, masks);
  if (options.systemPrompt && !options.systemPrompt->empty())
    appendTextSegment(
        "<|start_header_id|>system<|end_header_id|>\n\n" + *options.systemPrompt + "<|eot_id|>",
        embeds, masks);
  for (const auto& turn : options.conversation) {
    if (turn.role != "system" && turn.role != "user" && turn.role != "assistant")
      throw AudioGenerationError::invalidInput("Invalid Higgs conversation role: " + turn.role);
    appendTextSegment("<|start_header_id|>" + turn.role + "<|end_header_id|>\n\n" + turn.text,
                      embeds, masks);
    if (turn.audioCodes) {
      const auto& rows = *turn.audioCodes;
      bool valid = static_cast<int>(rows.size()) == K && !rows[0].empty();
      for (const auto& row : rows) {
        valid = valid && row.size() == rows[0].size();
        for (std::int32_t c : row) valid = valid && c >= 0 && c < C;
      }
      if (!valid)
        throw AudioGenerationError::invalidInput("Invalid Higgs conversation audio codebooks");
      std::vector<std::int32_t> flat;
      for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
      appendTextSegment("<|audio_out_bos|>", embeds, masks);
      appendAudioSegment(Array(flat, {K, static_cast<int>(rows[0].size())}, Dtype::Int32), embeds,
                         masks);
      appendTextSegment("<|audio_eos|>", embeds, masks);
    }
    appendTextSegment("<|eot_id|>", embeds, masks);
  }
  if (refAudio) {
    if (!_codec)
      throw AudioGenerationError::modelNotInitialized("Higgs audio codec is unavailable");
    if (!refText || blankText(*refText))
      throw AudioGenerationError::invalidInput("Reference audio requires its transcript");
    appendTextSegment("<|start_header_id|>user<|end_header_id|>\n\n" + *refText + "<|eot_id|>" +
                          "<|start_header_id|>assistant<|end_header_id|>\n\n<|audio_out_bos|>",
                      embeds, masks);
    const bool mono =
        refAudio->ndim() == 1 ||
        (refAudio->ndim() == 2 && (refAudio->shape(0) == 1 || refAudio->shape(1) == 1));
    if (!mono || refAudio->size() == 0)
      throw AudioGenerationError::invalidInput("Higgs reference audio must be a mono waveform");
    const Array wave = tensor::astype(
        tensor::reshape(*refAudio, {1, static_cast<int>(refAudio->size()), 1}), Dtype::Float32);
    Array codes = tensor::transpose(tensor::squeeze(_codec->encode(wave), 0), {1, 0});
    tensor::eval(codes);
    appendAudioSegment(codes, embeds, masks);
    appendTextSegment("<|audio_eos|><|eot_id|>", embeds, masks);
  }
  appendTextSegment("<|start_header_id|>user<|end_header_id|>\n\n" + text + "<|eot_id|>" +
                        "<|start_header_id|>assistant<|end_header_id|>\n\n<|audio_out_bos|>",
                    embeds, masks);
  return {tensor::expand_dims(tensor::concatenate(embeds, 0), 0),
          tensor::expand_dims(tensor::concatenate(masks, 0), 0)};
}

Array HiggsV2Model::codesFromFrames(const std::vector<std::vector<std::int32_t>>& frames) const {
  const int K = configuration.audioNumCodebooks, F = static_cast<int>(frames.size());
  std::vector<std::int32_t> flat(static_cast<std::size_t>(K) * F);
  for (int f = 0; f < F; ++f)
    for (int k = 0; k < K; ++k) flat[static_cast<std::size_t>(k) * F + f] = frames[f][k];
  const Array reverted = higgsv2::revertDelayPattern(Array(flat, {K, F}, Dtype::Int32));
  const int T = reverted.shape(1);
  if (T < 3)
    throw AudioGenerationError::generationFailed("Higgs did not generate any audio frames");
  const Array inner = tensor::slice(reverted, {0, 1}, {K, T - 1});
  return tensor::clip(inner, Array(0, Dtype::Int32),
                      Array(configuration.audioCodebookSize - 1, Dtype::Int32));
}

std::pair<Array, AudioGenerationInfo> HiggsV2Model::generateCodes(
    const Array& inputsEmbeds, const Array& audioOutMask, const GenerateParameters& parameters,
    const HiggsV2GenerationOptions& options, const FrameCallback& onFrame) {
  using Clock = std::chrono::steady_clock;
  const int K = configuration.audioNumCodebooks;
  const int bos = configuration.audioStreamBOS, eos = configuration.audioStreamEOS;
  const int M = parameters.maxTokens.value_or(1200);
  const float temperature = parameters.temperature;
  if (K + 1 >= M || !std::isfinite(temperature) || temperature < 0 || options.maximumRepeat < 1 ||
      options.samplingWarmupFrames < 0)
    throw AudioGenerationError::invalidInput("Invalid Higgs frame limit or sampling options");
  const auto started = Clock::now();
  KVCacheList caches;
  for (std::size_t i = 0; i < _layers.size(); ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  Array prefill = forwardLayers(inputsEmbeds, audioOutMask, &caches, false);
  tensor::eval(prefill);
  const auto prefilled = Clock::now();
  std::uint64_t seed = 0;
  if (parameters.seed) {
    seed = static_cast<std::uint64_t>(*parameters.seed);
  } else {
    std::random_device device;
    seed = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  Array key = tensor::random::key(seed);
  std::vector<std::vector<std::int32_t>> frames{std::vector<std::int32_t>(K, bos)};
  std::vector<std::vector<std::int32_t>> histories(K, std::vector<std::int32_t>{bos});
  HiggsV2FrameState state;
  const int W = options.repetitionWindow;
  for (int s = 0; s < M; ++s) {
    kestro::checkCancellation();
    const Array last(frames.back(), {K, 1}, Dtype::Int32);
    const Array hidden =
        forwardLayers(tensor::expand_dims(embedAudioCodes(last), 0), std::nullopt, &caches, true);
    const Array logits =
        tensor::reshape(audioLogits(hidden), {K, configuration.audioCodebookSize + 2});
    const Array keys = tensor::random::split(key, 2);
    key = tensor::squeeze(tensor::slice(keys, {0, 0}, {1, keys.shape(1)}), 0);
    const Array stepKey = tensor::squeeze(tensor::slice(keys, {1, 0}, {2, keys.shape(1)}), 0);
    const float t = s < options.samplingWarmupFrames ? 0.0f : temperature;
    auto codes = tensor::astype(higgsv2::sampleFrameTokens(logits, parameters.topK, stepKey, t,
                                                           parameters.topP),
                                Dtype::Int32)
                     .to_vector<std::int32_t>();
    if (W >= 1) {
      const auto greedy =
          tensor::astype(tensor::argmax(logits, -1), Dtype::Int32).to_vector<std::int32_t>();
      for (int k = 0; k < K; ++k) {
        const auto& h = histories[k];
        const auto from = h.size() > static_cast<std::size_t>(W) ? h.end() - W : h.begin();
        if (std::count(from, h.end(), codes[k]) >= options.maximumRepeat) codes[k] = greedy[k];
      }
    }
    const bool endStep = state.repair(codes, K, bos, eos);
    const std::size_t keep = W >= 1 ? static_cast<std::size_t>(W) : 1;
    for (int k = 0; k < K; ++k) {
      auto& h = histories[k];
      h.push_back(codes[k]);
      if (h.size() > keep) h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(keep));
    }
    frames.push_back(codes);
    const bool final = endStep && state.remaining && *state.remaining < 1;
    if (onFrame) onFrame(frames, final || s == M - 1);
    if (final) break;
  }
  Array codes = codesFromFrames(frames);
  tensor::eval(codes);
  const auto finished = Clock::now();
  AudioGenerationInfo info;
  info.promptTokenCount = inputsEmbeds.shape(1);
  info.generationTokenCount = static_cast<int>(frames.size()) - 1;
  info.prefillTime = std::chrono::duration<double>(prefilled - started).count();
  info.generateTime = std::chrono::duration<double>(finished - prefilled).count();
  info.tokensPerSecond = info.generationTokenCount / std::max(info.generateTime, 0.001);
  info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return {codes, info};
}

std::vector<float> HiggsV2Model::decodeCodes(const Array& codes) {
  const Array wave = _codec->decode(tensor::transpose(codes, {1, 0}));
  return tensor::astype(wave, Dtype::Float32).to_vector<float>();
}

kestro::Async<Array> HiggsV2Model::generate(const std::string& text,
                                            const std::optional<Array>& refAudio,
                                            const std::optional<std::string>& refText,
                                            std::optional<GenerateParameters> parameters,
                                            HiggsV2GenerationOptions options) {
  if (!_codec) throw AudioGenerationError::modelNotInitialized("Higgs codec is unavailable");
  const auto [embeds, mask] = buildPromptEmbeddings(text, refAudio, refText, options);
  const auto [codes, info] =
      generateCodes(embeds, mask, parameters.value_or(defaultGenerationParameters()), options, {});
  auto samples = decodeCodes(codes);
  higgsv2::fadeIn(samples, options.fadeInMilliseconds);
  higgsv2::fadeOut(samples, options.fadeOutMilliseconds);
  const int n = static_cast<int>(samples.size());
  co_return Array(samples, {n}, Dtype::Float32);
}

AudioGenerationStream HiggsV2Model::generateStream(const std::string& text,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>& refText,
                                                   std::optional<GenerateParameters> parameters,
                                                   HiggsV2GenerationOptions options,
                                                   double interval) {
  using Handle = std::weak_ptr<HiggsV2Model>;
  auto handle =
      std::make_shared<Handle>(std::static_pointer_cast<HiggsV2Model>(shared_from_this()));
  return makeModelStream<Handle>(
      handle,
      [handle, text, refAudio, refText, parameters, options, interval](
          std::shared_ptr<Handle>,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        auto m = handle->lock();
        if (!m) throw kestro::CancellationError();
        const double overlapMs = options.overlapMilliseconds;
        if (!std::isfinite(interval) || interval <= 0 || !std::isfinite(overlapMs) || overlapMs < 0)
          throw AudioGenerationError::invalidInput("Invalid Higgs streaming interval or overlap");
        if (!m->_codec)
          throw AudioGenerationError::modelNotInitialized("Higgs codec is unavailable");
        const auto [embeds, mask] = m->buildPromptEmbeddings(text, refAudio, refText, options);
        const int K = m->configuration.audioNumCodebooks;
        // In double and clamped: a huge interval or overlap would not fit an int.
        const double frames = std::floor(interval / 0.04);
        const std::size_t Q =
            static_cast<std::size_t>(std::max(std::min(frames, 1e9), static_cast<double>(K + 2)));
        const std::size_t O =
            static_cast<std::size_t>(std::min(std::floor(overlapMs * 24000.0 / 1000.0), 1e12));
        HiggsV2PCMStreamer streamer(O);
        std::size_t previous = 0;
        const auto emit = [&](const std::vector<std::vector<std::int32_t>>& all, bool isFinal) {
          const std::size_t n = all.size();
          if (n <= static_cast<std::size_t>(K + 1)) return;
          if (!isFinal && n - previous < Q) return;
          auto samples = m->decodeCodes(m->codesFromFrames(all));
          if (streamer.emitted == 0) higgsv2::fadeIn(samples, options.fadeInMilliseconds);
          if (isFinal) higgsv2::fadeOut(samples, options.fadeOutMilliseconds);
          const auto chunk = streamer.push(samples, isFinal);
          if (!chunk.empty())
            out.yield(AudioGeneration::audio(
                Array(chunk, {static_cast<int>(chunk.size())}, Dtype::Float32)));
          previous = n;
        };
        const auto result = m->generateCodes(
            embeds, mask, parameters.value_or(m->defaultGenerationParameters()), options, emit);
        out.yield(AudioGeneration::info(result.second));
        co_return;
      },
      std::nullopt);
}

kestro::Async<Array> HiggsV2Model::generate(const std::string& text,
                                            const std::optional<std::string>&,
                                            const std::optional<Array>& refAudio,
                                            const std::optional<std::string>& refText,
                                            const std::optional<std::string>&,
                                            const GenerateParameters& parameters) {
  auto work = generate(text, refAudio, refText, std::optional<GenerateParameters>(parameters),
                       HiggsV2GenerationOptions{});
  Array audio = co_await std::move(work);
  co_return audio;
}

AudioGenerationStream HiggsV2Model::generateStream(const std::string& text,
                                                   const std::optional<std::string>& voice,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>& refText,
                                                   const std::optional<std::string>& language,
                                                   const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 0.64);
}

AudioGenerationStream HiggsV2Model::generateStream(const std::string& text,
                                                   const std::optional<std::string>&,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>& refText,
                                                   const std::optional<std::string>&,
                                                   const GenerateParameters& parameters,
                                                   double streamingInterval) {
  return generateStream(text, refAudio, refText, std::optional<GenerateParameters>(parameters),
                        HiggsV2GenerationOptions{}, streamingInterval);
}

}  // namespace corvane
