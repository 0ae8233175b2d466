#pragma once

// Zonos2 frame sampling and the conversion of delayed frames back into codec time steps.

#include <cstdint>
#include <optional>
#include <vector>

#include "CorvaneCore/Generation/GenerateParameters.h"
#include "CorvaneTTS/Zonos2/Zonos2Configuration.h"
#include "Tensor/Array.h"

namespace corvane {

using Zonos2Frames = std::vector<std::vector<int>>;

/// Logits [N, V] in float32 with the repetition penalty over the recent frames of the first
/// `repetitionCodebooks` codebooks.
tensor::Array applyRepetitionPenalty(const tensor::Array& logits, const Zonos2Frames& frames,
                                     const GenerateParameters& parameters,
                                     std::int64_t repetitionCodebooks);
/// Probabilities [N, V] after the penalty, temperature, top-k, top-p and min-p.
tensor::Array samplingProbabilities(const tensor::Array& logits, const Zonos2Frames& frames,
                                    const GenerateParameters& parameters,
                                    std::int64_t repetitionCodebooks);
/// The next input row: N tokens then `textPadID`. With a seed the draw uses key(seed + step).
std::vector<int> sampleFrame(const tensor::Array& logits, const Zonos2Frames& frames,
                             const GenerateParameters& parameters, const Zonos2Options& options,
                             int textPadID, std::int64_t step);

/// Codes [T, N] (int32) of the first T time steps, codebook j of step i read from frame i + j,
/// clamped into the codebook.
tensor::Array makeCodeGrid(const Zonos2Frames& frames, const Zonos2Configuration& configuration,
                           std::optional<std::int64_t> endFrame, std::int64_t count, bool final);

/// The end of audio a new frame (number `index`) reveals: the frame index less the last codebook
/// holding `eoaID`, at least 0; none when no codebook holds it.
std::optional<std::int64_t> zonos2EndFrame(const std::vector<int>& frame, std::int64_t index,
                                           std::int64_t eoaID);
/// Time steps a streamed chunk decodes: those whose every codebook is known, and never past the
/// end of audio once it is known.
std::int64_t zonos2CompleteSteps(std::int64_t frameCount, std::int64_t nCodebooks,
                                 std::optional<std::int64_t> endFrame);

/// Streamed chunks wait for this many new complete time steps: interval · rate / 512, at
/// least 1, the product clamped at 2^62 before it becomes an integer.
std::int64_t zonos2FramesPerChunk(double interval, std::int64_t sampleRate);

}  // namespace corvane
