#include "CorvaneTTS/HiggsAudio3/HiggsAudio3TTSModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

const HiggsAudio3TTSConfig& validated(const HiggsAudio3TTSConfig& c) {
  c.validate();
  return c;
}

Array negativeInfinity() {
  return Array(-std::numeric_limits<float>::infinity(), Dtype::Float32);
}

std::string trimmed(const std::string& text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

}  // namespace

// ---- sampling

HiggsV3Sampler::HiggsV3Sampler(GenerateParameters p)
    : parameters(std::move(p)),
      random(parameters.seed ? std::make_shared<tensor::random::RandomState>(*parameters.seed)
                             : std::make_shared<tensor::random::RandomState>()) {}

Array HiggsV3Sampler::sample(const Array& input) {
  const float t = parameters.temperature;
  const int k = parameters.topK;
  const float p = parameters.topP;
  Array logits = tensor::astype(input, Dtype::Float32);
  const int V = logits.shape(-1);
  if (!(t > 0.00001f) || k == 1) return tensor::astype(tensor::argmax(logits, -1), Dtype::Int32);
  logits = logits / Array(t, Dtype::Float32);
  if (k >= 1 && k < V) {
    const Array order = tensor::argpartition(tensor::negative(logits), k - 1, -1);
    const int rows = logits.shape(0);
    const Array outside = tensor::slice(order, {0, k}, {rows, V});
    logits = tensor::put_along_axis(logits, outside,
                                    tensor::full(outside.shape(), negativeInfinity()), -1);
  }
  if (p > 0 && p < 1) {
    const Array lp = logits - tensor::logsumexp(logits, -1, true);
    const Array order = tensor::argsort(lp, -1);
    const Array sorted = tensor::take_along_axis(lp, order, -1);
    const Array cumulative = tensor::cumsum(tensor::exp(sorted), -1);
    const Array kept = tensor::where(tensor::greater(cumulative, Array(1 - p, Dtype::Float32)),
                                     sorted, negativeInfinity());
    const Array scattered = tensor::put_along_axis(tensor::zeros_like(lp), order, kept, -1);
    logits = tensor::where(tensor::isneginf(scattered), negativeInfinity(), logits);
  }
  return tensor::astype(tensor::random::categorical(logits, -1, random->next()), Dtype::Int32);
}

// ---- the delay pattern

namespace higgsv3 {

Array applyDelayPattern(const Array& codes, int bos, int eos) {
  if (codes.ndim() != 2)
    throw AudioGenerationError::invalidInput("Codes must be [frames, codebooks]");
  const int T = codes.shape(0), K = codes.shape(1);
  const auto in = tensor::astype(codes, Dtype::Int32).to_vector<int>();
  std::vector<std::int32_t> out(static_cast<std::size_t>(T + K - 1) * K, eos);
  for (int i = 0; i < K; ++i) {
    for (int r = 0; r < i; ++r) out[static_cast<std::size_t>(r) * K + i] = bos;
    for (int r = 0; r < T; ++r) out[static_cast<std::size_t>(r + i) * K + i] = in[r * K + i];
  }
  return Array(out, {T + K - 1, K}, Dtype::Int32);
}

Array revertDelayPattern(const Array& codes) {
  if (codes.ndim() != 2 || codes.shape(0) < codes.shape(1))
    throw AudioGenerationError::invalidInput("Delayed codes need at least one row per codebook");
  const int N = codes.shape(0), K = codes.shape(1), F = N - K + 1;
  const auto in = tensor::astype(codes, Dtype::Int32).to_vector<int>();
  std::vector<std::int32_t> out(static_cast<std::size_t>(F) * K);
  for (int i = 0; i < K; ++i)
    for (int r = 0; r < F; ++r) out[static_cast<std::size_t>(r) * K + i] = in[(r + i) * K + i];
  return Array(out, {F, K}, Dtype::Int32);
}

std::vector<int> advanceDelayState(std::vector<int> codes, HiggsV3DelayState& s, int K, int boc,
                                   int eoc) {
  if (s.framesStarted < K) {
    for (int i = s.framesStarted + 1; i < K; ++i) codes[static_cast<std::size_t>(i)] = boc;
    s.framesStarted += 1;
  } else if (s.awaitingEOC) {
    if (codes[0] == eoc) {
      if (K > 2) {
        s.remainingSteps = K - 2;
        s.awaitingEOC = false;
      } else {
        s.finished = true;
      }
    }
  } else {
    const int r = s.remainingSteps;
    s.remainingSteps = r - 1;
    s.finished = r < 2;
  }
  return codes;
}

std::size_t fadeSamples(double milliseconds, int rate, std::size_t length) {
  const double n = milliseconds * rate / 1000.0;
  if (!std::isfinite(n) || n <= 0) return 0;
  return static_cast<std::size_t>(std::min(std::floor(n), static_cast<double>(length)));
}

std::vector<float> applyFades(std::vector<float> x, std::size_t in, std::size_t out) {
  const std::size_t n = x.size();
  if (in > 0 && in < n)
    for (std::size_t i = 0; i < in; ++i)
      x[i] *= in == 1 ? 0.0f : static_cast<float>(static_cast<double>(i) / (in - 1));
  if (out > 0 && out < n)
    for (std::size_t i = 0; i < out; ++i)
      x[n - out + i] *=
          out == 1 ? 1.0f : static_cast<float>(1.0 - static_cast<double>(i) / (out - 1));
  return x;
}

}  // namespace higgsv3

// ---- the model

HiggsAudio3TTSModel::HiggsAudio3TTSModel(const HiggsAudio3TTSConfig& c)
    : config(validated(c)),
      backbone(c.textConfig),
      multimodalEmbedding(c.audioNumCodebooks * c.audioCodebookSize, c.textConfig.hiddenSize) {
  register_module("backbone", backbone);
  register_module("multimodal_embedding", multimodalEmbedding);
}

GenerateParameters HiggsAudio3TTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 2048;
  p.temperature = 0.7f;
  p.topP = 0.95f;
  p.topK = 0;
  p.minP = 0.0f;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  return p;
}

Array HiggsAudio3TTSModel::embedAudioCodes(const Array& input) {
  Array codes = tensor::astype(input, Dtype::Int32);
  if (codes.ndim() == 1) codes = tensor::expand_dims(codes, 0);
  const int K = config.audioNumCodebooks, V = config.audioCodebookSize;
  const Array offsets = tensor::astype(tensor::arange(0, K * V, V), Dtype::Int32);
  return tensor::sum(multimodalEmbedding(codes + offsets), -2);
}

Array HiggsAudio3TTSModel::audioLogits(const Array& hidden) {
  Array logits = multimodalEmbedding->as_linear(hidden);
  auto shape = hidden.shape();
  shape.back() = config.audioNumCodebooks;
  shape.push_back(config.audioCodebookSize);
  return tensor::reshape(logits, shape);
}

int HiggsAudio3TTSModel::tokenID(const std::string& token) const {
  const auto id = tokenizer->tokenToId(token);
  if (!id) throw AudioGenerationError::invalidInput("Tokenizer is missing " + token);
  return *id;
}

void HiggsAudio3TTSModel::appendTextSegment(std::vector<int>& pending,
                                            std::vector<Array>& segments) {
  if (pending.empty()) return;
  const Array ids(std::vector<std::int32_t>(pending.begin(), pending.end()),
                  {static_cast<int>(pending.size())}, Dtype::Int32);
  segments.push_back(backbone->embedTokens(ids));
  pending.clear();
}

Array HiggsAudio3TTSModel::buildPromptEmbeddings(const std::string& text,
                                                 const std::vector<HiggsV3Reference>& references) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Higgs tokenizer is missing");
  const int K = config.audioNumCodebooks, V = config.audioCodebookSize;
  std::vector<int> pending{tokenID("<|tts|>")};
  std::vector<Array> segments;
  for (const auto& reference : references) {
    if (reference.codes.ndim() != 2 || reference.codes.shape(1) != K ||
        reference.codes.shape(0) < 1)
      throw AudioGenerationError::invalidInput("Reference codes must have shape [frames, " +
                                               std::to_string(K) + "]");
    for (int c : tensor::astype(reference.codes, Dtype::Int32).to_vector<int>())
      if (c < 0 || c >= V)
        throw AudioGenerationError::invalidInput(
            "Reference codes are outside the audio vocabulary");
    if (reference.text && !reference.text->empty()) {
      if (const auto refText = tokenizer->tokenToId("<|ref_text|>")) {
        pending.push_back(*refText);
        for (int id : tokenizer->encode(*reference.text, kestro::AddSpecialTokens::no))
          pending.push_back(id);
      }
    }
    pending.push_back(tokenID("<|ref_audio|>"));
    appendTextSegment(pending, segments);
    segments.push_back(embedAudioCodes(reference.codes));
  }
  pending.push_back(tokenID("<|text|>"));
  for (int id : tokenizer->encode(text, kestro::AddSpecialTokens::no)) pending.push_back(id);
  pending.push_back(tokenID("<|audio|>"));
  appendTextSegment(pending, segments);
  return tensor::expand_dims(tensor::concatenate(segments, 0), 0);
}

Array HiggsAudio3TTSModel::encodeReferenceAudio(const Array& audio) {
  if (!codec) throw AudioGenerationError::modelNotInitialized("Higgs codec is missing");
  Array x = tensor::astype(audio, Dtype::Float32);
  if (x.ndim() == 2) x = tensor::mean(x, x.shape(0) > 2 ? -1 : 0);
  if (x.ndim() != 1 || x.size() == 0)
    throw AudioGenerationError::invalidInput("Reference audio must contain mono or stereo samples");
  const int n = x.shape(0);
  if (n < config.sampleRate)
    x = tensor::concatenate({x, tensor::zeros({config.sampleRate - n}, Dtype::Float32)}, 0);
  const Array codes = codec->encode(tensor::reshape(x, {1, x.shape(0), 1}));
  const Array frames = tensor::squeeze(codes, 0);
  Array delayed =
      higgsv3::applyDelayPattern(frames, config.audioBOCTokenID, config.audioEOCTokenID);
  tensor::eval(delayed);
  return delayed;
}

Array HiggsAudio3TTSModel::generateCodes(const std::string& text,
                                         const std::vector<HiggsV3Reference>& references,
                                         const GenerateParameters& parameters) {
  const int K = config.audioNumCodebooks;
  const int budget = parameters.maxTokens.value_or(2048);
  if (budget < K)
    throw AudioGenerationError::invalidInput(
        "maxTokens must allow at least one complete audio frame");
  const Array prompt = buildPromptEmbeddings(text, references);
  auto caches = backbone->makeCache();
  const auto lastHidden = [](const Array& h) {
    const int L = h.shape(1);
    return tensor::reshape(tensor::slice(h, {0, L - 1, 0}, {1, L, h.shape(2)}), {h.shape(2)});
  };
  Array hidden = lastHidden((*backbone)(std::nullopt, prompt, &caches));
  HiggsV3Sampler sampler(parameters);
  HiggsV3DelayState state;
  std::vector<std::int32_t> rows;
  for (int step = 0; step < budget; ++step) {
    kestro::checkCancellation();
    const Array drawn = sampler.sample(audioLogits(hidden));
    const auto codes = higgsv3::advanceDelayState(drawn.to_vector<int>(), state, K,
                                                  config.audioBOCTokenID, config.audioEOCTokenID);
    rows.insert(rows.end(), codes.begin(), codes.end());
    if (state.finished) break;
    const Array frame(std::vector<std::int32_t>(codes.begin(), codes.end()), {K}, Dtype::Int32);
    hidden = lastHidden(
        (*backbone)(std::nullopt, tensor::expand_dims(embedAudioCodes(frame), 0), &caches));
    tensor::eval(hidden);
  }
  return Array(rows, {static_cast<int>(rows.size()) / K, K}, Dtype::Int32);
}

kestro::Async<Array> HiggsAudio3TTSModel::generate(const std::string& text,
                                                   std::vector<HiggsV3Reference> references,
                                                   std::optional<GenerateParameters> given) {
  if (trimmed(text).empty()) throw AudioGenerationError::invalidInput("Text must not be empty");
  if (!config.useDelayPattern)
    throw AudioGenerationError::invalidInput(
        "This Higgs v3 checkpoint must use delayed audio codebooks");
  if (!codec) throw AudioGenerationError::modelNotInitialized("Higgs codec is missing");
  const GenerateParameters parameters = given.value_or(defaultGenerationParameters());
  const Array delayed = generateCodes(text, references, parameters);
  Array frames = higgsv3::revertDelayPattern(delayed);
  // Free codebooks may sample a marker; the codec refuses any index past its codebook, so one
  // stray marker would fail the whole utterance.
  const int top = static_cast<int>(codec->config.codebookSize) - 1;
  frames = tensor::clip(frames, Array(0, Dtype::Int32), Array(top, Dtype::Int32));
  Array wave = tensor::astype(codec->decode(tensor::expand_dims(frames, 0)), Dtype::Float32);
  auto samples = wave.to_vector<float>();
  const std::size_t n = samples.size();
  samples = higgsv3::applyFades(std::move(samples),
                                higgsv3::fadeSamples(fadeInMilliseconds, config.sampleRate, n),
                                higgsv3::fadeSamples(fadeOutMilliseconds, config.sampleRate, n));
  co_return Array(samples, {static_cast<int>(n)}, Dtype::Float32);
}

kestro::Async<Array> HiggsAudio3TTSModel::generate(const std::string& text,
                                                   const std::optional<std::string>&,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>& refText,
                                                   const std::optional<std::string>&,
                                                   const GenerateParameters& parameters) {
  std::vector<HiggsV3Reference> references;
  if (refAudio) references.push_back({encodeReferenceAudio(*refAudio), refText});
  auto work = generate(text, std::move(references), std::optional<GenerateParameters>(parameters));
  Array audio = co_await std::move(work);
  co_return audio;
}

AudioGenerationStream HiggsAudio3TTSModel::generateStream(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const std::optional<std::string>& language, const GenerateParameters& parameters) {
  auto self = std::static_pointer_cast<HiggsAudio3TTSModel>(shared_from_this());
  return makeModelStream<HiggsAudio3TTSModel>(
      self,
      [text, voice, refAudio, refText, language, parameters](
          std::shared_ptr<HiggsAudio3TTSModel> m,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        auto work = m->generate(text, voice, refAudio, refText, language, parameters);
        Array audio = co_await std::move(work);
        out.yield(AudioGeneration::audio(audio));
      });
}

}  // namespace corvane
