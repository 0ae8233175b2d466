#include "CorvaneTTS/Irodori/IrodoriSampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using OptArray = std::optional<Array>;
using OptKV = std::optional<IrodoriContextKV>;

namespace {

[[noreturn]] void failSampler(const std::string& message) {
  throw IrodoriTTSError::generation(message);
}

IrodoriContextKV copies(const IrodoriContextKV& cache, int n) {
  return irodoriConcatKVCaches(std::vector<IrodoriContextKV>(static_cast<std::size_t>(n), cache));
}

OptKV copies(const OptKV& cache, int n) {
  if (!cache) return std::nullopt;
  return copies(*cache, n);
}

OptArray zerosLike(const OptArray& a) {
  return a ? OptArray(tensor::zeros_like(*a)) : std::nullopt;
}

// The states of one guidance pass.
struct Pass {
  Array text, textMask;
  OptArray slot, slotMask, caption, captionMask;
};

}  // namespace

IrodoriSamplerParams IrodoriSamplerParams::from(const IrodoriSamplerConfig& c) {
  IrodoriSamplerParams p;
  p.numSteps = c.numSteps;
  p.cfgScaleText = c.cfgScaleText;
  p.cfgScaleSpeaker = c.cfgScaleSpeaker;
  p.cfgScaleCaption = c.cfgScaleCaption;
  p.cfgGuidanceMode = c.cfgGuidanceMode;
  p.cfgMinT = c.cfgMinT;
  p.cfgMaxT = c.cfgMaxT;
  p.truncationFactor = c.truncationFactor;
  p.rescaleK = c.rescaleK;
  p.rescaleSigma = c.rescaleSigma;
  p.contextKvCache = c.contextKvCache;
  p.speakerKvScale = c.speakerKvScale;
  p.speakerKvMinT = c.speakerKvMinT;
  p.speakerKvMaxLayers = c.speakerKvMaxLayers;
  p.tScheduleMode = c.tScheduleMode;
  p.swayCoeff = c.swayCoeff;
  return p;
}

std::vector<float> irodoriTimeSchedule(std::int64_t n, const std::string& mode, float tMax,
                                       float swayCoeff) {
  const bool sway = irodoriNormalizedSwitch(mode) == "sway";
  std::vector<float> out;
  if (n < 0) return out;
  for (std::int64_t i = 0; i <= n; ++i) {
    const float s = n == 0 ? 0.0f : static_cast<float>(i) / static_cast<float>(n);
    if (sway) {
      const float u = s + swayCoeff * (s + std::cos(s * std::numbers::pi_v<float> / 2) - 1);
      out.push_back(u > 0 ? tMax * (1 - std::min(u, 1.0f)) : tMax);
    } else {
      out.push_back(tMax * (1 - s));
    }
  }
  return out;
}

IrodoriContextKV irodoriScaleKVCache(const IrodoriContextKV& cache,
                                     std::optional<std::int64_t> maxLayers, float scale) {
  const std::size_t n = maxLayers ? static_cast<std::size_t>(std::clamp<std::int64_t>(
                                        *maxLayers, 0, static_cast<std::int64_t>(cache.size())))
                                  : cache.size();
  IrodoriContextKV out;
  for (std::size_t i = 0; i < cache.size(); ++i)
    out.push_back(i < n
                      ? EchoKeyValues{cache[i].first * Array(scale), cache[i].second * Array(scale)}
                      : cache[i]);
  return out;
}

IrodoriContextKV irodoriConcatKVCaches(const std::vector<IrodoriContextKV>& caches) {
  IrodoriContextKV out;
  if (caches.empty()) return out;
  for (std::size_t i = 0; i < caches.front().size(); ++i) {
    std::vector<Array> keys, values;
    for (const auto& c : caches) {
      keys.push_back(c.at(i).first);
      values.push_back(c.at(i).second);
    }
    out.emplace_back(tensor::concatenate(keys, 0), tensor::concatenate(values, 0));
  }
  return out;
}

std::optional<Array> irodoriConcatIfAllPresent(const std::vector<std::optional<Array>>& arrays) {
  if (arrays.empty()) return std::nullopt;
  std::vector<Array> present;
  for (const auto& a : arrays) {
    if (!a) return std::nullopt;
    present.push_back(*a);
  }
  return tensor::concatenate(present, 0);
}

Array irodoriSampleEulerRF(IrodoriDiT& model, const Array& textIds, const Array& textMaskIn,
                           const OptArray& speakerLatent, const OptArray& speakerMaskIn,
                           const OptArray& captionIds, const OptArray& captionMaskIn,
                           int patchedLatentDim, int sequenceLength, std::int64_t seed,
                           const IrodoriSamplerParams& params,
                           const std::optional<IrodoriEncodedConditions>& encoded,
                           const OptArray& initialNoise) {
  const auto& cfg = model.cfg;
  const std::string mode = irodoriNormalizedSwitch(params.cfgGuidanceMode);
  if (mode != "independent" && mode != "joint" && mode != "alternating")
    failSampler("cfg_guidance_mode must be 'independent', 'joint' or 'alternating', got " +
         params.cfgGuidanceMode);
  if (params.numSteps < 0)
    failSampler("numSteps must not be negative, got " + std::to_string(params.numSteps));
  if (seed < 0) failSampler("seed must not be negative, got " + std::to_string(seed));

  const bool speakerOn = cfg.useSpeakerConditionResolved();
  const bool captionOn = cfg.useCaptionCondition;
  const bool three = speakerOn && captionOn;
  const float secondaryScale = speakerOn   ? params.cfgScaleSpeaker
                               : captionOn ? params.cfgScaleCaption
                                           : params.cfgScaleSpeaker;
  const bool secondaryActive = secondaryScale > 0;
  const bool textActive = params.cfgScaleText > 0;
  const bool speakerActive = speakerOn && params.cfgScaleSpeaker > 0;
  const bool captionActive = captionOn && params.cfgScaleCaption > 0 && captionMaskIn &&
                             tensor::any(captionMaskIn->astype(Dtype::Bool)).item<bool>();
  if (mode == "joint" && !three && textActive && secondaryActive &&
      std::fabs(params.cfgScaleText - secondaryScale) > 1e-6f)
    failSampler("joint guidance needs equal text and secondary scales, got " +
         std::to_string(params.cfgScaleText) + " and " + std::to_string(secondaryScale));
  const int B = textIds.shape(0);

  // Conditions.
  Array textState = tensor::zeros({0}), textMask = textMaskIn.astype(Dtype::Bool);
  OptArray speakerState, speakerMask, captionState, captionMask;
  if (encoded) {
    textState = encoded->textState;
    textMask = encoded->textMask.astype(Dtype::Bool);
    speakerState = encoded->speakerState;
    speakerMask = encoded->speakerMask;
    captionState = encoded->captionState;
    captionMask = encoded->captionMask;
  } else {
    textState = model.textNorm(model.encodeConditionTokens(*model.textEncoder, textIds, textMask));
    if (speakerOn && model.speakerEncoder && model.speakerNorm) {
      if (speakerLatent && speakerMaskIn) {
        const auto [patches, mask] =
            patchLatentSequence(*speakerLatent, speakerMaskIn->astype(Dtype::Bool),
                                static_cast<int>(cfg.speakerPatchSize));
        speakerState = model.speakerNorm(model.speakerEncoder(patches, mask));
        speakerMask = mask;
      } else {
        speakerState = tensor::zeros({B, 1, static_cast<int>(cfg.speakerDim)}, textState.dtype());
        speakerMask = tensor::zeros({B, 1}, Dtype::Bool);
      }
    }
    if (captionOn && model.captionEncoder && model.captionNorm && captionIds && captionMaskIn) {
      captionMask = captionMaskIn->astype(Dtype::Bool);
      captionState = model.captionNorm(
          model.encodeConditionTokens(*model.captionEncoder, *captionIds, captionMask));
    }
  }
  // The speaker slot carries the caption of a caption-only model.
  OptArray slot, slotMask, capSlot, capSlotMask;
  if (captionOn && !speakerOn) {
    slot = captionState;
    slotMask = captionMask;
  } else {
    slot = speakerState;
    slotMask = speakerMask;
    capSlot = captionState;
    capSlotMask = captionMask;
  }
  const Array zText = tensor::zeros_like(textState), zTextMask = tensor::zeros_like(textMask);
  const OptArray zSlot = zerosLike(slot), zSlotMask = zerosLike(slotMask);
  const OptArray zCap = zerosLike(capSlot), zCapMask = zerosLike(capSlotMask);

  // Caches. A caption-only model's slot cache is its caption list.
  const auto build = [&](const Array& text, const OptArray& s, const OptArray& c) {
    if (captionOn && !speakerOn) {
      auto kv = model.contextKeyValues(text, std::nullopt, s);
      return std::tuple<IrodoriContextKV, OptKV, OptKV>{kv.text, kv.caption, std::nullopt};
    }
    auto kv = model.contextKeyValues(text, s, c);
    return std::tuple<IrodoriContextKV, OptKV, OptKV>{kv.text, kv.speaker, kv.caption};
  };
  OptKV condText, condSlot, condCap, batchText, batchSlot, batchCap, uncondText, uncondSlot,
      uncondCap, textDropped, slotDropped;
  int batchedCopies = 0;
  const bool caching = params.contextKvCache || params.speakerKvScale.has_value();
  const bool scaleSpeaker = params.speakerKvScale.has_value() && speakerOn;
  if (caching) {
    auto [t, s, c] = build(textState, slot, capSlot);
    condText = t;
    condSlot = s;
    condCap = c;
    if (scaleSpeaker && condSlot)
      condSlot = irodoriScaleKVCache(*condSlot, params.speakerKvMaxLayers, *params.speakerKvScale);
    if (mode == "independent") {
      const int k = three ? textActive + speakerActive + captionActive
                          : (textActive && secondaryActive   ? 2
                             : textActive || secondaryActive ? 1
                                                             : 0);
      if (k > 0) {
        batchedCopies = k + 1;
        batchText = copies(condText, batchedCopies);
        batchSlot = copies(condSlot, batchedCopies);
        batchCap = copies(condCap, batchedCopies);
      }
    } else if (mode == "joint") {
      if (three ? (textActive || speakerActive || captionActive)
                : (textActive || secondaryActive)) {
        auto [ut, us, uc] = build(zText, zSlot, three ? zCap : std::nullopt);
        uncondText = ut;
        uncondSlot = us;
        uncondCap = uc;
      }
    } else if (!three) {
      if (textActive) textDropped = std::get<0>(build(zText, slot, std::nullopt));
      if (secondaryActive) {
        slotDropped = std::get<1>(build(textState, zSlot, std::nullopt));
        if (scaleSpeaker && slotDropped)
          slotDropped =
              irodoriScaleKVCache(*slotDropped, params.speakerKvMaxLayers, *params.speakerKvScale);
      }
    }
  }

  tensor::random::seed(static_cast<std::uint64_t>(seed));
  Array x = initialNoise
                ? *initialNoise
                : tensor::random::normal({B, sequenceLength, patchedLatentDim}, Dtype::Float32);
  if (params.truncationFactor) x = x * Array(*params.truncationFactor);
  const auto schedule =
      irodoriTimeSchedule(params.numSteps, params.tScheduleMode, 0.999f, params.swayCoeff);

  const auto forward = [&](const Array& xs, float t, int rows, const Pass& p, const OptKV& tkv,
                           const OptKV& skv, const OptKV& ckv) {
    return model(xs, tensor::full({rows}, Array(t), Dtype::Float32), p.text, p.textMask, p.slot,
                 p.slotMask, tkv, skv, 0, p.caption, p.captionMask, ckv);
  };
  const Pass conditional{textState, textMask, slot, slotMask, capSlot, capSlotMask};
  bool released = false;
  for (std::int64_t i = 0; i < params.numSteps; ++i) {
    const float t = schedule[i], tNext = schedule[i + 1];
    // A schedule that reaches 0 early repeats 0: nothing to integrate there.
    if (tNext == t) continue;
    const bool guided = (textActive || speakerActive || captionActive) && params.cfgMinT <= t &&
                        t <= params.cfgMaxT;
    Array v = tensor::zeros({0});
    if (!guided) {
      v = forward(x, t, B, conditional, condText, condSlot, condCap);
    } else if (mode == "independent") {
      std::vector<Pass> passes{conditional};
      std::vector<float> scales;
      if (three) {
        if (textActive) {
          passes.push_back({zText, zTextMask, slot, slotMask, capSlot, capSlotMask});
          scales.push_back(params.cfgScaleText);
        }
        if (speakerActive) {
          passes.push_back({textState, textMask, zSlot, zSlotMask, capSlot, capSlotMask});
          scales.push_back(params.cfgScaleSpeaker);
        }
        if (captionActive) {
          passes.push_back({textState, textMask, slot, slotMask, zCap, zCapMask});
          scales.push_back(params.cfgScaleCaption);
        }
      } else {
        if (textActive) {
          passes.push_back({zText, zTextMask, slot, slotMask, std::nullopt, std::nullopt});
          scales.push_back(params.cfgScaleText);
        }
        if (secondaryActive) {
          passes.push_back({textState, textMask, zSlot, zSlotMask, std::nullopt, std::nullopt});
          scales.push_back(secondaryScale);
        }
      }
      const int n = static_cast<int>(passes.size());
      std::vector<Array> texts, textMasks;
      std::vector<OptArray> slots, slotMasks, caps, capMasks;
      for (const auto& p : passes) {
        texts.push_back(p.text);
        textMasks.push_back(p.textMask);
        slots.push_back(p.slot);
        slotMasks.push_back(p.slotMask);
        caps.push_back(three ? p.caption : std::nullopt);
        capMasks.push_back(three ? p.captionMask : std::nullopt);
      }
      const Pass stacked{tensor::concatenate(texts, 0),    tensor::concatenate(textMasks, 0),
                         irodoriConcatIfAllPresent(slots), irodoriConcatIfAllPresent(slotMasks),
                         irodoriConcatIfAllPresent(caps),  irodoriConcatIfAllPresent(capMasks)};
      const Array xs = tensor::concatenate(std::vector<Array>(n, x), 0);
      const auto parts =
          tensor::split(forward(xs, t, n * B, stacked, batchText, batchSlot, batchCap), n, 0);
      v = parts[0];
      for (int p = 1; p < n; ++p) v = v + Array(scales[p - 1]) * (parts[0] - parts[p]);
    } else if (mode == "joint") {
      const Array vc = forward(x, t, B, conditional, condText, condSlot, condCap);
      const Pass dropped{zText,
                         zTextMask,
                         zSlot,
                         zSlotMask,
                         three ? zCap : std::nullopt,
                         three ? zCapMask : std::nullopt};
      const Array vu = forward(x, t, B, dropped, uncondText, uncondSlot, uncondCap);
      float s = params.cfgScaleText;
      if (three)
        s = textActive      ? params.cfgScaleText
            : speakerActive ? params.cfgScaleSpeaker
            : captionActive ? params.cfgScaleCaption
                            : params.cfgScaleText;
      else
        s = textActive ? params.cfgScaleText : secondaryScale;
      v = vc + Array(s) * (vc - vu);
    } else {
      const Pass noCaption{textState, textMask, slot, slotMask, std::nullopt, std::nullopt};
      const Array vc = forward(x, t, B, noCaption, condText, condSlot, std::nullopt);
      const bool dropSlot = !textActive || (!three && secondaryActive && i % 2 == 1);
      if (dropSlot) {
        const Pass p{textState, textMask, zSlot, zSlotMask, std::nullopt, std::nullopt};
        const Array vs = forward(x, t, B, p, condText, slotDropped, std::nullopt);
        v = vc + Array(secondaryScale) * (vc - vs);
      } else {
        const Pass p{zText, zTextMask, slot, slotMask, std::nullopt, std::nullopt};
        const Array vt = forward(x, t, B, p, textDropped, condSlot, std::nullopt);
        v = vc + Array(params.cfgScaleText) * (vc - vt);
      }
    }
    // t² divides here: only strictly inside (0, 1).
    if (params.rescaleK && params.rescaleSigma && t > 0 && t < 1) {
      const float k = *params.rescaleK, sigma = *params.rescaleSigma;
      const float r = ((1 - t) * (1 - t) / (t * t)) * sigma * sigma;
      const float ratio = (r + 1) / (r / k + 1);
      v = (Array(ratio) * (x + Array(1 - t) * v) - x) / Array(1 - t);
    }
    if (!released && params.speakerKvScale && params.speakerKvMinT && scaleSpeaker && condSlot &&
        t >= *params.speakerKvMinT && *params.speakerKvMinT > tNext) {
      const float undo = 1.0f / *params.speakerKvScale;
      condSlot = irodoriScaleKVCache(*condSlot, params.speakerKvMaxLayers, undo);
      if (batchSlot) batchSlot = copies(condSlot, batchedCopies);
      if (slotDropped)
        slotDropped = irodoriScaleKVCache(*slotDropped, params.speakerKvMaxLayers, undo);
      released = true;
    }
    x = x + Array(tNext - t) * v;
  }
  return x;
}

Array irodoriSampleEulerMeanFlow(IrodoriDiT& model, const Array& textState, const Array& textMask,
                                 const OptArray& speakerState, const OptArray& speakerMask,
                                 const OptArray& captionState, const OptArray& captionMask,
                                 int patchedLatentDim, int sequenceLength, std::int64_t seed,
                                 std::int64_t numSteps, const OptArray& initialNoise,
                                 const IrodoriStepCallback& callback) {
  if (!model.cfg.useMeanflow()) failSampler("irodoriSampleEulerMeanFlow requires a MeanFlow model.");
  if (numSteps <= 0)
    failSampler("MeanFlow numSteps must be positive, got " + std::to_string(numSteps) + ".");
  if (seed < 0) failSampler("seed must not be negative, got " + std::to_string(seed));
  const int B = textMask.shape(0);
  const auto kv = model.contextKeyValues(textState, speakerState, captionState);
  tensor::random::seed(static_cast<std::uint64_t>(seed));
  Array x = initialNoise
                ? *initialNoise
                : tensor::random::normal({B, sequenceLength, patchedLatentDim}, Dtype::Float32);
  for (std::int64_t j = 0; j < numSteps; ++j) {
    const float t = 1.0f - static_cast<float>(j) / static_cast<float>(numSteps);
    const float tNext = 1.0f - static_cast<float>(j + 1) / static_cast<float>(numSteps);
    const Array u =
        model(x, tensor::full({B}, Array(t), Dtype::Float32), textState, textMask, speakerState,
              speakerMask, kv.text, kv.speaker, 0, captionState, captionMask, kv.caption,
              tensor::full({B}, Array(t - tNext), Dtype::Float32));
    x = x + Array(tNext - t) * u;
    if (callback) callback(static_cast<int>(j), x);
  }
  return x;
}

}  // namespace corvane
