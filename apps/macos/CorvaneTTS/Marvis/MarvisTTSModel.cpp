#include "CorvaneTTS/Marvis/MarvisTTSModel.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFramesPerSecond = 12.5;
constexpr int kMaxPromptRows = 1297;
constexpr int kEncodeChunk = 48000;

int codecRate(const std::shared_ptr<MimiTokenizer>& tokenizer) {
  if (!tokenizer || !tokenizer->codec) throw std::invalid_argument("Marvis needs a Mimi codec");
  const double rate = tokenizer->codec->cfg.sampleRate;
  if (!std::isfinite(rate) || rate < 1 || rate > std::numeric_limits<int>::max())
    throw std::invalid_argument("The Mimi codec's sample rate is not a usable integer");
  return static_cast<int>(rate);
}

bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || i + n >= s.size() + (n == 0 ? 1 : 0) || (n > 0 && i + n > s.size() - 1))
      return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

// Spaces and tabs only: newlines inside a prompt stay.
std::string trimBlanks(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string MarvisTTSModel::rawValue(Voice voice) {
  return voice == Voice::conversationalA ? "conversational_a" : "conversational_b";
}

std::optional<MarvisTTSModel::Voice> MarvisTTSModel::voiceFromRawValue(const std::string& raw) {
  if (raw == "conversational_a") return Voice::conversationalA;
  if (raw == "conversational_b") return Voice::conversationalB;
  return std::nullopt;
}

std::optional<MarvisTTSModel::QualityLevel> MarvisTTSModel::qualityFromRawValue(int raw) {
  for (const auto q : {QualityLevel::low, QualityLevel::medium, QualityLevel::high,
                       QualityLevel::maximum})
    if (static_cast<int>(q) == raw) return q;
  return std::nullopt;
}

MarvisTTSModel::MarvisTTSModel(const CSMModelArgs& config, const std::string&,
                               std::optional<std::vector<fs::path>> promptURLs,
                               std::shared_ptr<kestro::PretrainedTokenizer> textTokenizer,
                               std::shared_ptr<MimiTokenizer> audioTokenizer)
    : model(config),
      _promptURLs(std::move(promptURLs)),
      _textTokenizer(std::move(textTokenizer)),
      _audio_tokenizer(std::move(audioTokenizer)),
      sampleRate_(codecRate(_audio_tokenizer)) {
  // Mimi's codes address the CSM tables directly: another codebook count, or codes beyond the
  // audio vocabulary, would read the wrong rows.
  const auto& codec = _audio_tokenizer->codec->cfg;
  if (codec.quantizerNQ != config.audioNumCodebooks)
    throw AudioGenerationError::invalidInput(
        "The Mimi codec has " + std::to_string(codec.quantizerNQ) + " codebooks for " +
        std::to_string(config.audioNumCodebooks) + " in the model");
  if (codec.quantizerBins > config.audioVocabSize)
    throw AudioGenerationError::invalidInput(
        "The Mimi codebooks hold " + std::to_string(codec.quantizerBins) +
        " codes, more than the model's audio vocabulary of " +
        std::to_string(config.audioVocabSize));
  _streamingDecoder = std::make_shared<MimiStreamingDecoder>(_audio_tokenizer->codec);
  register_module("model", model);
  model->resetCaches();
}

GenerateParameters MarvisTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 750;
  p.temperature = 0.9f;
  p.topP = 0.8f;
  p.topK = 0;
  p.minP = 0.0f;
  return p;
}

MarvisTTSModel::Voice MarvisTTSModel::resolveVoice(const std::optional<std::string>& name) {
  if (!name) return Voice::conversationalA;
  const std::string trimmed = kestro::trimmingWhitespaceAndNewlines(*name);
  if (trimmed.empty()) return Voice::conversationalA;
  if (const auto v = voiceFromRawValue(kestro::lowercased(trimmed))) return *v;
  throw AudioGenerationError::invalidInput("Unknown Marvis voice: " + *name);
}

std::vector<std::string> MarvisTTSModel::splitText(const std::string& text,
                                                   const std::optional<std::string>& pattern) {
  if (!pattern) return {text};
  auto regex = kestro::Regex::create(*pattern);
  if (!regex) return {text};
  // A caller's pattern may backtrack without end; the search gives up instead.
  regex->setTimeLimit(1000);
  const std::string trimmed = kestro::trimmingWhitespaceAndNewlines(text);
  std::vector<std::string> segments;
  std::size_t from = 0;
  const auto keep = [&](std::size_t a, std::size_t b) {
    const std::string segment = kestro::trimmingWhitespaceAndNewlines(
        std::string_view(trimmed).substr(a, b - a));
    if (!segment.empty()) segments.push_back(segment);
  };
  for (const auto& m : regex->scan(trimmed).matches) {
    const auto& whole = m.groups.at(0).bytes;
    keep(from, whole.begin);
    from = whole.end;
  }
  keep(from, trimmed.size());
  if (segments.empty()) return {trimmed};
  return segments;
}

int MarvisTTSModel::framesPerChunk(double interval) {
  if (!std::isfinite(interval) || std::abs(interval * kFramesPerSecond) > 1e9)
    throw AudioGenerationError::invalidInput("The streaming interval must be a finite number of "
                                             "seconds");
  return std::max(static_cast<int>(std::trunc(interval * kFramesPerSecond)), 1);
}

double MarvisTTSModel::realTimeFactor(double processingTime, double audioDuration) {
  if (!(audioDuration > 0)) return 0;
  return std::round(processingTime / audioDuration * 100.0) / 100.0;
}

std::pair<Array, Array> MarvisTTSModel::tokenizeTextSegment(const std::string& text,
                                                            int speaker) {
  const std::vector<int> ids = _textTokenizer->encode(
      "[" + std::to_string(speaker) + "]" + text, kestro::AddSpecialTokens::yes);
  const int K = model->args.audioNumCodebooks, N = static_cast<int>(ids.size());
  std::vector<int> tokens(static_cast<std::size_t>(N) * (K + 1), 0);
  std::vector<bool> mask(tokens.size(), false);
  for (int i = 0; i < N; ++i) {
    tokens[static_cast<std::size_t>(i) * (K + 1) + K] = ids[static_cast<std::size_t>(i)];
    mask[static_cast<std::size_t>(i) * (K + 1) + K] = true;
  }
  return {Array(tokens, {N, K + 1}), Array(mask, {N, K + 1})};
}

Array MarvisTTSModel::encodeAudioChunked(const Array& audio, int chunkSize) {
  auto& codec = *_audio_tokenizer->codec;
  codec.resetState();
  const int n = audio.shape(-1);
  std::vector<Array> codes;
  for (int start = 0; start < n; start += chunkSize) {
    const int end = std::min(start + chunkSize, n);
    codes.push_back(codec.encodeStep(tensor::slice(audio, {0, 0, start}, {1, 1, end})));
  }
  return codes.size() == 1 ? codes.front() : tensor::concatenate(codes, 2);
}

std::pair<Array, Array> MarvisTTSModel::tokenizeAudio(const Array& audio, bool addEOS) {
  if (audio.ndim() != 1 || audio.shape(0) == 0)
    throw AudioGenerationError::invalidInput(
        "The Marvis prompt recording must be a non-empty 1-D array of samples");
  const int K = model->args.audioNumCodebooks;
  const Array codes3 = encodeAudioChunked(
      tensor::reshape(audio.astype(tensor::Dtype::Float32), {1, 1, audio.shape(0)}), kEncodeChunk);
  if (codes3.shape(1) != K)
    throw AudioGenerationError::invalidInput("The Mimi codec gave " +
                                             std::to_string(codes3.shape(1)) + " codebooks for " +
                                             std::to_string(K));
  Array codes = tensor::reshape(codes3, {K, codes3.shape(2)}).astype(tensor::Dtype::Int32);
  if (addEOS) codes = tensor::concatenate({codes, tensor::zeros({K, 1}, tensor::Dtype::Int32)}, 1);
  const int T = codes.shape(1);
  const Array rows =
      tensor::concatenate({tensor::transpose(codes, {1, 0}), tensor::zeros({T, 1}, tensor::Dtype::Int32)}, 1);
  std::vector<bool> mask(static_cast<std::size_t>(T) * (K + 1), true);
  for (int t = 0; t < T; ++t) mask[static_cast<std::size_t>(t) * (K + 1) + K] = false;
  return {rows, Array(mask, {T, K + 1})};
}

std::pair<Array, Array> MarvisTTSModel::tokenizeSegment(const std::string& text, int speaker,
                                                        const Array& audio, bool addEOS) {
  const auto [textTokens, textMask] = tokenizeTextSegment(text, speaker);
  const auto [audioTokens, audioMask] = tokenizeAudio(audio, addEOS);
  return {tensor::concatenate({textTokens, audioTokens}, 0),
          tensor::concatenate({textMask, audioMask}, 0)};
}

MarvisTTSModel::GenerationResult MarvisTTSModel::makeGenerationResult(
    const std::vector<Array>& frames, Clock::time_point startTime) {
  std::vector<Array> rows;
  for (const auto& f : frames) rows.push_back(tensor::expand_dims(f, 0));
  const Array stacked = tensor::concatenate(rows, 0);           // [F, 1, K']
  const Array codes = tensor::transpose(stacked, {1, 2, 0});    // [1, K', F]
  const Array wave = tensor::reshape(_streamingDecoder->decodeFrames(codes), {-1});
  const Array samples = tensor::contiguous(wave.astype(tensor::Dtype::Float32));
  GenerationResult r;
  r.audio.assign(samples.data<float>(), samples.data<float>() + samples.size());
  r.sampleRate = sampleRate_;
  r.sampleCount = static_cast<int>(r.audio.size());
  r.frameCount = static_cast<int>(frames.size());
  r.audioDuration = static_cast<double>(r.sampleCount) / sampleRate_;
  r.processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
  r.realTimeFactor = realTimeFactor(r.processingTime, r.audioDuration);
  return r;
}

MarvisTTSModel::PromptPair MarvisTTSModel::promptPair(std::optional<Voice> voice,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText) const {
  if (refAudio && refText) return {*refAudio, *refText};
  if (!voice) {
    if (!refAudio)
      throw MarvisTTSModelError::invalidArgument(
          "`voice` or `refAudio`/`refText` must be specified.");
    throw MarvisTTSModelError::voiceNotFound();
  }
  const std::string name = rawValue(*voice) + ".wav";
  std::optional<fs::path> found;
  for (const auto& url : _promptURLs.value_or(std::vector<fs::path>{}))
    if (url.filename().string() == name) found = url;
  if (!found) throw MarvisTTSModelError::voiceNotFound();
  fs::path transcriptFile = *found;
  transcriptFile.replace_extension("txt");
  std::ifstream in(transcriptFile, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read the voice transcript", transcriptFile,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream text;
  text << in.rdbuf();
  if (!validUtf8(text.str())) throw MarvisTTSModelError::voiceNotFound();
  // Read at the codec's rate: a prompt recorded at another rate would otherwise play too slow or
  // too fast.
  auto [rate, samples] = loadAudioArray(*found, sampleRate_);
  (void)rate;
  return {samples, text.str()};
}

void MarvisTTSModel::runSegments(const std::vector<std::string>& segments,
                                 std::optional<Voice> voice, QualityLevel quality,
                                 const std::optional<Array>& refAudio,
                                 const std::optional<std::string>& refText, double interval,
                                 const std::function<bool(GenerationResult)>& yield) {
  const PromptPair prompt = promptPair(voice, refAudio, refText);
  const int perChunk = framesPerChunk(interval);
  for (const auto& segment : segments) {
    if (kestro::currentTaskIsCancelled()) return;
    const std::string text = trimBlanks(prompt.text + " " + segment);
    model->resetCaches();
    _streamingDecoder->reset();
    auto [tokens, mask] = tokenizeSegment(text, 0, prompt.audio, false);
    const int T = tokens.shape(0), C = tokens.shape(1);
    if (T > kMaxPromptRows)
      throw MarvisTTSModelError::invalidArgument("The Marvis prompt has " + std::to_string(T) +
                                                 " rows; at most 1297 fit");
    Array currentTokens = tensor::reshape(tokens.astype(tensor::Dtype::Int32), {1, T, C});
    Array currentMask = tensor::reshape(mask.astype(tensor::Dtype::Bool), {1, T, C});
    Array positions = tensor::reshape(csmArange(T), {1, T});
    std::function<Array(const Array&)> sampler;
    if (samplerFactory) {
      sampler = samplerFactory();
    } else {
      auto top = std::make_shared<TopPSampler>(0.9f, 0.8f, 0, 0.0f);
      sampler = [top](const Array& logits) { return top->sample(logits); };
    }
    auto chunkStart = Clock::now();
    std::vector<Array> buffer;
    for (int f = 0; f < frameLimit; ++f) {
      if (kestro::currentTaskIsCancelled()) return;
      const Array frame =
          model->generateFrame(static_cast<int>(quality), currentTokens, currentMask, positions,
                               sampler)
              .astype(tensor::Dtype::Int32);
      if (tensor::sum(frame).item<int>() == 0) break;
      buffer.push_back(frame);
      const int k = frame.shape(1);
      currentTokens = tensor::reshape(
          tensor::concatenate({frame, tensor::zeros({1, 1}, tensor::Dtype::Int32)}, 1), {1, 1, k + 1});
      std::vector<bool> m(static_cast<std::size_t>(k) + 1, true);
      m.back() = false;
      currentMask = Array(m, {1, 1, k + 1});
      positions = tensor::reshape(
          tensor::slice(positions, {0, positions.shape(1) - 1}, {1, positions.shape(1)}) + Array(1),
          {1, 1});
      if (static_cast<int>(buffer.size()) == perChunk) {
        if (!yield(makeGenerationResult(buffer, chunkStart))) return;
        buffer.clear();
        chunkStart = Clock::now();
      }
    }
    if (!buffer.empty() && !yield(makeGenerationResult(buffer, chunkStart))) return;
  }
}

MarvisTTSModel::ResultStream MarvisTTSModel::generate(const std::vector<std::string>& text,
                                                      std::optional<Voice> voice,
                                                      QualityLevel quality,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText,
                                                      double interval) {
  auto [stream, continuation] = ResultStream::make();
  std::weak_ptr<MarvisTTSModel> weak =
      std::dynamic_pointer_cast<MarvisTTSModel>(shared_from_this());
  auto task = kestro::runTask(
      streamExecutor ? *streamExecutor : kestro::ConcurrentQueue::global(),
      [weak, text, voice, quality, refAudio, refText, interval,
       continuation]() -> kestro::Async<void> {
        auto self = weak.lock();
        if (!self) {
          continuation.finish();
          co_return;
        }
        std::exception_ptr failure;
        try {
          self->runSegments(text, voice, quality, refAudio, refText, interval,
                            [&](GenerationResult r) { return continuation.yield(std::move(r)); });
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure)
          continuation.finish(failure);
        else
          continuation.finish();
      });
  continuation.onTermination([task](kestro::AsyncStreamTermination) { task.cancel(); });
  return std::move(stream);
}

MarvisTTSModel::ResultStream MarvisTTSModel::generate(const std::string& text,
                                                      std::optional<Voice> voice,
                                                      QualityLevel quality,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText,
                                                      const std::optional<std::string>& pattern,
                                                      double interval) {
  return generate(splitText(text, pattern), voice, quality, refAudio, refText, interval);
}

kestro::Async<std::vector<float>> MarvisTTSModel::generateAll(
    const std::vector<std::string>& text, std::optional<Voice> voice, QualityLevel quality,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    double interval) {
  auto stream = generate(text, voice, quality, refAudio, refText, interval);
  std::vector<float> all;
  while (auto r = co_await stream.next()) all.insert(all.end(), r->audio.begin(), r->audio.end());
  co_return all;
}

kestro::Async<Array> MarvisTTSModel::generate(const std::string& text,
                                              const std::optional<std::string>& voice,
                                              const std::optional<Array>& refAudio,
                                              const std::optional<std::string>& refText,
                                              const std::optional<std::string>&,
                                              const GenerateParameters&) {
  const Voice resolved = resolveVoice(voice);
  const std::vector<std::string> segments{text};
  std::vector<float> samples =
      co_await generateAll(segments, resolved, QualityLevel::maximum, refAudio, refText, 0.5);
  co_return tensor::contiguous(Array(samples));
}

AudioGenerationStream MarvisTTSModel::generateStream(const std::string& text,
                                                     const std::optional<std::string>& voice,
                                                     const std::optional<Array>& refAudio,
                                                     const std::optional<std::string>& refText,
                                                     const std::optional<std::string>& language,
                                                     const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream MarvisTTSModel::generateStream(const std::string& text,
                                                     const std::optional<std::string>& voice,
                                                     const std::optional<Array>& refAudio,
                                                     const std::optional<std::string>& refText,
                                                     const std::optional<std::string>&,
                                                     const GenerateParameters&, double interval) {
  auto self = std::dynamic_pointer_cast<MarvisTTSModel>(shared_from_this());
  return makeModelStream<MarvisTTSModel>(
      self,
      [text, voice, refAudio, refText, interval](
          std::shared_ptr<MarvisTTSModel> marvis,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const Voice resolved = resolveVoice(voice);
        auto inner = marvis->generate(splitText(text, std::string("(\n+)")), resolved,
                                      QualityLevel::maximum, refAudio, refText, interval);
        marvis.reset();  // the inner task holds the model weakly as well
        while (auto r = co_await inner.next())
          if (!out.yield(AudioGeneration::audio(tensor::contiguous(Array(r->audio))))) co_return;
      },
      std::nullopt, streamExecutor);
}

}  // namespace corvane
