#pragma once

// Euler integration of the Echo network's velocity from t = 0.999 to 0, with separate text and
// speaker guidance inside a window of t, optional velocity rescaling and a speaker key/value
// factor that can be released part-way; whole, or block by block over a latent prefix.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "CorvaneTTS/Echo/EchoDiT.h"
#include "CorvaneTTS/Echo/EchoTTSConfig.h"

namespace corvane {

/// Standard normal float32 noise of a shape; empty: the global generator after seeding.
using EchoNoiseSource = std::function<tensor::Array(const tensor::Shape&)>;

/// Latents float32 [B, sequenceLength, latentSize]. Reseeds the global generator with `seed`.
/// A cancelled task ends the steps early and gets the latents so far.
tensor::Array echoSampleLatents(EchoDiT& model, const tensor::Array& speakerLatents,
                                const tensor::Array& speakerMask, const tensor::Array& textIds,
                                const tensor::Array& textMask, std::uint64_t seed, int numSteps,
                                const EchoTTSSamplerConfig& settings, int sequenceLength,
                                const EchoNoiseSource& noise = {});

/// Latents float32 [B, sum of blocks, latentSize], each block attending to those before it.
/// Throws the cancellation error at the start of a block or step, and the network's error when
/// it has no latent-prefix modules.
tensor::Array echoSampleLatentsBlockwise(EchoDiT& model, const tensor::Array& speakerLatents,
                                         const tensor::Array& speakerMask,
                                         const tensor::Array& textIds,
                                         const tensor::Array& textMask, std::uint64_t seed,
                                         int numSteps, const EchoTTSSamplerConfig& settings,
                                         const std::vector<int>& blocks,
                                         const EchoNoiseSource& noise = {});

/// Entry n: the keys (and values) of entry n of every list, concatenated along axis 0.
EchoKeyValueList echoConcatenateKeyValues(const std::vector<EchoKeyValueList>& lists);
/// The first min(limit, count) entries (all without a limit, none for 0 or less) times factor.
EchoKeyValueList echoScaleKeyValues(const EchoKeyValueList& keyValues,
                                    std::optional<std::int64_t> limit, float factor);

}  // namespace corvane
