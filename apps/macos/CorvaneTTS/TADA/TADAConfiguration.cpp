#include "CorvaneTTS/TADA/TADAConfiguration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/TADA/TADAError.h"

namespace corvane {
namespace {

using nlohmann::json;

template <class T>
void tadaRead(const json& o, std::string_view key, T& field) {
  if (auto v = decoding::optional<T>(o, key, "")) field = std::move(*v);
}

[[noreturn]] void tadaRefuseKey(const std::string& key) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                      "Invalid TADA configuration: " + key);
}

// Fixed token ids of the prompt layout; the embedding must hold the largest.
constexpr int kTADAHighestFixedId = 128009;
constexpr std::int64_t kTADAIntMax = std::numeric_limits<int>::max();

}  // namespace

int TADAConfiguration::timeBits() const {
  return static_cast<int>(std::log2(static_cast<double>(numTimeClasses)));
}

int TADAConfiguration::headFFNWidth() const {
  const float w = headFFNRatio * static_cast<float>(headWidth());
  if (!std::isfinite(w) || w < 0 || w >= static_cast<float>(kTADAIntMax)) return -1;
  return static_cast<int>(w);
}

TADAConfiguration TADAConfiguration::decode(const json& o) {
  decoding::expectObject(o, "");
  TADAConfiguration c;
  tadaRead(o, "vocab_size", c.vocabSize);
  tadaRead(o, "hidden_size", c.hiddenSize);
  tadaRead(o, "num_hidden_layers", c.numHiddenLayers);
  tadaRead(o, "num_attention_heads", c.numAttentionHeads);
  tadaRead(o, "num_key_value_heads", c.numKeyValueHeads);
  c.headDim = c.hiddenSize / (c.numAttentionHeads < 2 ? 1 : c.numAttentionHeads);
  tadaRead(o, "head_dim", c.headDim);
  tadaRead(o, "intermediate_size", c.intermediateSize);
  tadaRead(o, "rms_norm_eps", c.rmsNormEps);
  if (const json* r = decoding::member(o, "rope_scaling", "")) {
    decoding::expectObject(*r, "rope_scaling");
    RopeScaling s;
    s.factor = decoding::required<float>(*r, "factor", "rope_scaling");
    s.lowFreqFactor = decoding::required<float>(*r, "low_freq_factor", "rope_scaling");
    s.highFreqFactor = decoding::required<float>(*r, "high_freq_factor", "rope_scaling");
    s.originalContext =
        decoding::required<float>(*r, "original_max_position_embeddings", "rope_scaling");
    c.ropeScaling = s;
  }
  tadaRead(o, "rope_theta", c.ropeTheta);
  tadaRead(o, "acoustic_dim", c.acousticDim);
  tadaRead(o, "num_time_classes", c.numTimeClasses);
  tadaRead(o, "shift_acoustic", c.shiftAcoustic);
  tadaRead(o, "head_layers", c.headLayers);
  tadaRead(o, "head_ffn_ratio", c.headFFNRatio);
  c.bottleneckDim = decoding::optional<int>(o, "bottleneck_dim", "");
  tadaRead(o, "acoustic_mean", c.acousticMean);
  tadaRead(o, "acoustic_std", c.acousticStd);
  tadaRead(o, "sample_rate", c.sampleRate);
  tadaRead(o, "tokenizer_repo", c.tokenizerRepo);

  const bool powerOfTwo = c.numTimeClasses > 1 && (c.numTimeClasses & (c.numTimeClasses - 1)) == 0;
  // NaN fails the comparison too.
  if (c.hiddenSize <= 0 || c.numAttentionHeads <= 0 || c.numKeyValueHeads <= 0 ||
      c.numHiddenLayers <= 0 || c.acousticDim <= 0 || !powerOfTwo || !(c.acousticStd > 0)) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "Invalid TADA dimensions");
  }
  return c;
}

void checkBuildable(const TADAConfiguration& c, int codecLatentWidth, int codecSampleRate) {
  if (c.numAttentionHeads % c.numKeyValueHeads != 0) tadaRefuseKey("num_key_value_heads");
  if (c.headDim <= 0 || c.headDim % 2 != 0) tadaRefuseKey("head_dim");
  if (c.vocabSize <= kTADAHighestFixedId) tadaRefuseKey("vocab_size");
  if (c.intermediateSize <= 0) tadaRefuseKey("intermediate_size");
  if (c.bottleneckDim && *c.bottleneckDim <= 0) tadaRefuseKey("bottleneck_dim");
  if (c.headLayers < 0) tadaRefuseKey("head_layers");
  if (c.shiftAcoustic < 0) tadaRefuseKey("shift_acoustic");
  if (c.headFFNWidth() <= 0) tadaRefuseKey("head_ffn_ratio");
  // Every weight shape must be countable in an int: the embedding, the projections, the head.
  const auto fits = [](std::int64_t a, std::int64_t b) { return a * b <= kTADAIntMax; };
  const std::int64_t b = c.headWidth();
  if (!fits(c.vocabSize, c.hiddenSize)) tadaRefuseKey("vocab_size");
  if (!fits(c.numAttentionHeads, c.headDim) || !fits(std::int64_t{c.numAttentionHeads} * c.headDim,
                                                    c.hiddenSize)) {
    tadaRefuseKey("head_dim");
  }
  if (!fits(c.intermediateSize, c.hiddenSize)) tadaRefuseKey("intermediate_size");
  if (!fits(3 * b, b) || !fits(c.headFFNWidth(), b)) tadaRefuseKey("head_ffn_ratio");
  if (std::int64_t{c.acousticDim} + 2 * c.timeBits() > kTADAIntMax ||
      !fits(c.flowWidth(), std::max<std::int64_t>(b, c.hiddenSize))) {
    tadaRefuseKey("acoustic_dim");
  }
  if (c.acousticDim != codecLatentWidth) tadaRefuseKey("acoustic_dim");
  if (c.sampleRate != codecSampleRate) tadaRefuseKey("sample_rate");
  if (!std::isfinite(c.acousticMean)) tadaRefuseKey("acoustic_mean");
  if (!std::isfinite(c.acousticStd)) tadaRefuseKey("acoustic_std");
  if (!(c.rmsNormEps >= 0) || !std::isfinite(c.rmsNormEps)) tadaRefuseKey("rms_norm_eps");
}

std::optional<TADAGenerationOptions::Schedule> scheduleFromRawValue(std::string_view raw) {
  using S = TADAGenerationOptions::Schedule;
  if (raw == "constant") return S::constant;
  if (raw == "linear") return S::linear;
  if (raw == "cosine") return S::cosine;
  if (raw == "logsnr") return S::logsnr;
  return std::nullopt;
}

std::string_view rawValue(TADAGenerationOptions::Schedule s) {
  using S = TADAGenerationOptions::Schedule;
  switch (s) {
    case S::constant:
      return "constant";
    case S::linear:
      return "linear";
    case S::cosine:
      return "cosine";
    case S::logsnr:
      break;
  }
  return "logsnr";
}

void validateOptions(const TADAConfiguration& c, const TADAGenerationOptions& o,
                     std::int64_t tokenLimit) {
  const bool ok = o.flowSteps >= 1 && o.flowSteps <= 1000 && c.shiftAcoustic < tokenLimit &&
                  std::isfinite(o.noiseTemperature) && o.noiseTemperature >= 0 &&
                  std::isfinite(o.acousticGuidance) && std::isfinite(o.durationGuidance) &&
                  o.transitionSteps >= 0 && (!o.speed || (std::isfinite(*o.speed) && *o.speed > 0));
  if (!ok) throw TADAError::invalidInput("Invalid TADA generation controls");
}

}  // namespace corvane
