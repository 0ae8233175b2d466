// The voice of a reference clip: speaker embedding and prompt tokens for T3, x-vector, prompt
// tokens and prompt mel frames for S3Gen, with the host-side loudness, resampling and trimming.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Chatterbox/ChatterboxLog.h"
#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

constexpr float kPi = 3.1415925f;

float besselI0(float x) {
  float sum = 0, term = 1;
  const float half = x / 2;
  float power = 1, factorial = 1;
  for (int k = 0; k <= 25; ++k) {
    if (k > 0) {
      power *= half;
      factorial *= static_cast<float>(k);
    }
    const float r = power / factorial;
    term = r * r;
    sum += term;
    if (k > 0 && term < 1e-10f * sum) break;
  }
  return sum;
}

Array firstSamples(const Array& x, std::int64_t n) {
  const int len = x.shape(0);
  if (len <= n) return x;
  return tensor::slice(x, {0}, {static_cast<int>(n)});
}

}  // namespace

Array normalizeLoudness(const Array& audio, float targetLUFS) {
  const Array x = audio.astype(Dtype::Float32);
  const float rms = std::sqrt(tensor::mean(x * x).item<float>());
  if (!(rms > 1e-10f)) return audio;
  const float gain = std::pow(10.0f, (targetLUFS - 20.0f * std::log10(rms)) / 20.0f);
  if (std::isfinite(gain) && gain > 0) return x * Array(gain);
  return audio;
}

Array resamplePolyphase(const Array& audio, int from, int to) {
  if (from <= 0 || to <= 0)
    throw AudioGenerationError::invalidInput("Sample rates must be positive, got " + std::to_string(from) +
                                             " and " + std::to_string(to));
  if (from == to) return audio;
  const std::int64_t g = std::gcd(from, to);
  const std::int64_t up = to / g, down = from / g, m = std::max(up, down);
  const std::int64_t half = 10 * m, nTaps = 2 * half + 1;
  const float c = 1.0f / static_cast<float>(m);
  const float i0Beta = besselI0(5.0f);
  std::vector<float> h(nTaps);
  float total = 0;
  for (std::int64_t j = 0; j < nTaps; ++j) {
    const float d = static_cast<float>(j - half);
    const float s = j == half ? c : c * std::sin(kPi * c * d) / (kPi * c * d);
    const float r = 2.0f * static_cast<float>(j) / static_cast<float>(2 * half) - 1.0f;
    const float w = besselI0(5.0f * std::sqrt(std::max(0.0f, 1.0f - r * r))) / i0Beta;
    h[j] = s * w;
    total += h[j];
  }
  for (auto& v : h) v *= static_cast<float>(up) / total;
  const std::int64_t l = (nTaps + up - 1) / up;
  const std::vector<float> x = tensor::reshape(audio, {-1}).astype(Dtype::Float32).to_vector<float>();
  const std::int64_t n = static_cast<std::int64_t>(x.size());
  const std::int64_t outLen = (n * up + down - 1) / down;
  const std::int64_t offset = half / up;
  std::vector<float> y(outLen, 0.0f);
  for (std::int64_t k = 0; k < outLen; ++k) {
    const std::int64_t q = k * down / up, p = (k * down) % up;
    float acc = 0;
    for (std::int64_t r = 0; r < l; ++r) {
      const std::int64_t tap = p + r * up;
      const std::int64_t at = q - offset + r;
      if (tap < nTaps && at >= 0 && at < n) acc += x[at] * h[tap];
    }
    y[k] = acc;
  }
  return Array(y, {static_cast<int>(outLen)});
}

Array trimSilence(const Array& audio, int frameLength, int hopLength, float topDb) {
  const std::int64_t n = audio.size();
  if (frameLength < 1 || hopLength < 1 || n < frameLength) return audio;
  const std::int64_t frames = (n - frameLength) / hopLength + 1;
  if (frames < 1) return audio;
  const Array flat = tensor::reshape(audio, {-1}).astype(Dtype::Float32);
  const Array view = tensor::as_strided(flat, {static_cast<int>(frames), frameLength},
                                        {static_cast<std::int64_t>(hopLength), 1}, 0);
  const Array rms = tensor::sqrt(tensor::mean(view * view, 1));
  const Array level = Array(20.0f) * tensor::log10(tensor::maximum(rms, Array(1e-10f)));
  const Array loud = level >= (tensor::max(level) - Array(topDb));
  const std::vector<bool> flags = loud.to_vector<bool>();
  std::int64_t first = -1, last = -1;
  for (std::int64_t i = 0; i < frames; ++i)
    if (flags[i]) {
      if (first < 0) first = i;
      last = i + 1;
    }
  if (first < 0) return audio;
  const std::int64_t start = first * hopLength;
  const std::int64_t end = std::min(n, last * hopLength + frameLength);
  if (start >= end) return audio;
  return tensor::slice(flat, {static_cast<int>(start)}, {static_cast<int>(end)});
}

ChatterboxModel::RefAudioConditioning ChatterboxModel::prepareRefAudioConditioning(const Array& audio,
                                                                                   int sr) {
  if (audio.size() == 0) throw AudioGenerationError::invalidInput("Reference audio is empty");
  if (!tensor::all(tensor::isfinite(audio.astype(Dtype::Float32))).item<bool>())
    throw AudioGenerationError::invalidInput("Reference audio holds values that are not finite");
  Array wav = audio.astype(Dtype::Float32);
  if (wav.ndim() >= 2) wav = tensor::mean(wav, 0);
  wav = tensor::reshape(wav, {-1});
  if (config.isTurbo()) {
    wav = normalizeLoudness(wav, -27.0f);
    chatterboxPrint("[Chatterbox]   Loudness normalized to -27 LUFS");
  }
  const Array ref24 = firstSamples(sr == 24000 ? wav : resamplePolyphase(wav, sr, 24000), config.decCondLen);
  const Array ref16 = sr == 16000 ? wav : resamplePolyphase(wav, sr, 16000);
  const Array encoderClip = firstSamples(ref16, config.encCondLen);
  const Array decoderClip = firstSamples(ref16, config.decCondLen * 16000 / 24000);

  const Array trimmed = trimSilence(encoderClip, 2048, 512, 20.0f);
  chatterboxPrint("[Chatterbox]   VoiceEncoder: trimmed " + std::to_string(encoderClip.shape(0)) +
                  " \xE2\x86\x92 " + std::to_string(trimmed.shape(0)) + " samples");
  const Array mels = tensor::expand_dims(
      tensor::transpose(voiceEncoderMelSpectrogram(trimmed, voiceEncoder->hp, config.isTurbo())), 0);
  const Array speakerEmb = voiceEncoder->inference(mels, {mels.shape(1)}, 0.5f, 0.8f);

  std::optional<Array> t3Prompt;
  Array s3genPrompt;
  const auto& hp = config.t3Config;
  if (s3Tokenizer) {
    auto tokenize = [&](const Array& clip) {
      const Array mel = tensor::expand_dims(s3TokenizerLogMelSpectrogram(clip, 16000, 128, 400, 160), 0);
      return (*s3Tokenizer)(mel, Array({mel.shape(2)}, {1}, Dtype::Int32)).first;
    };
    const Array t3Tokens = tokenize(encoderClip);
    const int n = t3Tokens.shape(1);
    t3Prompt = tensor::slice(t3Tokens, {0, 0},
                             {t3Tokens.shape(0), static_cast<int>(std::min<std::int64_t>(n, hp.speechCondPromptLen))});
    s3genPrompt = tokenize(decoderClip);
    chatterboxPrint("[Chatterbox]   S3TokenizerV2: T3 tokens " + chatterboxShape(t3Prompt->shape()) +
                    " (plen=" + std::to_string(hp.speechCondPromptLen) + "), S3Gen tokens " +
                    chatterboxShape(s3genPrompt.shape()));
  } else {
    chatterboxPrint("[Chatterbox]   S3TokenizerV2 not loaded \xE2\x80\x94 falling back to defaults");
    const Array empty = tensor::zeros({1, 0}, Dtype::Int32);
    if (defaultConditioning && defaultConditioning->condPromptSpeechTokens.ndim() >= 2 &&
        defaultConditioning->condPromptSpeechTokens.shape(1) >= 1)
      t3Prompt = defaultConditioning->condPromptSpeechTokens;
    else
      t3Prompt = empty;
    s3genPrompt = defaultConditioning ? defaultConditioning->promptToken : empty;
  }
  const Array xVector = s3gen->speakerEncoder().inference({decoderClip}, 16000);
  Array promptFeat = s3genMelSpectrogram(tensor::expand_dims(ref24, 0), 1920, 80, 24000, 480, 1920, 0, 8000);
  chatterboxPrint("[Chatterbox]   VoiceEncoder: speakerEmb " + chatterboxShape(speakerEmb.shape()));
  chatterboxPrint("[Chatterbox]   CAMPPlus: xVector " + chatterboxShape(xVector.shape()));

  const int p = s3genPrompt.ndim() >= 2 ? s3genPrompt.shape(1) : 0;
  const int f = promptFeat.shape(2);
  if (p >= 1 && f >= 1) {
    if (2 * p < f)
      promptFeat = tensor::slice(promptFeat, {0, 0, 0}, {promptFeat.shape(0), promptFeat.shape(1), 2 * p});
    else if (f < 2 * p && f >= 2)
      s3genPrompt = tensor::slice(s3genPrompt, {0, 0}, {s3genPrompt.shape(0), f / 2});
    chatterboxPrint("[Chatterbox]   Aligned: promptToken " + chatterboxShape(s3genPrompt.shape()) +
                    ", promptFeat " + chatterboxShape(promptFeat.shape()));
  }
  if (t3Prompt && (t3Prompt->ndim() < 2 || t3Prompt->shape(1) == 0)) t3Prompt.reset();
  const Array emotion = Array(emotionAdvOverride.value_or(0.5f));
  return RefAudioConditioning{T3Cond(speakerEmb, std::nullopt, t3Prompt, std::nullopt, emotion), xVector,
                              s3genPrompt.astype(Dtype::Int32), promptFeat};
}

}  // namespace corvane
