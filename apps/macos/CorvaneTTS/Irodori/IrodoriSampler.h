#pragma once

// The two Euler integrators of the Irodori voice: rectified flow with classifier-free guidance
// over text, speaker and caption in three modes, and MeanFlow with the step length as input.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneTTS/Irodori/IrodoriDiT.h"

namespace corvane {

struct IrodoriSamplerParams {
  std::int64_t numSteps = 40;
  float cfgScaleText = 3.0f;
  float cfgScaleSpeaker = 5.0f;
  float cfgScaleCaption = 3.0f;
  std::string cfgGuidanceMode = "independent";
  float cfgMinT = 0.5f;
  float cfgMaxT = 1.0f;
  std::optional<float> truncationFactor;
  std::optional<float> rescaleK;
  std::optional<float> rescaleSigma;
  bool contextKvCache = true;
  std::optional<float> speakerKvScale;
  std::optional<float> speakerKvMinT;
  std::optional<std::int64_t> speakerKvMaxLayers;
  std::string tScheduleMode = "linear";
  float swayCoeff = -1.0f;

  static IrodoriSamplerParams from(const IrodoriSamplerConfig& config);
};

struct IrodoriEncodedConditions {
  tensor::Array textState;
  tensor::Array textMask;
  std::optional<tensor::Array> speakerState{}, speakerMask{}, captionState{}, captionMask{};
};

/// (step index, the new latent) after each MeanFlow step.
using IrodoriStepCallback = std::function<void(int, const tensor::Array&)>;

/// [B, T, D] float32. Throws generation for an unknown guidance mode, "joint" with two active
/// scales that differ, a negative step count or seed, and the network's errors.
tensor::Array irodoriSampleEulerRF(
    IrodoriDiT& model, const tensor::Array& textIds, const tensor::Array& textMask,
    const std::optional<tensor::Array>& speakerLatent,
    const std::optional<tensor::Array>& speakerMask, const std::optional<tensor::Array>& captionIds,
    const std::optional<tensor::Array>& captionMask, int patchedLatentDim, int sequenceLength,
    std::int64_t seed, const IrodoriSamplerParams& params,
    const std::optional<IrodoriEncodedConditions>& encoded = std::nullopt,
    const std::optional<tensor::Array>& initialNoise = std::nullopt);

tensor::Array irodoriSampleEulerMeanFlow(
    IrodoriDiT& model, const tensor::Array& textState, const tensor::Array& textMask,
    const std::optional<tensor::Array>& speakerState,
    const std::optional<tensor::Array>& speakerMask,
    const std::optional<tensor::Array>& captionState,
    const std::optional<tensor::Array>& captionMask, int patchedLatentDim, int sequenceLength,
    std::int64_t seed, std::int64_t numSteps,
    const std::optional<tensor::Array>& initialNoise = std::nullopt,
    const IrodoriStepCallback& callback = {});

/// numSteps + 1 descending times from tMax: linear, or "sway" with its coefficient.
std::vector<float> irodoriTimeSchedule(std::int64_t numSteps, const std::string& mode, float tMax,
                                       float swayCoeff);
/// The first min(count, maxLayers) blocks (all when absent) scaled; the rest shared.
IrodoriContextKV irodoriScaleKVCache(const IrodoriContextKV& cache,
                                     std::optional<std::int64_t> maxLayers, float scale);
/// Block i of the result: the caches' block i stacked along the batch axis.
IrodoriContextKV irodoriConcatKVCaches(const std::vector<IrodoriContextKV>& caches);
/// The arrays stacked along axis 0 when there are some and all are present.
std::optional<tensor::Array> irodoriConcatIfAllPresent(
    const std::vector<std::optional<tensor::Array>>& arrays);

}  // namespace corvane
