// Masked iterative generation, the length estimate, post-processing and the public entry points.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceModel.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

constexpr int kOmniVoiceMaxPositions = 32768;

std::string omniVoicePeakMB() {
  const double mb = static_cast<double>(tensor::get_peak_memory()) / 1000000.0;
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, mb);
  return std::string(buffer, r.ptr);
}

std::string omniVoiceShapeText(const Array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

// Unicode scalars of UTF-8 text; a malformed byte stands for U+FFFD.
std::vector<char32_t> omniVoiceScalars(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n > 0 && i + static_cast<std::size_t>(n) <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (c >> 6) == 2;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

std::string omniVoiceUTF8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Batch 0 of logits [1, positions, C, V], its last T positions, as [1, C, T, V] float32.
Array omniVoiceTargetLogits(const Array& logits, int targetLength) {
  const int l = logits.shape(1), c = logits.shape(2), v = logits.shape(3);
  const Array tail = tensor::slice(tensor::astype(logits, Dtype::Float32), {0, l - targetLength, 0, 0}, {1, l, c, v});
  return tensor::reshape(tensor::transpose(tensor::reshape(tail, {targetLength, c, v}), {1, 0, 2}),
                         {1, c, targetLength, v});
}

Array omniVoiceLogSoftmax(const Array& x) { return x - tensor::logsumexp(x, -1, true); }

}  // namespace

std::vector<int> OmniVoiceModel::schedule(int total, int numStep, float tShift) {
  const int n = std::max(numStep, 1);
  const float s = tShift;
  std::vector<float> t(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    const float u = static_cast<float>(i) / static_cast<float>(n);
    t[static_cast<std::size_t>(i)] = s * u / ((s - 1.0f) * u + 1.0f);
  }
  std::vector<int> k;
  int remaining = total;
  for (int i = 1; i <= n; ++i) {
    int step = remaining;
    if (i < n) {
      const float want = std::ceil((t[static_cast<std::size_t>(i)] - t[static_cast<std::size_t>(i) - 1]) *
                                   static_cast<float>(total));
      const int count = std::isfinite(want) && want < static_cast<float>(INT_MAX)
                            ? std::max(1, static_cast<int>(want))
                            : remaining;
      step = std::min(remaining, count);
    }
    k.push_back(step);
    remaining -= step;
  }
  return k;
}

std::pair<Array, Array> OmniVoiceModel::predictTokens(const Array& condLogits, const Array& uncondLogits,
                                                      float guidanceScale, float classTemperature) {
  const Array c = omniVoiceLogSoftmax(tensor::astype(condLogits, Dtype::Float32));
  Array scores = c;
  if (guidanceScale != 0.0f) {
    const Array u = omniVoiceLogSoftmax(tensor::astype(uncondLogits, Dtype::Float32));
    scores = omniVoiceLogSoftmax(c + Array(guidanceScale) * (c - u));
  }
  const int v = scores.shape(-1);
  std::vector<float> exclude(static_cast<std::size_t>(v), 0.0f);
  const auto m = config.audioMaskId;
  if (m >= 0 && m < v) exclude[static_cast<std::size_t>(m)] = -std::numeric_limits<float>::infinity();
  scores = scores + tensor::reshape(Array(exclude, {v}), {1, 1, 1, v}) * tensor::ones(scores.shape());
  if (classTemperature <= 0.0f) {
    return {tensor::astype(tensor::argmax(scores, -1), Dtype::Int32), tensor::max(scores, -1)};
  }
  // Sampling: each code drawn from softmax(scores / temperature), its log-probability the confidence.
  const Array tempered = omniVoiceLogSoftmax(scores / Array(classTemperature));
  const Array drawn = tensor::astype(tensor::random::categorical(tempered, -1), Dtype::Int32);
  const Array confidence =
      tensor::squeeze(tensor::take_along_axis(tempered, tensor::expand_dims(drawn, -1), -1), -1);
  return {drawn, confidence};
}

Array OmniVoiceModel::perturbScores(const Array& x, float temperature, const std::optional<Array>& uniforms) {
  const Array r = uniforms ? tensor::astype(*uniforms, Dtype::Float32)
                           : tensor::random::uniform(Array(1e-10f), Array(1.0f), x.shape());
  const Array eps(1e-10f);
  const Array g = -tensor::log(-tensor::log(r + eps) + eps);
  return x / Array(temperature) + g;
}

Array OmniVoiceModel::generateCodes(const Array& inputIds, const Array& audioMask, int targetLength,
                                    const OmniVoiceGenerateParameters& p,
                                    const std::function<void(int, int)>& progress) {
  const int c = static_cast<int>(config.numAudioCodebook);
  const int t = targetLength;
  const int l = inputIds.shape(2);
  const int start = l - t;
  const Array maskValue(static_cast<std::int32_t>(config.audioMaskId));
  Array condIds = tensor::astype(inputIds, Dtype::Int32);
  Array tokens = tensor::full({1, c, t}, maskValue, Dtype::Int32);
  Array uncondIds = tokens;
  const Array uncondMask = tensor::ones({1, t}, Dtype::Bool);
  const Array layerIndex = tensor::reshape(tensor::astype(tensor::arange(0, c), Dtype::Float32), {1, c, 1});
  const Array negInf(-std::numeric_limits<float>::infinity());
  const std::vector<int> plan = schedule(t * c, p.numStep, p.tShift);
  const int n = static_cast<int>(plan.size());

  const auto passes = [&]() {
    const Array cond = forward(condIds, audioMask, std::nullopt, nullptr, useTargetOnlyProjection ? start : 0);
    const Array uncond = forward(uncondIds, uncondMask, std::nullopt, nullptr, 0);
    return std::make_pair(omniVoiceTargetLogits(cond, t), omniVoiceTargetLogits(uncond, t));
  };
  for (int i = 1; i <= n; ++i) {
    kestro::checkCancellation();
    const int k = plan[static_cast<std::size_t>(i) - 1];
    if (k == 0) {
      if (progress) progress(i, n);
      continue;
    }
    const auto [cond, uncond] = passes();
    auto [predicted, confidence] = predictTokens(cond, uncond, p.guidanceScale, p.classTemperature);
    Array scores = confidence - layerIndex * Array(p.layerPenaltyFactor);
    if (p.positionTemperature > 0.0f) {
      std::optional<Array> uniforms;
      if (positionUniforms) uniforms = positionUniforms(i);
      scores = perturbScores(scores, p.positionTemperature, uniforms);
    }
    scores = tensor::astype(tensor::where(tensor::not_equal(tokens, maskValue), negInf, scores), Dtype::Float32);
    const Array flatScores = tensor::reshape(scores, {c * t});
    const Array flatTokens = tensor::reshape(tokens, {c * t});
    const Array flatPredicted = tensor::reshape(predicted, {c * t});
    const Array order = tensor::argsort(-flatScores, 0);
    const Array chosen = tensor::slice(order, {0}, {k});
    tokens = tensor::reshape(
        tensor::put_along_axis(flatTokens, chosen, tensor::take(flatPredicted, chosen, 0), 0), {1, c, t});
    condIds = tensor::concatenate({tensor::slice(condIds, {0, 0, 0}, {1, c, start}), tokens}, 2);
    uncondIds = tokens;
    tensor::eval(condIds, tokens);
    if (onStep) onStep(i, tokens);
    if (progress) progress(i, n);
  }
  if (tensor::any(tensor::equal(tokens, maskValue)).item<bool>()) {
    const auto [cond, uncond] = passes();
    const auto [predicted, confidence] = predictTokens(cond, uncond, p.guidanceScale, 0.0f);
    (void)confidence;
    tokens = tensor::where(tensor::equal(tokens, maskValue), predicted, tokens);
  }
  kestro::checkCancellation();
  const Array codes = tensor::reshape(tokens, {c, t});
  return tensor::where(tensor::equal(codes, maskValue), Array(std::int32_t{0}), codes);
}

float OmniVoiceModel::scriptWeight(char32_t cp) {
  struct Range {
    char32_t last;
    float weight;
  };
  static constexpr Range kRanges[] = {
      {0x058F, 1.0f}, {0x08FF, 1.5f}, {0x0DFF, 1.8f}, {0x0EFF, 1.5f}, {0x109F, 1.8f}, {0x10FF, 1.0f},
      {0x11FF, 2.5f}, {0x139F, 3.0f}, {0x1C7F, 1.8f}, {0x1CBF, 1.0f}, {0x1CFF, 1.8f}, {0x1EFF, 1.0f},
      {0x30FF, 2.2f}, {0x312F, 3.0f}, {0x318F, 2.5f}, {0xA4CF, 3.0f}, {0xA7FF, 1.0f}, {0xA8FF, 1.8f},
      {0xA97F, 2.5f}, {0xAADF, 1.8f}, {0xAB2F, 3.0f}, {0xAB6F, 1.0f}, {0xABFF, 1.8f}, {0xD7AF, 2.5f},
      {0xFAFF, 3.0f}, {0xFEFF, 1.5f}, {0x20000, 1.0f}};
  for (const Range& r : kRanges)
    if (cp <= r.last) return r.weight;
  return 3.0f;
}

float OmniVoiceModel::textWeight(const std::string& text, float initial) {
  float total = initial;
  for (const char32_t cp : omniVoiceScalars(text)) {
    float w;
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) {
      w = 1.0f;
    } else if (cp == 0x20) {
      w = 0.2f;
    } else if (cp == 0x0640) {
      w = 0.0f;
    } else {
      const std::string cat = kestro::generalCategory(omniVoiceUTF8(cp));
      if (cat == "Mn" || cat == "Mc" || cat == "Me") w = 0.0f;
      else if (cat == "Nd" || cat == "Nl" || cat == "No") w = 3.5f;
      else if (cat.size() == 2 && (cat[0] == 'P' || cat[0] == 'S')) w = 0.5f;
      else if (cat == "Zs" || cat == "Zl" || cat == "Zp") w = 0.2f;
      else w = scriptWeight(cp);
    }
    total += w;
  }
  return total;
}

int OmniVoiceModel::targetLength(const std::string& text, const OmniVoiceGenerateParameters& p) {
  double n;
  if (p.duration) {
    n = std::ceil(static_cast<double>(*p.duration * 25.0f));
  } else {
    const float reference = textWeight("Nice to meet you.", 0.0f);
    float c = reference > 0 ? textWeight(text, 0.0f) / (reference / 25.0f) : 0.0f;
    if (c < 50.0f) c = 50.0f * std::pow(c / 50.0f, 1.0f / 3.0f);
    c = c * 1.15f;
    n = std::max(std::trunc(static_cast<double>(c)), 10.0);
    if (p.speed > 0 && p.speed != 1.0f) n = std::trunc(static_cast<double>(static_cast<float>(n) / p.speed));
  }
  if (!(n < 1e9)) return 1000000000;
  return static_cast<int>(std::max(n, 1.0));
}

Array OmniVoiceModel::postprocessAudio(const Array& audio, std::optional<float> referenceRMS, bool applyFades) {
  Array out = tensor::astype(audio, Dtype::Float32);
  if (!referenceRMS) {
    const float peak = out.size() ? tensor::max(tensor::abs(out)).item<float>() : 0.0f;
    if (peak > 1e-6f) out = out * Array(0.5f / peak);
  } else if (*referenceRMS < 0.1f) {
    out = out * Array(*referenceRMS / 0.1f);
  }
  const int n = out.ndim() == 1 ? out.shape(0) : 0;
  if (applyFades && n >= 2) {
    const int f = n >= 960 ? 480 : n / 2;
    const Array ramp = tensor::astype(tensor::arange(0, f), Dtype::Float32) / Array(static_cast<float>(f));
    const Array down = (Array(static_cast<float>(f - 1)) - tensor::astype(tensor::arange(0, f), Dtype::Float32)) /
                       Array(static_cast<float>(f));
    out = tensor::concatenate({tensor::slice(out, {0}, {f}) * ramp, tensor::slice(out, {f}, {n - f}),
                               tensor::slice(out, {n - f}, {n}) * down});
  }
  tensor::eval(out);
  return out;
}

Array OmniVoiceModel::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                 const std::optional<Array>& refAudio, const std::optional<std::string>& refText,
                                 const std::optional<std::string>& language, const OmniVoiceGenerateParameters& p,
                                 const std::function<void(int, int)>& progress,
                                 const std::optional<OmniVoiceVoicePrompt>& voiceClonePrompt) {
  if (!audioTokenizer) throw AudioGenerationError::modelNotInitialized("Audio tokenizer not loaded");
  p.validate();
  const auto chars = kestro::graphemeClusterRanges(text).size();
  std::cout << "[OmniVoiceDiag] generation start textChars=" << chars
            << " refSamples=" << (refAudio && refAudio->ndim() > 0 ? refAudio->shape(-1) : 0)
            << " peakMB=" << omniVoicePeakMB() << std::endl;
  if (p.seed) tensor::random::seed(*p.seed);
  std::optional<Array> referenceCodes;
  std::optional<std::string> referenceText = refText;
  if (voiceClonePrompt) {
    referenceCodes = voiceClonePrompt->codes;
    referenceText = voiceClonePrompt->transcript;
  } else if (refAudio) {
    std::cout << "[OmniVoiceDiag] reference encode begin peakMB=" << omniVoicePeakMB() << std::endl;
    referenceCodes = audioTokenizer->encode(*refAudio);
    std::cout << "[OmniVoiceDiag] reference encode done tokens=" << omniVoiceShapeText(*referenceCodes)
              << " peakMB=" << omniVoicePeakMB() << std::endl;
  }
  const int r = referenceCodes && referenceCodes->ndim() > 0 ? referenceCodes->shape(-1) : 0;
  const int t = targetLength(text, p);
  std::cout << "[OmniVoiceDiag] target tokens=" << t << ", refTokens=" << r << ", peakMB=" << omniVoicePeakMB()
            << std::endl;
  if (static_cast<long long>(t) + r > kOmniVoiceMaxPositions)
    throw AudioGenerationError::invalidInput("OmniVoice prompt of at least " + std::to_string(static_cast<long long>(t) + r) +
                                             " positions exceeds the backbone's 32768");
  const auto [ids, mask] = prepareInputs(text, t, referenceText, referenceCodes, language, voice, p.denoise);
  std::cout << "[OmniVoiceDiag] inputs prepared shape=" << omniVoiceShapeText(ids) << " peakMB=" << omniVoicePeakMB()
            << std::endl;
  if (ids.shape(2) > kOmniVoiceMaxPositions)
    throw AudioGenerationError::invalidInput("OmniVoice prompt of " + std::to_string(ids.shape(2)) +
                                             " positions exceeds the backbone's 32768");
  const Array codes = generateCodes(ids, mask, t, p, progress);
  const Array waveform = audioTokenizer->decode(codes);
  return postprocessAudio(waveform, std::nullopt, p.postprocessOutput);
}

kestro::Async<Array> OmniVoiceModel::generate(const std::string& text, const std::optional<std::string>& voice,
                                              const std::optional<Array>& refAudio,
                                              const std::optional<std::string>& refText,
                                              const std::optional<std::string>& language,
                                              const OmniVoiceGenerateParameters& ovParameters,
                                              const std::optional<OmniVoiceVoicePrompt>& voiceClonePrompt) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  co_return synthesize(text, voice, refAudio, refText, language, ovParameters, {}, voiceClonePrompt);
}

kestro::Async<std::vector<float>> OmniVoiceModel::generateSamples(
    const std::string& text, const std::optional<std::string>& language, const OmniVoiceGenerateParameters& parameters,
    const std::optional<OmniVoiceVoicePrompt>& voiceClonePrompt) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  co_return synthesize(text, std::nullopt, std::nullopt, std::nullopt, language, parameters, {}, voiceClonePrompt)
      .to_vector<float>();
}

kestro::Async<Array> OmniVoiceModel::generate(const std::string& text, const std::optional<std::string>& voice,
                                              const std::optional<Array>& refAudio,
                                              const std::optional<std::string>& refText,
                                              const std::optional<std::string>& language, const GenerateParameters&) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  co_return synthesize(text, voice, refAudio, refText, language, OmniVoiceGenerateParameters{}, {}, std::nullopt);
}

AudioGenerationStream OmniVoiceModel::generateStream(const std::string& text, const std::optional<std::string>& voice,
                                                     const std::optional<Array>& refAudio,
                                                     const std::optional<std::string>& refText,
                                                     const std::optional<std::string>& language,
                                                     const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream OmniVoiceModel::generateStream(const std::string& text, const std::optional<std::string>& voice,
                                                     const std::optional<Array>& refAudio,
                                                     const std::optional<std::string>& refText,
                                                     const std::optional<std::string>& language,
                                                     const GenerateParameters&, double) {
  auto self = std::dynamic_pointer_cast<OmniVoiceModel>(shared_from_this());
  return makeModelStream<OmniVoiceModel>(
      self,
      [text, voice, refAudio, refText, language](std::shared_ptr<OmniVoiceModel> model,
                                                 const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        if (!model->tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
        const Array audio = model->synthesize(
            text, voice, refAudio, refText, language, OmniVoiceGenerateParameters{},
            [&out](int step, int total) {
              out.yield(AudioGeneration::progress(static_cast<double>(step) / static_cast<double>(total)));
            },
            std::nullopt);
        AudioGenerationInfo info{};
        info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
        out.yield(AudioGeneration::info(info));
        out.yield(AudioGeneration::audio(audio));
        co_return;
      },
      std::nullopt, streamExecutor);
}

}  // namespace corvane
