#pragma once

// Frame-by-frame generation of the Audio8 voice: the slow network picks each frame's semantic
// token (top-k / top-p with a temperature, an exponential-race draw, and a repetition-aware
// resample of semantic tokens seen in a short window); the fast transformer then fills the
// frame's other codebooks one after another.

#include <cstdint>
#include <functional>
#include <optional>

#include "CorvaneCore/Generation/GenerateParameters.h"
#include "CorvaneTTS/Audio8/Audio8Backbone.h"
#include "Tensor/Array.h"

namespace corvane {

/// Transformer logits keep only the semantic range and the end marker (others −∞); Falcon-H1
/// logits pass unchanged.
tensor::Array maskSlowLogits(const tensor::Array& logits, const Audio8Config& config);

/// Removes, in sorted order, every position past the first k = clamp(topK, 1, W) and every
/// position whose inclusive running probability exceeds topP, never the most likely one; then
/// divides by max(temperature, 1e-5). Removed positions are −∞.
tensor::Array filterLogits(const tensor::Array& logits, int topK, float topP, float temperature);

/// argmax(softmax(filtered) / −ln u) over the last axis, u the given uniform noise: index i is
/// drawn with probability p_i. int32, last axis removed.
tensor::Array drawSample(const tensor::Array& filtered, const tensor::Array& noise);

/// Sees every uniform noise array generation draws, in drawing order (tests hand them to the
/// reference).
using Audio8NoiseObserver = std::function<void(const tensor::Array&)>;

/// Codes [1, numCodebooks, F] for the grid [1, numCodebooks + 1, T]. Reads maxTokens,
/// temperature, topP, topK and seed of the parameters. Throws AudioGenerationError for a prompt
/// that fills the context, invalid sampling parameters, or no frame; checks for task
/// cancellation at every frame.
tensor::Array generateAudio8Frames(Audio8Backbone& backbone, const tensor::Array& grid,
                                   const GenerateParameters& parameters, bool doSample,
                                   const Audio8NoiseObserver& observeNoise = {});

}  // namespace corvane
