#include "CorvaneTTS/LongCat/LongCatModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

AudioGenerationError invalid(std::string message) {
  return AudioGenerationError::invalidInput(std::move(message));
}

const kestro::Regex& regex(const char* pattern) {
  // Patterns are fixed; each is compiled once.
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<kestro::Regex>> cache;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = cache[pattern];
  if (!slot) slot = std::make_unique<kestro::Regex>(kestro::Regex::create(pattern).value());
  return *slot;
}

// The UTF-8 scalars of `text`, each as its own bytes; a bad byte stands alone.
std::vector<std::string_view> scalars(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 1;
    if (i + n > text.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 1;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::uint32_t codePoint(std::string_view s) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (s.size()) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return b(0) < 0x80 ? b(0) : 0xFFFD;
  }
}

Array frames(const Array& a, int from, int to) {
  return tensor::slice(a, {0, from, 0}, {a.shape(0), to, a.shape(2)});
}

}  // namespace

std::string_view rawValue(LongCatGuidance guidance) {
  return guidance == LongCatGuidance::cfg ? "cfg" : "apg";
}

std::optional<LongCatGuidance> longCatGuidance(std::string_view raw) {
  if (raw == "cfg") return LongCatGuidance::cfg;
  if (raw == "apg") return LongCatGuidance::apg;
  return std::nullopt;
}

LongCatModel::LongCatModel(const LongCatConfiguration& c, std::optional<SentencePieceTokenizer> t)
    : config(c), tokenizer(std::move(t)) {
  textEncoder = nn::make<LongCatUMT5Encoder>(c.textEncoderConfig);
  transformer = nn::make<LongCatDiT>(c);
  vae = nn::make<LongCatVAE>(c.vaeConfig);
  register_module("text_encoder", textEncoder);
  register_module("transformer", transformer);
  register_module("vae", vae);
}

GenerateParameters LongCatModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.temperature = 0.0f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.seed = 1024;
  return p;
}

LongCatGenerationOptions LongCatModel::standardOptions(const GenerateParameters& parameters) {
  LongCatGenerationOptions o;
  o.seed = parameters.seed.value_or(1024);
  return o;
}

LongCatGenerationOptions LongCatModel::streamingOptions(const GenerateParameters& parameters,
                                                        double interval) {
  LongCatGenerationOptions o = standardOptions(parameters);
  o.chunkSeconds = interval;
  double overlap = 0.25 * interval;
  if (std::isnan(overlap)) overlap = 0;
  o.overlapSeconds = std::min(std::max(overlap, 0.0), 0.5);
  return o;
}

int LongCatModel::frameLimit() const {
  return static_cast<int>(
      std::trunc(config.maxWavDuration * static_cast<float>(config.samplingRate) /
                 static_cast<float>(config.latentHop)));
}

std::string LongCatModel::normalizeText(const std::string& text) {
  std::string s = kestro::lowercased(text);
  s = regex("[\"\u2018\u2019]").replaceAll(s, " ").value();
  s = regex("\\s+").replaceAll(s, " ").value();
  return kestro::trimmingWhitespaceAndNewlines(s);
}

std::vector<int> LongCatModel::tokenize(const std::string& text) {
  if (!tokenizer)
    throw AudioGenerationError::modelNotInitialized("LongCat UMT5 tokenizer is unavailable");
  std::lock_guard<std::mutex> guard(tokenizerLock_);
  std::vector<int> ids;
  auto plain = [&](std::string_view piece) {
    const std::string trimmed = kestro::trimmingWhitespaceAndNewlines(piece);
    if (trimmed.empty()) return;
    const auto encoded = tokenizer->encodeWithByteFallback(trimmed);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
  };
  std::size_t cut = 0;
  for (const auto& match : regex("<(?:pad|s|unk)>|</s>|<extra_id_[0-9]+>").allMatches(text)) {
    const auto range = match.groups[0].bytes;
    const auto id = tokenizer->tokenID(std::string_view(text).substr(range.begin, range.size()));
    if (!id) continue;
    plain(std::string_view(text).substr(cut, range.begin - cut));
    ids.push_back(*id);
    cut = range.end;
  }
  plain(std::string_view(text).substr(cut));
  ids.push_back(1);
  return ids;
}

Array LongCatModel::normalizeFeatures(const Array& x) {
  const Dtype type = x.dtype();
  if (type == Dtype::Float16 || type == Dtype::BFloat16) {
    const float width = static_cast<float>(x.shape(-1));
    const Array mean =
        tensor::astype(tensor::sum(tensor::astype(x, Dtype::Float32), -1, true), type) /
        Array(width, type);
    const Array centred = x - mean;
    const Array variance =
        tensor::astype(
            tensor::sum(tensor::square(tensor::astype(centred, Dtype::Float32)), -1, true), type) /
        Array(width, type);
    return centred * tensor::rsqrt(variance + Array(1e-6f, type));
  }
  const Array mean = tensor::mean(x, -1, true);
  const Array centred = x - mean;
  return centred *
         tensor::rsqrt(tensor::mean(tensor::square(centred), -1, true) + Array(1e-6f, type));
}

Array LongCatModel::encodeText(const Array& ids, const Array& mask) {
  auto [hidden, embeddings] = textEncoder(ids, mask);
  Array features = config.textNormFeat ? normalizeFeatures(hidden) : hidden;
  if (config.textAddEmbed)
    features = features + (config.textNormFeat ? normalizeFeatures(embeddings) : embeddings);
  return tensor::astype(features, Dtype::Float32);
}

double LongCatModel::estimateDuration(const std::string& text, double maximum) {
  std::int64_t letters = 0, cjk = 0, other = 0;
  for (const auto scalar : scalars(text)) {
    if (kestro::trimmingWhitespaceAndNewlines(scalar).empty()) continue;
    const std::uint32_t cp = codePoint(scalar);
    if (cp >= 0x4E00 && cp <= 0x9FFF) {
      ++cjk;
      continue;
    }
    const std::string category = kestro::generalCategory(scalar);
    if (!category.empty() && (category[0] == 'L' || category[0] == 'M'))
      ++letters;
    else
      ++other;
  }
  if (letters >= cjk)
    letters += other;
  else
    cjk += other;
  return std::min(0.082 * static_cast<double>(letters) + 0.21 * static_cast<double>(cjk), maximum);
}

Array LongCatModel::encodeReference(const Array& audio, const std::optional<Array>& noise) {
  std::int64_t samples = 0;
  if (audio.ndim() == 1) {
    samples = audio.shape(0);
  } else if (audio.ndim() == 2) {
    if (audio.shape(0) == 1)
      samples = audio.shape(1);
    else if (audio.shape(1) == 1)
      samples = audio.shape(0);
    else
      throw invalid("LongCat reference audio must be mono");
  } else if (audio.ndim() == 3) {
    if (audio.shape(0) != 1 || (audio.shape(1) != 1 && audio.shape(2) != 1))
      throw invalid("LongCat reference audio must have one mono waveform");
    samples = audio.shape(2) != 1 ? audio.shape(2) : audio.shape(1);
  } else {
    throw invalid("LongCat reference audio has invalid rank");
  }
  if (samples < 1) throw invalid("LongCat reference audio is empty");
  Array w = tensor::reshape(audio, {1, static_cast<int>(samples), 1});
  const std::int64_t hop = config.latentHop;
  const std::int64_t k = (samples + hop - 1) / hop;
  if (k >= frameLimit())
    throw invalid("LongCat reference audio must be shorter than the maximum synthesis duration");
  const std::int64_t padded = (k + 3) * hop;
  w = tensor::pad(tensor::astype(w, Dtype::Float32),
                  {{0, 0}, {0, static_cast<int>(padded - samples)}, {0, 0}});
  const Array latent = vae->encode(w, noise);
  return frames(latent, 0, static_cast<int>(k));
}

Array LongCatModel::adaptiveProjectedGuidance(const Array& conditional, const Array& unconditional,
                                              std::optional<Array>& momentum, float scale) {
  Array d = conditional - unconditional;
  if (momentum) d = d - Array(0.3f) * *momentum;
  momentum = d;
  const Array pc = tensor::astype(conditional, Dtype::Float32);
  const Array df = tensor::astype(d, Dtype::Float32);
  const Array norm = tensor::sqrt(tensor::sum(tensor::square(pc), {-2, -1}, true));
  const Array n = pc / (norm + Array(1e-8f));
  const Array parallel = tensor::sum(df * n, {-2, -1}, true) * n;
  const Array update = df - Array(0.5f) * parallel;
  return conditional + Array(scale) * update;
}

Array LongCatModel::sampleLatents(const std::string& text, const std::optional<Array>& refAudio,
                                  const std::optional<std::string>& refText,
                                  const LongCatGenerationOptions& options,
                                  const LongCatNoise& noise) {
  const float scale = options.guidanceScale;
  if (options.steps < 2 || !std::isfinite(scale) || scale < 0)
    throw invalid(
        "LongCat requires at least two time points and a finite nonnegative guidance scale");
  const std::string target = normalizeText(text);
  if (target.empty()) throw invalid("LongCat synthesis text is empty");
  tensor::random::seed(options.seed);

  const bool withTranscript = refAudio && refText;
  const std::string transcript = withTranscript ? normalizeText(*refText) : std::string();
  const std::vector<int> ids = tokenize(withTranscript ? transcript + " " + target : target);
  const int n = static_cast<int>(ids.size());
  if (n > kMaxTextTokens)
    throw invalid("LongCat text has " + std::to_string(n) +
                  " UMT5 tokens, more than the limit of " + std::to_string(kMaxTextTokens));
  const Array idArray(ids, {1, n});
  const Array textMask = tensor::ones({1, n});
  const Array textMaskBool = tensor::astype(textMask, Dtype::Bool);
  const Array textLength(std::vector<float>{static_cast<float>(n)}, {1});
  const Array features = encodeText(idArray, textMask);

  std::optional<Array> reference;
  int k = 0;
  if (refAudio) {
    reference = encodeReference(*refAudio, noise.reference);
    k = reference->shape(1);
  }

  const double rate = static_cast<double>(config.samplingRate);
  const double hop = static_cast<double>(config.latentHop);
  const double refSeconds = static_cast<double>(k) * hop / rate;
  double genSeconds =
      estimateDuration(target, static_cast<double>(config.maxWavDuration) - refSeconds);
  if (withTranscript) {
    const double ratio =
        refSeconds /
        std::max(estimateDuration(transcript, static_cast<double>(config.maxWavDuration)), 1e-6);
    const double factor = (std::isnan(ratio) || ratio < 1) ? 1.0 : std::min(ratio, 1.5);
    genSeconds *= factor;
  }
  const int total = static_cast<int>(
      std::min<double>(static_cast<double>(k) + std::trunc(genSeconds * rate / hop), frameLimit()));
  if (total <= k) throw invalid("LongCat text is too short for one audio frame");

  const int latentDim = static_cast<int>(config.latentDim);
  const Array condition = reference ? tensor::pad(*reference, {{0, 0}, {0, total - k}, {0, 0}})
                                    : tensor::zeros({1, total, latentDim});
  const Array mask = tensor::ones({1, total}, Dtype::Bool);
  const Array zeroFeatures = tensor::zeros_like(features);
  const Array zeroCondition = tensor::zeros_like(condition);

  Array x0 = noise.initial ? *noise.initial : tensor::random::normal({1, total, latentDim});
  if (x0.shape() != tensor::Shape{1, total, latentDim})
    throw invalid("LongCat initial noise has the wrong shape");
  x0 = tensor::astype(x0, Dtype::Float32);
  const std::optional<Array> promptNoise =
      k > 0 ? std::optional<Array>(frames(x0, 0, k)) : std::nullopt;
  Array x = x0;
  std::optional<Array> momentum;
  const float dt = 1.0f / static_cast<float>(options.steps - 1);
  const bool guided = scale >= 1e-5f;

  for (int i = 0; i <= options.steps - 2; ++i) {
    kestro::checkCancellation();
    const float t = static_cast<float>(i) / static_cast<float>(options.steps - 1);
    const Array time(std::vector<float>{t}, {1});
    if (k > 0) {
      const Array prompt = Array(1.0f - t) * *promptNoise + Array(t) * *reference;
      x = tensor::concatenate({prompt, frames(x, k, total)}, 1);
    }
    const Array vc = transformer(x, features, textLength, time, mask, textMaskBool, condition,
                                 config.repaDitLayer)
                         .first;
    Array v = vc;
    if (guided) {
      const Array xu =
          k > 0 ? tensor::concatenate({tensor::zeros({1, k, latentDim}), frames(x, k, total)}, 1)
                : x;
      const Array vu = transformer(xu, zeroFeatures, textLength, time, mask, textMaskBool,
                                   zeroCondition, config.repaDitLayer)
                           .first;
      if (options.guidance == LongCatGuidance::cfg) {
        v = vc + Array(scale) * (vc - vu);
      } else {
        const Array xg = frames(x, k, total);
        const Array remaining(1.0f - t);
        const Array pc = xg + remaining * frames(vc, k, total);
        const Array pu = xg + remaining * frames(vu, k, total);
        const Array p = adaptiveProjectedGuidance(pc, pu, momentum, scale);
        const Array vg = (p - xg) / remaining;
        v = k > 0 ? tensor::concatenate({tensor::zeros({1, k, latentDim}), vg}, 1) : vg;
      }
    }
    x = x + v * Array(dt);
    tensor::eval(x);
  }
  return frames(x, k, total);
}

Array LongCatModel::decodeLatent(const Array& latent) {
  const Array audio = vae->decoder(latent * Array(config.vaeConfig.scale));
  return tensor::reshape(audio, {-1});
}

void LongCatModel::decodeChunks(const Array& latent, const LongCatGenerationOptions& options,
                                const std::function<void(const Array&)>& emit) {
  const double chunk = options.chunkSeconds;
  const double overlap = options.overlapSeconds;
  if (!std::isfinite(chunk) || !(chunk > 0) || !std::isfinite(overlap) || overlap < 0 ||
      !(overlap < chunk))
    throw invalid("LongCat overlap must be nonnegative and shorter than the decoding chunk");
  const int ratio = static_cast<int>(config.vaeConfig.downsamplingRatio);
  const double sr = static_cast<double>(config.samplingRate);
  const int frameCount = latent.shape(1);
  const double t = static_cast<double>(frameCount);
  const int c = std::max(static_cast<int>(std::trunc(std::min(chunk * sr / ratio, t))), 1);
  // The overlap stays below the chunk in frames too: an overlap of a whole chunk would make
  // every chunk but the last a cross-fade with nothing left to emit.
  const int o =
      std::min(std::max(static_cast<int>(std::trunc(std::min(overlap * sr / ratio, t))), 0), c - 1);
  const int hopFrames = std::max(c - o, 1);
  const std::int64_t x = static_cast<std::int64_t>(o) * ratio;

  std::optional<Array> tail;
  for (int s = 0; s < frameCount; s += hopFrames) {
    kestro::checkCancellation();
    const int e = std::min(frameCount, s + c);
    const int left = std::min(s, o);
    const int right = std::min(frameCount - e, o);
    const Array decoded = decodeLatent(frames(latent, s - left, e + right));
    const int length = static_cast<int>(decoded.shape(0));
    Array w = tensor::slice(decoded, {left * ratio}, {length - right * ratio});
    if (tail && x > 0) {
      const int n = static_cast<int>(std::min<std::int64_t>({tail->shape(0), x, w.shape(0)}));
      const Array u = tensor::linspace(0.0, 1.0, n, Dtype::Float32);
      const Array fade = Array(0.5f) * (Array(1.0f) - tensor::cos(Array(3.1415925f) * u));
      const Array head =
          tensor::slice(*tail, {0}, {n}) * (Array(1.0f) - fade) + tensor::slice(w, {0}, {n}) * fade;
      w = tensor::concatenate({head, tensor::slice(w, {n}, {w.shape(0)})}, 0);
    }
    tail.reset();
    if (e < frameCount && x > 0) {
      const int cut = static_cast<int>(w.shape(0) - x);
      tail = tensor::contiguous(tensor::slice(w, {cut}, {w.shape(0)}));
      w = tensor::slice(w, {0}, {cut});
    }
    emit(w);
    if (e == frameCount) break;
  }
}

Array LongCatModel::generateNow(const std::string& text, const std::optional<Array>& refAudio,
                                const std::optional<std::string>& refText,
                                const LongCatGenerationOptions& options,
                                const LongCatNoise& noise) {
  const Array latent = sampleLatents(text, refAudio, refText, options, noise);
  Array audio = decodeLatent(latent);
  tensor::eval(audio);
  return audio;
}

kestro::Async<Array> LongCatModel::generate(const std::string& text,
                                            const std::optional<Array>& refAudio,
                                            const std::optional<std::string>& refText,
                                            const LongCatGenerationOptions& options) {
  co_return generateNow(text, refAudio, refText, options);
}

kestro::Async<Array> LongCatModel::generate(const std::string& text,
                                            const std::optional<std::string>&,
                                            const std::optional<Array>& refAudio,
                                            const std::optional<std::string>& refText,
                                            const std::optional<std::string>&,
                                            const GenerateParameters& parameters) {
  co_return generateNow(text, refAudio, refText, standardOptions(parameters));
}

AudioGenerationStream LongCatModel::generateStream(const std::string& text,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>& refText,
                                                   const LongCatGenerationOptions& options) {
  auto self = std::static_pointer_cast<LongCatModel>(shared_from_this());
  return makeModelStream<LongCatModel>(
      self,
      [text, refAudio, refText, options](
          std::shared_ptr<LongCatModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const auto start = std::chrono::steady_clock::now();
        const Array latent = model->sampleLatents(text, refAudio, refText, options);
        std::int64_t samples = 0;
        model->decodeChunks(latent, options, [&](const Array& chunk) {
          samples += chunk.size();
          out.yield(AudioGeneration::audio(chunk));
        });
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        AudioGenerationInfo info;
        info.promptTokenCount = 0;
        info.generationTokenCount = static_cast<int>(samples);
        info.prefillTime = 0;
        info.generateTime = elapsed;
        info.tokensPerSecond = static_cast<double>(samples) / std::max(elapsed, 0.001);
        info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
        out.yield(AudioGeneration::info(info));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("LongCat model was released"), streamExecutor);
}

AudioGenerationStream LongCatModel::generateStream(const std::string& text,
                                                   const std::optional<std::string>&,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>& refText,
                                                   const std::optional<std::string>&,
                                                   const GenerateParameters& parameters) {
  return generateStream(text, refAudio, refText, standardOptions(parameters));
}

AudioGenerationStream LongCatModel::generateStream(
    const std::string& text, const std::optional<std::string>&,
    const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
    const std::optional<std::string>&, const GenerateParameters& parameters, double interval) {
  return generateStream(text, refAudio, refText, streamingOptions(parameters, interval));
}

}  // namespace corvane
